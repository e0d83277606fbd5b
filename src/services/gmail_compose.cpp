/*
 * Builds Gmail web addresses by joining a fixed base, a path and percent-encoded query parameters.
 * The public compose builders fill a ComposeFields and end in one shared function, which leaves
 * out whatever is empty. The greeting builder takes its subject and body from a fixed table of
 * templates first.
 */
#include "services/gmail_compose.hpp"

#include <cctype>

namespace qv::services {

namespace {

// Closes the body of both greeting templates as the signature line.
constexpr const char* kSenderName = "Quorvella User";

// Percent-encodes byte by byte, leaving letters, digits and the characters in keep as they are. A
// space becomes %20, and a two-byte UTF-8 letter such as C3 A9 becomes %C3%A9.
std::string encode(const std::string& s, const char* keep) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a negative char is not valid for isalnum, and c >> 4 would then
    // fall outside the hex table.
    for (unsigned char c : s) {
        if (std::isalnum(c) || std::string_view(keep).find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Reduces the three variant cases to one comma-separated text, or nullopt when no address remains.
// The list "a", "", "b" gives "a,b"; a list of only empty entries counts as no recipients.
std::optional<std::string> recipients(const Recipients& r) {
    if (auto* s = std::get_if<std::string>(&r)) return s->empty() ? std::nullopt : std::optional<std::string>(*s);
    if (auto* l = std::get_if<std::vector<std::string>>(&r)) {
        std::string joined;
        for (const auto& e : *l) {
            if (e.empty()) continue;
            if (!joined.empty()) joined += ",";
            joined += e;
        }
        return joined.empty() ? std::nullopt : std::optional<std::string>(joined);
    }
    return std::nullopt;
}

std::string compose(const std::string& path, const ComposeFields& f) {
    std::string url = std::string(kGmailBase) + path + "?view=cm&fs=1";
    auto add_people = [&](const char* key, const Recipients& r) {
        // The comma stays unescaped because it is the separator that recipients puts between
        // addresses.
        if (auto v = recipients(r)) url += std::string("&") + key + "=" + encode(*v, "_.-~@,");
    };
    auto add_text = [&](const char* key, const std::optional<std::string>& v) {
        // Characters with a meaning in a query are escaped, so the subject "A & B" becomes
        // A%20%26%20B and cannot start a new parameter.
        if (v && !v->empty()) url += std::string("&") + key + "=" + encode(*v, "_.-~/");
    };
    add_people("to", f.to);
    add_text("su", f.subject);
    add_text("body", f.body);
    add_people("cc", f.cc);
    add_people("bcc", f.bcc);
    return url;
}

}  // namespace

std::string build_gmail_compose_url(const ComposeFields& fields) { return compose("/mail/", fields); }

std::string build_gmail_compose_url_with_chooser(const ComposeFields& fields) { return compose("/mail/u/0/", fields); }

// Uses no query parameters; the thread is selected by the part after the # sign.
std::string build_gmail_reply_url(const std::string& thread_id) {
    return std::string(kGmailBase) + "/mail/u/0/#all/" + thread_id;
}

// The addresses go under bcc alone; to and cc keep their empty default and add no parameter. An
// empty list leaves bcc out as well.
std::string build_bulk_bcc_url(const std::vector<std::string>& emails, std::optional<std::string> subject) {
    ComposeFields f;
    f.bcc = emails;
    f.subject = std::move(subject);
    return build_gmail_compose_url(f);
}

// Built on the first call and kept until the program ends, so references into the map stay valid
// for callers.
const std::map<std::string, GreetingTemplate>& christmas_templates() {
    static const std::map<std::string, GreetingTemplate> t = {
        {"polish",
         {"Wesołych Świąt! 🎄",
          std::string(
              "Szanowni Państwo,\n\nz okazji Świąt Bożego Narodzenia życzę Państwu zdrowia, spokoju i radości,\n"
              "a w nadchodzącym Nowym Roku wielu sukcesów i dalszej owocnej współpracy.\n\nZ poważaniem,\n") +
              kSenderName}},
        {"english",
         {"Season's Greetings! 🎄",
          std::string("Dear Friends and Colleagues,\n\nI wish you a merry Christmas and a happy, healthy New Year.\n"
                      "Thank you for the conversations and the work we shared this year.\n\nWarm regards,\n") +
              kSenderName}},
    };
    return t;
}

std::string build_christmas_email_url(const Recipients& to, const std::string& language) {
    const auto& t = christmas_templates();
    auto it = t.find(language);
    // The match is exact and case-sensitive, so "Polish" or an unknown language gets the English
    // text. The "english" entry must remain in the table, or at() would throw here.
    const auto& tmpl = it == t.end() ? t.at("english") : it->second;
    ComposeFields f;
    f.to = to;
    f.subject = tmpl.subject;
    f.body = tmpl.body;
    return build_gmail_compose_url(f);
}

}  // namespace qv::services
