/*
 * Maps the four AI configuration tables to structs and holds the queries, state changes and
 * default rows built on them. A read runs a select through the caller's session and turns each row
 * into a struct with the table's Record; for providers a second query then attaches the keys.
 * Inserts and updates go back through the same Record objects, and no commit is issued here.
 * Data-access settings are read as one row, the oldest, and their switches are reached by name
 * through a single lookup shared by reading and writing. Default providers and prompts are added
 * only where rows are absent, so both steps can be repeated.
 */
#include "models/ai_provider.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "db/statements.hpp"

namespace qv::models {

using db::field;

// The api_keys member has no column here, so a provider built from a row has an empty key list
// until load_keys fills it.
const db::Record<AIProvider> ai_providers_table{
    "ai_providers",
    {
        field("id", &AIProvider::id, db::GUID).primary_key().default_new_uuid(),
        field("name", &AIProvider::name, db::String(50)).not_null(),
        field("api_type", &AIProvider::api_type, db::EnumString(50)).not_null(),
        field("base_url", &AIProvider::base_url, db::String(255)),
        field("is_local", &AIProvider::is_local, db::Boolean).not_null().default_value(false),
        field("is_active", &AIProvider::is_active, db::Boolean).not_null().default_value(true),
        field("config", &AIProvider::config, db::JSONType),
        field("created_at", &AIProvider::created_at, db::TimestampTz).created_stamp(),
    }};

// The cascade on provider_id leaves deleting a provider's keys to the database, which is why
// AIProvider::remove names only its own table. is_valid has no not_null because null is its third
// state, "not tested".
const db::Record<AIAPIKey> ai_api_keys_table{
    "ai_api_keys",
    {
        field("id", &AIAPIKey::id, db::GUID).primary_key().default_new_uuid(),
        field("provider_id", &AIAPIKey::provider_id, db::GUID)
            .not_null()
            .references("ai_providers", "id", db::OnDelete::Cascade),
        field("encrypted_key", &AIAPIKey::encrypted_key, db::Text).not_null(),
        field("label", &AIAPIKey::label, db::String(100)),
        field("is_valid", &AIAPIKey::is_valid, db::Boolean),
        field("last_tested", &AIAPIKey::last_tested, db::TimestampTz),
        field("created_at", &AIAPIKey::created_at, db::TimestampTz).created_stamp(),
    }};

// These column defaults repeat the member initialisers of the struct. Change both together:
// current() hands out the struct's values when the table is empty.
const db::Record<AIDataAccessSettings> ai_data_access_settings_table{
    "ai_data_access_settings",
    {
        field("id", &AIDataAccessSettings::id, db::GUID).primary_key().default_new_uuid(),
        field("allow_notes", &AIDataAccessSettings::allow_notes, db::Boolean).not_null().default_value(true),
        field("allow_tags", &AIDataAccessSettings::allow_tags, db::Boolean).not_null().default_value(true),
        field("allow_interactions", &AIDataAccessSettings::allow_interactions, db::Boolean)
            .not_null()
            .default_value(true),
        field("allow_linkedin", &AIDataAccessSettings::allow_linkedin, db::Boolean).not_null().default_value(true),
        field("auto_apply_suggestions", &AIDataAccessSettings::auto_apply_suggestions, db::Boolean)
            .not_null()
            .default_value(false),
        field("created_at", &AIDataAccessSettings::created_at, db::TimestampTz).created_stamp(),
        field("updated_at", &AIDataAccessSettings::updated_at, db::TimestampTz).updated_stamp(),
    }};

// display_order carries no unique rule, so two prompts may share a position; kPromptOrder settles
// such ties.
const db::Record<AIQuickPrompt> ai_quick_prompts_table{
    "ai_quick_prompts",
    {
        field("id", &AIQuickPrompt::id, db::GUID).primary_key().default_new_uuid(),
        field("label", &AIQuickPrompt::label, db::String(50)).not_null(),
        field("prompt_text", &AIQuickPrompt::prompt_text, db::Text).not_null(),
        field("entity_type", &AIQuickPrompt::entity_type, db::EnumString(50)).not_null().default_value("both"),
        field("display_order", &AIQuickPrompt::display_order, db::Integer).not_null().default_value(0),
        field("is_active", &AIQuickPrompt::is_active, db::Boolean).not_null().default_value(true),
        field("created_at", &AIQuickPrompt::created_at, db::TimestampTz).created_stamp(),
        field("updated_at", &AIQuickPrompt::updated_at, db::TimestampTz).updated_stamp(),
    }};

namespace {

// "Database order": the order the rows were written in.
constexpr std::string_view kCreationOrder = "ORDER BY t.created_at, t.id";

// Joins the parts with single spaces inside angle brackets: kind "AIProvider" with "Ollama",
// "(ollama)" and "active" gives "<AIProvider Ollama (ollama) active>".
std::string debug_text(std::string_view kind, std::initializer_list<std::string> fields) {
    std::string out = "<" + std::string(kind);
    for (const auto& f : fields) out += " " + f;
    return out + ">";
}

// Keeps an untested key apart from a failed one: unset gives "None", false gives "False".
std::string yes_no(const std::optional<bool>& b) { return b ? (*b ? "True" : "False") : "None"; }

}  // namespace

// ---------------------------------------------------------------- keys

void AIAPIKey::mark_valid(db::Timestamp now) {
    // Result and time are set together, so last_tested belongs to the result now held. Only the
    // object changes; the caller has to call update() to store it.
    is_valid = true;
    last_tested = now;
}

void AIAPIKey::mark_invalid(db::Timestamp now) {
    is_valid = false;
    last_tested = now;
}

void AIAPIKey::mark_untested() {
    // The time goes with the result, since a date without an outcome would suggest a test.
    // active_key() passes over the key until it is marked valid again.
    is_valid.reset();
    last_tested.reset();
}

std::string AIAPIKey::describe() const {
    // The key token and the label are left out, so text made from this carries neither.
    return debug_text("AIAPIKey", {"provider=" + provider_id.str(), "valid=" + yes_no(is_valid)});
}

std::optional<AIAPIKey> AIAPIKey::find(db::Session& db, const db::Uuid& id) {
    auto r = db::row_by_id(db, ai_api_keys_table, select_sql, id);
    if (!r) return std::nullopt;
    return ai_api_keys_table.from_row(*r);
}

void AIAPIKey::insert(db::Session& db) { ai_api_keys_table.insert(db, *this); }
void AIAPIKey::update(db::Session& db) { ai_api_keys_table.update(db, *this); }
bool AIAPIKey::remove(db::Session& db, const db::Uuid& id) { return db::delete_by_id(db, ai_api_keys_table, id); }

// ---------------------------------------------------------------- providers

bool is_search_kind(std::string_view api_type) {
    // An exact, case-sensitive comparison: "youtube" is found, "YouTube" is not.
    return std::find(std::begin(AI_SEARCH_KINDS), std::end(AI_SEARCH_KINDS), api_type) != std::end(AI_SEARCH_KINDS);
}

// Judges by the loaded api_keys only; on a provider whose keys were not loaded it returns false.
bool AIProvider::has_valid_key() const { return active_key() != nullptr; }

// The pointer leads into api_keys, so it must not be used after that list changes or the provider
// is gone.
const AIAPIKey* AIProvider::active_key() const {
    // Comparing the optional with true skips untested keys as well as failed ones. For keys that
    // are untested, failed, passed and passed, the third is returned.
    for (const auto& k : api_keys)
        if (k.is_valid == true) return &k;
    return nullptr;
}

// Takes no account of the test result, so the key may be untested or failed.
const AIAPIKey* AIProvider::first_key() const { return api_keys.empty() ? nullptr : &api_keys.front(); }

bool AIProvider::is_search_service() const { return is_search_kind(api_type.str()); }

std::string AIProvider::describe() const {
    return debug_text("AIProvider", {name, "(" + api_type.str() + ")", is_active ? "active" : "inactive"});
}

// Replaces the key lists of all given providers with one query instead of one per provider, by
// sorting the rows out through a map from id to element.
void AIProvider::load_keys(db::Session& db, std::vector<AIProvider>& providers) {
    // Without providers there are no ids to look up, so the query is skipped.
    if (providers.empty()) return;
    std::vector<db::Uuid> ids;
    // Points into the caller's vector. That holds only because the vector is neither grown nor
    // reordered before the last key is attached.
    std::map<db::Uuid, AIProvider*> by_id;
    for (auto& p : providers) {
        // Emptied first so that a second call replaces the keys rather than adding them again.
        p.api_keys.clear();
        ids.push_back(p.id);
        by_id[p.id] = &p;
    }
    // Rows are appended as they arrive, so this order is what makes first_key() the oldest key and
    // active_key() the oldest valid one.
    for (const auto& r : db::select_in(db, AIAPIKey::select_sql, "t.provider_id", ids, kCreationOrder)) {
        auto key = ai_api_keys_table.from_row(r);
        // The query asks only for ids that are in the map, so at() finds its entry; an unexpected
        // id would throw rather than create a null pointer.
        by_id.at(key.provider_id)->api_keys.push_back(std::move(key));
    }
}

namespace {

// Every row is read before load_keys runs, because that call takes pointers into the finished
// vector. The SQL must call the table "t", as select_sql does, when it adds an order or a filter.
std::vector<AIProvider> providers_of(db::Session& db, const std::string& sql, const db::Params& params = {}) {
    std::vector<AIProvider> out;
    for (const auto& r : db.query(sql, params)) out.push_back(ai_providers_table.from_row(r));
    AIProvider::load_keys(db, out);
    return out;
}

}  // namespace

std::vector<AIProvider> AIProvider::all(db::Session& db) {
    return providers_of(db, std::string(select_sql) + " " + std::string(kCreationOrder));
}

std::optional<AIProvider> AIProvider::find(db::Session& db, const db::Uuid& id) {
    auto rows = providers_of(db, std::string(select_sql) + " WHERE t.id = ?", {id});
    if (rows.empty()) return std::nullopt;
    // rows is local and about to go, so the provider and its keys are moved out instead of copied.
    return std::move(rows.front());
}

std::optional<AIProvider> AIProvider::first_of_type(db::Session& db, std::string_view api_type, bool active_only) {
    std::string sql = std::string(select_sql) + " WHERE t.api_type = ?";
    db::Params params{std::string(api_type)};
    // The filter belongs in the SQL, ahead of LIMIT 1. If the older of two rows is inactive and
    // the newer active, filtering after the query would find nothing. The parameters are pushed in
    // the order of their placeholders.
    if (active_only) {
        sql += " AND t.is_active = ?";
        params.push_back(true);
    }
    auto rows = providers_of(db, sql + " " + std::string(kCreationOrder) + " LIMIT 1", params);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

void AIProvider::insert(db::Session& db) { ai_providers_table.insert(db, *this); }
void AIProvider::update(db::Session& db) { ai_providers_table.update(db, *this); }
bool AIProvider::remove(db::Session& db, const db::Uuid& id) { return db::delete_by_id(db, ai_providers_table, id); }

// Compares the kinds already stored with the fixed list and inserts the difference. With rows for
// two of the eight kinds it adds six and returns 6; a repeat then returns 0.
int ensure_provider_rows(db::Session& db) {
    struct Kind {
        const char* api_type;
        const char* name;
        bool is_local;
    };
    static constexpr Kind kinds[] = {
        {"anthropic", "Anthropic", false},
        {"openai", "OpenAI", false},
        {"google", "Google Gemini", false},
        {"ollama", "Ollama", true},
        {"google_custom_search", "Google Custom Search", false},
        {"brave_search", "Brave Search", false},
        {"youtube", "YouTube", false},
        {"listen_notes", "Listen Notes", false},
    };
    std::set<std::string> present;
    for (const auto& r : db.query("SELECT DISTINCT api_type FROM ai_providers")) present.insert(r.get<std::string>(0));
    int added = 0;
    for (const auto& k : kinds) {
        // Any row of the kind counts, whatever its name or active state, so a renamed or
        // switched-off provider does not get a twin.
        if (present.count(k.api_type)) continue;
        // Members not set below keep their initial values, so a new row is active and has no
        // base_url or config.
        AIProvider p;
        p.name = k.name;
        p.api_type = k.api_type;
        p.is_local = k.is_local;
        p.insert(db);
        ++added;
    }
    return added;
}

// ---------------------------------------------------------------- data access

namespace {

// Should there be several rows, the oldest is used, so get_settings and current agree on which one
// counts.
std::optional<AIDataAccessSettings> first_settings_row(db::Session& db) {
    auto r =
        db.query_one(std::string(AIDataAccessSettings::select_sql) + " " + std::string(kCreationOrder) + " LIMIT 1");
    if (!r) return std::nullopt;
    return ai_data_access_settings_table.from_row(*r);
}

// The truth value of a JSON entry: false, null, 0, "" and empty lists and maps are false.
bool truthy(const db::Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_null()) return false;
    // Numbers need their own test because empty() is false for any number, which would make 0
    // count as true.
    if (v.is_number()) return v.get<double>() != 0.0;
    // Only the length matters: the strings "false" and "0" are true.
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();  // lists and maps
}

// Gives a pointer to member so that the const to_dict and the writing switch_ref can share one
// list of names. A name added to SWITCHES must be added here too, or to_dict throws.
bool AIDataAccessSettings::*switch_member(std::string_view name) {
    if (name == "allow_notes") return &AIDataAccessSettings::allow_notes;
    if (name == "allow_tags") return &AIDataAccessSettings::allow_tags;
    if (name == "allow_interactions") return &AIDataAccessSettings::allow_interactions;
    if (name == "allow_linkedin") return &AIDataAccessSettings::allow_linkedin;
    if (name == "auto_apply_suggestions") return &AIDataAccessSettings::auto_apply_suggestions;
    throw std::logic_error("no data-access switch " + std::string(name));
}

}  // namespace

AIDataAccessSettings AIDataAccessSettings::get_settings(db::Session& db) {
    if (auto row = first_settings_row(db)) return *row;
    AIDataAccessSettings s;
    s.insert(db);
    return s;
}

AIDataAccessSettings AIDataAccessSettings::current(db::Session& db) {
    if (auto row = first_settings_row(db)) return *row;
    // Such a result still has its initial id, and stored() tells it from a saved row by that.
    return AIDataAccessSettings{};
}

// Throws std::logic_error for an unknown name, so names from outside must be checked first.
// Writing through the reference changes the object, not the table.
bool& AIDataAccessSettings::switch_ref(std::string_view name) { return this->*switch_member(name); }

db::Json AIDataAccessSettings::to_dict() const {
    db::Json out = db::Json::object();
    for (auto name : SWITCHES) out[std::string(name)] = this->*switch_member(name);
    return out;
}

void AIDataAccessSettings::update_from_dict(const db::Json& data) {
    if (!data.is_object()) return;
    // Walking the known switches, not the entries of data, means that unknown keys are ignored and
    // never reach switch_ref.
    for (auto name : SWITCHES) {
        auto it = data.find(std::string(name));
        // Absent and null differ: {} leaves allow_tags as it is, while {"allow_tags": null} turns
        // it off.
        if (it != data.end()) switch_ref(name) = truthy(*it);
    }
}

std::string AIDataAccessSettings::describe() const {
    return debug_text("AIDataAccessSettings", {std::string("notes=") + (allow_notes ? "True" : "False"),
                                               std::string("tags=") + (allow_tags ? "True" : "False"),
                                               std::string("linkedin=") + (allow_linkedin ? "True" : "False")});
}

void AIDataAccessSettings::insert(db::Session& db) { ai_data_access_settings_table.insert(db, *this); }
void AIDataAccessSettings::update(db::Session& db) { ai_data_access_settings_table.update(db, *this); }

// ---------------------------------------------------------------- quick prompts

namespace {

constexpr std::string_view kPromptOrder = "ORDER BY t.display_order, t.created_at, t.id";

std::vector<AIQuickPrompt> prompts_of(db::Session& db, const std::string& sql, const db::Params& params = {}) {
    std::vector<AIQuickPrompt> out;
    for (const auto& r : db.query(sql, params)) out.push_back(ai_quick_prompts_table.from_row(r));
    return out;
}

}  // namespace

std::vector<AIQuickPrompt> AIQuickPrompt::get_prompts_for_entity(db::Session& db, std::string_view entity_type) {
    // The bracket opened here is closed in the return statement. Without it the later OR would
    // bind more loosely than the AND and let inactive prompts through.
    std::string sql = std::string(select_sql) + " WHERE t.is_active = ? AND (t.entity_type = ?";
    db::Params params{true, std::string("both")};
    // For "person" the parameters become true, "both", "person". Other values, "both" included,
    // get the shared prompts only.
    if (entity_type == "person" || entity_type == "organization") {
        sql += " OR t.entity_type = ?";
        params.push_back(std::string(entity_type));
    }
    return prompts_of(db, sql + ") " + std::string(kPromptOrder), params);
}

std::vector<AIQuickPrompt> AIQuickPrompt::get_all_prompts(db::Session& db) {
    return prompts_of(db, std::string(select_sql) + " " + std::string(kPromptOrder));
}

std::vector<AIQuickPrompt> AIQuickPrompt::seed_defaults(db::Session& db) {
    // A single row of any kind, even an inactive one, stops the seeding, so a deleted default does
    // not return while other prompts remain.
    if (db.query_one("SELECT 1 FROM ai_quick_prompts LIMIT 1")) return {};
    struct Default {
        long long order;
        const char* label;
        const char* text;
    };
    // The {entity_type} marker is stored as written; nothing is filled in at this point.
    static constexpr Default defaults[] = {
        {1, "Recent news", "Find recent news and articles about this {entity_type}"},
        {2, "Podcasts", "Search for podcast appearances or interviews featuring this {entity_type}"},
        {3, "Background", "Provide a comprehensive background summary on this {entity_type}"},
        {4, "Suggest updates", "Suggest profile updates based on online research"},
    };
    std::vector<AIQuickPrompt> out;
    for (const auto& d : defaults) {
        AIQuickPrompt p;
        p.label = d.label;
        p.prompt_text = d.text;
        p.display_order = d.order;
        // Inserted before the move below, which leaves p without its strings. Entity type and
        // active flag keep their initial values, so the defaults are offered for each entity type.
        p.insert(db);
        out.push_back(std::move(p));
    }
    return out;
}

std::optional<AIQuickPrompt> AIQuickPrompt::find(db::Session& db, const db::Uuid& id) {
    auto r = db::row_by_id(db, ai_quick_prompts_table, select_sql, id);
    if (!r) return std::nullopt;
    return ai_quick_prompts_table.from_row(*r);
}

std::optional<long long> AIQuickPrompt::max_display_order(db::Session& db) {
    auto r = db.query_one("SELECT MAX(display_order) FROM ai_quick_prompts");
    // MAX over an empty table still yields one row, holding NULL, so testing for a row alone would
    // not be enough. Inactive prompts count towards the maximum.
    if (!r || r->is_null(0)) return std::nullopt;
    return r->get<long long>(0);
}

db::Json AIQuickPrompt::to_dict() const {
    // Both timestamps are left out of the result on purpose of this list: only columns named here
    // are exported.
    return ai_quick_prompts_table.to_json(*this,
                                          {"id", "label", "prompt_text", "entity_type", "display_order", "is_active"});
}

std::string AIQuickPrompt::describe() const {
    return debug_text("AIQuickPrompt", {label, "(" + entity_type.str() + ")"});
}

void AIQuickPrompt::insert(db::Session& db) { ai_quick_prompts_table.insert(db, *this); }
void AIQuickPrompt::update(db::Session& db) { ai_quick_prompts_table.update(db, *this); }
bool AIQuickPrompt::remove(db::Session& db, const db::Uuid& id) {
    return db::delete_by_id(db, ai_quick_prompts_table, id);
}

}  // namespace qv::models
