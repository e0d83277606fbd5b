/*
 * Turns Gmail's metadata JSON into the typed fields the synchronisation stores. Only the message
 * and thread ids are required; a missing or wrongly typed optional field falls back to an empty or
 * default value instead of failing the message. The small converters for labels and id numbers are
 * shared with the history fetch, so both read these values alike.
 */
#include "services/google/gmail_parse.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include "core/text.hpp"

namespace qv::services::google {

const std::vector<std::string> METADATA_HEADERS = {"Subject", "From", "To", "Cc", "Bcc", "Date"};

namespace {
bool has(const std::vector<std::string>& labels, std::string_view label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

std::string text_or_empty(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return (it != o.end() && it->is_string()) ? it->get<std::string>() : std::string();
}
}  // namespace

// The values follow the field order of LabelFlags. For example, UNREAD and SENT give false, false,
// false, true, while an empty list gives a read message with no other flag.
LabelFlags label_flags(const std::vector<std::string>& labels) {
    return {!has(labels, "UNREAD"), has(labels, "STARRED"), has(labels, "DRAFT"), has(labels, "SENT")};
}

std::vector<std::string> label_list(const nlohmann::json& labels) {
    std::vector<std::string> out;
    if (!labels.is_array()) return out;
    for (const auto& l : labels)
        if (l.is_string()) out.push_back(l.get<std::string>());
    return out;
}

std::optional<std::int64_t> gmail_number(const nlohmann::json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (!value.is_string()) return std::nullopt;
    const auto text = core::trim(value.get<std::string>());
    std::int64_t n = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, n);
    // The whole text must be digits with at most a leading minus: " 123 " gives 123, but "12x"
    // stops before the end and "+5" is refused, as is a number too large for 64 bits.
    if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
    return n;
}

std::optional<ParsedMessage> parse_message(const nlohmann::json& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto id = answer.find("id");
    auto thread = answer.find("threadId");
    if (id == answer.end() || thread == answer.end() || !id->is_string() || !thread->is_string()) return std::nullopt;

    ParsedMessage m;
    m.gmail_message_id = id->get<std::string>();
    m.gmail_thread_id = thread->get<std::string>();

    std::map<std::string, std::string> headers;
    // Points into the answer and stays null when there is no payload object; the headers and the
    // attachment count both depend on it.
    const nlohmann::json* payload = nullptr;
    if (auto p = answer.find("payload"); p != answer.end() && p->is_object()) payload = &*p;
    if (payload) {
        if (auto h = payload->find("headers"); h != payload->end() && h->is_array()) {
            for (const auto& header : *h) {
                if (!header.is_object()) continue;
                auto name = header.find("name");
                auto value = header.find("value");
                if (name == header.end() || !name->is_string()) continue;
                // Names are lowered so that "CC" and "Cc" meet in one entry. A value that is no
                // text is stored as empty, and this also overwrites an earlier value of the same
                // header.
                headers[core::to_lower_ascii(name->get<std::string>())] =
                    (value != header.end() && value->is_string()) ? value->get<std::string>() : "";
            }
        }
    }
    // Callers must pass the name in lower case. The view points into the map above, so anything
    // kept in the message has to be copied, as the subject is.
    auto header = [&](const char* name) -> std::string_view {
        auto it = headers.find(name);
        return it == headers.end() ? std::string_view() : std::string_view(it->second);
    };

    auto from = parse_email_address(header("from"));
    m.from_email = std::move(from.email);
    m.from_name = std::move(from.name);
    m.to_emails = parse_email_list(header("to"));
    m.cc_emails = parse_email_list(header("cc"));
    m.bcc_emails = parse_email_list(header("bcc"));

    // Gmail gives this date in milliseconds and the timestamp holds microseconds, so 1500 becomes
    // 1500000. An unreadable value leaves the date unset.
    if (auto d = answer.find("internalDate"); d != answer.end()) {
        if (auto ms = gmail_number(*d))
            m.internal_date =
                db::Timestamp(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::milliseconds(*ms)));
    }

    if (auto l = answer.find("labelIds"); l != answer.end()) m.labels = label_list(*l);
    // The flags are derived from the labels, so the labels have to be filled in first; a message
    // without labelIds counts as read.
    m.flags = label_flags(m.labels);

    if (payload) {
        if (auto parts = payload->find("parts"); parts != payload->end() && parts->is_array()) {
            for (const auto& part : *parts)
                if (part.is_object() && !text_or_empty(part, "filename").empty()) ++m.attachment_count;
        }
    }

    m.subject = std::string(header("subject"));
    m.snippet = text_or_empty(answer, "snippet");
    if (auto h = answer.find("historyId"); h != answer.end()) {
        // A history id that is unreadable or 0 leaves the field unset, so 0 is not mistaken for a
        // point to resume from.
        auto n = gmail_number(*h);
        if (n && *n != 0) m.history_id = n;
    }
    return m;
}

}  // namespace qv::services::google
