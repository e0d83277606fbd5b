/*
 * Serves the AI settings: provider cards with their keys, the data access switches and the quick
 * prompts. Most handlers change a row and answer with the HTML fragment that shows it, so
 * provider_card and quick_prompts_list are the common ends of many routes. The view functions turn
 * rows into the JSON the templates read, and ai_settings_tab_context gathers them for the whole
 * tab. State lives in the database, and what a fragment shows comes from the rows as they stand
 * after the change.
 */
#include "routers/ai_settings.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "models/ai_provider.hpp"
#include "routers/context.hpp"
#include "routers/view_helpers.hpp"
#include "services/ai/api_keys.hpp"
#include "services/ai/factory.hpp"
#include "services/app_context.hpp"
#include "services/encryption.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

using services::ai::KeyReadability;

// Built from the enum's own value list, so a kind added there appears here without a change.
web::Json entity_types() {
    web::Json out = web::Json::array();
    for (auto v : core::values<core::PromptEntityType>()) out.push_back(std::string(v));
    return out;
}

// Reads the context's clock rather than the system's and drops anything finer than a microsecond.
db::Timestamp now(const services::AppContext& ctx) {
    return std::chrono::time_point_cast<std::chrono::microseconds>(ctx.clock().now());
}

// A key as its card shows it: masked, with the result and time of its last test.
web::Json key_view(services::AppContext& ctx, const models::AIAPIKey& key) {
    // Readability is separate from the last test: a key that once tested valid still shows a
    // problem if it can no longer be decrypted.
    const auto readability = services::ai::key_readability(key, ctx);
    // is_valid has three states: no value means not tested yet, otherwise it holds the outcome of
    // the last test.
    const char* status = !key.is_valid ? "untested" : (*key.is_valid ? "valid" : "failed");
    const char* status_text = !key.is_valid ? "Not tested" : (*key.is_valid ? "Valid" : "Failed");
    web::Json problem = nullptr;
    if (readability == KeyReadability::undecryptable) problem = std::string(services::ai::KEY_UNDECRYPTABLE_TEXT);
    if (readability == KeyReadability::no_encryption_key) problem = std::string(services::ai::NO_ENCRYPTION_KEY_TEXT);
    return {
        {"key_id", key.id.str()},
        {"masked_key", services::ai::get_masked_key(key, ctx)},
        {"label", opt(key.label)},
        {"status", status},
        {"status_text", status_text},
        {"last_tested", key.last_tested ? web::Json(timestamp_text(*key.last_tested)) : web::Json(nullptr)},
        {"problem", problem},
    };
}

// A provider as its card shows it; `search_card` marks the card of the
// search services (its form says so, and the answer is that card again).
web::Json provider_view(services::AppContext& ctx, const models::AIProvider& p, bool search_card) {
    // Stays empty unless the config is an object with a string under search_engine_id, so a
    // missing or oddly shaped config still gives the template a string.
    std::string engine;
    if (p.config && p.config->is_object()) {
        auto it = p.config->find("search_engine_id");
        if (it != p.config->end() && it->is_string()) engine = it->get<std::string>();
    }
    // A card shows one key, the first; a provider without keys gets null. save_api_key replaces
    // this same key.
    const auto* key = p.first_key();
    return {
        {"provider_id", p.id.str()},
        {"name", p.name},
        {"api_type", p.api_type.str()},
        {"is_local", p.is_local},
        {"is_active", p.is_active},
        {"is_google_search", p.api_type == core::AIProviderType::google_custom_search},
        {"search_engine_id", engine},
        {"search_card", search_card},
        {"key", key ? key_view(ctx, *key) : web::Json(nullptr)},
    };
}

// The flag picks the template and is also passed into the view, so the form on the card can send
// back which card it belongs to.
web::Response provider_card(web::Request& req, services::AppContext& ctx, const models::AIProvider& p,
                            bool search_card) {
    return web::page(req, search_card ? "settings/_search_provider_card.html" : "settings/_ai_provider_card.html",
                     {{"provider", provider_view(ctx, p, search_card)}});
}

// Every prompt by position, each with the kinds its edit form offers.
// The order text that moves the prompt at `from` to `to`.
std::string moved_order(std::vector<std::string> ids, std::size_t from, std::size_t to) {
    // The list is taken by value, so the swap leaves the caller's order alone. With ids A, B, C,
    // moving from 2 to 1 gives "A,C,B", the form that reorder_quick_prompts reads.
    std::swap(ids[from], ids[to]);
    return core::join(ids, ",");
}

web::Json prompt_views(db::Session& db) {
    const auto rows = models::AIQuickPrompt::get_all_prompts(db);
    // Collected before the main loop because each order text names all prompts, also those after
    // the current one.
    std::vector<std::string> ids;
    for (const auto& p : rows) ids.push_back(p.id.str());
    web::Json prompts = web::Json::array();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& p = rows[i];
        auto view = p.to_dict();
        // The first prompt has no way up and the last none down; null tells the template so. A
        // single prompt gets null for both.
        view["order_up"] = i > 0 ? web::Json(moved_order(ids, i, i - 1)) : web::Json(nullptr);
        view["order_down"] = i + 1 < rows.size() ? web::Json(moved_order(ids, i, i + 1)) : web::Json(nullptr);
        view["entity_choices"] = web::Json::array();
        for (auto v : core::values<core::PromptEntityType>()) {
            view["entity_choices"].push_back({{"value", std::string(v)}, {"selected", p.entity_type == v}});
        }
        prompts.push_back(std::move(view));
    }
    return prompts;
}

// The prompt handlers end here after their change. The rows are queried again, so positions and
// move orders fit the new state.
web::Response quick_prompts_list(web::Request& req, db::Session& db) {
    return web::page(req, "settings/_quick_prompts_list.html",
                     {{"quick_prompts", prompt_views(db)}, {"entity_types", entity_types()}});
}

// A form value as sent, empty included (absent: nothing).
std::optional<std::string> sent(const web::Request& req, std::string_view name) {
    const auto& fields = req.form_fields();
    auto it = fields.find(std::string(name));
    // The difference matters to update_quick_prompt: an absent field keeps the stored value, an
    // empty one overwrites it.
    if (it == fields.end()) return std::nullopt;
    return it->second;
}

// A prompt kind of the form: "person", "organization" or "both"; anything else answers 422.
core::PromptEntityType entity_type_of(const std::string& value) {
    auto member = core::from_string<core::PromptEntityType>(value);
    if (!member) {
        throw web::validation_error("body", "entity_type", "enum", "Input should be 'person', 'organization' or 'both'",
                                    web::Json(value));
    }
    return *member;
}

// Drawn in currentColor, so it takes the colour of the span around it, and hidden from screen
// readers because the text beside it says the same.
const char* kCheckIcon =
    "<svg class=\"w-3 h-3 mr-1\" fill=\"currentColor\" viewBox=\"0 0 20 20\" aria-hidden=\"true\"><path "
    "fill-rule=\"evenodd\" d=\"M16.707 5.293a1 1 0 010 1.414l-8 8a1 1 0 01-1.414 0l-4-4a1 1 0 011.414-1.414L8 "
    "12.586l7.293-7.293a1 1 0 011.414 0z\" clip-rule=\"evenodd\"/></svg>";
const char* kCrossIcon =
    "<svg class=\"w-3 h-3 mr-1\" fill=\"currentColor\" viewBox=\"0 0 20 20\" aria-hidden=\"true\"><path "
    "fill-rule=\"evenodd\" d=\"M4.293 4.293a1 1 0 011.414 0L10 8.586l4.293-4.293a1 1 0 111.414 1.414L11.414 10l4.293 "
    "4.293a1 1 0 01-1.414 1.414L10 11.414l-4.293 4.293a1 1 0 01-1.414-1.414L8.586 10 4.293 5.707a1 1 0 010-1.414z\" "
    "clip-rule=\"evenodd\"/></svg>";

// For the short answers of test_api_key, which need no template. The callers pass fixed markup
// only, with no text from the request in it.
web::Response snippet(const std::string& html) { return web::html(html); }

// ---------------------------------------------------------------- handlers

// POST /settings/ai/keys
web::Response save_api_key(web::Request& req, db::Session& db) {
    auto& ctx = app_context(req);
    // Checked first because the next line dereferences the optional without a test.
    req.form_required("provider_id");
    const db::Uuid provider_id = *req.form_uuid("provider_id");
    auto provider = models::AIProvider::find(db, provider_id);
    if (!provider) throw core::NotFound("Provider not found");

    // Surrounding spaces are cut, and a blank field means no change: the stored key stays, so the
    // search engine id can be saved alone.
    if (auto key = core::trim_to_opt(sent(req, "api_key").value_or(""))) {
        auto& encryption = ctx.encryption();  // EncryptionKeyError (500) when no key is configured: nothing stored
        if (const auto* existing = provider->first_key()) {
            // Works on a copy of the row and updates it, so a provider that has a key gets it
            // replaced rather than a second one added.
            models::AIAPIKey row = *existing;
            services::ai::set_api_key(row, *key, encryption);
            // The earlier test result belonged to the old key and must not be shown for the new
            // one.
            row.mark_untested();
            row.update(db);
        } else {
            auto row = services::ai::create_with_key(provider->id, *key, std::nullopt, encryption);
            row.insert(db);
        }
    }
    if (provider->api_type == core::AIProviderType::google_custom_search) {
        if (auto engine = core::trim_to_opt(sent(req, "search_engine_id").value_or(""))) {
            // Starts from the stored config so that its other entries survive; a missing config or
            // one that is not an object is replaced by a fresh object.
            db::Json config =
                provider->config && provider->config->is_object() ? *provider->config : db::Json::object();
            config["search_engine_id"] = *engine;
            provider->config = std::move(config);
            provider->update(db);
        }
    }
    // Loaded again because the key list of the first copy dates from before the insert or update,
    // and the card is drawn from that list.
    provider = models::AIProvider::find(db, provider_id);
    // The form may ask for the search card itself, so the answer fits the place it came from even
    // if the provider does not count as a search service.
    const bool search = provider->is_search_service() || sent(req, "provider_type") == "search";
    return provider_card(req, ctx, *provider, search);
}

// POST /settings/ai/test/{provider_type}
web::Response test_api_key(web::Request& req, db::Session& db) {
    auto& ctx = app_context(req);
    const std::string& kind = req.path_param("provider_type");
    // The route takes any text here, so the kind is checked before the query; the error lists each
    // allowed value in quotes.
    if (!core::from_string<core::AIProviderType>(kind)) {
        std::vector<std::string> names;
        for (auto v : core::values<core::AIProviderType>()) names.push_back("'" + std::string(v) + "'");
        throw web::validation_error("path", "provider_type", "enum", "Input should be " + core::join(names, ", "),
                                    web::Json(kind));
    }
    // Inactive providers are included, so a key can be tested before its provider is switched on.
    auto provider = models::AIProvider::first_of_type(db, kind, /*active_only=*/false);
    if (!provider || provider->api_keys.empty()) {
        return snippet("<span class=\"text-red-600 text-xs\">No API key configured</span>");
    }
    models::AIAPIKey key = provider->api_keys.front();
    // Stays empty when decryption fails; the check after the catch turns that, and a key that
    // decrypts to nothing, into the same message.
    std::string plain;
    try {
        plain = services::ai::get_api_key(key, ctx.encryption());
    } catch (const services::EncryptionError&) {}
    if (plain.empty()) return snippet("<span class=\"text-red-600 text-xs\">Failed to decrypt API key</span>");

    // The vendor may take a while: no connection is held meanwhile.
    db.close();
    // The key row and its plain text were copied out above, so the test does not depend on rows
    // read through the closed connection.
    auto factory = services::ai::get_provider_factory(ctx, db);
    // If this throws, the update below is not reached and the row keeps its earlier result and
    // time.
    const bool ok = factory.validate_api_key(kind, plain);
    if (ok)
        key.mark_valid(now(ctx));
    else
        key.mark_invalid(now(ctx));
    key.update(db);
    if (ok) {
        // Begins with a std::string because two C string pointers cannot be joined with +.
        return snippet(std::string("<span class=\"text-green-600 text-xs flex items-center\">") + kCheckIcon +
                       "Connection successful</span>");
    }
    return snippet(std::string("<span class=\"text-red-600 text-xs flex items-center\">") + kCrossIcon +
                   "Connection failed</span>");
}

// POST /settings/ai/provider/{provider_id}/toggle
web::Response toggle_provider_status(web::Request& req, db::Session& db) {
    auto provider = models::AIProvider::find(db, req.path_uuid("provider_id"));
    // An unknown id answers with an empty body instead of a 404.
    if (!provider) return web::html("");
    provider->is_active = !provider->is_active;
    provider->update(db);
    return provider_card(req, app_context(req), *provider, provider->is_search_service());
}

// PUT /settings/ai/access
web::Response update_data_access(web::Request& req, db::Session& db) {
    // Every switch is set from the form, and only the presence of its name counts, not its value.
    // A request must therefore carry the whole form: one that sends a single name turns all the
    // other switches off.
    auto settings = models::AIDataAccessSettings::get_settings(db);
    // A ticked checkbox sends its name, an unticked one nothing.
    for (auto name : models::AIDataAccessSettings::SWITCHES) settings.switch_ref(name) = req.has_form_field(name);
    settings.update(db);
    return web::html("");
}

// DELETE /settings/ai/keys/{key_id}
web::Response delete_api_key(web::Request& req, db::Session& db) {
    // Read before the removal because its provider_id is needed afterwards to find the card.
    auto key = models::AIAPIKey::find(db, req.path_uuid("key_id"));
    if (!key) throw core::NotFound("API key not found");
    models::AIAPIKey::remove(db, key->id);
    // Loaded after the removal, so the card no longer shows the deleted key; if the provider has
    // another one, the first of those appears.
    auto provider = models::AIProvider::find(db, key->provider_id);
    if (!provider) throw core::NotFound("Provider not found");
    return provider_card(req, app_context(req), *provider, provider->is_search_service());
}

// GET /settings/ai/prompts
web::Response get_quick_prompts_list(web::Request& req, db::Session& db) { return quick_prompts_list(req, db); }

// POST /settings/ai/prompts
web::Response add_quick_prompt(web::Request& req, db::Session& db) {
    const std::string label = core::trim(req.form_required("label"));
    const std::string text = core::trim(req.form_required("prompt_text"));
    // A form without a kind means "both"; a kind that is sent must be one of the three.
    const auto kind = entity_type_of(req.form("entity_type").value_or("both"));
    models::AIQuickPrompt p;
    p.label = label;
    p.prompt_text = text;
    p.entity_type = kind;
    // The new prompt goes to the end: with 7 as the highest position it gets 8, and with no
    // prompts yet it gets 1.
    const auto highest = models::AIQuickPrompt::max_display_order(db).value_or(0);
    p.display_order = highest ? highest + 1 : 1;
    p.insert(db);
    return quick_prompts_list(req, db);
}

// PUT /settings/ai/prompts/{prompt_id}
web::Response update_quick_prompt(web::Request& req, db::Session& db) {
    auto prompt = models::AIQuickPrompt::find(db, req.path_uuid("prompt_id"));
    if (!prompt) throw core::NotFound("Prompt not found");
    // Only the fields sent are changed. An invalid kind throws before update(), so a new label or
    // text in the same request is not stored either.
    if (auto label = sent(req, "label")) prompt->label = core::trim(*label);
    if (auto text = sent(req, "prompt_text")) prompt->prompt_text = core::trim(*text);
    if (auto kind = sent(req, "entity_type")) prompt->entity_type = entity_type_of(*kind);
    prompt->update(db);
    return quick_prompts_list(req, db);
}

// POST /settings/ai/prompts/{prompt_id}/toggle
web::Response toggle_quick_prompt(web::Request& req, db::Session& db) {
    // An unknown id changes nothing and still answers with the current list, as when the prompt
    // was deleted in another window.
    if (auto prompt = models::AIQuickPrompt::find(db, req.path_uuid("prompt_id"))) {
        prompt->is_active = !prompt->is_active;
        prompt->update(db);
    }
    return quick_prompts_list(req, db);
}

// DELETE /settings/ai/prompts/{prompt_id}
web::Response delete_quick_prompt(web::Request& req, db::Session& db) {
    // Whether a row was removed is not looked at; the answer is the list as it now stands.
    models::AIQuickPrompt::remove(db, req.path_uuid("prompt_id"));
    return quick_prompts_list(req, db);
}

// POST /settings/ai/prompts/reorder
web::Response reorder_quick_prompts(web::Request& req, db::Session& db) {
    // An absent or empty order leaves all positions as they are.
    if (auto order = sent(req, "order"); order && !order->empty()) {
        const auto pieces = core::split(*order, ',');
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            auto id = db::Uuid::parse(pieces[i]);
            // Skipped pieces still use up their place: "A,x,B" gives A position 1 and B position
            // 3. The gap does no harm to the order. Prompts that the text does not name keep their
            // old position.
            if (!id) continue;
            auto prompt = models::AIQuickPrompt::find(db, *id);
            if (!prompt) continue;
            // Positions count from 1, as in add_quick_prompt. An id listed twice ends with the
            // later place, since each turn loads and updates the row anew.
            prompt->display_order = static_cast<long long>(i) + 1;
            prompt->update(db);
        }
    }
    return quick_prompts_list(req, db);
}

// GET /settings/ai: the AI settings on a page of their own.
web::Response ai_settings_page(web::Request& req, db::Session& db) {
    // The same data as the tab, with only a title added, so page and tab cannot drift apart.
    auto context = ai_settings_tab_context(app_context(req), db);
    context["title"] = "AI Settings - Quorvella";
    return web::page(req, "settings/ai.html", std::move(context));
}

}  // namespace

web::Json ai_settings_tab_context(services::AppContext& ctx, db::Session& db) {
    auto rows = models::AIProvider::all(db);
    // Sorted by name with a plain string comparison, so capitals come before small letters;
    // providers with equal names keep the order in which they were read.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    web::Json chat = web::Json::array(), search = web::Json::array();
    for (const auto& p : rows) {
        const auto kind = p.api_type.str();
        // The search test comes first, so a kind found in both groups would land among the search
        // cards. A provider whose kind is in neither is left out of the tab.
        if (models::is_search_kind(kind)) {
            search.push_back(provider_view(ctx, p, true));
        } else if (std::find(std::begin(models::AI_CHAT_KINDS), std::end(models::AI_CHAT_KINDS), kind) !=
                   std::end(models::AI_CHAT_KINDS)) {
            chat.push_back(provider_view(ctx, p, false));
        }
    }
    return {
        {"ai_providers", std::move(chat)},
        {"search_providers", std::move(search)},
        {"data_access_settings", models::AIDataAccessSettings::current(db).to_dict()},
        {"quick_prompts", prompt_views(db)},
        {"entity_types", entity_types()},
    };
}

void add_ai_settings_routes(web::Router& settings, SettingsPageSources& page) {
    // Hands over the function, not its result, so the data is read whenever the tab is built
    // rather than once when the routes are set up.
    page.ai_settings = ai_settings_tab_context;
    settings.get("/ai", ai_settings_page);
    settings.post("/ai/keys", save_api_key);
    // The one placeholder without a uuid type: it carries a provider kind, which test_api_key
    // checks itself.
    settings.post("/ai/test/{provider_type}", test_api_key);
    settings.post("/ai/provider/{provider_id:uuid}/toggle", toggle_provider_status);
    settings.put("/ai/access", update_data_access);
    settings.del("/ai/keys/{key_id:uuid}", delete_api_key);
    settings.get("/ai/prompts", get_quick_prompts_list);
    settings.post("/ai/prompts", add_quick_prompt);
    settings.post("/ai/prompts/reorder", reorder_quick_prompts);
    settings.put("/ai/prompts/{prompt_id:uuid}", update_quick_prompt);
    settings.post("/ai/prompts/{prompt_id:uuid}/toggle", toggle_quick_prompt);
    settings.del("/ai/prompts/{prompt_id:uuid}", delete_quick_prompt);
}

}  // namespace qv::routers
