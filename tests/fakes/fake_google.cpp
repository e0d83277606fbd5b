#include "fakes/fake_google.hpp"

#include <algorithm>
#include <memory>
#include <regex>
#include <stdexcept>

#include "core/config.hpp"
#include "core/text.hpp"

namespace qv::testing {

namespace {

using nlohmann::json;

std::vector<std::string> split_spaces(const std::string& s) { return core::split_trimmed(s, " "); }
std::string join_spaces(const std::vector<std::string>& v) { return core::join(v, " "); }

void add_pairs(std::multimap<std::string, std::string>& out, const std::string& text) {
    for (const auto& part : core::split(text, '&', false)) {
        const auto eq = part.find('=');
        out.emplace(core::url_decode(part.substr(0, eq)),
                    eq == std::string::npos ? std::string() : core::url_decode(part.substr(eq + 1)));
    }
}

// The address Google sends the browser back to, with its query added.
std::string back_to(const std::string& uri, const std::vector<std::pair<std::string, std::string>>& params) {
    return core::with_query(uri, params);
}

bool has(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

std::string GoogleCall::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

std::vector<std::string> GoogleCall::params_of(const std::string& name) const {
    std::vector<std::string> out;
    for (auto [it, end] = params.equal_range(name); it != end; ++it) out.push_back(it->second);
    return out;
}

int GoogleCall::int_param(const std::string& name, int fallback) const {
    const auto text = param(name);
    try {
        return text.empty() ? fallback : std::stoi(text);
    } catch (...) {
        return fallback;
    }
}

FakeGoogle::FakeGoogle() {
    add_oauth_routes();
    add_gmail_routes();
    add_thread_routes();
    add_people_routes();
    add_calendar_routes();
    add_tasks_routes();
}

void FakeGoogle::configure(core::QuorvellaConfig& c) const {
    c.google_api_base_url = base_url();
    c.google_client_id = kClientId;
    c.google_client_secret = kClientSecret;
}

// ---- routes ----

void FakeGoogle::open_route(const std::string& method, const std::string& pattern, Handler handler) {
    // Shared: the kit copies a route's responder for every request it answers.
    const auto re = std::make_shared<const std::regex>(pattern);
    service_.on(method, pattern, [re, handler](const RecordedRequest& r) {
        GoogleCall call{r, {}, {}, {}};
        add_pairs(call.params, r.query);
        if (r.header("Content-Type").find("application/x-www-form-urlencoded") != std::string::npos)
            add_pairs(call.params, r.body);
        std::smatch m;
        if (std::regex_match(r.path, m, *re))
            for (std::size_t i = 1; i < m.size(); ++i) call.path.push_back(m[i].str());
        return handler(call);
    });
}

void FakeGoogle::api_route(const std::string& method, const std::string& pattern, Handler handler) {
    open_route(method, pattern, [this, handler](const GoogleCall& call) {
        const auto auth = call.request.header("Authorization");
        const std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
        std::string user;
        {
            auto l = lock();
            auto it = access_.find(token);
            if (it != access_.end() && !expired_.count(token) && !revoked_.count(token)) user = it->second;
        }
        if (user.empty())
            return google_error(401,
                                "Request had invalid authentication credentials. Expected OAuth 2 access token, "
                                "login cookie or other valid authentication credential.",
                                "authError");
        GoogleCall authorised{call.request, call.params, call.path, user};
        return handler(authorised);
    });
}

FakeAnswer FakeGoogle::google_error(int status, const std::string& message, const std::string& reason) {
    static const std::map<int, std::string> statuses = {
        {400, "INVALID_ARGUMENT"}, {401, "UNAUTHENTICATED"},    {403, "PERMISSION_DENIED"}, {404, "NOT_FOUND"},
        {409, "ALREADY_EXISTS"},   {429, "RESOURCE_EXHAUSTED"}, {500, "INTERNAL"},          {503, "UNAVAILABLE"}};
    auto it = statuses.find(status);
    return FakeService::json(
        {{"error",
          {{"code", status},
           {"message", message},
           {"errors", json::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}})},
           {"status", it == statuses.end() ? "UNKNOWN" : it->second}}}},
        status);
}

FakeAnswer FakeGoogle::oauth_error(int status, const std::string& error, const std::string& description) const {
    return FakeService::json({{"error", error}, {"error_description", description}}, status);
}

std::string FakeGoogle::new_token(const std::string& prefix) { return prefix + std::to_string(next_id_++); }

// ---- OAuth ----

void FakeGoogle::sign_in_as(const std::string& email, const std::optional<std::string>& name) {
    auto l = lock();
    consent_user_ = email;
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

FakeGoogle::Tokens FakeGoogle::issue_tokens(const std::string& email, const std::optional<std::string>& name) {
    auto l = lock();
    Tokens t{new_token("ya29.fake-access-"), new_token("1//fake-refresh-")};
    access_[t.access_token] = email;
    access_order_.push_back(t.access_token);
    refresh_[t.refresh_token] = email;
    if (name) names_[email] = name;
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
std::vector<std::string> FakeGoogle::access_tokens() const {
    auto l = lock();
    return access_order_;
}

void FakeGoogle::add_oauth_routes() {
    open_route("GET", "/o/oauth2/auth", [this](const GoogleCall& call) {
        const auto redirect_uri = call.param("redirect_uri");
        if (call.param("client_id") != kClientId || redirect_uri.empty() || call.param("response_type") != "code")
            return FakeService::text("Error 400: invalid_request", 400);
        auto l = lock();
        std::vector<std::pair<std::string, std::string>> back;
        if (decline_) {
            back = {{"error", *decline_}, {"state", call.param("state")}};
            decline_.reset();
        } else {
            const auto code = new_token("4/fake-code-");
            codes_[code] = {consent_user_, redirect_uri, split_spaces(call.param("scope"))};
            back = {{"state", call.param("state")}, {"code", code}, {"scope", call.param("scope")}};
        }
        FakeAnswer a;
        a.status = 302;
        a.headers = {{"Location", back_to(redirect_uri, back)}};
        return a;
    });

    open_route("POST", "/token", [this](const GoogleCall& call) {
        if (call.param("client_id") != kClientId || call.param("client_secret") != kClientSecret)
            return oauth_error(401, "invalid_client", "The OAuth client was not found.");
        const auto grant = call.param("grant_type");
        auto l = lock();
        if (grant == "authorization_code") {
            auto it = codes_.find(call.param("code"));
            if (it == codes_.end()) return oauth_error(400, "invalid_grant", "Malformed auth code.");
            if (it->second.redirect_uri != call.param("redirect_uri"))
                return oauth_error(400, "redirect_uri_mismatch", "Bad Request");
            const Grant g = it->second;
            codes_.erase(it);
            const auto access = new_token("ya29.fake-access-");
            const auto refresh = new_token("1//fake-refresh-");
            access_[access] = g.email;
            access_order_.push_back(access);
            refresh_[refresh] = g.email;
            return FakeService::json({{"access_token", access},
                                      {"expires_in", lifetime_},
                                      {"refresh_token", refresh},
                                      {"scope", join_spaces(granted_scopes_.value_or(g.scopes))},
                                      {"token_type", "Bearer"}});
        }
        if (grant == "refresh_token") {
            const auto token = call.param("refresh_token");
            auto it = refresh_.find(token);
            if (it == refresh_.end() || refused_.count(token) || revoked_.count(token))
                return oauth_error(400, "invalid_grant", "Token has been expired or revoked.");
            const auto access = new_token("ya29.fake-access-");
            access_[access] = it->second;
            access_order_.push_back(access);
            json answer = {{"access_token", access}, {"expires_in", lifetime_}, {"token_type", "Bearer"}};
            if (granted_scopes_) answer["scope"] = join_spaces(*granted_scopes_);
            return FakeService::json(answer);
        }
        return oauth_error(400, "unsupported_grant_type", "Invalid grant_type: " + grant);
    });

    api_route("GET", "/oauth2/v2/userinfo", [this](const GoogleCall& call) {
        auto l = lock();
        json info = {{"id", std::to_string(100000 + std::hash<std::string>{}(call.user) % 900000)}};
        if (!hide_email_) {
            info["email"] = call.user;
            info["verified_email"] = true;
        }
        if (auto n = names_.find(call.user); n != names_.end() && n->second) info["name"] = *n->second;
        info["picture"] = "https://lh3.googleusercontent.com/a/fake";
        return FakeService::json(info);
    });

    open_route("POST", "/revoke", [this](const GoogleCall& call) {
        const auto token = call.param("token");
        auto l = lock();
        if (revoke_status_ != 0) return oauth_error(revoke_status_, "server_error", "Revocation failed");
        const bool known = access_.count(token) || refresh_.count(token);
        if (!known || revoked_.count(token)) return oauth_error(400, "invalid_token", "Token expired or revoked");
        revoked_.insert(token);
        // Revoking one token of a grant revokes the others of that user too.
        const std::string user = access_.count(token) ? access_[token] : refresh_[token];
        for (const auto& [t, u] : access_)
            if (u == user) revoked_.insert(t);
        for (const auto& [t, u] : refresh_)
            if (u == user) revoked_.insert(t);
        return FakeService::json(json::object());
    });
}

// ---- Gmail ----

FakeGoogle::Mailbox& FakeGoogle::mailbox(const std::string& email) {
    auto& box = mailboxes_[email];
    if (box.labels.is_null())
        box.labels = json::array({{{"id", "INBOX"}, {"name", "INBOX"}, {"type", "system"}},
                                  {{"id", "SENT"}, {"name", "SENT"}, {"type", "system"}},
                                  {{"id", "UNREAD"}, {"name", "UNREAD"}, {"type", "system"}}});
    return box;
}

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
        const auto k = std::to_string(i);
        FakeGmailMessage m;
        m.id = "m" + k;
        m.headers = {{"From", "Sender " + k + " <sender" + k + "@" + domain + ">"},
                     {"To", email},
                     {"Subject", "Message " + k},
                     {"Date", "Tue, 14 Nov 2023 22:13:20 +0000"}};
        m.snippet = "Snippet of message " + k;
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
        if (!has(it->labels, a)) it->labels.push_back(a);
    for (const auto& r : remove)
        it->labels.erase(std::remove(it->labels.begin(), it->labels.end(), r), it->labels.end());
    const long long hid = ++box.history_id;
    json ref = {{"id", it->id}, {"threadId", it->thread_id}, {"labelIds", it->labels}};
    json record = {{"id", std::to_string(hid)},
                   {"messages", json::array({{{"id", it->id}, {"threadId", it->thread_id}}})}};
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
    if (status == 0)
        failing_messages_.erase(id);
    else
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
    api_route("GET", "/gmail/v1/users/me/profile", [this](const GoogleCall& call) {
        auto l = lock();
        auto& box = mailbox(call.user);
        return FakeService::json({{"emailAddress", call.user},
                                  {"messagesTotal", box.messages.size()},
                                  {"threadsTotal", box.messages.size()},
                                  {"historyId", std::to_string(box.history_id)}});
    });

    api_route("GET", "/gmail/v1/users/me/messages", [this](const GoogleCall& call) {
        const int max = std::clamp(call.int_param("maxResults", 100), 1, 500);
        const int offset = std::max(0, call.int_param("pageToken", 0));
        const auto wanted = call.params_of("labelIds");
        auto l = lock();
        auto& box = mailbox(call.user);
        std::vector<const FakeGmailMessage*> listed;
        for (auto it = box.messages.rbegin(); it != box.messages.rend(); ++it) {
            if (wanted.empty() && (has(it->labels, "SPAM") || has(it->labels, "TRASH"))) continue;
            if (!std::all_of(wanted.begin(), wanted.end(), [&](const auto& w) { return has(it->labels, w); })) continue;
            listed.push_back(&*it);
        }
        const int total = static_cast<int>(listed.size());
        json body = {{"resultSizeEstimate", total}};
        if (offset < total) {
            json page = json::array();
            for (int i = offset; i < std::min(offset + max, total); ++i)
                page.push_back({{"id", listed[i]->id}, {"threadId", listed[i]->thread_id}});
            body["messages"] = std::move(page);
            if (offset + max < total) body["nextPageToken"] = std::to_string(offset + max);
        }
        return FakeService::json(body);
    });

    api_route("GET", "/gmail/v1/users/me/messages/([^/]+)", [this](const GoogleCall& call) {
        const std::string id = call.path.at(0);
        std::vector<std::string> wanted;
        for (const auto& h : call.params_of("metadataHeaders")) wanted.push_back(core::to_lower_ascii(h));
        auto l = lock();
        if (gets_before_break_ == 0) {
            FakeAnswer a;
            a.close_connection = true;
            return a;
        }
        if (gets_before_break_ > 0) --gets_before_break_;
        if (auto f = failing_messages_.find(id); f != failing_messages_.end())
            return google_error(f->second, f->second == 404 ? "Requested entity was not found." : "Backend Error",
                                f->second == 404 ? "notFound" : "backendError");
        auto& box = mailbox(call.user);
        auto it = std::find_if(box.messages.begin(), box.messages.end(), [&](const auto& m) { return m.id == id; });
        if (it == box.messages.end()) return google_error(404, "Requested entity was not found.", "notFound");
        json headers = json::array();
        for (const auto& [name, value] : it->headers)
            if (wanted.empty() || has(wanted, core::to_lower_ascii(name)))
                headers.push_back({{"name", name}, {"value", value}});
        json parts = json::array({{{"partId", "0"}, {"mimeType", "text/plain"}, {"filename", ""}}});
        int n = 1;
        for (const auto& a : it->attachments)
            parts.push_back(
                {{"partId", std::to_string(n++)}, {"mimeType", "application/octet-stream"}, {"filename", a}});
        json body = {{"id", it->id}};
        if (!it->omit_thread_id) body["threadId"] = it->thread_id;
        body["labelIds"] = it->labels;
        body["snippet"] = it->snippet;
        body["historyId"] = std::to_string(it->history_id);
        body["internalDate"] = std::to_string(it->internal_date_ms);
        body["payload"] = {{"partId", ""}, {"mimeType", "multipart/mixed"}, {"headers", headers}, {"parts", parts}};
        body["sizeEstimate"] = 1024;
        return FakeService::json(body);
    });

    api_route("GET", "/gmail/v1/users/me/history", [this](const GoogleCall& call) {
        long long start = 0;
        try {
            start = std::stoll(call.param("startHistoryId"));
        } catch (...) {
            return google_error(400, "Invalid startHistoryId", "invalidArgument");
        }
        const int max = std::clamp(call.int_param("maxResults", 100), 1, 500);
        const int offset = std::max(0, call.int_param("pageToken", 0));
        const auto types = call.params_of("historyTypes");
        auto l = lock();
        auto& box = mailbox(call.user);
        if (start < box.expired_before) return google_error(404, "Requested entity was not found.", "notFound");
        std::vector<json> records;
        for (const auto& r : box.history) {
            if (r.id <= start) continue;
            json rec = r.body;
            if (!types.empty()) {
                for (const auto& [key, type] : {std::pair{"messagesAdded", "messageAdded"},
                                                {"labelsAdded", "labelAdded"},
                                                {"labelsRemoved", "labelRemoved"}})
                    if (!has(types, type)) rec.erase(key);
            }
            records.push_back(std::move(rec));
        }
        const int total = static_cast<int>(records.size());
        json body = json::object();
        if (offset < total) {
            json page = json::array();
            for (int i = offset; i < std::min(offset + max, total); ++i) page.push_back(records[i]);
            body["history"] = std::move(page);
            if (offset + max < total) body["nextPageToken"] = std::to_string(offset + max);
        }
        body["historyId"] = std::to_string(box.history_id);
        return FakeService::json(body);
    });

    api_route("GET", "/gmail/v1/users/me/labels", [this](const GoogleCall& call) {
        auto l = lock();
        return FakeService::json({{"labels", mailbox(call.user).labels}});
    });
}

}  // namespace qv::testing
