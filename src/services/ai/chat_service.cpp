/*
 * Stores AI conversations and carries out the exchanges in them. Most methods are short reads or
 * writes of the conversation and message tables; send_message does the real work. It stores the
 * user's message, chooses provider and model, trims the history and then alternates between model
 * calls and tool runs until the model asks for no more tools or the iteration limit is reached.
 * After that it stores one assistant message, looks for suggestions in it and updates the
 * conversation row.
 */
#include "services/ai/chat_service.hpp"

#include <set>

#include "core/errors.hpp"
#include "db/savepoint.hpp"
#include "models/organization.hpp"
#include "models/person.hpp"
#include "services/ai/context.hpp"
#include "services/ai/factory.hpp"
#include "services/ai/log.hpp"
#include "services/ai/suggestions.hpp"
#include "services/ai/tools.hpp"
#include "services/app_context.hpp"

namespace qv::services::ai {

using nlohmann::json;

namespace {

auto log() {
    static const auto logger = ai_logger("chat");
    return logger;
}

// Cuts the clock's time to microseconds, the resolution of the database timestamps.
db::Timestamp now(const AppContext& ctx) {
    return std::chrono::time_point_cast<std::chrono::microseconds>(ctx.clock().now());
}

enum class Vendor { anthropic, google, openai };
// The result steers three steps of send_message that have to agree: the format in which tools are
// offered, the parser for the calls, and the shape in which results go back. Any other provider
// name is taken to speak the OpenAI format.
Vendor vendor_of(const std::string& provider_name) {
    if (provider_name == "anthropic") return Vendor::anthropic;
    if (provider_name == "google") return Vendor::google;
    return Vendor::openai;
}

}  // namespace

models::AIConversation ChatService::create_conversation(const std::optional<std::string>& title,
                                                        const std::optional<db::Uuid>& person_id,
                                                        const std::optional<db::Uuid>& org_id,
                                                        const std::optional<std::string>& provider_name,
                                                        const std::optional<std::string>& model_name) {
    models::AIConversation c;
    // A given title wins, then the person, then the organization. With a person id the
    // organization is not tried for a title, even when the person is not found; both ids are
    // stored all the same.
    if (title) {
        c.title = *title;
    } else if (person_id) {
        if (auto p = models::Person::find(db_, *person_id)) c.title = "Chat about " + p->full_name;
    } else if (org_id) {
        if (auto o = models::Organization::find(db_, *org_id)) c.title = "Chat about " + o->name;
    } else {
        c.title = "New conversation";
    }
    c.person_id = person_id;
    c.organization_id = org_id;
    // Without a provider name the usable one is chosen at the first message.
    c.provider_name = provider_name && !provider_name->empty() ? provider_name : std::nullopt;
    // An empty name is stored as none, which lets the first message fill in the model it used.
    c.model_name = model_name && !model_name->empty() ? model_name : std::nullopt;
    c.insert(db_);
    return c;
}

std::optional<models::AIConversation> ChatService::get_conversation(const db::Uuid& id) {
    return models::AIConversation::find(db_, id);
}

std::vector<models::AIConversation> ChatService::list_conversations(const std::optional<db::Uuid>& person_id,
                                                                    const std::optional<db::Uuid>& org_id, int limit) {
    // The condition that is true for all rows lets each filter add its " AND" without knowing
    // whether it is the first. With both ids given, a conversation has to match both.
    std::string sql = std::string(models::AIConversation::select_sql) + " WHERE 1 = 1";
    db::Params params;
    if (person_id) {
        sql += " AND t.person_id = ?";
        params.push_back(*person_id);
    }
    if (org_id) {
        sql += " AND t.organization_id = ?";
        params.push_back(*org_id);
    }
    // The id settles the order of rows with equal times, so repeated calls list them alike. The
    // limit is bound last because its placeholder comes last.
    sql += " ORDER BY t.updated_at DESC, t.id LIMIT ?";
    params.push_back(static_cast<long long>(limit));
    std::vector<models::AIConversation> out;
    for (const auto& r : db_.query(sql, params)) out.push_back(models::ai_conversations_table.from_row(r));
    return out;
}

bool ChatService::delete_conversation(const db::Uuid& id) { return models::AIConversation::remove(db_, id); }

std::vector<models::AIMessage> ChatService::get_messages(const db::Uuid& conversation_id) {
    return models::AIConversation::messages(db_, conversation_id);
}

std::optional<models::AIConversation> ChatService::update_conversation_title(const db::Uuid& id,
                                                                             const std::string& title) {
    auto c = get_conversation(id);
    if (!c) return std::nullopt;
    c->title = title;
    // Besides recording the change, this moves the conversation to the front of
    // list_conversations.
    c->updated_at = now(ctx_);
    c->update(db_);
    return c;
}

std::optional<json> ChatService::get_conversation_stats(const db::Uuid& id) {
    // Needed because an aggregate query returns a row even when nothing matches: without this test
    // an unknown id would look like a conversation with no messages.
    if (!get_conversation(id)) return std::nullopt;
    // SUM over no rows is NULL, so COALESCE turns it into 0 for a conversation that is still
    // empty. The columns are read by position below.
    auto r = db_.query_one(
        "SELECT COUNT(*), COALESCE(SUM(CASE WHEN role = 'user' THEN 1 ELSE 0 END), 0), "
        "COALESCE(SUM(CASE WHEN role = 'assistant' THEN 1 ELSE 0 END), 0), COALESCE(SUM(tokens_in), 0), "
        "COALESCE(SUM(tokens_out), 0) FROM ai_messages WHERE conversation_id = ?",
        {id});
    const long long in = r->get<long long>(3), out = r->get<long long>(4);
    return json{{"message_count", r->get<long long>(0)},
                {"user_messages", r->get<long long>(1)},
                {"assistant_messages", r->get<long long>(2)},
                {"total_tokens_in", in},
                {"total_tokens_out", out},
                {"total_tokens", in + out}};
}

// A provider stored in the conversation wins. After that comes the configured default if it is
// available, then the first available one. With none available the configured name is returned
// anyway, and it is left to the factory's get_provider to deal with it.
std::string ChatService::provider_for(const models::AIConversation& conversation) {
    if (conversation.provider_name && !conversation.provider_name->empty()) return *conversation.provider_name;
    const std::string configured = ctx_.settings()->ai_default_provider;
    ProviderFactory factory(ctx_, db_);
    const auto available = factory.get_available_providers();
    for (const auto& p : available)
        if (p.api_type == configured) return configured;
    if (!available.empty()) return available.front().api_type;
    return configured;
}

// Walks back from the newest message while the cost fits, then drops leading messages until a user
// message comes first. Take user 50, assistant 40 and user 30 with a budget of 80: 30 and 40 fit,
// 50 would make 120, and the assistant message now in front is dropped, so the last user message
// remains.
json history_within_budget(const std::vector<models::AIMessage>& messages, long long budget) {
    std::vector<const models::AIMessage*> kept;
    for (const auto& m : messages) {
        const auto role = m.role.str();
        // Messages of other roles and those without text neither cost anything nor go out.
        if ((role == "user" || role == "assistant") && !m.content.empty()) kept.push_back(&m);
    }
    long long total = 0;
    std::size_t first = kept.size();
    while (first > 0) {
        const long long cost = estimate_tokens(kept[first - 1]->content);
        // The first half of the test is false on the first pass, when first still equals
        // kept.size(), so a newest message larger than the whole budget is kept.
        if (first < kept.size() && total + cost > budget) break;  // the newest message always goes
        total += cost;
        --first;
    }
    while (first < kept.size() && kept[first]->role.str() != "user") ++first;
    json out = json::array();
    for (std::size_t i = first; i < kept.size(); ++i)
        out.push_back({{"role", kept[i]->role.str()}, {"content", kept[i]->content}});
    return out;
}

ChatResult ChatService::send_message(const db::Uuid& conversation_id, const std::string& content,
                                     const std::optional<std::string>& model) {
    auto conversation = get_conversation(conversation_id);
    if (!conversation) throw core::Invalid("Conversation " + conversation_id.str() + " not found");
    // Stored before the history is read, so that get_messages below returns it as part of the
    // conversation and it reaches the model without being added by hand.
    auto user = models::AIMessage::create_user_message(conversation->id, content);
    user.insert(db_);

    const std::string provider_name = provider_for(*conversation);
    ProviderFactory factory(ctx_, db_);
    BaseProvider& provider = factory.get_provider(provider_name);
    const Vendor vendor = vendor_of(provider_name);

    const auto config = ctx_.settings();
    ContextBuilder context(db_, config->ai_max_context_tokens);
    json history = history_within_budget(get_messages(conversation->id), config->ai_max_context_tokens);
    // Entry 0 of the result is read as the system prompt in the log line below; the list as a
    // whole becomes the start of the exchange.
    json list = context.build_conversation_context(history, conversation->person_id, conversation->organization_id);
    log()->info("System prompt: {} characters", list[0]["content"].get<std::string>().size());

    const ToolRegistry offered = create_tool_registry();
    const json tools = vendor == Vendor::anthropic ? offered.to_anthropic_tools()
                       : vendor == Vendor::google  ? offered.to_google_tools()
                                                   : offered.to_openai_tools();
    log()->info("Offering {} tools", tools.size());
    const ToolRegistry registry = create_tool_registry();
    // Lives outside the loop, so the tool calls of all iterations for this one message share it.
    ExchangeState exchange;
    ToolExecutor executor(registry, &db_, conversation->id.str(), &ctx_, &exchange);

    // The model given for this message comes before the one stored in the conversation. A name the
    // provider does not offer, such as one left from another vendor, gives a warning and the
    // provider's default instead of an error.
    std::optional<std::string> chosen = model ? model : conversation->model_name;
    std::string model_used = provider.default_model();
    if (chosen && !chosen->empty()) {
        const auto models_offered = provider.available_models();
        if (std::find(models_offered.begin(), models_offered.end(), *chosen) != models_offered.end())
            model_used = *chosen;
        else
            log()->warn("Model '{}' not available for {}, using default: {}", *chosen, provider_name, model_used);
    }

    Messages messages;
    for (const auto& m : list) messages.emplace_back(m);
    ChatOptions options;
    options.model = model_used;
    if (!tools.empty()) options.tools = tools;

    // Sums over all model calls of the exchange. Two calls with 100 in and 20 out, then 150 in and
    // 30 out, are stored as 250 and 50 on the one assistant message.
    long long tokens_in = 0, tokens_out = 0;
    json calls_made = json::array();
    std::set<std::string> sections;
    AIResponse reply;
    // The limit stops a model that keeps asking for tools. In that case the tools of the last
    // round have still run, but their results are not sent, and the last reply is taken as the
    // answer.
    for (int iteration = 1; iteration <= MAX_TOOL_ITERATIONS; ++iteration) {
        log()->info("Tool loop iteration {}", iteration);
        reply = provider.chat(messages, options);
        tokens_in += reply.tokens_in;
        tokens_out += reply.tokens_out;
        const json raw_calls = reply.tool_calls ? *reply.tool_calls : json::array();
        const auto calls = vendor == Vendor::anthropic ? ToolExecutor::parse_anthropic_tool_uses(raw_calls)
                           : vendor == Vendor::google  ? ToolExecutor::parse_google_function_calls(raw_calls)
                                                       : ToolExecutor::parse_openai_tool_calls(raw_calls);
        if (calls.empty()) break;
        for (const auto& c : calls) calls_made.push_back({{"name", c.name}, {"arguments", c.arguments}});
        // The assistant's turn goes into the list before the tool results, because the vendor
        // matches results to the calls preceding them. The raw calls are used, not the parsed
        // ones, so their ids and shape stay as received. For Anthropic they become blocks of the
        // content, next to the text.
        if (vendor == Vendor::anthropic) {
            json blocks = json::array();
            if (!reply.content.empty()) blocks.push_back({{"type", "text"}, {"text", reply.content}});
            for (const auto& b : raw_calls) blocks.push_back(b);
            messages.emplace_back(json{{"role", "assistant"}, {"content", blocks}});
        } else {
            messages.emplace_back(json{{"role", "assistant"}, {"content", reply.content}, {"tool_calls", raw_calls}});
        }
        auto batch = executor.execute_all(calls);
        for (const auto& [call, result] : batch.results)
            log()->info("Tool {}: {} {}", call.name, to_string(result.status), result.error.value_or(""));
        // The set drops sections that several calls or iterations changed, and returns them sorted
        // at the end.
        for (auto& s : batch.get_modified_sections()) sections.insert(s);
        // Each vendor wants the results in another form: content of one user message for
        // Anthropic, a user message with the parts written out as JSON text for Google, and
        // separate messages for the others.
        if (vendor == Vendor::anthropic) {
            messages.emplace_back(json{{"role", "user"}, {"content", batch.to_anthropic_content()}});
        } else if (vendor == Vendor::google) {
            messages.emplace_back(json{{"role", "user"}, {"content", batch.to_google_parts().dump()}});
        } else {
            for (const auto& m : batch.to_openai_messages()) messages.emplace_back(m);
        }
    }

    // Takes the text of the last reply; text that came along with earlier tool calls is not
    // stored. An empty reply is replaced, so the stored message has something to show.
    const std::string answer = reply.content.empty() ? std::string(EMPTY_REPLY_TEXT) : reply.content;
    auto assistant = models::AIMessage::create_assistant_message(
        conversation->id, answer, tokens_in, tokens_out,
        calls_made.empty() ? std::optional<db::Json>() : std::optional<db::Json>(calls_made));
    assistant.insert(db_);

    if (conversation->person_id || conversation->organization_id) {
        // When the conversation has both ids, the suggestions are tied to the person.
        const std::string type = conversation->person_id ? "person" : "organization";
        const db::Uuid entity = conversation->person_id ? *conversation->person_id : *conversation->organization_id;
        try {
            // Suggestions are an extra: a failure in this block is logged and goes no further, so
            // the answer stored above is still returned. The savepoint marks off the writes of
            // this step from that message, and release() is reached when nothing has thrown.
            db::Savepoint step(db_, "qv_reply_suggestions");
            SuggestionService suggestions(ctx_, db_);
            // Reads the model's own text and not the replacement for an empty reply.
            auto found = suggestions.parse_suggestions_from_response(reply.content, conversation->id, type, entity);
            if (!found.empty()) suggestions.create_suggestions(found);
            step.release();
        } catch (const std::exception& e) {
            log()->error("Suggestions of the reply could not be read: {}", e.what());
        }
    }

    conversation->updated_at = now(ctx_);
    // Fixes the model and provider used on a conversation that had none. Later messages then stay
    // with them, even if the configured default provider changes.
    if (!conversation->model_name || conversation->model_name->empty()) conversation->model_name = model_used;
    if (!conversation->provider_name) conversation->provider_name = provider_name;
    conversation->update(db_);
    return {assistant, {sections.begin(), sections.end()}};
}

}  // namespace qv::services::ai
