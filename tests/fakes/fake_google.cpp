#include "fakes/fake_google.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace qv::testing {

namespace {

using nlohmann::json;

std::vector<std::string> split_spaces(const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string join_spaces(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
    return out;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string param(const httplib::Request& req, const char* key) {
    return req.has_param(key) ? req.get_param_value(key) : std::string();
}

int int_param(const httplib::Request& req, const char* key, int fallback) {
    try {
        return req.has_param(key) ? std::stoi(req.get_param_value(key)) : fallback;
    } catch (...) {
        return fallback;
    }
}

// The query string separator for a redirect address.
std::string with_params(const std::string& uri, const std::vector<std::pair<std::string, std::string>>& params) {
    std::string out = uri;
    for (const auto& [k, v] : params) {
        out += (out.find('?') == std::string::npos ? '?' : '&');
        out += k + "=" + httplib::detail::encode_query_param(v);
    }
    return out;
}

void oauth_error(httplib::Response& res, int status, const std::string& error, const std::string& description) {
    FakeGoogle::json_answer(res, {{"error", error}, {"error_description", description}}, status);
}

}  // namespace

FakeGoogle::FakeGoogle() : server_(std::make_unique<httplib::Server>()) {
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_max_count(100000);
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        record(req);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    add_oauth_routes();
    add_gmail_routes();
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake Google: cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeGoogle::~FakeGoogle() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeGoogle::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// ---- helpers shared by all routes ----

void FakeGoogle::route(const std::string& method, const std::string& pattern, Handler handler) {
    if (method == "GET") server_->Get(pattern, std::move(handler));
    else if (method == "POST") server_->Post(pattern, std::move(handler));
    else if (method == "PUT") server_->Put(pattern, std::move(handler));
    else if (method == "PATCH") server_->Patch(pattern, std::move(handler));
    else if (method == "DELETE") server_->Delete(pattern, std::move(handler));
    else throw std::invalid_argument("fake Google: unknown method " + method);
}

void FakeGoogle::json_answer(httplib::Response& res, const json& body, int status) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=UTF-8");
}

void FakeGoogle::error_answer(httplib::Response& res, int status, const std::string& message,
                              const std::string& reason) {
    static const std::map<int, std::string> statuses = {{400, "INVALID_ARGUMENT"}, {401, "UNAUTHENTICATED"},
                                                        {403, "PERMISSION_DENIED"}, {404, "NOT_FOUND"},
                                                        {409, "ALREADY_EXISTS"}, {429, "RESOURCE_EXHAUSTED"},
                                                        {500, "INTERNAL"}, {503, "UNAVAILABLE"}};
    auto it = statuses.find(status);
    json_answer(res,
                {{"error",
                  {{"code", status},
                   {"message", message},
                   {"errors", json::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}})},
                   {"status", it == statuses.end() ? "UNKNOWN" : it->second}}}},
                status);
}

std::optional<std::string> FakeGoogle::user_of(const httplib::Request& req, httplib::Response& res) {
    const auto auth = req.get_header_value("Authorization");
    std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
    auto l = lock();
    auto it = access_.find(token);
    if (token.empty() || it == access_.end() || expired_.count(token) || revoked_.count(token)) {
        l.unlock();
        error_answer(res, 401,
                     "Request had invalid authentication credentials. Expected OAuth 2 access token, login cookie or "
                     "other valid authentication credential.",
                     "authError");
        return std::nullopt;
    }
    return it->second;
}

void FakeGoogle::record(const httplib::Request& req) {
    Call c{req.method, req.path, {}, req.get_header_value("Authorization")};
    for (const auto& [k, v] : req.params) c.params.emplace(k, v);
    auto l = lock();
    calls_.push_back(std::move(c));
}

std::vector<FakeGoogle::Call> FakeGoogle::calls() const {
    auto l = lock();
    return calls_;
}

int FakeGoogle::count(const std::string& method, const std::string& path_prefix) const {
    auto l = lock();
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) {
        return c.method == method && c.path.rfind(path_prefix, 0) == 0;
    }));
}

void FakeGoogle::clear_calls() {
    auto l = lock();
    calls_.clear();
}

std::string FakeGoogle::new_token(const std::string& prefix) { return prefix + std::to_string(next_id_++); }

// ---- OAuth ----

void FakeGoogle::sign_in_as(const std::string& email, const std::optional<std::string>& name) {
    auto l = lock();
    user_ = {email, name};
    names_[email] = name;
}
void FakeGoogle::decline_consent(const std::string& error) {
    auto l = lock();
    decline_ = error;
}
void FakeGoogle::grant_scopes(std::optional<std::vector<std::string>> scopes) {
    auto l = lock();
    granted_scopes_ = std::move(scopes);
}
void FakeGoogle::hide_email(bool hide) {
    auto l = lock();
    hide_email_ = hide;
}
void FakeGoogle::set_token_lifetime(int seconds) {
    auto l = lock();
    lifetime_ = seconds;
}

FakeGoogle::Tokens FakeGoogle::issue_tokens(const std::string& email) {
    auto l = lock();
    Tokens t{new_token("ya29.fake-access-"), new_token("1//fake-refresh-")};
    access_[t.access_token] = email;
    refresh_[t.refresh_token] = email;
    return t;
}
void FakeGoogle::expire_access_token(const std::string& access_token) {
    auto l = lock();
    expired_.insert(access_token);
}
void FakeGoogle::refuse_refresh(const std::string& refresh_token) {
    auto l = lock();
    refused_.insert(refresh_token);
}
void FakeGoogle::fail_revoke(int status) {
    auto l = lock();
    revoke_status_ = status;
}
bool FakeGoogle::revoked(const std::string& token) const {
    auto l = lock();
    return revoked_.count(token) > 0;
}

void FakeGoogle::add_oauth_routes() {
    route("GET", "/o/oauth2/auth", [this](const httplib::Request& req, httplib::Response& res) {
        const auto redirect_uri = param(req, "redirect_uri");
        if (param(req, "client_id") != kClientId || redirect_uri.empty()) {
            res.status = 400;
            res.set_content("Error 400: invalid_request", "text/plain");
            return;
        }
        auto l = lock();
        std::vector<std::pair<std::string, std::string>> back;
        if (decline_) {
            back = {{"error", *decline_}, {"state", param(req, "state")}};
            decline_.reset();
        } else {
            const auto code = new_token("4/fake-code-");
            codes_[code] = {user_.email, redirect_uri, split_spaces(param(req, "scope"))};
            back = {{"state", param(req, "state")}, {"code", code}, {"scope", param(req, "scope")}};
        }
        res.status = 302;
        res.set_header("Location", with_params(redirect_uri, back));
    });

    route("POST", "/token", [this](const httplib::Request& req, httplib::Response& res) {
        if (param(req, "client_id") != kClientId || param(req, "client_secret") != kClientSecret)
            return oauth_error(res, 401, "invalid_client", "The OAuth client was not found.");
        const auto grant = param(req, "grant_type");
        auto l = lock();
        if (grant == "authorization_code") {
            auto it = codes_.find(param(req, "code"));
            if (it == codes_.end()) return oauth_error(res, 400, "invalid_grant", "Malformed auth code.");
            if (it->second.redirect_uri != param(req, "redirect_uri"))
                return oauth_error(res, 400, "redirect_uri_mismatch", "Bad Request");
            const Grant g = it->second;
            codes_.erase(it);
            const auto access = new_token("ya29.fake-access-");
            const auto refresh = new_token("1//fake-refresh-");
            access_[access] = g.email;
            refresh_[refresh] = g.email;
            const auto scopes = granted_scopes_ ? *granted_scopes_ : g.scopes;
            return json_answer(res, {{"access_token", access},
                                     {"expires_in", lifetime_},
                                     {"refresh_token", refresh},
                                     {"scope", join_spaces(scopes)},
                                     {"token_type", "Bearer"}});
        }
        if (grant == "refresh_token") {
            const auto token = param(req, "refresh_token");
            auto it = refresh_.find(token);
            if (it == refresh_.end() || refused_.count(token) || revoked_.count(token))
                return oauth_error(res, 400, "invalid_grant", "Token has been expired or revoked.");
            const auto access = new_token("ya29.fake-access-");
            access_[access] = it->second;
            return json_answer(res, {{"access_token", access},
                                     {"expires_in", lifetime_},
                                     {"scope", join_spaces(granted_scopes_.value_or(std::vector<std::string>{}))},
                                     {"token_type", "Bearer"}});
        }
        oauth_error(res, 400, "unsupported_grant_type", "Invalid grant_type: " + grant);
    });

    route("GET", "/oauth2/v2/userinfo", [this](const httplib::Request& req, httplib::Response& res) {
        auto email = user_of(req, res);
        if (!email) return;
        auto l = lock();
        json info = {{"id", "1000" + std::to_string(std::hash<std::string>{}(*email) % 100000)}};
        if (!hide_email_) {
            info["email"] = *email;
            info["verified_email"] = true;
        }
        if (auto n = names_.find(*email); n != names_.end() && n->second) info["name"] = *n->second;
        info["picture"] = "https://lh3.googleusercontent.com/a/fake";
        l.unlock();
        json_answer(res, info);
    });

    route("POST", "/revoke", [this](const httplib::Request& req, httplib::Response& res) {
        const auto token = param(req, "token");
        auto l = lock();
        if (revoke_status_ != 0) return oauth_error(res, revoke_status_, "server_error", "Revocation failed");
        const bool known = access_.count(token) || refresh_.count(token);
        if (!known || revoked_.count(token)) return oauth_error(res, 400, "invalid_token", "Token expired or revoked");
        revoked_.insert(token);
        json_answer(res, json::object());
    });
}

// ---- Gmail ----

FakeGoogle::Mailbox& FakeGoogle::mailbox(const std::string& email) { return mailboxes_[email]; }

long long FakeGoogle::add_message(const std::string& email, FakeGmailMessage message) {
    auto l = lock();
    auto& box = mailbox(email);
    if (message.thread_id.empty()) message.thread_id = "t-" + message.id;
    message.history_id = ++box.history_id;
    json ref = {{"id", message.id}, {"threadId", message.thread_id}, {"labelIds", message.labels}};
    box.history.push_back({message.history_id,
                           {{"id", std::to_string(message.history_id)},
                            {"messages", json::array({{{"id", message.id}, {"threadId", message.thread_id}}})},
                            {"messagesAdded", json::array({{{"message", ref}}})}}});
    box.messages.push_back(std::move(message));
    return box.history_id;
}

void FakeGoogle::add_messages(const std::string& email, int n, int first, const std::string& domain) {
    for (int i = first; i < first + n; ++i) {
        FakeGmailMessage m;
        m.id = "m" + std::to_string(i);
        m.headers = {{"From", "Sender " + std::to_string(i) + " <sender" + std::to_string(i) + "@" + domain + ">"},
                     {"To", email},
                     {"Subject", "Message " + std::to_string(i)}};
        m.snippet = "Snippet of message " + std::to_string(i);
        m.internal_date_ms = 1700000000000LL + i * 1000LL;
        add_message(email, std::move(m));
    }
}

void FakeGoogle::change_labels(const std::string& email, const std::string& id, const std::vector<std::string>& add,
                               const std::vector<std::string>& remove) {
    auto l = lock();
    auto& box = mailbox(email);
    auto it = std::find_if(box.messages.begin(), box.messages.end(), [&](const auto& m) { return m.id == id; });
    if (it == box.messages.end()) throw std::invalid_argument("fake Google: no message " + id);
    for (const auto& a : add)
        if (std::find(it->labels.begin(), it->labels.end(), a) == it->labels.end()) it->labels.push_back(a);
    for (const auto& r : remove) it->labels.erase(std::remove(it->labels.begin(), it->labels.end(), r), it->labels.end());
    const long long hid = ++box.history_id;
    json ref = {{"id", it->id}, {"threadId", it->thread_id}, {"labelIds", it->labels}};
    json record = {{"id", std::to_string(hid)}, {"messages", json::array({{{"id", it->id}, {"threadId", it->thread_id}}})}};
    if (!add.empty()) record["labelsAdded"] = json::array({{{"message", ref}, {"labelIds", add}}});
    if (!remove.empty()) record["labelsRemoved"] = json::array({{{"message", ref}, {"labelIds", remove}}});
    box.history.push_back({hid, std::move(record)});
}

void FakeGoogle::record_foreign_label_change(const std::string& email, const std::string& id,
                                             const std::vector<std::string>& labels) {
    auto l = lock();
    auto& box = mailbox(email);
    const long long hid = ++box.history_id;
    json ref = {{"id", id}, {"threadId", "t-" + id}, {"labelIds", labels}};
    box.history.push_back({hid, {{"id", std::to_string(hid)}, {"labelsAdded", json::array({{{"message", ref}}})}}});
}

void FakeGoogle::expire_history(const std::string& email) {
    auto l = lock();
    auto& box = mailbox(email);
    box.expired_before = box.history_id;
}

void FakeGoogle::fail_message(const std::string& id, int status) {
    auto l = lock();
    failing_messages_[id] = status;
}

void FakeGoogle::break_connection_after(int n) {
    auto l = lock();
    gets_before_break_ = n;
}

void FakeGoogle::set_labels(const std::string& email, json labels) {
    auto l = lock();
    mailbox(email).labels = std::move(labels);
}

long long FakeGoogle::current_history_id(const std::string& email) const {
    auto l = lock();
    auto it = mailboxes_.find(email);
    return it == mailboxes_.end() ? 1000 : it->second.history_id;
}

void FakeGoogle::add_gmail_routes() {
    route("GET", "/gmail/v1/users/me/profile", [this](const httplib::Request& req, httplib::Response& res) {
        auto email = user_of(req, res);
        if (!email) return;
        auto l = lock();
        auto& box = mailbox(*email);
        json body = {{"emailAddress", *email},
                     {"messagesTotal", box.messages.size()},
                     {"threadsTotal", box.messages.size()},
                     {"historyId", std::to_string(box.history_id)}};
        l.unlock();
        json_answer(res, body);
    });

    route("GET", "/gmail/v1/users/me/messages", [this](const httplib::Request& req, httplib::Response& res) {
        auto email = user_of(req, res);
        if (!email) return;
        const int max = std::clamp(int_param(req, "maxResults", 100), 1, 500);
        const int offset = int_param(req, "pageToken", 0);
        std::vector<std::string> wanted;
        for (std::size_t i = 0; i < req.get_param_value_count("labelIds"); ++i)
            wanted.push_back(req.get_param_value("labelIds", i));
        auto l = lock();
        auto& box = mailbox(*email);
        std::vector<const FakeGmailMessage*> listed;
        for (auto it = box.messages.rbegin(); it != box.messages.rend(); ++it) {
            const auto& labels = it->labels;
            auto has = [&](const std::string& x) { return std::find(labels.begin(), labels.end(), x) != labels.end(); };
            if (wanted.empty() && (has("SPAM") || has("TRASH"))) continue;
            if (!std::all_of(wanted.begin(), wanted.end(), has)) continue;
            listed.push_back(&*it);
        }
        json body = {{"resultSizeEstimate", listed.size()}};
        if (offset < static_cast<int>(listed.size())) {
            json page = json::array();
            for (int i = offset; i < std::min<int>(offset + max, static_cast<int>(listed.size())); ++i)
                page.push_back({{"id", listed[i]->id}, {"threadId", listed[i]->thread_id}});
            body["messages"] = std::move(page);
            if (offset + max < static_cast<int>(listed.size())) body["nextPageToken"] = std::to_string(offset + max);
        }
        l.unlock();
        json_answer(res, body);
    });

    route("GET", R"(/gmail/v1/users/me/messages/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        auto email = user_of(req, res);
        if (!email) return;
        const std::string id = req.matches[1];
        std::vector<std::string> wanted;
        for (std::size_t i = 0; i < req.get_param_value_count("metadataHeaders"); ++i)
            wanted.push_back(lower(req.get_param_value("metadataHeaders", i)));
        auto l = lock();
        if (gets_before_break_ == 0) {
            l.unlock();
            // Promise a body and end the connection before it is sent.
            res.set_content_provider(1000, "application/json",
                                     [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
            return;
        }
        if (gets_before_break_ > 0) --gets_before_break_;
        if (auto f = failing_messages_.find(id); f != failing_messages_.end()) {
            const int status = f->second;
            l.unlock();
            return error_answer(res, status, status == 404 ? "Requested entity was not found." : "Backend Error",
                                status == 404 ? "notFound" : "backendError");
        }
        auto& box = mailbox(*email);
        auto it = std::find_if(box.messages.begin(), box.messages.end(), [&](const auto& m) { return m.id == id; });
        if (it == box.messages.end()) {
            l.unlock();
            return error_answer(res, 404, "Requested entity was not found.", "notFound");
        }
        json headers = json::array();
        for (const auto& [name, value] : it->headers)
            if (wanted.empty() || std::find(wanted.begin(), wanted.end(), lower(name)) != wanted.end())
                headers.push_back({{"name", name}, {"value", value}});
        json parts = json::array({{{"partId", "0"}, {"mimeType", "text/plain"}, {"filename", ""}}});
        int n = 1;
        for (const auto& a : it->attachments)
            parts.push_back({{"partId", std::to_string(n++)}, {"mimeType", "application/octet-stream"}, {"filename", a}});
        json body = {{"id", it->id}};
        if (!it->omit_thread_id) body["threadId"] = it->thread_id;
        body["labelIds"] = it->labels;
        body["snippet"] = it->snippet;
        body["historyId"] = std::to_string(it->history_id);
        body["internalDate"] = std::to_string(it->internal_date_ms);
        body["payload"] = {{"partId", ""}, {"mimeType", "multipart/mixed"}, {"headers", headers}, {"parts", parts}};
        body["sizeEstimate"] = 1024;
        l.unlock();
        json_answer(res, body);
    });

    route("GET", "/gmail/v1/users/me/history", [this](const httplib::Request& req, httplib::Response& res) {
        auto email = user_of(req, res);
        if (!email) return;
        long long start = 0;
        try {
            start = std::stoll(param(req, "startHistoryId"));
        } catch (...) {
            return error_answer(res, 400, "Invalid startHistoryId", "invalidArgument");
        }
        const int max = std::clamp(int_param(req, "maxResults", 100), 1, 500);
        const int offset = int_param(req, "pageToken", 0);
        auto l = lock();
        auto& box = mailbox(*email);
        if (start < box.expired_before) {
            l.unlock();
            return error_answer(res, 404, "Requested entity was not found.", "notFound");
        }
        std::vector<const json*> records;
        for (const auto& r : box.history)
            if (r.id > start) records.push_back(&r.body);
        json body = json::object();
        if (offset < static_cast<int>(records.size())) {
            json page = json::array();
            for (int i = offset; i < std::min<int>(offset + max, static_cast<int>(records.size())); ++i)
                page.push_back(*records[i]);
            body["history"] = std::move(page);
            if (offset + max < static_cast<int>(records.size())) body["nextPageToken"] = std::to_string(offset + max);
        }
        body["historyId"] = std::to_string(box.history_id);
        l.unlock();
        json_answer(res, body);
    });

    route("GET", "/gmail/v1/users/me/labels", [this](const httplib::Request& req, httplib::Response& res) {
        auto email = user_of(req, res);
        if (!email) return;
        auto l = lock();
        json labels = mailbox(*email).labels;
        l.unlock();
        json_answer(res, {{"labels", labels}});
    });
}

}  // namespace qv::testing
