/*
 * Serves the paths under /ai-chat: chat messages, conversation lists, record search, AI
 * suggestions and token usage. ai_chat_router binds each path to a handler that takes the request
 * and a database session. A message passes the body checks and a provider check, gets a
 * conversation, either found or newly committed, and then goes through exchange, which calls
 * ChatService, commits and shapes the reply. Handlers that change data commit themselves, and
 * refusals leave as HttpError or ValidationError exceptions.
 */
#include "routers/ai_chat.hpp"

#include <cmath>
#include <iostream>

#include "core/errors.hpp"
#include "models/ai_conversation.hpp"
#include "models/ai_provider.hpp"
#include "models/organization.hpp"
#include "models/person.hpp"
#include "routers/context.hpp"
#include "routers/view_helpers.hpp"
#include "services/ai/chat_service.hpp"
#include "services/ai/factory.hpp"
#include "services/ai/suggestions.hpp"
#include "services/help.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

using services::ai::ChatService;
using services::ai::SuggestionService;
using web::Json;

constexpr const char* NO_PROVIDER = "No AI provider configured. Please add an API key in Settings > AI Providers.";

// --- body shapes --------------------------------------------------------------------------------

core::ValidationError missing(const char* field) {
    // Builds the error and leaves the throw to the caller. The path of body and field tells the
    // client which key is absent.
    return core::ValidationError({"body", field}, "missing", "Field required");
}

std::string required_text(const Json& body, const char* field) {
    auto it = body.find(field);
    // An explicit null counts as absent. An empty string passes, and a number is refused, not
    // converted.
    if (it == body.end() || it->is_null()) throw missing(field);
    if (!it->is_string())
        throw core::ValidationError({"body", field}, "string_type", "Input should be a valid string", *it);
    return it->get<std::string>();
}

std::optional<std::string> optional_text(const Json& body, const char* field) {
    auto it = body.find(field);
    // Absent and null both mean no value, while an empty string is a value.
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_string())
        throw core::ValidationError({"body", field}, "string_type", "Input should be a valid string", *it);
    return it->get<std::string>();
}

const Json& json_object(const web::Request& req) {
    const Json& body = req.json();
    // Calling find on a JSON array just returns end, so without this test a body of [1, 2] would
    // be reported as a missing field. The result is a reference to the parsed body, not a copy.
    if (!body.is_object())
        throw core::ValidationError({"body"}, "model_attributes_type", "Input should be a valid dictionary", body);
    return body;
}

// --- shared pieces ------------------------------------------------------------------------------

bool ai_available(services::AppContext& ctx, db::Session& db) {
    // One available provider is enough. The message handlers ask this before they create a
    // conversation, so without a provider no row is written.
    return !services::ai::get_provider_factory(ctx, db).get_available_providers().empty();
}

// Conversations with their record's name and their tokens, in one query.
Json conversation_entries(db::Session& db, int limit) {
    Json out = Json::array();
    // The loop reads columns by position, so a column added in the middle shifts the numbers: 3
    // and 4 are the record ids, 6 and 7 their names, 8 the tokens and 9 the message count. The
    // left joins keep conversations that belong to no record. COALESCE turns a missing token count
    // into 0, so a message with 120 tokens in and none recorded out adds 120. The id in ORDER BY
    // settles the order of equal times.
    const auto rows = db.query(
        "SELECT c.id, c.title, c.updated_at, c.person_id, c.organization_id, c.provider_name, p.full_name, o.name, "
        "(SELECT COALESCE(SUM(COALESCE(m.tokens_in, 0) + COALESCE(m.tokens_out, 0)), 0) FROM ai_messages m "
        "WHERE m.conversation_id = c.id), (SELECT COUNT(*) FROM ai_messages m WHERE m.conversation_id = c.id) "
        "FROM ai_conversations c LEFT JOIN persons p ON p.id = c.person_id "
        "LEFT JOIN organizations o ON o.id = c.organization_id ORDER BY c.updated_at DESC, c.id LIMIT ?",
        {static_cast<long long>(limit)});
    for (const auto& r : rows) {
        // The four entity keys start as null, so they are present even for a conversation without
        // a record.
        Json entry = {{"conversation",
                       {{"id", r.get<db::Uuid>(0).str()},
                        {"title", r.get<std::string>(1)},
                        {"updated_at", db::iso_timestamp(r.get<db::Timestamp>(2))},
                        {"updated_text", timestamp_text(r.get<db::Timestamp>(2))},
                        {"provider_name", opt(r.opt<std::string>(5))}}},
                      {"entity_name", nullptr},
                      {"entity_type", nullptr},
                      {"entity_url", nullptr},
                      {"entity_id", nullptr},
                      {"tokens_used", r.get<long long>(8)},
                      {"message_count", r.get<long long>(9)}};
        // Needs both the id and the joined name, so an id whose row is gone leaves the entity keys
        // null and yields no link. The person wins if both ids are set.
        if (!r.is_null(3) && !r.is_null(6)) {
            entry["entity_name"] = r.get<std::string>(6);
            entry["entity_type"] = "person";
            entry["entity_id"] = r.get<db::Uuid>(3).str();
            entry["entity_url"] = "/people/" + r.get<db::Uuid>(3).str();
        } else if (!r.is_null(4) && !r.is_null(7)) {
            entry["entity_name"] = r.get<std::string>(7);
            entry["entity_type"] = "organization";
            entry["entity_id"] = r.get<db::Uuid>(4).str();
            entry["entity_url"] = "/organizations/" + r.get<db::Uuid>(4).str();
        }
        out.push_back(std::move(entry));
    }
    return out;
}

// Sums over all conversations and messages in the database, shared by the chat page, the usage
// report and the usage widget.
struct Totals {
    long long conversations = 0, messages = 0, tokens_in = 0, tokens_out = 0;
};
Totals totals(db::Session& db) {
    Totals t;
    t.conversations = db.scalar<long long>("SELECT COUNT(*) FROM ai_conversations");
    // An aggregate without GROUP BY returns one row even for an empty table, which is why r is
    // used below without a test. The sums would be null there, hence COALESCE; COUNT gives 0 by
    // itself.
    auto r =
        db.query_one("SELECT COUNT(*), COALESCE(SUM(tokens_in), 0), COALESCE(SUM(tokens_out), 0) FROM ai_messages");
    t.messages = r->get<long long>(0);
    t.tokens_in = r->get<long long>(1);
    t.tokens_out = r->get<long long>(2);
    return t;
}

// The route patterns accept any text as entity_type, so the handlers with that path segment call
// this before they pass the type on.
void check_entity_type(const std::string& type) {
    if (type != "person" && type != "organization") throw web::HttpError(400, "Invalid entity type");
}

Json suggestion_view(const models::AISuggestion& s) {
    return {{"id", s.id.str()},
            {"field_name", s.field_name},
            {"current_value", opt(s.current_value)},
            {"suggested_value", s.suggested_value},
            {"confidence", opt(s.confidence)},
            {"confidence_percent", opt(s.confidence_percent())},
            {"source_url", opt(s.source_url)},
            {"status", s.status.str()},
            {"created_at", db::iso_timestamp(s.created_at)}};
}

// --- the exchange -------------------------------------------------------------------------------

Json exchange(services::AppContext& ctx, db::Session& db, const db::Uuid& conversation_id, const std::string& text,
              bool print_failures) {
    // Commits on success and turns failures into HTTP statuses: 503 when the provider fails, 500
    // for other exceptions. Handlers are tried from top to bottom, so the general one has to stay
    // last.
    try {
        ChatService chat(ctx, db);
        auto result = chat.send_message(conversation_id, text);
        // Comes before the reply is built, so what send_message stored is committed by the time
        // the client gets an answer.
        db.commit();
        // Either token count may be absent and then adds 0.
        return {{"conversation_id", conversation_id.str()},
                {"response", result.message.content},
                {"tokens_used", result.message.tokens_in.value_or(0) + result.message.tokens_out.value_or(0)},
                {"modified_sections", result.modified_sections},
                // The reply's Markdown as HTML for the chat box (raw HTML and unsafe links dropped).
                {"response_html", services::markdown_page(result.message.content).content}};
    } catch (const services::ai::ProviderError& e) {
        db.rollback();
        throw web::HttpError(503, std::string("AI provider error: ") + e.what());
    } catch (const web::HttpError&) {
        // Already carries its own status and text, so it goes on unchanged.
        throw;
    } catch (const std::exception& e) {
        // print_failures matters only in this branch; provider errors are not printed with either
        // value. POST /message passes true, POST /research-new/message false.
        if (print_failures) std::cout << "ERROR in send_message: " << e.what() << std::endl;
        db.rollback();
        throw web::HttpError(500, std::string("Failed to process message: ") + e.what());
    }
}

// A new conversation stays only with its first exchange: a failed first
// message leaves no empty conversation behind.
Json first_exchange(services::AppContext& ctx, db::Session& db, const models::AIConversation& conversation,
                    const std::string& text, bool print_failures) {
    try {
        return exchange(ctx, db, conversation.id, text, print_failures);
    } catch (...) {
        // The conversation was committed before the exchange began, so the rollback in exchange
        // cannot remove it; that takes a delete with its own commit. If the cleanup fails too, its
        // error is swallowed, so that the throw below still passes on the failure of the exchange.
        try {
            models::AIConversation::remove(db, conversation.id);
            db.commit();
        } catch (const std::exception&) {}
        throw;
    }
}

// POST /ai-chat/message
web::Response send_message(web::Request& req, db::Session& db) {
    // The checks come before the first write: body shape, then the record, then a provider, then
    // the conversation. The first failure ends the request, so a client learns of one error at a
    // time.
    auto& ctx = app_context(req);
    const Json& body = json_object(req);
    const std::string message = required_text(body, "message");
    const std::string entity_type = required_text(body, "entity_type");
    const std::string raw_id = required_text(body, "entity_id");
    const auto conversation_id = optional_text(body, "conversation_id");
    const auto provider_name = optional_text(body, "provider_name");
    const auto model_name = optional_text(body, "model_name");
    const auto entity_id = db::Uuid::parse(raw_id);
    if (!entity_id)
        throw core::ValidationError({"body", "entity_id"}, "uuid_parsing", "Input should be a valid UUID",
                                    Json(raw_id));
    // Used only in the title of a new conversation, but the lookup also makes an unknown record a
    // 404 when a conversation id is given.
    std::string entity_name;
    if (entity_type == "person") {
        auto p = models::Person::find(db, *entity_id);
        if (!p) throw web::HttpError(404, "Person not found");
        entity_name = p->full_name;
    } else if (entity_type == "organization") {
        auto o = models::Organization::find(db, *entity_id);
        if (!o) throw web::HttpError(404, "Organization not found");
        entity_name = o->name;
    } else {
        throw web::HttpError(400, "Invalid entity type");
    }
    if (!ai_available(ctx, db)) throw web::HttpError(503, NO_PROVIDER);
    ChatService chat(ctx, db);
    // An existing conversation goes straight to exchange, because first_exchange would delete it
    // with its history if the provider failed. provider_name and model_name have no effect on this
    // path; they are passed on only when a conversation is created.
    if (conversation_id) {
        const auto id = db::Uuid::parse(*conversation_id);
        if (!id)
            throw core::ValidationError({"body", "conversation_id"}, "uuid_parsing", "Input should be a valid UUID",
                                        Json(*conversation_id));
        if (!chat.get_conversation(*id)) throw web::HttpError(404, "Conversation not found");
        return web::json(exchange(ctx, db, *id, message, true));
    }
    // entity_type is one of two values by now, so exactly one of the two ids is set and the other
    // stays empty.
    auto conversation =
        chat.create_conversation("Research: " + entity_name, entity_type == "person" ? entity_id : std::nullopt,
                                 entity_type == "organization" ? entity_id : std::nullopt, provider_name, model_name);
    // Stores the conversation before the provider is called, so a rollback in exchange does not
    // take away the row it works on.
    db.commit();
    return web::json(first_exchange(ctx, db, conversation, message, true));
}

// POST /ai-chat/research-new/message
web::Response send_research_message(web::Request& req, db::Session& db) {
    // Looks up no record, unlike send_message: entity_type and entity_name are free text that goes
    // into the prompt and the title.
    auto& ctx = app_context(req);
    const Json& body = json_object(req);
    const std::string message = required_text(body, "message");
    const std::string entity_type = required_text(body, "entity_type");
    const std::string entity_name = required_text(body, "entity_name");
    const auto conversation_id = optional_text(body, "conversation_id");
    const auto provider_name = optional_text(body, "provider_name");
    const auto model_name = optional_text(body, "model_name");
    if (!ai_available(ctx, db)) throw web::HttpError(503, NO_PROVIDER);
    ChatService chat(ctx, db);
    const std::string context = "The user wants to research a " + entity_type + " named '" + entity_name + "'. " +
                                "This entity is not yet in the CRM database. " +
                                "Provide helpful research information about this entity using web search if available.";
    const std::string first = "[Research Context: " + context + "]\n\n" + message;
    if (conversation_id) {
        const auto id = db::Uuid::parse(*conversation_id);
        if (!id)
            throw core::ValidationError({"body", "conversation_id"}, "uuid_parsing", "Input should be a valid UUID",
                                        Json(*conversation_id));
        if (!chat.get_conversation(*id)) throw web::HttpError(404, "Conversation not found");
        // Only an opening message carries the context. With 0 stored messages the text sent is the
        // bracketed context, a blank line and the user's words; with 2 stored messages it is the
        // user's words alone.
        const bool empty = models::AIConversation::message_count(db, *id) == 0;
        return web::json(exchange(ctx, db, *id, empty ? first : message, false));
    }
    // Any type other than "person" is labelled Company. The new conversation gets neither a person
    // nor an organization id, so lists show it without a record name or link.
    const std::string label = entity_type == "person" ? "Person" : "Company";
    auto conversation = chat.create_conversation("Research: " + entity_name + " (" + label + ")", std::nullopt,
                                                 std::nullopt, provider_name, model_name);
    db.commit();
    return web::json(first_exchange(ctx, db, conversation, first, false));
}

// --- pages and lists ----------------------------------------------------------------------------

// GET /ai-chat
web::Response chat_page(web::Request& req, db::Session& db) {
    // The figures cover the whole database while the list stops at 100 conversations, so
    // total_conversations can exceed the number shown.
    const auto t = totals(db);
    const Json entries = conversation_entries(db, 100);
    SuggestionService suggestions(app_context(req), db);
    return web::page(req, "ai_chat.html",
                     {{"title", "AI Assistant"},
                      {"conversations", entries},
                      {"has_conversations", !entries.empty()},
                      {"stats",
                       {{"total_conversations", t.conversations},
                        {"total_messages", t.messages},
                        {"total_tokens", t.tokens_in + t.tokens_out},
                        {"pending_suggestions", suggestions.get_suggestion_stats().pending}}}});
}

// GET /ai-chat/research-new
web::Response research_new_page(web::Request& req, db::Session& db) {
    auto type = req.query("type");
    auto name = req.query("name");
    if (!type) throw core::ValidationError({"query", "type"}, "missing", "Field required");
    if (!name) throw core::ValidationError({"query", "name"}, "missing", "Field required");
    // Both comparisons together form the condition, as ?: binds last. An unknown type becomes
    // "person" and is not refused, unlike in check_entity_type.
    const std::string entity_type = *type == "person" || *type == "company" ? *type : "person";
    // The page opens without a provider as well: an empty list makes ai_available false, where the
    // message handlers would answer 503.
    auto providers = services::ai::get_provider_factory(app_context(req), db).available_providers_json();
    return web::page(req, "ai_research_new.html",
                     {{"title", "Research: " + *name},
                      {"entity_type", entity_type},
                      {"entity_name", *name},
                      {"ai_available", !providers.empty()},
                      {"providers", Json(providers)}});
}

// GET /ai-chat/conversations/{entity_type}/{entity_id}
web::Response list_entity_conversations(web::Request& req, db::Session& db) {
    const std::string& type = req.path_param("entity_type");
    check_entity_type(type);
    const auto id = req.path_uuid("entity_id");
    ChatService chat(app_context(req), db);
    Json out = Json::array();
    // list_conversations takes a person id, an organization id and a limit, so the type decides
    // which of the first two gets the id. Each conversation listed costs one further query for its
    // message count.
    for (const auto& c : type == "person" ? chat.list_conversations(id, std::nullopt, 20)
                                          : chat.list_conversations(std::nullopt, id, 20))
        out.push_back({{"id", c.id.str()},
                       {"title", c.title},
                       {"updated_at", db::iso_timestamp(c.updated_at)},
                       {"message_count", models::AIConversation::message_count(db, c.id)}});
    return web::json(out);
}

// GET /ai-chat/conversation/{conversation_id}/messages
web::Response conversation_messages(web::Request& req, db::Session& db) {
    ChatService chat(app_context(req), db);
    const auto id = req.path_uuid("conversation_id");
    // Tells an unknown conversation, which is a 404, from a known one without messages, which
    // gives [].
    if (!chat.get_conversation(id)) throw web::HttpError(404, "Conversation not found");
    Json out = Json::array();
    for (const auto& m : chat.get_messages(id))
        out.push_back({{"id", m.id.str()},
                       {"role", m.role.str()},
                       {"content", m.content},
                       {"created_at", db::iso_timestamp(m.created_at)}});
    return web::json(out);
}

// DELETE /ai-chat/conversation/{conversation_id}
web::Response delete_conversation(web::Request& req, db::Session& db) {
    ChatService chat(app_context(req), db);
    if (!chat.delete_conversation(req.path_uuid("conversation_id")))
        throw web::HttpError(404, "Conversation not found");
    db.commit();
    return web::json({{"status", "deleted"}});
}

// GET /ai-chat/status
web::Response status(web::Request& req, db::Session& db) {
    auto providers = services::ai::get_provider_factory(app_context(req), db).available_providers_json();
    return web::json({{"available", !providers.empty()}, {"providers", Json(providers)}});
}

// GET /ai-chat/prompts
web::Response prompts(web::Request& req, db::Session& db) {
    const std::string type = req.query("entity_type").value_or("both");
    Json out = Json::array();
    // "person" and "organization" add their own prompts to the common ones; any other value lists all.
    const bool one_kind = type == "person" || type == "organization";
    for (const auto& p : one_kind ? models::AIQuickPrompt::get_prompts_for_entity(db, type)
                                  : models::AIQuickPrompt::get_all_prompts(db)) {
        // Inside the loop, so that inactive prompts are left out whichever of the two sources was
        // read.
        if (!p.is_active) continue;
        out.push_back({{"id", p.id.str()},
                       {"label", p.label},
                       {"prompt_text", p.prompt_text},
                       {"entity_type", p.entity_type.str()}});
    }
    return web::json(out);
}

// GET /ai-chat/recent
web::Response recent(web::Request& req, db::Session& db) {
    // The limit defaults to 5 and has the bounds 1 and 100, so the cast to int loses nothing.
    const auto limit = req.query_int("limit", 5, 1, 100);
    Json out = Json::array();
    // Flattens the nested entry the pages use, so that conversation.title becomes title. Token
    // sums, the display time and the link are left out.
    for (const auto& e : conversation_entries(db, static_cast<int>(limit)))
        out.push_back({{"id", e["conversation"]["id"]},
                       {"title", e["conversation"]["title"]},
                       {"updated_at", e["conversation"]["updated_at"]},
                       {"message_count", e["message_count"]},
                       {"entity_name", e["entity_name"]},
                       {"entity_type", e["entity_type"]},
                       {"entity_id", e["entity_id"]},
                       {"provider_name", e["conversation"]["provider_name"]}});
    return web::json(out);
}

// GET /ai-chat/widget
web::Response recent_widget(web::Request& req, db::Session& db) {
    const Json entries = conversation_entries(db, 5);
    return web::page(req, "partials/_recent_ai_conversations.html",
                     {{"conversations", entries}, {"has_conversations", !entries.empty()}});
}

// GET /ai-chat/search/people, /ai-chat/search/organizations
web::Response search_people(web::Request& req, db::Session& db) {
    const std::string q = req.query("q").value_or("");
    const auto limit = req.query_int("limit", 50, 1, 500);
    Json out = Json::array();
    // A contains pattern made from an empty text would match any name, so an empty query returns
    // [] without asking the database.
    if (q.empty()) return web::json(out);
    const auto& d = db.dialect();
    const auto pattern = db::Dialect::like_contains(q);
    // Each ci_like brings one placeholder, which is why the pattern is bound three times ahead of
    // the limit. A match in one of the three names is enough, and the id settles the order of
    // equal names.
    for (const auto& r : db.query("SELECT id, full_name, title FROM persons WHERE " + d.ci_like("first_name") + " OR " +
                                      d.ci_like("last_name") + " OR " + d.ci_like("full_name") +
                                      " ORDER BY lower(full_name), id LIMIT ?",
                                  {pattern, pattern, pattern, limit}))
        out.push_back({{"id", r.get<db::Uuid>(0).str()},
                       {"full_name", r.get<std::string>(1)},
                       {"title", opt(r.opt<std::string>(2))}});
    return web::json(out);
}

// Follows the same rules as search_people but searches one column, hence a single pattern before
// the limit.
web::Response search_organizations(web::Request& req, db::Session& db) {
    const std::string q = req.query("q").value_or("");
    const auto limit = req.query_int("limit", 50, 1, 500);
    Json out = Json::array();
    if (q.empty()) return web::json(out);
    for (const auto& r : db.query("SELECT id, name, category FROM organizations WHERE " + db.dialect().ci_like("name") +
                                      " ORDER BY lower(name), id LIMIT ?",
                                  {db::Dialect::like_contains(q), limit}))
        out.push_back({{"id", r.get<db::Uuid>(0).str()},
                       {"name", r.get<std::string>(1)},
                       {"category", opt(r.opt<std::string>(2))}});
    return web::json(out);
}

// --- suggestions --------------------------------------------------------------------------------

// GET /ai-chat/suggestions-widget
web::Response suggestions_widget(web::Request& req, db::Session& db) {
    SuggestionService service(app_context(req), db);
    Json list = Json::array();
    auto pending = service.get_pending_suggestions();
    // Shows the first five, which also keeps the record lookups to five; stats is not cut down to
    // them.
    for (std::size_t i = 0; i < pending.size() && i < 5; ++i) {
        const auto& s = pending[i];
        // Both stay null when the record is not found, and the suggestion is still listed. A type
        // other than "person" is looked up as an organization.
        Json name = nullptr, url = nullptr;
        if (s.entity_type == "person") {
            if (auto p = models::Person::find(db, s.entity_id)) {
                name = p->full_name;
                url = "/people/" + p->id.str();
            }
        } else if (auto o = models::Organization::find(db, s.entity_id)) {
            name = o->name;
            url = "/organizations/" + o->id.str();
        }
        list.push_back({{"suggestion", suggestion_view(s)}, {"entity_name", name}, {"entity_url", url}});
    }
    return web::page(req, "partials/_pending_suggestions_widget.html",
                     {{"suggestions", list},
                      {"has_suggestions", !list.empty()},
                      {"stats", Json(service.get_suggestion_stats().to_json())}});
}

// GET /ai-chat/suggestions/pending-count
web::Response pending_count(web::Request& req, db::Session& db) {
    return web::json({{"pending", SuggestionService(app_context(req), db).get_suggestion_stats().pending}});
}

// GET /ai-chat/suggestions/{entity_type}/{entity_id}
web::Response entity_suggestions(web::Request& req, db::Session& db) {
    const std::string& type = req.path_param("entity_type");
    check_entity_type(type);
    Json out = Json::array();
    for (const auto& s :
         SuggestionService(app_context(req), db).get_pending_suggestions(type, req.path_uuid("entity_id")))
        out.push_back(suggestion_view(s));
    return web::json(out);
}

web::Response decide(web::Request& req, db::Session& db, bool accept) {
    const auto id = req.path_uuid("suggestion_id");
    SuggestionService service(app_context(req), db);
    const bool done = accept ? service.accept_suggestion(id) : service.reject_suggestion(id);
    // One false stands for an unknown id and for a suggestion already processed, so the client
    // gets the same 404 for both.
    if (!done) {
        db.rollback();
        throw web::HttpError(404, "Suggestion not found or already processed");
    }
    db.commit();
    return web::json({{"status", accept ? "accepted" : "rejected"}, {"id", id.str()}});
}

web::Response decide_all(web::Request& req, db::Session& db, bool accept) {
    const std::string& type = req.path_param("entity_type");
    check_entity_type(type);
    const auto id = req.path_uuid("entity_id");
    SuggestionService service(app_context(req), db);
    // Having nothing to decide is no error here: a count of 0 still returns success, where decide
    // would answer 404.
    const int n = accept ? service.accept_all_pending(type, id) : service.reject_all_pending(type, id);
    db.commit();
    // The key follows the action: accepting three gives accepted_count 3, rejecting three gives
    // rejected_count 3.
    return web::json({{"status", "success"}, {accept ? "accepted_count" : "rejected_count", n}});
}

// GET /ai-chat/suggestions/{entity_type}/{entity_id}/stats
web::Response entity_suggestion_stats(web::Request& req, db::Session& db) {
    const std::string& type = req.path_param("entity_type");
    check_entity_type(type);
    return web::json(
        Json(SuggestionService(app_context(req), db).get_suggestion_stats(type, req.path_uuid("entity_id")).to_json()));
}

// --- usage --------------------------------------------------------------------------------------

// GET /ai-chat/usage
web::Response usage(web::Request&, db::Session& db) {
    const auto t = totals(db);
    Json groups = Json::array();
    double total_cost = 0;
    // Tokens are summed per conversation before the join. Joining the messages directly would
    // repeat a conversation for each of its messages, and COUNT(*) would then count messages. The
    // left join keeps conversations without messages, at 0 tokens. Those without a provider name
    // are excluded here but not in totals, so the groups can add up to less than the overall
    // figures.
    for (const auto& r :
         db.query("SELECT c.provider_name, COUNT(*), COALESCE(SUM(m.tokens_in), 0), COALESCE(SUM(m.tokens_out), 0) "
                  "FROM ai_conversations c LEFT JOIN (SELECT conversation_id, SUM(tokens_in) AS tokens_in, "
                  "SUM(tokens_out) AS tokens_out FROM ai_messages GROUP BY conversation_id) m "
                  "ON m.conversation_id = c.id WHERE c.provider_name IS NOT NULL "
                  "GROUP BY c.provider_name ORDER BY c.provider_name")) {
        const std::string name = r.get<std::string>(0);
        const long long in = r.get<long long>(2), out = r.get<long long>(3);
        const double cost = estimated_cost(name, in, out);
        // Adds the already rounded group costs, so the total agrees with the figures listed.
        total_cost += cost;
        groups.push_back({{"provider", name},
                          {"conversations", r.get<long long>(1)},
                          {"tokens_in", in},
                          {"tokens_out", out},
                          {"total_tokens", in + out},
                          {"estimated_cost", cost}});
    }
    // Adding binary fractions can leave noise such as 0.30000000000000004, so the summed cost is
    // rounded to four decimals once more.
    return web::json({{"total_conversations", t.conversations},
                      {"total_messages", t.messages},
                      {"total_tokens_in", t.tokens_in},
                      {"total_tokens_out", t.tokens_out},
                      {"total_tokens", t.tokens_in + t.tokens_out},
                      {"estimated_total_cost", std::round(total_cost * 10000.0) / 10000.0},
                      {"by_provider", groups}});
}

// GET /ai-chat/usage-widget
web::Response usage_widget(web::Request& req, db::Session& db) {
    const auto t = totals(db);
    return web::page(
        req, "partials/_ai_usage_widget.html",
        {{"total_conversations", t.conversations},
         {"total_messages", t.messages},
         {"tokens_in", t.tokens_in},
         {"tokens_out", t.tokens_out},
         {"total_tokens", t.tokens_in + t.tokens_out},
         {"suggestion_stats", Json(SuggestionService(app_context(req), db).get_suggestion_stats().to_json())}});
}

}  // namespace

// Works from prices per million tokens, input first and output second. For "anthropic", 20,000
// tokens in and 5,000 out give 0.02 * 3.0 + 0.005 * 15.0 = 0.135. Rounding to four decimals turns
// very small use into 0: 10 tokens in come to 0.00003 and so to 0.0.
double estimated_cost(const std::string& provider, long long tokens_in, long long tokens_out) {
    static const std::map<std::string, std::pair<double, double>> prices = {
        {"anthropic", {3.0, 15.0}}, {"openai", {3.0, 15.0}}, {"google", {1.25, 5.0}}, {"ollama", {0.0, 0.0}}};
    auto it = prices.find(provider);
    // The name must match a key exactly, capitals included. An unknown provider costs 0.0, the
    // same as "ollama", so a zero does not tell the two apart.
    if (it == prices.end()) return 0.0;
    const double cost = static_cast<double>(tokens_in) / 1'000'000.0 * it->second.first +
                        static_cast<double>(tokens_out) / 1'000'000.0 * it->second.second;
    return std::round(cost * 10000.0) / 10000.0;
}

// The names in braces must equal those the handlers ask for through path_param and path_uuid.
// Segments read with path_uuid carry the :uuid mark, so keep it when adding a path with an id.
web::Router ai_chat_router() {
    web::Router r("/ai-chat");
    r.get("", chat_page);
    r.get("/research-new", research_new_page);
    r.post("/message", send_message);
    r.post("/research-new/message", send_research_message);
    r.get("/conversations/{entity_type}/{entity_id:uuid}", list_entity_conversations);
    r.get("/conversation/{conversation_id:uuid}/messages", conversation_messages);
    r.del("/conversation/{conversation_id:uuid}", delete_conversation);
    r.get("/status", status);
    r.get("/prompts", prompts);
    r.get("/recent", recent);
    r.get("/widget", recent_widget);
    r.get("/search/people", search_people);
    r.get("/search/organizations", search_organizations);
    r.get("/suggestions-widget", suggestions_widget);
    r.get("/suggestions/pending-count", pending_count);
    // decide takes a flag beyond the request and session a handler receives, so a small lambda
    // supplies it; decide_all is bound the same way.
    r.post("/suggestions/{suggestion_id:uuid}/accept",
           [](web::Request& req, db::Session& db) { return decide(req, db, true); });
    r.post("/suggestions/{suggestion_id:uuid}/reject",
           [](web::Request& req, db::Session& db) { return decide(req, db, false); });
    r.get("/suggestions/{entity_type}/{entity_id:uuid}", entity_suggestions);
    r.post("/suggestions/{entity_type}/{entity_id:uuid}/accept-all",
           [](web::Request& req, db::Session& db) { return decide_all(req, db, true); });
    r.post("/suggestions/{entity_type}/{entity_id:uuid}/reject-all",
           [](web::Request& req, db::Session& db) { return decide_all(req, db, false); });
    r.get("/suggestions/{entity_type}/{entity_id:uuid}/stats", entity_suggestion_stats);
    r.get("/usage", usage);
    r.get("/usage-widget", usage_widget);
    return r;
}

}  // namespace qv::routers
