/*
 * Turns changes proposed in a model's reply into pending suggestions and applies or rejects them
 * later. Parsing takes the fenced JSON block, keeps entries whose field is in the table for the
 * entity type and records the field's value at that moment. Accepting reads the record again,
 * stores a snapshot, writes the field and only then marks the suggestion. A suggestion that is no
 * longer pending is refused, which keeps one from being applied twice. The bulk calls go through
 * the single ones, so the same checks hold there.
 */
#include "services/ai/suggestions.hpp"

#include <regex>

#include "db/savepoint.hpp"
#include "models/organization.hpp"
#include "models/person.hpp"
#include "models/record_snapshot.hpp"
#include "services/ai/log.hpp"
#include "services/ai/tools.hpp"
#include "services/app_context.hpp"

namespace qv::services::ai {

using nlohmann::json;

namespace {

auto log() {
    static const auto logger = ai_logger("suggestions");
    return logger;
}

// Takes the time from the context's clock and cuts it to whole microseconds: 1.2345678 s becomes
// 1.234567 s.
db::Timestamp now(const AppContext& ctx) {
    return std::chrono::time_point_cast<std::chrono::microseconds>(ctx.clock().now());
}

using PersonField = std::optional<std::string> models::Person::*;
using OrganizationField = std::optional<std::string> models::Organization::*;

// The list of person fields a suggestion may touch, each name tied to the member it reads and
// writes. Parsing, reading and accepting all go through it, so adding a pair opens that field
// everywhere at once. The member must be an optional string.
const std::vector<std::pair<std::string_view, PersonField>>& person_fields() {
    static const std::vector<std::pair<std::string_view, PersonField>> fields = {
        {"title", &models::Person::title},       {"linkedin", &models::Person::linkedin},
        {"twitter", &models::Person::twitter},   {"website", &models::Person::website},
        {"location", &models::Person::location}, {"notes", &models::Person::notes}};
    return fields;
}

// Some names, such as "website" and "notes", are in both tables and others in one only, so callers
// have to pick the table by entity type before they look up a name.
const std::vector<std::pair<std::string_view, OrganizationField>>& organization_fields() {
    static const std::vector<std::pair<std::string_view, OrganizationField>> fields = {
        {"website", &models::Organization::website},
        {"category", &models::Organization::category},
        {"description", &models::Organization::description},
        {"notes", &models::Organization::notes}};
    return fields;
}

// Returns the member pointer itself, not a value; nullopt means the field is not open to
// suggestions.
template <class Field>
std::optional<Field> field_of(const std::vector<std::pair<std::string_view, Field>>& fields, std::string_view name) {
    for (const auto& [n, f] : fields)
        if (n == name) return f;
    return std::nullopt;
}

// Null, "", false and 0 all count as no value, so such entries are skipped. The string "0", true
// and empty lists or objects do not count as missing.
bool missing_value(const json& v) {
    return v.is_null() || (v.is_string() && v.get<std::string>().empty()) || (v.is_boolean() && !v.get<bool>()) ||
           (v.is_number() && v.get<double>() == 0.0);
}

// Strings are taken without their JSON quotes; anything else is stored as its JSON text, so the
// number 42 becomes "42".
std::string value_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

// Any entity type other than "person" is read as an organization. The two flags are set
// independently so that accept_suggestion can tell a missing record from an unknown field; an
// empty value alone could also mean that the field is simply unset.
FieldValue read_suggestable_field(db::Session& db, const std::string& entity_type, const db::Uuid& id,
                                  const std::string& field) {
    FieldValue out;
    if (entity_type == "person") {
        auto f = field_of(person_fields(), field);
        auto p = models::Person::find(db, id);
        out.record_found = p.has_value();
        out.field_known = f.has_value();
        // *f is the member pointer and .* applies it to the record, so this reads the chosen field
        // of *p.
        if (p && f) out.value = (*p).**f;
    } else {
        auto f = field_of(organization_fields(), field);
        auto o = models::Organization::find(db, id);
        out.record_found = o.has_value();
        out.field_known = f.has_value();
        if (o && f) out.value = (*o).**f;
    }
    return out;
}

json SuggestionStats::to_json() const {
    return {{"pending", pending}, {"accepted", accepted}, {"rejected", rejected}, {"total", total}};
}

// Read on first use and kept for the life of this service, so a later change to the stored
// settings is not seen by this object.
const models::AIDataAccessSettings& SuggestionService::data_access() {
    if (!data_access_) data_access_ = models::AIDataAccessSettings::get_settings(db_);
    return *data_access_;
}

// Builds suggestions without storing them; create_suggestions does that. No block, or a block that
// is not valid JSON, gives an empty list, while valid JSON of the wrong shape throws
// std::invalid_argument.
std::vector<models::AISuggestion> SuggestionService::parse_suggestions_from_response(
    const std::string& reply, const std::optional<db::Uuid>& conversation_id, const std::string& entity_type,
    const db::Uuid& entity_id) {
    // The lazy match still takes the whole object, because the closing brace must be followed by
    // the fence: in {"suggestions": [{"field": "title"}]} the inner brace is followed by ] and the
    // match goes on. Only the first matching block of a reply is used.
    static const std::regex block(R"(```(?:json)?\s*(\{[\s\S]*?"suggestions"[\s\S]*?\})\s*```)",
                                  std::regex::ECMAScript | std::regex::icase);
    std::smatch m;
    if (!std::regex_search(reply, m, block)) return {};
    // The last argument turns exceptions off, so bad JSON comes back as a discarded value, tested
    // next.
    json object = json::parse(m[1].str(), nullptr, false);
    if (object.is_discarded()) {
        log()->warn("Failed to parse suggestion JSON: {}", "the block is not valid JSON");
        return {};
    }
    const json entries = object.is_object() && object.contains("suggestions") ? object["suggestions"] : json::array();
    if (!entries.is_array()) throw std::invalid_argument("the suggestions member is not a list");
    std::vector<models::AISuggestion> out;
    for (const auto& entry : entries) {
        // One such entry ends the whole parse, and the suggestions already gathered from this
        // reply are lost with it.
        if (!entry.is_object()) throw std::invalid_argument("a suggestion is not an object");
        // An absent member defaults to null, so missing_value covers absent and empty alike.
        const json field = entry.value("field", json());
        const json value = entry.value("value", json());
        if (missing_value(field) || !field.is_string() || missing_value(value)) continue;
        const std::string name = field.get<std::string>();
        const bool allowed = entity_type == "person" ? field_of(person_fields(), name).has_value()
                                                     : field_of(organization_fields(), name).has_value();
        if (!allowed) {
            log()->warn("Field '{}' not allowed for {}", name, entity_type);
            continue;
        }
        const auto current = read_suggestable_field(db_, entity_type, entity_id, name).value;
        // Only strings are compared with the stored text. The number 42 still becomes a suggestion
        // when the field already holds "42".
        if (current && value.is_string() && *current == value.get<std::string>()) continue;
        models::AISuggestion s;
        s.conversation_id = conversation_id;
        s.entity_type = entity_type;
        s.entity_id = entity_id;
        s.field_name = name;
        // Kept as the base of the proposal: accepted_text compares against it to recognise an
        // addition to the notes.
        s.current_value = current;
        s.suggested_value = value_text(value);
        // A confidence or source of the wrong type is ignored, and the suggestion is kept without
        // it.
        if (entry.contains("confidence") && entry["confidence"].is_number())
            s.confidence = entry["confidence"].get<double>();
        if (entry.contains("source") && entry["source"].is_string()) s.source_url = entry["source"].get<std::string>();
        s.status = core::AISuggestionStatus::pending;
        out.push_back(std::move(s));
    }
    return out;
}

// Returns the caller's own list, not a copy, so the reference is good only as long as that list.
std::vector<models::AISuggestion>& SuggestionService::create_suggestions(std::vector<models::AISuggestion>& list) {
    for (auto& s : list) s.insert(db_);
    return list;
}

std::vector<models::AISuggestion> SuggestionService::pending(const std::optional<std::string>& entity_type,
                                                             const std::optional<db::Uuid>& entity_id,
                                                             const std::optional<db::Uuid>& conversation_id,
                                                             bool oldest_first) {
    // The filters add fixed text to the statement and their values go into params, so each
    // placeholder must be appended in the same order as its value. An empty entity type means no
    // filter, just like an absent one.
    std::string sql = std::string(models::AISuggestion::select_sql) + " WHERE t.status = ?";
    db::Params params{std::string("pending")};
    if (entity_type && !entity_type->empty()) {
        sql += " AND t.entity_type = ?";
        params.push_back(*entity_type);
    }
    if (entity_id) {
        sql += " AND t.entity_id = ?";
        params.push_back(*entity_id);
    }
    if (conversation_id) {
        sql += " AND t.conversation_id = ?";
        params.push_back(*conversation_id);
    }
    // The id breaks ties between rows created at the same time, which keeps the order repeatable.
    sql += oldest_first ? " ORDER BY t.created_at, t.id" : " ORDER BY t.created_at DESC, t.id DESC";
    std::vector<models::AISuggestion> out;
    for (const auto& r : db_.query(sql, params)) out.push_back(models::ai_suggestions_table.from_row(r));
    return out;
}

std::vector<models::AISuggestion> SuggestionService::get_pending_suggestions(
    const std::optional<std::string>& entity_type, const std::optional<db::Uuid>& entity_id,
    const std::optional<db::Uuid>& conversation_id) {
    return pending(entity_type, entity_id, conversation_id, /*oldest_first=*/false);
}

std::optional<models::AISuggestion> SuggestionService::get_suggestion_by_id(const db::Uuid& id) {
    return models::AISuggestion::find(db_, id);
}

namespace {

// What accepting writes into the field: an addition made to the notes as
// they were is appended to the notes as they are now.
std::string accepted_text(const models::AISuggestion& s, const std::optional<std::string>& present) {
    // Everything but a recognised notes addition replaces the field. If the notes were "A", the
    // suggestion is "A" + mark + "B" and the notes now read "A C", the result is "A C" + mark +
    // "B", so the later edit survives. If the notes have been emptied since, "B" is written
    // without the mark.
    if (s.field_name != "notes" || !s.current_value) return s.suggested_value;
    const std::string prefix = *s.current_value + std::string(NOTES_ADDITION_MARK);
    if (!s.suggested_value.starts_with(prefix)) return s.suggested_value;
    const std::string addition = s.suggested_value.substr(prefix.size());
    if (!present || present->empty()) return addition;
    return *present + std::string(NOTES_ADDITION_MARK) + addition;
}

}  // namespace

namespace {

// Stores the image `make` builds of the record before it changes. A snapshot
// that cannot be built or stored is logged and the change goes on without
// one; the savepoint keeps the failed statement from spoiling the request's
// transaction (PostgreSQL refuses every later statement of an aborted one).
template <class Make>
void take_snapshot(db::Session& db, const std::string& entity_type, Make&& make) {
    try {
        db::Savepoint step(db, "qv_suggestion_snapshot");
        auto snapshot = make();
        snapshot.insert(db);
        // Reached only when the snapshot was both built and stored. On an exception the savepoint
        // is destroyed before the handler below logs.
        step.release();
    } catch (const std::exception& e) {
        log()->error("Failed to create snapshot for {}: {}", entity_type, e.what());
    }
}

}  // namespace

// Returns false, leaving the suggestion pending, when the change cannot be applied, so it can be
// tried again. An unknown or already decided id also gives false.
bool SuggestionService::accept_suggestion(const db::Uuid& id) {
    auto s = models::AISuggestion::find(db_, id);
    if (!s || !s->is_pending()) return false;
    // These carry a deferred tool call instead of a field value, so none of the record and field
    // checks below apply to them.
    if (is_tool_suggestion(*s)) {
        auto result = apply_tool_suggestion(&ctx_, db_, *s);
        if (!result.ok()) {
            log()->error("Deferred change {} could not be applied: {}", s->field_name, result.error.value_or(""));
            return false;
        }
    } else {
        const auto present = read_suggestable_field(db_, s->entity_type, s->entity_id, s->field_name);
        // The code below dereferences the record and the member pointer without testing them
        // again, so both checks must come first.
        if (!present.record_found) {
            log()->error("Entity not found: {}:{}", s->entity_type, s->entity_id.str());
            return false;
        }
        if (!present.field_known) {
            log()->error("Field '{}' not found on {}", s->field_name, s->entity_type);
            return false;
        }
        const std::string text = accepted_text(*s, present.value);
        const std::string description = "AI suggestion: " + s->field_name + " changed from '" +
                                        present.value.value_or("None") + "' to '" + s->suggested_value + "'";
        if (s->entity_type == "person") {
            auto p = models::Person::find(db_, s->entity_id);
            // Has to run before the assignment, because the lambda takes its image from *p while
            // it still holds the old value.
            take_snapshot(db_, s->entity_type, [&] {
                return models::RecordSnapshot::create_for_person(db_, *p, core::ChangeSource::ai_suggestion,
                                                                 description);
            });
            (*p).**field_of(person_fields(), s->field_name) = text;
            p->update(db_);
        } else {
            auto o = models::Organization::find(db_, s->entity_id);
            take_snapshot(db_, s->entity_type, [&] {
                return models::RecordSnapshot::create_for_organization(db_, *o, core::ChangeSource::ai_suggestion,
                                                                       description);
            });
            (*o).**field_of(organization_fields(), s->field_name) = text;
            o->update(db_);
        }
        log()->info("Applied suggestion: {}.{} = '{}' (was: '{}')", s->entity_type, s->field_name, text,
                    present.value.value_or("None"));
    }
    // Marked last, once the change has gone through; every failure above has already returned with
    // the status untouched.
    s->accept(now(ctx_));
    s->update(db_);
    return true;
}

// Changes only the suggestion's own row; the person or organization is not read or written.
bool SuggestionService::reject_suggestion(const db::Uuid& id) {
    auto s = models::AISuggestion::find(db_, id);
    if (!s || !s->is_pending()) return false;
    s->reject(now(ctx_));
    s->update(db_);
    return true;
}

int SuggestionService::accept_all_pending(const std::optional<std::string>& entity_type,
                                          const std::optional<db::Uuid>& entity_id) {
    int n = 0;
    // The list is read in full before the first one is accepted, so changing statuses does not
    // disturb the loop. One that cannot be applied is not counted and does not stop the rest.
    for (const auto& s : pending(entity_type, entity_id, std::nullopt, /*oldest_first=*/true))
        if (accept_suggestion(s.id)) ++n;
    return n;
}

int SuggestionService::reject_all_pending(const std::optional<std::string>& entity_type,
                                          const std::optional<db::Uuid>& entity_id) {
    int n = 0;
    // The order has no effect on the outcome here, since rejecting writes no field.
    for (const auto& s : pending(entity_type, entity_id, std::nullopt, /*oldest_first=*/false))
        if (reject_suggestion(s.id)) ++n;
    return n;
}

SuggestionStats SuggestionService::get_suggestion_stats(const std::optional<std::string>& entity_type,
                                                        const std::optional<db::Uuid>& entity_id) {
    // The always-true condition lets each optional filter be added with a plain AND.
    std::string sql = "SELECT status, COUNT(*) FROM ai_suggestions WHERE 1 = 1";
    db::Params params;
    if (entity_type && !entity_type->empty()) {
        sql += " AND entity_type = ?";
        params.push_back(*entity_type);
    }
    if (entity_id) {
        sql += " AND entity_id = ?";
        params.push_back(*entity_id);
    }
    SuggestionStats stats;
    for (const auto& r : db_.query(sql + " GROUP BY status", params)) {
        const auto status = r.get<std::string>(0);
        const auto n = r.get<long long>(1);
        if (status == "pending") stats.pending = n;
        if (status == "accepted") stats.accepted = n;
        if (status == "rejected") stats.rejected = n;
        // A status without rows yields no group and keeps its 0: groups of 3 pending and 2
        // accepted give rejected 0 and total 5. The total adds every group, whatever its status.
        stats.total += n;
    }
    return stats;
}

}  // namespace qv::services::ai
