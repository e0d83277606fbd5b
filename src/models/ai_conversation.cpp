/*
 * Maps chats, their messages and the proposed field changes to three tables, and holds the small
 * rules around them. The factory functions fill records in memory, insert() stores them, and the
 * finders read rows back through the same table descriptions. Setters such as accept() or
 * update_title_from_first_message() change the object alone, so the caller must save it
 * afterwards. Tool calls and sources are kept as JSON, whose readers tolerate several shapes and
 * answer with a list in each case. Deleting a chat relies on the foreign keys to take its messages
 * and suggestions along.
 */
#include "models/ai_conversation.hpp"

#include <cmath>

#include "core/text.hpp"
#include "db/statements.hpp"

namespace qv::models {

using db::field;

// Each field ties a column to a member, and from_row reads rows by the same description. The
// default title repeats DEFAULT_CONVERSATION_TITLE, so change both together. SetNull keeps a chat
// when its person or organization is deleted; it merely loses the link.
const db::Record<AIConversation> ai_conversations_table{
    "ai_conversations",
    {
        field("id", &AIConversation::id, db::GUID).primary_key().default_new_uuid(),
        field("person_id", &AIConversation::person_id, db::GUID).references("persons", "id", db::OnDelete::SetNull),
        field("organization_id", &AIConversation::organization_id, db::GUID)
            .references("organizations", "id", db::OnDelete::SetNull),
        field("title", &AIConversation::title, db::String(255)).not_null().default_value("New Conversation"),
        field("provider_name", &AIConversation::provider_name, db::String(50)),
        field("model_name", &AIConversation::model_name, db::String(100)),
        field("created_at", &AIConversation::created_at, db::TimestampTz).created_stamp(),
        field("updated_at", &AIConversation::updated_at, db::TimestampTz).updated_stamp(),
    },
    {db::index("ix_ai_conversations_updated_at", {"updated_at"})}};

// A message cannot exist without its chat: conversation_id is required and Cascade deletes the
// message with it. The token columns may be null, which keeps "not known" apart from zero,
// although total_tokens() counts both as 0.
const db::Record<AIMessage> ai_messages_table{
    "ai_messages",
    {
        field("id", &AIMessage::id, db::GUID).primary_key().default_new_uuid(),
        field("conversation_id", &AIMessage::conversation_id, db::GUID)
            .not_null()
            .references("ai_conversations", "id", db::OnDelete::Cascade),
        field("role", &AIMessage::role, db::EnumString(50)).not_null(),
        field("content", &AIMessage::content, db::Text).not_null(),
        field("tokens_in", &AIMessage::tokens_in, db::Integer),
        field("tokens_out", &AIMessage::tokens_out, db::Integer),
        field("tool_calls_json", &AIMessage::tool_calls_json, db::JSONType),
        field("sources_json", &AIMessage::sources_json, db::JSONType),
        field("created_at", &AIMessage::created_at, db::TimestampTz).created_stamp(),
    }};

// entity_id has no reference because it points to a person or an organization depending on
// entity_type, and a foreign key names one table. The first index therefore covers both columns
// together. Cascade affects suggestions made in a chat; those with a null conversation_id stay
// when chats are deleted.
const db::Record<AISuggestion> ai_suggestions_table{
    "ai_suggestions",
    {
        field("id", &AISuggestion::id, db::GUID).primary_key().default_new_uuid(),
        field("conversation_id", &AISuggestion::conversation_id, db::GUID)
            .references("ai_conversations", "id", db::OnDelete::Cascade),
        field("entity_type", &AISuggestion::entity_type, db::String(20)).not_null(),
        field("entity_id", &AISuggestion::entity_id, db::GUID).not_null(),
        field("field_name", &AISuggestion::field_name, db::String(100)).not_null(),
        field("current_value", &AISuggestion::current_value, db::Text),
        field("suggested_value", &AISuggestion::suggested_value, db::Text).not_null(),
        field("confidence", &AISuggestion::confidence, db::Float),
        field("source_url", &AISuggestion::source_url, db::String(500)),
        field("status", &AISuggestion::status, db::EnumString(50)).not_null().default_value("pending"),
        field("created_at", &AISuggestion::created_at, db::TimestampTz).created_stamp(),
        field("resolved_at", &AISuggestion::resolved_at, db::TimestampTz),
    },
    {db::index("ix_ai_suggestions_entity", {"entity_type", "entity_id"}),
     db::index("ix_ai_suggestions_status", {"status"})}};

// ---------------------------------------------------------------- conversations

std::string conversation_title_from(std::string_view first_message) {
    // Trimming comes first, so surrounding blanks do not count toward the limit. `text` is a view
    // into the argument, hence the copy on return.
    const auto text = core::trim_view(first_message);
    // Counts characters rather than bytes, so accented text is not cut early or in the middle of a
    // character. 50 characters stay as they are; 51 become 47 plus three dots, again 50.
    if (core::utf8_length(text) > 50) return core::utf8_truncate(text, 47) + "...";
    return std::string(text);
}

// The person is tested first, in the same order as in entity_id(), so the two answers belong
// together even when both links are set.
std::optional<std::string> AIConversation::entity_type() const {
    if (person_id) return "person";
    if (organization_id) return "organization";
    return std::nullopt;
}

// With neither link set this yields the empty organization_id, matching the empty entity_type().
std::optional<db::Uuid> AIConversation::entity_id() const { return person_id ? person_id : organization_id; }

// Takes the messages in the order given, so pass them as messages() returns them. Replaces
// whatever title is there, including one set by hand, and needs update() to be saved.
void AIConversation::update_title_from_first_message(const std::vector<AIMessage>& messages) {
    for (const auto& m : messages) {
        if (m.role == core::AIMessageRole::user && !m.content.empty()) {
            title = conversation_title_from(m.content);
            return;
        }
    }
}

std::string AIConversation::describe() const {
    return "<AIConversation " + id.str() + " '" + title + "' (" + provider_name.value_or("default") + ")>";
}

// An unknown id gives nullopt rather than an error.
std::optional<AIConversation> AIConversation::find(db::Session& db, const db::Uuid& id) {
    auto r = db::row_by_id(db, ai_conversations_table, select_sql, id);
    if (!r) return std::nullopt;
    return ai_conversations_table.from_row(*r);
}

// The id as second sort key settles messages with equal timestamps, so repeated reads give the
// same order. The alias t comes from select_sql and must match it.
std::vector<AIMessage> AIConversation::messages(db::Session& db, const db::Uuid& id) {
    std::vector<AIMessage> out;
    for (const auto& r : db.query(
             std::string(AIMessage::select_sql) + " WHERE t.conversation_id = ? ORDER BY t.created_at, t.id", {id}))
        out.push_back(ai_messages_table.from_row(r));
    return out;
}

// Counts in the database without loading any contents; an unknown chat gives 0.
long long AIConversation::message_count(db::Session& db, const db::Uuid& id) {
    return db.scalar<long long>("SELECT COUNT(*) FROM ai_messages WHERE conversation_id = ?", {id});
}

void AIConversation::insert(db::Session& db) { ai_conversations_table.insert(db, *this); }
void AIConversation::update(db::Session& db) { ai_conversations_table.update(db, *this); }
// Names the chat's row alone. Messages and suggestions follow through the Cascade references of
// their tables, so the database must be enforcing foreign keys.
bool AIConversation::remove(db::Session& db, const db::Uuid& id) {
    return db::delete_by_id(db, ai_conversations_table, id);
}

// ---------------------------------------------------------------- messages

namespace {

// Null, JSON null, [], {} and "" count as empty. Numbers and booleans count as content, even 0 and
// false.
bool non_empty(const std::optional<db::Json>& j) {
    if (!j || j->is_null()) return false;
    // empty() answers for arrays and objects; the comparison with "" is what catches an empty
    // string.
    if (j->is_array() || j->is_object() || j->is_string()) return !j->empty() && *j != "";
    return true;
}

// Common start of the four message factories. The id and created_at stay at their initial values
// here; the table declares a new UUID and a creation stamp for them.
AIMessage message(const db::Uuid& conversation_id, core::AIMessageRole role, std::string content) {
    AIMessage m;
    m.conversation_id = conversation_id;
    m.role = role;
    m.content = std::move(content);
    return m;
}

}  // namespace

// True does not promise a usable list: {"name": "x"} counts as content here, yet get_tool_calls()
// returns [] for it. Loop over the getter's result instead of relying on this.
bool AIMessage::has_tool_calls() const { return non_empty(tool_calls_json); }
bool AIMessage::has_sources() const { return non_empty(sources_json); }

// Returns a copy of the list in either stored shape: {"calls": [a, b]} and a bare [a, b] both give
// [a, b]. An object without a "calls" list, or a value of another type, gives [].
db::Json AIMessage::get_tool_calls() const {
    // Also guards the dereferences below, since a null optional ends here.
    if (!has_tool_calls()) return db::Json::array();
    if (tool_calls_json->is_array()) return *tool_calls_json;
    if (tool_calls_json->is_object()) {
        auto it = tool_calls_json->find("calls");
        if (it != tool_calls_json->end() && it->is_array()) return *it;
    }
    return db::Json::array();
}

// Sources are stored as a bare list without a wrapping object, so anything else reads as [].
db::Json AIMessage::get_sources() const {
    if (!has_sources() || !sources_json->is_array()) return db::Json::array();
    return *sources_json;
}

// Changes the object in memory. This type has insert() but no update(), so add sources before the
// message is inserted.
void AIMessage::add_source(const std::string& title, const std::string& url,
                           const std::optional<std::string>& snippet) {
    // A value that is not a list is discarded and replaced by a new list; push_back needs an
    // array.
    if (!sources_json || !sources_json->is_array()) sources_json = db::Json::array();
    // A missing snippet is written as JSON null, so each entry added here has the same three keys.
    sources_json->push_back({{"title", title}, {"url", url}, {"snippet", snippet ? db::Json(*snippet) : db::Json()}});
}

// Missing counts print as 0: tokens_in 120 with no tokens_out shows "(120 tokens)".
std::string AIMessage::describe() const {
    return "<AIMessage " + role.str() + " in " + conversation_id.str() + " (" + std::to_string(total_tokens()) +
           " tokens)>";
}

AIMessage AIMessage::create_user_message(const db::Uuid& conversation_id, std::string content) {
    return message(conversation_id, core::AIMessageRole::user, std::move(content));
}

AIMessage AIMessage::create_assistant_message(const db::Uuid& conversation_id, std::string content,
                                              std::optional<long long> tokens_in, std::optional<long long> tokens_out,
                                              const std::optional<db::Json>& tool_calls,
                                              std::optional<db::Json> sources) {
    auto m = message(conversation_id, core::AIMessageRole::assistant, std::move(content));
    m.tokens_in = tokens_in;
    m.tokens_out = tokens_out;
    // An empty list must leave the member null. Stored as {"calls": []} it would be a non-empty
    // object, and has_tool_calls() would answer true for a message without calls.
    if (tool_calls && tool_calls->is_array() && !tool_calls->empty())
        m.tool_calls_json = db::Json{{"calls", *tool_calls}};
    // Stored as passed, whatever its JSON type; get_sources() does the filtering when reading.
    m.sources_json = std::move(sources);
    return m;
}

AIMessage AIMessage::create_system_message(const db::Uuid& conversation_id, std::string content) {
    return message(conversation_id, core::AIMessageRole::system, std::move(content));
}

// Without a tool name the JSON stays null, so the result is found in content alone and
// has_tool_calls() is false.
AIMessage AIMessage::create_tool_message(const db::Uuid& conversation_id, std::string content,
                                         const std::optional<std::string>& tool_name) {
    auto m = message(conversation_id, core::AIMessageRole::tool, std::move(content));
    if (tool_name) {
        // Uses m.content because `content` was moved from above. The result is a list with one
        // entry, such as {"calls": [{"name": "search", "result": "..."}]}, which get_tool_calls()
        // reads like an assistant's calls.
        m.tool_calls_json = db::Json{{"calls", db::Json::array({{{"name", *tool_name}, {"result", m.content}}})}};
    }
    return m;
}

void AIMessage::insert(db::Session& db) { ai_messages_table.insert(db, *this); }

// ---------------------------------------------------------------- suggestions

std::optional<long long> AISuggestion::confidence_percent() const {
    if (!confidence) return std::nullopt;
    // 0.876 gives 87. Binary fractions can fall just short: 0.29 times 100 is slightly under 29
    // and gives 28. Values outside 0 to 1 are not clamped.
    return static_cast<long long>(std::trunc(*confidence * 100.0));
}

// Marks the decision and its time. It neither writes suggested_value to the person or organization
// nor saves the suggestion; the caller does the first and calls update() for the second. A
// suggestion that was already resolved is overwritten, time included.
void AISuggestion::accept(db::Timestamp now) {
    status = core::AISuggestionStatus::accepted;
    resolved_at = now;
}

// Same contract as accept(): in memory until update(), and an earlier decision is replaced.
void AISuggestion::reject(db::Timestamp now) {
    status = core::AISuggestionStatus::rejected;
    resolved_at = now;
}

std::string AISuggestion::describe() const {
    return "<AISuggestion " + entity_type + " " + entity_id.str() + " " + field_name + " (" + status.str() + ")>";
}

namespace {

// Shared by both factories. The status stays pending and resolved_at null through the member
// initializers. Mind the order: suggested_value comes before current_value, unlike in the struct,
// and swapped strings would still compile because a string converts to an optional string.
AISuggestion suggestion(const std::optional<db::Uuid>& conversation_id, std::string entity_type,
                        const db::Uuid& entity_id, std::string field_name, std::string suggested_value,
                        std::optional<std::string> current_value, std::optional<double> confidence,
                        std::optional<std::string> source_url) {
    AISuggestion s;
    s.conversation_id = conversation_id;
    s.entity_type = std::move(entity_type);
    s.entity_id = entity_id;
    s.field_name = std::move(field_name);
    s.suggested_value = std::move(suggested_value);
    s.current_value = std::move(current_value);
    s.confidence = confidence;
    s.source_url = std::move(source_url);
    return s;
}

}  // namespace

// Fixes entity_type to "person", the same word AIConversation::entity_type() uses. field_name is
// stored as given; PERSON_SUGGESTABLE_FIELDS is not consulted here, so a caller that wants that
// limit checks it first.
AISuggestion AISuggestion::create_for_person(const std::optional<db::Uuid>& conversation_id, const db::Uuid& person_id,
                                             std::string field_name, std::string suggested_value,
                                             std::optional<std::string> current_value, std::optional<double> confidence,
                                             std::optional<std::string> source_url) {
    return suggestion(conversation_id, "person", person_id, std::move(field_name), std::move(suggested_value),
                      std::move(current_value), confidence, std::move(source_url));
}

// Counterpart of create_for_person(); entity_type and entity_id must name the same kind of record,
// since no foreign key ties them together.
AISuggestion AISuggestion::create_for_organization(const std::optional<db::Uuid>& conversation_id,
                                                   const db::Uuid& organization_id, std::string field_name,
                                                   std::string suggested_value,
                                                   std::optional<std::string> current_value,
                                                   std::optional<double> confidence,
                                                   std::optional<std::string> source_url) {
    return suggestion(conversation_id, "organization", organization_id, std::move(field_name),
                      std::move(suggested_value), std::move(current_value), confidence, std::move(source_url));
}

std::optional<AISuggestion> AISuggestion::find(db::Session& db, const db::Uuid& id) {
    auto r = db::row_by_id(db, ai_suggestions_table, select_sql, id);
    if (!r) return std::nullopt;
    return ai_suggestions_table.from_row(*r);
}

// Returns resolved suggestions as well as pending ones, oldest first, with the id settling equal
// timestamps. Those made outside a chat have a null conversation_id and match no id.
std::vector<AISuggestion> AISuggestion::for_conversation(db::Session& db, const db::Uuid& conversation_id) {
    std::vector<AISuggestion> out;
    for (const auto& r : db.query(std::string(select_sql) + " WHERE t.conversation_id = ? ORDER BY t.created_at, t.id",
                                  {conversation_id}))
        out.push_back(ai_suggestions_table.from_row(r));
    return out;
}

void AISuggestion::insert(db::Session& db) { ai_suggestions_table.insert(db, *this); }
// The step that makes accept() or reject() last; without it the stored row keeps its former
// status.
void AISuggestion::update(db::Session& db) { ai_suggestions_table.update(db, *this); }

}  // namespace qv::models
