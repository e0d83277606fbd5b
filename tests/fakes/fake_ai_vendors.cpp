/*
 * Plays three AI vendors and a set of search services over fake HTTP services, so that clients can
 * be tested against realistic answers. A vendor registers its routes on construction; a chat
 * request then passes the key check, takes the next step of a script set by the test, and comes
 * back as that vendor's JSON or event stream. Script, position, accepted keys and delay are shared
 * between test and request handlers, so they are accessed under one mutex once the object is
 * built. The search services keep no script: a call registers a finished answer for a route. The
 * `configure` methods point a configuration at the fakes.
 */
#include "fakes/fake_ai_vendors.hpp"

#include <regex>

#include "core/text.hpp"

namespace qv::testing {

using nlohmann::json;

namespace {

// The symbolic name that goes next to the number in a Gemini error. Statuses not listed, such as
// 500 or 502, come out as INTERNAL.
const char* gemini_status(int status) {
    switch (status) {
    case 400: return "INVALID_ARGUMENT";
    case 401: return "UNAUTHENTICATED";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 429: return "RESOURCE_EXHAUSTED";
    case 503: return "UNAVAILABLE";
    default: return "INTERNAL";
    }
}

// Overload has its own status here, 529, whereas the Gemini table lists 503. A 503 falls through
// to `api_error`, like 500.
const char* anthropic_error_type(int status) {
    switch (status) {
    case 400: return "invalid_request_error";
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 429: return "rate_limit_error";
    case 529: return "overloaded_error";
    default: return "api_error";
    }
}

// Gives `fail()` its text when the caller passes none, and `refused()` its text for a rejected
// key. Statuses without an entry, 400 and 404 among them, get the last line.
std::string default_message(int status) {
    switch (status) {
    case 401: return "invalid x-api-key";
    case 403: return "Your API key does not have permission to use the specified resource.";
    case 429: return "Rate limit reached for requests";
    default: return "Internal server error";
    }
}

// The text in a few pieces, as a stream would carry it.
std::vector<std::string> pieces(const std::string& text) {
    std::vector<std::string> out;
    // Each step is a third of the length, rounded down, so 27 bytes give three pieces of 9 and 10
    // bytes give 3, 3, 3 and 1. Empty text gives no pieces at all.
    const std::size_t n = text.size();
    std::size_t start = 0;
    while (start < n) {
        // The minimum of 1 matters for one or two bytes, where a third is 0 and the loop would
        // never advance. The end then moves past UTF-8 continuation bytes, which have the form
        // 10xxxxxx: a lone two-byte character stays one piece. A split character would be invalid
        // UTF-8, and `dump()` throws on that.
        std::size_t end = std::min(n, start + std::max<std::size_t>(1, n / 3));
        // Never inside a character.
        while (end < n && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

// Builds one server-sent event, closed by the blank line. `dump()` without an indent escapes line
// breaks inside strings, so the data fits on a single `data:` line. An empty name leaves the
// `event:` line out, as the OpenAI and Gemini streams need.
std::string sse(const std::string& event, const json& data) {
    std::string out;
    if (!event.empty()) out += "event: " + event + "\n";
    return out + "data: " + data.dump() + "\n\n";
}

}  // namespace

FakeAIVendor::FakeAIVendor(Vendor vendor) : vendor_(vendor) {
    // The script must never be empty, because `chat()` computes its size minus 1. This default
    // step also lets a test that scripts nothing get a normal answer.
    script_.push_back(Scripted{});
    script_.back().reply.text = "Hello from the fake vendor.";
    switch (vendor_) {
    case Vendor::anthropic:
        fake_.on("POST", "/v1/messages", [this](const RecordedRequest& r) {
            // Parsing with exceptions off turns malformed JSON into a value that is not an object,
            // so such a request gets the plain answer instead of throwing inside the handler.
            auto body = json::parse(r.body, nullptr, false);
            return chat(r, body.is_object() && body.value("stream", false));
        });
        break;
    case Vendor::openai:
        fake_.on("POST", "/v1/chat/completions", [this](const RecordedRequest& r) {
            auto body = json::parse(r.body, nullptr, false);
            return chat(r, body.is_object() && body.value("stream", false));
        });
        fake_.on("GET", "/v1/models", [this](const RecordedRequest& r) {
            if (auto no = refused(r)) return *no;
            return delayed(FakeService::json(
                {{"object", "list"}, {"data", json::array({{{"id", "gpt-4o"}, {"object", "model"}}})}}));
        });
        break;
    case Vendor::gemini:
        // Gemini names the method in the path, so the route rather than a body field decides about
        // streaming. The model part excludes `:`, which keeps it from running into the method
        // name.
        fake_.on("POST", "/v1beta/models/[^/:]+:generateContent",
                 [this](const RecordedRequest& r) { return chat(r, false); });
        fake_.on("POST", "/v1beta/models/[^/:]+:streamGenerateContent",
                 [this](const RecordedRequest& r) { return chat(r, true); });
        fake_.on("POST", "/v1beta/models/[^/:]+:countTokens", [this](const RecordedRequest& r) {
            if (auto no = refused(r)) return *no;
            auto body = json::parse(r.body, nullptr, false);
            std::string text;
            if (body.is_object()) {
                // Collects the text of all parts in all contents. Missing fields count as empty,
                // and a body that is not an object leaves the text empty.
                for (const auto& c : body.value("contents", json::array()))
                    for (const auto& p : c.value("parts", json::array())) text += p.value("text", "");
            }
            // One token per word, so the answer differs from the length estimate.
            const auto words = core::split_trimmed(text, " ").size();
            return delayed(FakeService::json({{"totalTokens", static_cast<long long>(words)}}));
        });
        fake_.on("GET", "/v1beta/models", [this](const RecordedRequest& r) {
            if (auto no = refused(r)) return *no;
            return delayed(FakeService::json({{"models", json::array({{{"name", "models/gemini-2.0-flash"}}})}}));
        });
        break;
    }
}

// Matches both Gemini chat methods but not countTokens or the model list, so `chat_requests()`
// leaves those calls out.
std::string FakeAIVendor::chat_pattern() const {
    switch (vendor_) {
    case Vendor::anthropic: return "/v1/messages";
    case Vendor::openai: return "/v1/chat/completions";
    default: return "/v1beta/models/[^/]+:(generateContent|streamGenerateContent)";
    }
}

// Replaces the whole script and starts counting afresh, so the next request gets this reply. It is
// also the last step, so it repeats until the script changes.
void FakeAIVendor::reply(ScriptedReply reply) {
    std::lock_guard lock(mu_);
    script_.clear();
    served_ = 0;
    Scripted s;
    s.reply = std::move(reply);
    script_.push_back(std::move(s));
}

// Appends without resetting the position. After `reply(A)` and `then_reply(B)`, three requests get
// A, B and B. Without a `reply` first, the constructor's greeting still stands in front.
void FakeAIVendor::then_reply(ScriptedReply reply) {
    std::lock_guard lock(mu_);
    Scripted s;
    s.reply = std::move(reply);
    script_.push_back(std::move(s));
}

void FakeAIVendor::fail(int status, const std::string& message) {
    std::lock_guard lock(mu_);
    script_.clear();
    served_ = 0;
    Scripted s;
    s.step = Step::fail;
    s.status = status;
    // An empty message picks the standard text for the status, so `fail(429, "")` answers "Rate
    // limit reached for requests".
    s.message = message.empty() ? default_message(status) : message;
    script_.push_back(std::move(s));
}

// For answers the builders cannot produce, such as a damaged body. The answer goes out as given,
// apart from its delay, which `delayed()` sets.
void FakeAIVendor::raw(FakeAnswer answer) {
    std::lock_guard lock(mu_);
    script_.clear();
    served_ = 0;
    Scripted s;
    s.step = Step::raw;
    s.answer = std::move(answer);
    script_.push_back(std::move(s));
}

// Read when a request is answered, so a change affects later requests, refusals included.
void FakeAIVendor::delay(std::chrono::milliseconds wait) {
    std::lock_guard lock(mu_);
    delay_ = wait;
}

// An empty set switches the check off and lets any key through.
void FakeAIVendor::accept_keys(std::set<std::string> keys) {
    std::lock_guard lock(mu_);
    keys_ = std::move(keys);
}

std::vector<RecordedRequest> FakeAIVendor::chat_requests() const { return fake_.requests("POST", chat_pattern()); }

// A body that does not parse stays in the list as a discarded value, so positions match those of
// `chat_requests()`.
std::vector<json> FakeAIVendor::chat_bodies() const {
    std::vector<json> out;
    for (const auto& r : chat_requests()) out.push_back(json::parse(r.body, nullptr, false));
    return out;
}

std::string FakeAIVendor::key_of(const RecordedRequest& r) const {
    switch (vendor_) {
    case Vendor::anthropic: return r.header("x-api-key");
    case Vendor::openai: {
        const auto auth = r.header("Authorization");
        // `rfind` with position 0 is a starts-with test, and 7 is the length of "Bearer " with its
        // space: "Bearer abc" gives "abc". A header without the prefix is returned whole, so a
        // test sees what was really sent.
        return auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : auth;
    }
    default: return r.header("x-goog-api-key");
    }
}

// Looks at the last request of any kind, model lists and token counts included, and gives an empty
// string when there was none.
std::string FakeAIVendor::last_key() const {
    const auto all = fake_.requests();
    return all.empty() ? std::string() : key_of(all.back());
}

// Overwrites whatever delay the answer carried. It takes the mutex itself, so `refused()` and
// `chat()` close their locked blocks before calling it; locking an ordinary mutex twice on one
// thread would deadlock.
FakeAnswer FakeAIVendor::delayed(FakeAnswer a) const {
    std::lock_guard lock(mu_);
    a.delay = delay_;
    return a;
}

// An empty result means the request may go on. Handlers ask this first, so a rejected chat request
// uses up no step of the script.
std::optional<FakeAnswer> FakeAIVendor::refused(const RecordedRequest& r) const {
    {
        std::lock_guard lock(mu_);
        if (keys_.empty() || keys_.count(key_of(r))) return std::nullopt;
    }
    // Gemini reports a bad key as a 400 with its own wording, while the other two vendors use 401.
    // Clients have to recognise both.
    if (vendor_ == Vendor::gemini) {
        return delayed(FakeService::json(error_body(400, "API key not valid. Please pass a valid API key."), 400));
    }
    return delayed(FakeService::json(error_body(401, default_message(401)), 401));
}

json FakeAIVendor::error_body(int status, const std::string& message) const {
    switch (vendor_) {
    case Vendor::anthropic:
        return {{"type", "error"}, {"error", {{"type", anthropic_error_type(status)}, {"message", message}}}};
    case Vendor::openai: {
        const char* code = status == 401 ? "invalid_api_key" : status == 429 ? "rate_limit_exceeded" : "server_error";
        return {
            {"error",
             {{"message", message}, {"type", status == 429 ? "requests" : "invalid_request_error"}, {"code", code}}}};
    }
    // The number is repeated inside the body next to its symbolic name, so 429 comes with
    // RESOURCE_EXHAUSTED.
    default: return {{"error", {{"code", status}, {"message", message}, {"status", gemini_status(status)}}}};
    }
}

json FakeAIVendor::answer_body(const ScriptedReply& reply, const std::string& model) const {
    // The requested model is echoed unless the script names another, which lets a test tell the
    // requested model from the one reported.
    const std::string named = reply.model.value_or(model);
    switch (vendor_) {
    case Vendor::anthropic: {
        json content = json::array();
        // Empty text adds no block, so a reply with tool calls alone has only `tool_use` entries.
        // The stop reason follows from the calls unless the script sets one.
        if (!reply.text.empty()) content.push_back({{"type", "text"}, {"text", reply.text}});
        for (const auto& c : reply.tool_calls)
            content.push_back({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", c.args}});
        json out = {{"id", "msg_fake"},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"model", named},
                    {"content", content},
                    {"stop_reason", reply.finish_reason.value_or(reply.tool_calls.empty() ? "end_turn" : "tool_use")}};
        // With `usage` off the field is left out entirely rather than sent as zeros, so a client's
        // handling of missing counts can be exercised.
        if (reply.usage) out["usage"] = {{"input_tokens", reply.tokens_in}, {"output_tokens", reply.tokens_out}};
        return out;
    }
    case Vendor::openai: {
        // Without text the content is a JSON null, not an empty string; `json()` builds that null.
        json message = {{"role", "assistant"}, {"content", reply.text.empty() ? json() : json(reply.text)}};
        if (!reply.tool_calls.empty()) {
            message["tool_calls"] = json::array();
            // The arguments travel as JSON text inside a string, so an object {"a":1} is sent as
            // "{\"a\":1}" and the client must parse it again. The other two vendors get the
            // arguments as they are.
            for (const auto& c : reply.tool_calls)
                message["tool_calls"].push_back({{"id", c.id},
                                                 {"type", "function"},
                                                 {"function", {{"name", c.name}, {"arguments", c.args.dump()}}}});
        }
        json out = {
            {"id", "chatcmpl-fake"},
            {"object", "chat.completion"},
            {"model", named},
            {"choices", json::array({{{"index", 0},
                                      {"message", message},
                                      {"finish_reason", reply.finish_reason.value_or(
                                                            reply.tool_calls.empty() ? "stop" : "tool_calls")}}})}};
        if (reply.usage)
            out["usage"] = {{"prompt_tokens", reply.tokens_in},
                            {"completion_tokens", reply.tokens_out},
                            {"total_tokens", reply.tokens_in + reply.tokens_out}};
        return out;
    }
    default: {
        json parts = json::array();
        if (!reply.text.empty()) parts.push_back({{"text", reply.text}});
        for (const auto& c : reply.tool_calls)
            parts.push_back({{"functionCall", {{"name", c.name}, {"args", c.args}}}});
        // The finish reason stays STOP even when there are function calls, and the calls carry no
        // id, so a client can detect them only by looking at the parts.
        json out = {{"candidates", json::array({{{"content", {{"role", "model"}, {"parts", parts}}},
                                                 {"finishReason", reply.finish_reason.value_or("STOP")}}})},
                    {"modelVersion", named}};
        if (reply.usage)
            out["usageMetadata"] = {{"promptTokenCount", reply.tokens_in},
                                    {"candidatesTokenCount", reply.tokens_out},
                                    {"totalTokenCount", reply.tokens_in + reply.tokens_out}};
        return out;
    }
    }
}

// Builds the complete stream as one body, with the vendor's framing around the pieces of text.
// Empty text produces no text events, but the Anthropic and OpenAI framing is still sent.
FakeAnswer FakeAIVendor::stream_body(const ScriptedReply& reply, const std::string& model) const {
    std::string body;
    const auto texts = pieces(reply.text);
    switch (vendor_) {
    case Vendor::anthropic: {
        // The input count goes out with this first event and the final output count with
        // `message_delta` near the end, so a client has to gather usage from two places.
        body += sse("message_start", {{"type", "message_start"},
                                      {"message",
                                       {{"model", reply.model.value_or(model)},
                                        {"usage", {{"input_tokens", reply.tokens_in}, {"output_tokens", 1}}}}}});
        body += sse("content_block_start", {{"type", "content_block_start"}, {"index", 0}});
        for (const auto& t : texts)
            body +=
                sse("content_block_delta",
                    {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", t}}}});
        body += sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
        body += sse("message_delta", {{"type", "message_delta"},
                                      {"delta", {{"stop_reason", reply.finish_reason.value_or("end_turn")}}},
                                      {"usage", {{"output_tokens", reply.tokens_out}}}});
        body += sse("message_stop", {{"type", "message_stop"}});
        break;
    }
    case Vendor::openai: {
        // The first chunk carries only the role, and the one with the finish reason has an empty
        // delta. A client must therefore accept chunks without content.
        body += sse("", {{"choices", json::array({{{"index", 0}, {"delta", {{"role", "assistant"}}}}})}});
        for (const auto& t : texts)
            body += sse("", {{"choices", json::array({{{"index", 0}, {"delta", {{"content", t}}}}})}});
        body += sse("", {{"choices", json::array({{{"index", 0},
                                                   {"delta", json::object()},
                                                   {"finish_reason", reply.finish_reason.value_or("stop")}}})}});
        // The usage chunk has an empty `choices` list, so reading the first choice unchecked would
        // fail here. The closing marker after it is not JSON, which is why it is appended by hand
        // instead of through `sse()`.
        body += sse("", {{"choices", json::array()}, {"usage", {{"prompt_tokens", reply.tokens_in}}}});
        body += "data: [DONE]\n\n";
        break;
    }
    default:
        // Gemini chunks have no event name and no closing marker; the stream is over when the body
        // ends.
        for (const auto& t : texts)
            body +=
                sse("", {{"candidates",
                          json::array({{{"content", {{"role", "model"}, {"parts", json::array({{{"text", t}}})}}}}})}});
        break;
    }
    FakeAnswer a;
    a.body = std::move(body);
    a.content_type = "text/event-stream";
    return a;
}

FakeAnswer FakeAIVendor::chat(const RecordedRequest& r, bool stream) {
    if (auto no = refused(r)) return *no;
    Scripted step;
    {
        std::lock_guard lock(mu_);
        // The index stops at the last step: with two steps, requests 1, 2 and 3 use entries 0, 1
        // and 1. The step is copied under the lock, so building the answer needs no lock and the
        // test may change the script meanwhile.
        step = script_[std::min(served_, script_.size() - 1)];
        ++served_;
    }
    std::string model;
    if (vendor_ == Vendor::gemini) {
        // Gemini requests name the model in the path:
        // "/v1beta/models/gemini-2.0-flash:generateContent" gives "gemini-2.0-flash". The name is
        // decoded because a path may be percent-encoded. The pattern is static, so it is compiled
        // once.
        static const std::regex model_re("/v1beta/models/([^/:]+):");
        std::smatch m;
        if (std::regex_search(r.path, m, model_re)) model = core::url_decode(m[1].str());
    } else {
        auto body = json::parse(r.body, nullptr, false);
        if (body.is_object()) model = body.value("model", "");
    }
    switch (step.step) {
    // The status is used twice, in the body and as the HTTP status, so the two agree.
    case Step::fail: return delayed(FakeService::json(error_body(step.status, step.message), step.status));
    case Step::raw: return delayed(step.answer);
    default: break;
    }
    if (stream) return delayed(stream_body(step.reply, model));
    return delayed(FakeService::json(answer_body(step.reply, model)));
}

// Only the addresses are written into the configuration, so the fakes must stay alive while
// clients use it.
void FakeAIVendors::configure(core::QuorvellaConfig& config) const {
    config.anthropic_base_url = anthropic.base_url();
    config.openai_base_url = openai.base_url();
    config.gemini_base_url = gemini.base_url();
}

// --- search services ---------------------------------------------------------------------------

FakeSearchServices::FakeSearchServices() {
    // Every route begins with an empty result list, so a test sets up just the services whose
    // results it needs.
    brave_web({});
    brave_news({});
    google_custom({});
    youtube({});
    listen_notes_episodes({});
}

void FakeSearchServices::configure(core::QuorvellaConfig& config) const {
    config.brave_search_base_url = brave.base_url();
    // One fake serves both custom search and YouTube; their paths tell them apart.
    config.google_api_base_url = google.base_url();
    config.listen_notes_base_url = listen_notes.base_url();
}

namespace {
// The delay is fixed when the route is registered, unlike that of the AI vendors, which is read
// for each request.
FakeAnswer later(FakeAnswer a, std::chrono::milliseconds delay) {
    a.delay = delay;
    return a;
}
}  // namespace

void FakeSearchServices::brave_web(std::vector<json> items, std::chrono::milliseconds delay) {
    brave.on("GET", "/res/v1/web/search", later(FakeService::json({{"web", {{"results", items}}}}), delay));
}
void FakeSearchServices::brave_news(std::vector<json> items) {
    // News results sit at the top level, while web results are nested under `web`, so the two need
    // different parsing.
    brave.on("GET", "/res/v1/news/search", FakeService::json({{"results", items}}));
}
void FakeSearchServices::google_custom(std::vector<json> items, std::chrono::milliseconds delay) {
    google.on("GET", "/customsearch/v1", later(FakeService::json({{"items", items}}), delay));
}
void FakeSearchServices::youtube(std::vector<json> items, std::chrono::milliseconds delay) {
    google.on("GET", "/youtube/v3/search", later(FakeService::json({{"items", items}}), delay));
}
void FakeSearchServices::listen_notes_episodes(std::vector<json> items, std::chrono::milliseconds delay) {
    listen_notes.on("GET", "/api/v2/search", later(FakeService::json({{"results", items}}), delay));
}

// Both Brave routes fail together, whereas custom search and YouTube can fail independently of
// each other.
void FakeSearchServices::brave_fail(int status) {
    const json body = {{"type", "ErrorResponse"}, {"error", {{"status", status}, {"detail", "refused"}}}};
    brave.on("GET", "/res/v1/web/search", FakeService::json(body, status));
    brave.on("GET", "/res/v1/news/search", FakeService::json(body, status));
}
void FakeSearchServices::google_fail(int status, const std::string& message) {
    google.on("GET", "/customsearch/v1",
              FakeService::json({{"error", {{"code", status}, {"message", message}}}}, status));
}
// The cause is given as a `reason` inside the `errors` entry, not as a message, so a client has to
// look one level deeper than for custom search.
void FakeSearchServices::youtube_fail(int status, const std::string& reason) {
    google.on("GET", "/youtube/v3/search",
              FakeService::json({{"error", {{"code", status}, {"errors", {{{"reason", reason}}}}}}}, status));
}
void FakeSearchServices::listen_notes_fail(int status) {
    listen_notes.on("GET", "/api/v2/search", FakeService::json({{"message", "refused"}}, status));
}

json FakeSearchServices::brave_item(const std::string& title, const std::string& url, const std::string& description) {
    return {
        {"title", title}, {"url", url}, {"description", description}, {"language", "en"}, {"family_friendly", true}};
}
json FakeSearchServices::google_item(const std::string& title, const std::string& link, const std::string& snippet) {
    return {{"title", title}, {"link", link}, {"snippet", snippet}, {"displayLink", "example"}, {"formattedUrl", link}};
}
// The picture address is derived from the id, so an id of "abc" ends in "abc.jpg" and a test can
// predict it. Channel id and publishing time are the same for every item.
json FakeSearchServices::youtube_item(const std::string& video_id, const std::string& title,
                                      const std::string& description, const std::string& channel) {
    return {{"id", {{"kind", "youtube#video"}, {"videoId", video_id}}},
            {"snippet",
             {{"title", title},
              {"description", description},
              {"channelTitle", channel},
              {"channelId", "UC1"},
              {"publishedAt", "2024-03-01T10:00:00Z"},
              {"thumbnails", {{"high", {{"url", "https://img.example/" + video_id + ".jpg"}}}}}}}};
}
json FakeSearchServices::episode_item(const std::string& title, const std::string& url, const std::string& description,
                                      const std::string& podcast) {
    // Every episode has the same id, so items differ only in the four arguments. Units differ
    // between fields: the publishing time is in milliseconds, the length in seconds, where 1830 is
    // 30 minutes 30 seconds.
    return {{"id", "ep1"},
            {"title_original", title},
            {"listennotes_url", url},
            {"description_original", description},
            {"pub_date_ms", 1709287200000LL},
            {"audio_length_sec", 1830},
            {"podcast", {{"id", "pod1"}, {"title_original", podcast}}}};
}

}  // namespace qv::testing
