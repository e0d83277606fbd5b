// The search, lookup and suggestion tools.
#include <algorithm>

#include "core/text.hpp"
#include "models/ai_conversation.hpp"
#include "models/ai_provider.hpp"
#include "models/organization.hpp"
#include "models/person.hpp"
#include "models/tag.hpp"
#include "services/ai/context.hpp"
#include "services/ai/log.hpp"
#include "services/ai/search.hpp"
#include "services/ai/suggestions.hpp"
#include "services/ai/tool_support.hpp"

namespace qv::services::ai::tool_support {

using nlohmann::json;

namespace {

// The function-local static creates the logger on the first call and reuses it afterwards. Its
// initialization is thread-safe under the language rules, so handlers may call this at the same
// time.
auto log() {
    static const auto logger = ai_logger("tools");
    return logger;
}

bool has(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// Gives the reason recorded for one source, and falls back to "Unknown error" when the failures
// are filed under another key. The handlers call it once they know sources_failed isn't empty, so
// the fallback covers a key mismatch, not success.
std::string failed_text(const AggregatedSearchResults& r, const std::string& source) {
    auto it = r.sources_failed.find(source);
    return it != r.sources_failed.end() ? it->second : std::string("Unknown error");
}

// Keeps a missing date in the output as an explicit null, so each result object has the same keys
// whether or not its date is known.
json date_json(const std::optional<std::string>& d) { return d ? json(*d) : json(nullptr); }

}  // namespace

// Asks SearchService for the single source "web" and turns the hits into plain JSON for the model.
// Three outcomes are kept apart: an unusable or failed source is an error, a search without hits
// is a success with an empty list and a message, and hits are a success with their count. The
// YouTube and podcast handlers below follow the same steps with their own source name and extra
// fields.
ToolResult handle_web_search(const json& args, ToolContext& ctx) {
    // Both pointers are dereferenced below to build the SearchService, so a null in either one has
    // to end the call here.
    if (!ctx.db || !ctx.app) return ToolResult::create_error("Database session required for search");
    try {
        const std::string query = text_arg(args, "query").value_or("");
        const int max_results = static_cast<int>(int_arg(args, "max_results").value_or(5));
        const bool include_news = bool_arg(args, "include_news").value_or(false);
        const auto freshness = text_arg(args, "freshness");
        log()->info("web_search: query='{}', max_results={}, freshness={}", query, max_results,
                    freshness.value_or("None"));
        SearchService search(*ctx.app, *ctx.db);
        // Availability is tested before searching, so a source that can't be used gets a message
        // naming the setting to change instead of a general search failure.
        if (!has(search.get_available_sources(), "web"))
            return ToolResult::create_error(
                "Web search API not configured. Please add a Google Custom Search or Brave Search API key in "
                "Settings > AI Providers.");
        // These designated initializers have to keep the order in which the query struct declares
        // its fields. An argument the model left out is already replaced by its default here,
        // except freshness, which stays empty.
        auto found = search.search({.query = query,
                                    .sources = std::vector<std::string>{"web"},
                                    .max_results_per_source = max_results,
                                    .include_news = include_news,
                                    .freshness = freshness});
        // Only one source was asked, so a recorded failure means the search as a whole failed.
        // This test comes before the one for empty results; the other way round, a failed search
        // would be reported to the model as "No results found".
        if (!found.sources_failed.empty())
            return ToolResult::create_error("Web search failed: " + failed_text(found, "web"));
        if (found.results.empty())
            return ToolResult::success({{"results", json::array()}, {"message", "No results found"}},
                                       {{"query", query}});
        json results = json::array();
        for (const auto& r : found.results)
            results.push_back({{"title", r.title},
                               {"url", r.url},
                               {"snippet", r.snippet},
                               {"published_date", date_json(r.published_date)}});
        // The total is the number of hits returned in this reply, not the number the service may
        // hold. The query and the sources searched go into the metadata, apart from the output.
        return ToolResult::success({{"results", results}, {"total", results.size()}},
                                   {{"query", query}, {"sources", found.sources_searched}});
    } catch (const std::exception& e) {
        // An exception from the argument helpers, the search or the JSON building ends here as a
        // returned result, so the caller gets a ToolResult either way.
        return failure("Search failed: ", e);
    }
}

ToolResult handle_youtube_search(const json& args, ToolContext& ctx) {
    if (!ctx.db || !ctx.app) return ToolResult::create_error("Database session required for search");
    try {
        const std::string query = text_arg(args, "query").value_or("");
        const int max_results = static_cast<int>(int_arg(args, "max_results").value_or(5));
        log()->info("youtube_search: query='{}', max_results={}", query, max_results);
        SearchService search(*ctx.app, *ctx.db);
        if (!has(search.get_available_sources(), "youtube"))
            return ToolResult::create_error(
                "YouTube API key not configured or invalid. Please add a valid YouTube API key in Settings > AI "
                "Providers.");
        auto found = search.search(
            {.query = query, .sources = std::vector<std::string>{"youtube"}, .max_results_per_source = max_results});
        if (!found.sources_failed.empty())
            return ToolResult::create_error("YouTube search failed: " + failed_text(found, "youtube"));
        if (found.results.empty())
            return ToolResult::success({{"results", json::array()}, {"message", "No videos found"}},
                                       {{"query", query}});
        json results = json::array();
        // The channel comes from the source's free-form metadata. A missing "channel_title" gives
        // null, but value() throws if the metadata isn't a JSON object, and the catch below then
        // turns the whole search into a failure.
        for (const auto& r : found.results)
            results.push_back({{"title", r.title},
                               {"url", r.url},
                               {"snippet", r.snippet},
                               {"channel", r.metadata.value("channel_title", json())},
                               {"published_date", date_json(r.published_date)}});
        return ToolResult::success({{"results", results}, {"total", results.size()}}, {{"query", query}});
    } catch (const std::exception& e) {
        return failure("YouTube search failed: ", e);
    }
}

ToolResult handle_podcast_search(const json& args, ToolContext& ctx) {
    if (!ctx.db || !ctx.app) return ToolResult::create_error("Database session required for search");
    try {
        const std::string query = text_arg(args, "query").value_or("");
        const int max_results = static_cast<int>(int_arg(args, "max_results").value_or(5));
        SearchService search(*ctx.app, *ctx.db);
        // An unconfigured or failing podcast service is a failure, not "nothing found".
        if (!has(search.get_available_sources(), "listen_notes"))
            return ToolResult::create_error(
                "Podcast search API key not configured. Please add a Listen Notes API key in Settings > AI "
                "Providers.");
        auto found = search.search({.query = query,
                                    .sources = std::vector<std::string>{"listen_notes"},
                                    .max_results_per_source = max_results});
        if (!found.sources_failed.empty())
            return ToolResult::create_error("Podcast search failed: " + failed_text(found, "listen_notes"));
        if (found.results.empty())
            return ToolResult::success({{"results", json::array()}, {"message", "No podcasts found"}},
                                       {{"query", query}});
        json results = json::array();
        // Podcast title and duration are read from metadata with null as the default, so an
        // episode without a duration still appears in the list. Values that are present pass
        // through with whatever JSON type they have.
        for (const auto& r : found.results)
            results.push_back({{"title", r.title},
                               {"url", r.url},
                               {"snippet", r.snippet},
                               {"podcast", r.metadata.value("podcast_title", json())},
                               {"duration_minutes", r.metadata.value("duration_minutes", json())},
                               {"published_date", date_json(r.published_date)}});
        return ToolResult::success({{"results", results}, {"total", results.size()}}, {{"query", query}});
    } catch (const std::exception& e) {
        return failure("Podcast search failed: ", e);
    }
}

// Finds one person by identifier or by name and returns a profile filtered by the owner's data
// access settings. An identifier wins over a name when both are given. Malformed identifiers are
// errors, while a well-formed identifier or a name that matches nobody is a success with found set
// to false, so the model can tell a bad call from an absent contact.
ToolResult handle_lookup_person(const json& args, ToolContext& ctx) {
    if (!ctx.db) return ToolResult::create_error("Database session required");
    auto& db = *ctx.db;
    try {
        std::optional<db::Uuid> id;
        if (auto raw = text_arg(args, "person_id")) {
            id = db::Uuid::parse(*raw);
            if (!id) return ToolResult::create_error("Invalid person ID: " + *raw);
        } else if (auto name = text_arg(args, "name")) {
            auto matches = persons_named(db, *name);
            // With several matches the handler returns what ambiguous_persons builds from the
            // candidates instead of picking the first one. A wrong guess here would give the model
            // another person's details and identifier for its later calls.
            if (matches.ids.size() > 1) return ambiguous_persons(db, *name, matches.ids);
            if (!matches.ids.empty()) id = matches.ids.front();
        }
        // Both ways of finding an identifier meet here. Without either argument, id stays empty,
        // no query for the person runs and the answer is "Person not found".
        std::optional<models::Person> person;
        if (id) person = models::Person::find(db, *id);
        if (!person) return ToolResult::success({{"found", false}, {"message", "Person not found"}});
        const auto access = models::AIDataAccessSettings::get_settings(db);
        json notes = nullptr;
        // Sensitive data is stripped from the whole text before it is cut to 500. In the opposite
        // order the cut could split a sensitive item and leave a fragment that the stripping no
        // longer recognizes. Notes stay null when access is off or there is no text.
        if (access.allow_notes && person->notes && !person->notes->empty())
            notes = core::utf8_truncate(strip_sensitive_data(*person->notes), 500);
        json tags = json::array();
        if (access.allow_tags) {
            // for_persons takes a list and returns a map keyed by person, which may have no entry
            // for this one, hence find() and not a direct access. The tag list is empty both for
            // an untagged person and when tag access is off.
            auto all = models::Tag::for_persons(db, {person->id});
            if (auto it = all.find(person->id); it != all.end())
                for (const auto& t : it->second) tags.push_back(t.name);
        }
        // nlohmann::json reads these nested braces as objects because each inner list is a pair
        // that starts with a string. An entry that breaks this pattern would silently turn its
        // enclosing object into an array.
        return ToolResult::success(
            {{"found", true},
             {"person",
              {{"id", person->id.str()},
               {"full_name", person->full_name},
               {"title", opt_json(person->title)},
               {"company", opt_json(person_company(db, person->id))},
               {"linkedin_url", access.allow_linkedin ? opt_json(person->linkedin) : json(nullptr)},
               {"location", opt_json(person->location)},
               {"notes", notes},
               {"tags", tags}}}});
    } catch (const std::exception& e) {
        return failure("Person lookup failed: ", e);
    }
}

ToolResult handle_lookup_organization(const json& args, ToolContext& ctx) {
    if (!ctx.db) return ToolResult::create_error("Database session required");
    auto& db = *ctx.db;
    try {
        std::optional<db::Uuid> id;
        if (auto raw = text_arg(args, "org_id")) {
            id = db::Uuid::parse(*raw);
            if (!id) return ToolResult::create_error("Invalid organization ID: " + *raw);
        } else if (auto name = text_arg(args, "name")) {
            // Unlike the person lookup, this yields at most one identifier, so there is no branch
            // for several candidates. The returned name lets the model check which organization it
            // got.
            id = organization_containing(db, *name);
        }
        std::optional<models::Organization> org;
        if (id) org = models::Organization::find(db, *id);
        if (!org) return ToolResult::success({{"found", false}, {"message", "Organization not found"}});
        json description = org->description ? json(core::utf8_truncate(*org->description, 500)) : json(nullptr);
        return ToolResult::success({{"found", true},
                                    {"organization",
                                     {{"id", org->id.str()},
                                      {"name", org->name},
                                      {"category", opt_json(org->category)},
                                      {"org_type", org->org_type.str().empty() ? json() : json(org->org_type.str())},
                                      {"website", opt_json(org->website)},
                                      {"description", description}}}});
    } catch (const std::exception& e) {
        return failure("Organization lookup failed: ", e);
    }
}

// Matches the query against person names and titles and organization names and categories. The
// limit applies to each kind separately: with limit 10 and type "all", each query may return 10
// rows, 20 together. An entity_type other than "all", "person" or "organization" runs neither
// query and gives empty lists.
ToolResult handle_search_crm(const json& args, ToolContext& ctx) {
    if (!ctx.db) return ToolResult::create_error("Database session required");
    auto& db = *ctx.db;
    try {
        const std::string query = text_arg(args, "query").value_or("");
        const std::string type = text_arg(args, "entity_type").value_or("all");
        // A negative limit becomes 0, which returns no rows, because databases differ in how they
        // treat a negative LIMIT.
        const long long limit = std::max<long long>(0, int_arg(args, "limit").value_or(10));
        const auto& d = db.dialect();
        const std::string pattern = db::Dialect::like_contains(query);
        json persons = json::array(), orgs = json::array();
        if (type == "all" || type == "person") {
            std::vector<db::Uuid> ids;
            // The query text is bound as a parameter and never joined into the SQL. The values
            // must follow the placeholders: one pattern for each of the two column tests, then the
            // limit.
            for (const auto& r : db.query("SELECT id FROM persons WHERE " + d.ci_like("full_name") + " OR " +
                                              d.ci_like("title") + " LIMIT ?",
                                          {pattern, pattern, limit}))
                ids.push_back(r.get<db::Uuid>(0));
            persons = person_briefs(db, ids);
        }
        if (type == "all" || type == "organization") {
            for (const auto& r : db.query("SELECT id, name, category FROM organizations WHERE " + d.ci_like("name") +
                                              " OR " + d.ci_like("category") + " LIMIT ?",
                                          {pattern, pattern, limit}))
                orgs.push_back({{"id", r.get<db::Uuid>(0).str()},
                                {"name", r.get<std::string>(1)},
                                {"category", opt_json(r.opt<std::string>(2))}});
        }
        const auto total = persons.size() + orgs.size();
        return ToolResult::success({{"persons", persons}, {"organizations", orgs}, {"total", total}, {"query", query}});
    } catch (const std::exception& e) {
        return failure("CRM search failed: ", e);
    }
}

namespace {

// Removes one occurrence of the prefix and trims what remains. Without a match the text is left
// untouched, so callers may try several prefixes in turn and ignore the result.
bool strip_prefix(std::string& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    text = core::trim(text.substr(prefix.size()));
    return true;
}

}  // namespace

// Records a proposed change as a pending AISuggestion and leaves the contact record itself
// unchanged. The checks run from entity type to identifier, record and field, and all of them
// precede the insert. For notes it normally stores the existing text plus the addition, so that
// accepting the suggestion doesn't replace what the owner wrote. The reply to the model is
// filtered separately from the stored row.
ToolResult handle_suggest_update(const json& args, ToolContext& ctx) {
    if (!ctx.db) return ToolResult::create_error("Database session required");
    auto& db = *ctx.db;
    try {
        const std::string entity_type = text_arg(args, "entity_type").value_or("");
        const std::string entity_id = text_arg(args, "entity_id").value_or("");
        const std::string field = text_arg(args, "field_name").value_or("");
        const std::string suggested = text_arg(args, "suggested_value").value_or("");
        if (entity_type != "person" && entity_type != "organization")
            return ToolResult::create_error("Invalid entity type: " + entity_type);
        const db::Uuid id = db::Uuid::from_string(entity_id);  // throws on malformed text
        const auto stored = read_suggestable_field(db, entity_type, id, field);
        if (!stored.record_found)
            return ToolResult::create_error((entity_type == "person" ? "Person " : "Organization ") + entity_id +
                                            " not found");
        if (!stored.field_known)
            return ToolResult::create_error("Field '" + field + "' not allowed for " + entity_type);
        const std::optional<std::string> current = stored.value;

        const auto append_arg = bool_arg(args, "append_to_notes");
        // Without an explicit argument, notes are appended to and other fields are replaced. An
        // explicit true on another field has no effect, because the appending condition below also
        // requires the notes field.
        const bool append = append_arg ? *append_arg : field == "notes";
        std::string stored_value = suggested;
        std::string new_content = suggested;
        const bool appending = append && field == "notes" && current && !current->empty();
        if (appending) {
            const std::string existing = core::trim(*current);
            const std::string proposal = core::trim(suggested);
            if (existing == proposal)
                return ToolResult::create_error(
                    "The suggested notes are the same as the current notes. Please "
                    "provide only the NEW content you want to add.");
            // A model may send back the old notes with its addition at the end. Cutting off the
            // repeated part keeps the old text from being stored twice: with "Met in Oslo" on
            // record, "Met in Oslo --- Likes tea" leaves "--- Likes tea", and the loop below
            // reduces that to "Likes tea".
            if (proposal.starts_with(existing)) {
                new_content = core::trim(proposal.substr(existing.size()));
                // Each separator is tried once, in this order. "---" has to come before "-", since
                // removing a single dash first would leave "--", which the longer separator no
                // longer matches.
                for (std::string_view sep : {"\n\n", "\n", "---", "\xE2\x80\x94", "-"}) strip_prefix(new_content, sep);
                if (new_content.empty())
                    return ToolResult::create_error(
                        "No new content detected. Please provide only the NEW content to add.");
            }
            // The current notes go in exactly as stored, not in the trimmed form used for
            // comparing. The mark separates the old text from the addition.
            stored_value = *current + std::string(NOTES_ADDITION_MARK) + new_content;
        }

        models::AISuggestion s;
        // A malformed conversation identifier throws here, before the insert, so no suggestion is
        // written in that case. Without a conversation the suggestion is simply not linked to one.
        if (ctx.conversation_id) s.conversation_id = db::Uuid::from_string(*ctx.conversation_id);
        s.entity_type = entity_type;
        s.entity_id = id;
        s.field_name = field;
        // Empty text is stored as no value, so a blank field and a missing one look the same in
        // the suggestion.
        s.current_value = current && !current->empty() ? current : std::nullopt;
        s.suggested_value = stored_value;
        s.confidence = number_arg(args, "confidence");
        s.source_url = text_arg(args, "source_url");
        s.status = core::AISuggestionStatus::pending;
        s.insert(db);

        const bool appended = field == "notes" && append_arg.value_or(true) && current.has_value();
        // From here on only the reply is shaped. The inserted row keeps the full values, while the
        // model sees what the access settings allow.
        const auto access = models::AIDataAccessSettings::get_settings(db);
        json shown_current = opt_json(s.current_value);
        json shown_suggested = stored_value;
        if (field == "notes") {
            if (access.allow_notes) {
                // The combined text contains the old notes, so both values need stripping, not
                // just the current one.
                shown_current = opt_json(strip_sensitive_data(s.current_value));
                shown_suggested = strip_sensitive_data(stored_value);
            } else {
                shown_current = nullptr;
                // Without access to notes, the stored value can't be echoed because it may begin
                // with the existing notes. Only new_content goes back, which is text the model
                // supplied itself.
                shown_suggested = new_content;
            }
        } else if (field == "linkedin" && !access.allow_linkedin) {
            // Just the current link is hidden. The suggested one came from the model's own call,
            // so returning it reveals nothing new.
            shown_current = nullptr;
        }
        return ToolResult::success({{"suggestion_id", s.id.str()},
                                    {"entity_type", entity_type},
                                    {"entity_id", entity_id},
                                    {"field_name", field},
                                    {"current_value", shown_current},
                                    {"suggested_value", shown_suggested},
                                    {"status", "pending"},
                                    {"appended", appended}});
    } catch (const std::exception& e) {
        return failure("Failed to create suggestion: ", e, "handle_suggest_update");
    }
}

}  // namespace qv::services::ai::tool_support
