#pragma once
// What the synchronisation keeps of one Gmail message: the metadata answer of
// messages.get (format "metadata") turned into the stored fields.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/timestamp.hpp"
#include "services/google/email_address.hpp"

namespace qv::services::google {

// The headers asked for, in this order.
extern const std::vector<std::string> METADATA_HEADERS;

// The flags a message's label list gives.
struct LabelFlags {
    bool is_read = true;      // no "UNREAD"
    bool is_starred = false;  // "STARRED"
    bool is_draft = false;    // "DRAFT"
    bool is_sent = false;     // "SENT"
};
LabelFlags label_flags(const std::vector<std::string>& labels);

// The label ids of a JSON list (elements that are no text are left out); an
// absent or null list gives none.
std::vector<std::string> label_list(const nlohmann::json& labels);

struct ParsedMessage {
    std::string gmail_message_id;
    std::string gmail_thread_id;
    std::string subject;  // "" when absent
    std::string snippet;  // "" when absent
    std::optional<std::string> from_email;
    std::optional<std::string> from_name;
    std::vector<Recipient> to_emails, cc_emails, bcc_emails;
    std::vector<std::string> labels;
    LabelFlags flags;
    std::optional<db::Timestamp> internal_date;  // also the receipt time
    int attachment_count = 0;
    bool has_attachments() const { return attachment_count > 0; }
    std::optional<std::int64_t> history_id;  // nullopt when absent or 0
};

// The message of a metadata answer, or nullopt when it lacks "id" or
// "threadId". Headers by name without regard to case (a repeated header keeps
// its last value); attachments are the top-level parts with a file name.
std::optional<ParsedMessage> parse_message(const nlohmann::json& answer);

// A Gmail id number ("historyId" and the like): a decimal text or a JSON
// number; nullopt for anything else.
std::optional<std::int64_t> gmail_number(const nlohmann::json& value);

}  // namespace qv::services::google
