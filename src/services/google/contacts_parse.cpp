/*
 * Turns a person from the People API into a GoogleContact and derives the values it is compared
 * by. parse_contact reads the JSON through small accessors that treat a missing or wrongly typed
 * field as absent, so a malformed entry costs a field and not the whole contact. The record keeps
 * e-mails, phones, addresses and URLs as raw JSON, and its methods compute keys from them on each
 * call. Names, phones and LinkedIn addresses must pass through the same normalising functions on
 * both sides of a comparison, or equal values will not meet. The rest sorts web addresses and
 * converts notes between plain text and HTML.
 */
#include "services/google/contacts_parse.hpp"

#include <algorithm>
#include <set>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace qv::services::google {

// Entries must be lower case and without a final dot, because listed() receives lower-cased words
// already cut by cut_trailing: "Ph.D." arrives as "ph.d". Inner dots stay, so dotted and undotted
// spellings each need an entry.
const std::vector<std::string_view> CREDENTIALS_TO_STRIP = {
    "aia",    "asla", "caia", "cebs",  "cfa",  "cfp", "chfc", "cia",  "cima",    "clu",      "cmt", "cpa",  "d.b.a",
    "dba",    "dds",  "dmd",  "do",    "ed.d", "edd", "emba", "esq",  "esquire", "frm",      "jd",  "llb",  "llm",
    "m.b.a",  "mba",  "md",   "mpa",   "mpp",  "np",  "p.e",  "pa-c", "pac",     "pe",       "pfs", "ph.d", "pharm.d",
    "pharmd", "phd",  "pmp",  "psy.d", "psyd", "ra",  "rn",   "se",   "shrm-cp", "shrm-scp", "sphr"};
const std::vector<std::string_view> SUFFIXES_TO_STRIP = {"1st",    "2nd", "3rd", "4th", "5th", "esq", "esq.",
                                                         "i",      "ii",  "iii", "iv",  "jr",  "jr.", "junior",
                                                         "senior", "sr",  "sr.", "v",   "vi"};

namespace {

constexpr std::string_view kLinkedInDomain = "linkedin.com";

std::optional<std::string> text_at(const Json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> non_empty(std::optional<std::string> s) {
    if (s && s->empty()) return std::nullopt;
    return s;
}

// Gives a reference in every case, so callers can loop without a check. The shared empty array
// stands in for a missing list; otherwise the reference points into `obj` and is valid only as
// long as that is.
const Json& list_at(const Json& obj, const char* key) {
    static const Json empty = Json::array();
    if (!obj.is_object()) return empty;
    auto it = obj.find(key);
    return (it != obj.end() && it->is_array()) ? *it : empty;
}

const Json* first_of(const Json& obj, const char* key) {
    const auto& list = list_at(obj, key);
    return list.empty() ? nullptr : &list.front();
}

bool flag(const Json& obj, const char* key) {
    if (!obj.is_object()) return false;
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Only JSON integers count; a number written as text or with a fraction is treated as absent.
std::optional<int> int_at(const Json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int>();
}

// Month and day are required, the year is not: month 3 and day 14 alone give 1900-03-14. A date
// that is not in the calendar, such as 31 April, gives none.
std::optional<db::Date> parse_birthday(const Json& entry) {
    auto it = entry.find("date");
    if (it == entry.end() || !it->is_object()) return std::nullopt;
    auto month = int_at(*it, "month"), day = int_at(*it, "day");
    if (!month || !day) return std::nullopt;
    const int year = int_at(*it, "year").value_or(1900);
    using namespace std::chrono;
    const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(*month)),
                             std::chrono::day(static_cast<unsigned>(*day))};
    // 29 February without a year has no day in 1900: it gives no birthday.
    if (!ymd.ok()) return std::nullopt;
    return sys_days(ymd);
}

std::string cut_trailing(std::string_view word) {
    while (!word.empty() && (word.back() == '.' || word.back() == ',')) word.remove_suffix(1);
    return std::string(word);
}

bool listed(std::string_view form) {
    auto in = [&](const std::vector<std::string_view>& set) {
        return std::find(set.begin(), set.end(), form) != set.end();
    };
    return in(CREDENTIALS_TO_STRIP) || in(SUFFIXES_TO_STRIP);
}

// A word is tested in its cut form but kept as written, so "Smith PhD" becomes "smith". A part
// made up only of listed words comes back empty, which is_name_match treats like a missing part.
std::string normalize_part(const std::optional<std::string>& part) {
    if (!part || part->empty()) return "";
    std::vector<std::string> kept;
    for (const auto& word : core::split_trimmed(core::to_lower_unicode(*part), " \t\r\n\f\v")) {
        if (word.empty() || listed(cut_trailing(word))) continue;
        kept.push_back(word);
    }
    return core::join(kept, " ");
}

// Knows no capitals, so callers must lower-case the text first.
bool is_slug_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

}  // namespace

// ---------------------------------------------------------------- the record

std::string GoogleContact::google_contact_id() const {
    std::string out = resource_name;
    // 7 is the length of "people/". "people/c12" becomes "c12" and "otherContacts/c12" stays
    // whole. Each search starts again at the beginning, so an occurrence formed by an erasure is
    // removed too.
    for (auto pos = out.find("people/"); pos != std::string::npos; pos = out.find("people/")) out.erase(pos, 7);
    return out;
}

std::optional<std::string> GoogleContact::primary_email() const {
    if (emails.empty()) return std::nullopt;
    // The contains test must come before operator[], which on a const object requires the key to
    // exist. The first flagged entry decides, even if it has no text value; the result is then
    // nullopt.
    for (const auto& e : emails)
        if (e.is_object() && e.contains("metadata") && flag(e["metadata"], "primary")) return text_at(e, "value");
    return text_at(emails.front(), "value");
}

std::optional<std::string> GoogleContact::formatted_address() const {
    if (addresses.empty()) return std::nullopt;
    const auto& a = addresses.front();
    // An empty formattedValue counts as missing, so the address is then put together from its
    // parts: city "Oslo" and country "Norway" give "Oslo, Norway".
    if (auto f = non_empty(text_at(a, "formattedValue"))) return f;
    std::vector<std::string> parts;
    for (const char* key : {"streetAddress", "city", "region", "postalCode", "country"})
        if (auto v = non_empty(text_at(a, key))) parts.push_back(*v);
    if (parts.empty()) return std::nullopt;
    return core::join(parts, ", ");
}

std::vector<std::string> GoogleContact::email_keys() const {
    std::vector<std::string> out;
    for (const auto& e : emails) {
        auto v = text_at(e, "value");
        if (!v || v->empty()) continue;
        auto key = core::to_lower_unicode(*v);
        // A linear search keeps the order in which Google sent the entries, which a set would
        // lose.
        if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(std::move(key));
    }
    return out;
}

std::vector<std::string> GoogleContact::phone_keys() const {
    std::vector<std::string> out;
    for (const auto& p : phones) {
        auto v = text_at(p, "value");
        if (!v) continue;
        auto key = phone_key(*v);
        if (key && std::find(out.begin(), out.end(), *key) == out.end()) out.push_back(*key);
    }
    return out;
}

std::optional<std::string> GoogleContact::linkedin_key() const {
    for (const auto& u : urls) {
        auto v = text_at(u, "value");
        if (v && core::to_lower_ascii(*v).find(kLinkedInDomain) != std::string::npos) return normalize_linkedin_url(*v);
    }
    return std::nullopt;
}

// Only the resource name is required; every other field may stay empty. Where Google sends a list
// and the record holds one value, the first entry is taken, except for photos.
std::optional<GoogleContact> parse_contact(const Json& person, const std::map<std::string, std::string>& groups) {
    auto resource = text_at(person, "resourceName");
    if (!resource) return std::nullopt;
    GoogleContact c;
    c.resource_name = *resource;
    if (const auto* name = first_of(person, "names")) {
        c.display_name = text_at(*name, "displayName");
        c.given_name = text_at(*name, "givenName");
        c.family_name = text_at(*name, "familyName");
    }
    c.emails = list_at(person, "emailAddresses");
    c.phones = list_at(person, "phoneNumbers");
    // Entries flagged as default are passed over, so a contact with nothing else has no photo. The
    // search ends at the first other entry, even when that one has no URL.
    for (const auto& photo : list_at(person, "photos")) {
        const bool is_default = photo.is_object() && photo.contains("metadata") && flag(photo["metadata"], "default");
        if (!is_default) {
            c.photo_url = text_at(photo, "url");
            break;
        }
    }
    if (const auto* org = first_of(person, "organizations")) {
        c.organization_title = text_at(*org, "title");
        c.organization_name = text_at(*org, "name");
    }
    if (const auto* b = first_of(person, "birthdays"); b && b->is_object()) c.birthday = parse_birthday(*b);
    if (const auto* bio = first_of(person, "biographies")) c.notes = text_at(*bio, "value");
    c.addresses = list_at(person, "addresses");
    // An empty map could give no label, so the memberships are then not walked at all.
    if (!groups.empty()) {
        for (const auto& m : list_at(person, "memberships")) {
            if (!m.is_object() || !m.contains("contactGroupMembership")) continue;
            auto group = text_at(m["contactGroupMembership"], "contactGroupResourceName");
            if (!group) continue;
            if (auto it = groups.find(*group); it != groups.end()) c.labels.push_back(it->second);
        }
    }
    if (person.is_object() && person.contains("metadata")) {
        const auto& sources = list_at(person["metadata"], "sources");
        // The etag comes from the first metadata source, not from the person's own top level.
        if (!sources.empty()) c.etag = text_at(sources.front(), "etag");
    }
    c.urls = list_at(person, "urls");
    if (const auto* nick = first_of(person, "nicknames")) c.nickname = text_at(*nick, "value");
    return c;
}

// ---------------------------------------------------------------- keys

std::pair<std::string, std::string> normalize_name_for_matching(const std::optional<std::string>& first_name,
                                                                const std::optional<std::string>& last_name) {
    return {normalize_part(first_name), normalize_part(last_name)};
}

// Any country code stays: "+47 22 00 00 00" gives "4722000000" but "22 00 00 00" gives "22000000",
// and these do not match each other.
std::string normalize_phone(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

std::optional<std::string> phone_key(std::string_view text) {
    auto digits = normalize_phone(text);
    // Short numbers such as extensions would match unrelated people, so "ext. 1234" gives no key.
    if (digits.size() < 7) return std::nullopt;
    return digits;
}

std::optional<std::string> normalize_linkedin_url(std::string_view url) {
    const auto lower = core::to_lower_ascii(core::trim(url));
    const std::string needle = std::string(kLinkedInDomain) + "/in/";
    // An occurrence with nothing usable after it is skipped and the search goes on one character
    // later, so a later full address can still give the key.
    for (auto pos = lower.find(needle); pos != std::string::npos; pos = lower.find(needle, pos + 1)) {
        std::size_t start = pos + needle.size(), end = start;
        while (end < lower.size() && is_slug_char(lower[end])) ++end;
        if (end > start) return lower.substr(start, end - start);
    }
    return std::nullopt;
}

// Stricter than normalize_linkedin_url: prefixes are taken off in a fixed order, and any text left
// over at the end rejects the address. "linkedin.com/in/jane/details" gives nullopt, as does an
// address with other text before it.
std::optional<std::string> extract_linkedin_id(std::string_view url) {
    std::string_view s = core::trim_view(url);
    if (s.empty()) return std::nullopt;
    std::string lower = core::to_lower_ascii(s);
    // A view into `lower`, which must therefore stay unchanged while the prefixes are cut.
    std::string_view v = lower;
    for (std::string_view scheme : {"https://", "http://"})
        if (v.substr(0, scheme.size()) == scheme) {
            v.remove_prefix(scheme.size());
            break;
        }
    if (v.substr(0, 4) == "www.") v.remove_prefix(4);
    const std::string head = std::string(kLinkedInDomain) + "/in/";
    if (v.substr(0, head.size()) != head) return std::nullopt;
    v.remove_prefix(head.size());
    std::size_t n = 0;
    while (n < v.size() && (is_slug_char(v[n]) || v[n] == '%')) ++n;
    if (n == 0) return std::nullopt;
    std::string_view rest = v.substr(n);
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // After the id and one optional slash only a query may follow; a second path segment or a
    // fragment ends in nullopt.
    if (!rest.empty() && rest.front() != '?') return std::nullopt;
    // An encoded blank ("%20") stands for the hyphen LinkedIn writes there.
    std::string id;
    id.reserve(n);
    // "jane%20doe" becomes "jane-doe". Other escapes are copied as they stand, in lower case.
    for (std::size_t i = 0; i < n;) {
        if (v.substr(i, 3) == "%20" && i + 3 <= n) {
            id += '-';
            i += 3;
        } else {
            id += v[i++];
        }
    }
    return id;
}

// Cuts the text down to its host and compares that whole, so "notx.com" does not pass as "x.com".
bool is_twitter_url(std::string_view url) {
    std::string s = core::to_lower_ascii(core::trim(url));
    std::string_view v = s;
    if (auto p = v.find("://"); p != std::string_view::npos) v.remove_prefix(p + 3);
    v = v.substr(0, v.find_first_of("/?#"));
    if (auto at = v.rfind('@'); at != std::string_view::npos) v.remove_prefix(at + 1);
    // Drops a port, then one final dot, so "x.com:443" and "x.com." both count.
    v = v.substr(0, v.find(':'));
    if (!v.empty() && v.back() == '.') v.remove_suffix(1);
    return v == "x.com" || v == "www.x.com" || v == "twitter.com" || v == "www.twitter.com";
}

// Each address lands in one place, tested in this order, so a LinkedIn address typed "work" is not
// taken as the website. A later LinkedIn or Twitter address replaces an earlier one, while the
// first website stays and further ones go to other_urls with their type as label.
ParsedUrls parse_urls(const Json& urls) {
    ParsedUrls out;
    for (const auto& u : urls) {
        const auto value = text_at(u, "value").value_or("");
        const auto type = text_at(u, "type");
        const auto lower_type = core::to_lower_ascii(type.value_or(""));
        if (core::to_lower_ascii(value).find(kLinkedInDomain) != std::string::npos) {
            out.linkedin = value;
        } else if (is_twitter_url(value)) {
            out.twitter = value;
        } else if (!out.website &&
                   (lower_type == "homepage" || lower_type == "home" || lower_type == "work" || lower_type == "blog")) {
            out.website = value;
        } else {
            out.other_urls.push_back({{"url", value}, {"label", type.value_or("other")}});
        }
    }
    return out;
}

// Looks for words inside the type, so a custom label such as "Work (old)" still maps. "work" is
// tested first and wins when a label names both.
core::EmailLabel map_email_type(std::string_view email_type) {
    const auto t = core::to_lower_ascii(email_type);
    if (t.find("work") != std::string::npos) return core::EmailLabel::work;
    if (t.find("home") != std::string::npos || t.find("personal") != std::string::npos)
        return core::EmailLabel::personal;
    return core::EmailLabel::other;
}

bool is_name_match(const std::optional<std::string>& first_name, const std::optional<std::string>& last_name,
                   const std::string& full_name, const GoogleContact& contact) {
    auto [first, last] = normalize_name_for_matching(first_name, last_name);
    // The full name is used only when both parts came out empty. Its first and last words are
    // taken and any between them ignored: "Ann Marie Lee" gives "ann" and "lee".
    if (first.empty() && last.empty() && !core::trim(full_name).empty()) {
        auto words = core::split_trimmed(core::to_lower_unicode(full_name), " \t\r\n");
        // Empty pieces must go first, since front() and back() below have to be real words.
        words.erase(std::remove(words.begin(), words.end(), std::string()), words.end());
        if (words.size() >= 2) {
            first = normalize_name_for_matching(words.front(), std::nullopt).first;
            last = normalize_name_for_matching(std::nullopt, words.back()).second;
        } else if (words.size() == 1) {
            last = normalize_name_for_matching(std::nullopt, words.front()).second;
        }
    }
    auto [given, family] = normalize_name_for_matching(contact.given_name, contact.family_name);
    // Without a last name on both sides there is no match, however well the first names agree.
    if (last.empty() || family.empty()) return false;
    bool last_ok = last == family;
    if (!last_ok)
        for (const auto& w : core::split_trimmed(family, " -"))
            if (w == last) last_ok = true;
    if (!last_ok) return false;
    // rfind at position 0 is a prefix test: "rob" and "robert" match, "bob" and "robert" do not.
    // If either first name is missing, the last name alone decides.
    if (!first.empty() && !given.empty())
        return first == given || first.rfind(given, 0) == 0 || given.rfind(first, 0) == 0;
    return true;
}

std::string biography_to_notes(std::string_view text) {
    // Escaping comes before the line breaks are turned into tags; the other way round the added
    // <br> would itself be escaped. Dropping "\r" makes a Windows line end give one break, not
    // two.
    std::string escaped = core::html_escape(text), out;
    for (char c : escaped) {
        if (c == '\r') continue;
        if (c == '\n')
            out += "<br>";
        else
            out.push_back(c);
    }
    return out;
}

std::string notes_to_plain_text(std::string_view html) {
    std::string out;
    for (std::size_t i = 0; i < html.size();) {
        if (html[i] == '<') {
            auto close = html.find('>', i);
            // A "<" that is never closed ends the text: everything from it on is dropped.
            if (close == std::string_view::npos) break;
            auto tag = core::to_lower_ascii(html.substr(i + 1, close - i - 1));
            // The prefix test accepts "br", "br/" and "br /". Closing block tags also end a line,
            // and other tags vanish without a trace.
            if (tag.rfind("br", 0) == 0 || tag == "/p" || tag == "/div" || tag == "/li") out.push_back('\n');
            i = close + 1;
            continue;
        }
        if (html[i] == '&') {
            static const std::pair<std::string_view, char> entities[] = {
                {"&amp;", '&'},  {"&lt;", '<'},    {"&gt;", '>'},  {"&quot;", '"'},
                {"&#39;", '\''}, {"&#x27;", '\''}, {"&nbsp;", ' '}};
            bool done = false;
            // Decoded characters are not read again, so "&amp;lt;" gives "&lt;" and not "<". An
            // ampersand that begins none of these is copied as it stands.
            for (const auto& [name, ch] : entities)
                if (html.substr(i, name.size()) == name) {
                    out.push_back(ch);
                    i += name.size();
                    done = true;
                    break;
                }
            if (done) continue;
        }
        out.push_back(html[i++]);
    }
    return core::trim(out);
}

}  // namespace qv::services::google
