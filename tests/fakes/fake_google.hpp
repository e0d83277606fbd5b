#pragma once
// A stand-in for Google on 127.0.0.1, reached by pointing GOOGLE_API_BASE_URL
// at base_url(): Google's own paths answer as Google does for the calls the
// program makes.
//
// OAuth:  GET  /o/oauth2/auth       consent: 302 straight back to redirect_uri with code and state
//                                    (or error=access_denied after decline_consent())
//         POST /token               authorization_code and refresh_token grants; invalid_grant on refusal
//         GET  /oauth2/v2/userinfo  the signed-in user of the bearer token
//         POST /revoke?token=…      200 for a known token, 400 invalid_token otherwise
// Gmail:  /gmail/v1/users/me/{profile, messages, messages/{id}, history, labels}
//         with paging, a 404 on history once expire_history() was called, per-message errors.
//
// Every request is recorded (calls()). A bearer token made unusable with
// expire_access_token() gets 401 from every API, as an expired one does at
// Google; refresh_token grants hand out a new one.
//
// Adding a Google API (Calendar, People, Tasks): write its state and routes in
// a file of its own (fake_google_<api>.cpp) as a function
// `void add_<api>_routes(FakeGoogle&)` declared below, and call it in the
// constructor. Routes use route() and answer through user_of() (401 handled),
// json_answer() and error_answer(); state goes under lock().
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

struct FakeGmailMessage {
    std::string id;
    std::string thread_id;  // defaults to "t-" + id
    std::vector<std::string> labels{"INBOX", "UNREAD"};
    // Header name and value, in message order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string snippet;
    long long internal_date_ms = 1700000000000;
    std::vector<std::string> attachments;  // file names of top-level parts
    long long history_id = 0;              // set by the fake when the message is added
    bool omit_thread_id = false;           // answer without "threadId"
};

class FakeGoogle {
public:
    static constexpr const char* kClientId = "fake-client-id.apps.googleusercontent.com";
    static constexpr const char* kClientSecret = "fake-client-secret";

    FakeGoogle();
    ~FakeGoogle();
    FakeGoogle(const FakeGoogle&) = delete;
    FakeGoogle& operator=(const FakeGoogle&) = delete;

    std::string base_url() const;  // http://127.0.0.1:<port>

    // ---- OAuth ----
    // The Google user who signs in on the consent page from now on.
    void sign_in_as(const std::string& email, const std::optional<std::string>& name = std::nullopt);
    // The next consent answers error=<error> instead of a code.
    void decline_consent(const std::string& error = "access_denied");
    // Scopes the token answer reports (default: those asked for).
    void grant_scopes(std::optional<std::vector<std::string>> scopes);
    // Userinfo answers without "email".
    void hide_email(bool hide = true);
    // Token lifetime handed out (expires_in), seconds.
    void set_token_lifetime(int seconds);

    // Issues tokens for a user directly, as a finished consent would.
    struct Tokens {
        std::string access_token;
        std::string refresh_token;
    };
    Tokens issue_tokens(const std::string& email);
    // The access token is refused (401) from now on, as an expired one is.
    void expire_access_token(const std::string& access_token);
    // Refresh grants with this refresh token get 400 invalid_grant.
    void refuse_refresh(const std::string& refresh_token);
    // Revocation answers this status (default 200 for known tokens).
    void fail_revoke(int status);
    bool revoked(const std::string& token) const;

    // ---- Gmail ----
    // Adds a message to the user's mailbox (newest first in listings) and a
    // messageAdded history record; returns its history id.
    long long add_message(const std::string& email, FakeGmailMessage message);
    // Adds `n` plain messages "m<first>"… from senders sender<k>@<domain>.
    void add_messages(const std::string& email, int n, int first = 1, const std::string& domain = "example.com");
    // Changes a message's labels and records labelAdded / labelRemoved.
    void change_labels(const std::string& email, const std::string& id, const std::vector<std::string>& add,
                       const std::vector<std::string>& remove);
    // Records a label change of a message the mailbox does not hold.
    void record_foreign_label_change(const std::string& email, const std::string& id,
                                     const std::vector<std::string>& labels);
    // History from before now answers 404 ("requested entity was not found").
    void expire_history(const std::string& email);
    // messages.get of this id answers `status`.
    void fail_message(const std::string& id, int status);
    // messages.get fails with a dropped connection after `n` more successful gets.
    void break_connection_after(int n);
    void set_labels(const std::string& email, nlohmann::json labels);
    long long current_history_id(const std::string& email) const;

    // ---- Calls seen ----
    struct Call {
        std::string method;
        std::string path;
        std::multimap<std::string, std::string> params;  // query and form values
        std::string authorization;
    };
    std::vector<Call> calls() const;
    int count(const std::string& method, const std::string& path_prefix) const;
    void clear_calls();

    // ---- For the route files of the other Google APIs ----
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    void route(const std::string& method, const std::string& pattern, Handler handler);
    // The user of the request's bearer token, or nullopt after answering 401.
    std::optional<std::string> user_of(const httplib::Request& req, httplib::Response& res);
    static void json_answer(httplib::Response& res, const nlohmann::json& body, int status = 200);
    // Google's error shape: {"error": {"code", "message", "errors": [{"reason"}], "status"}}.
    static void error_answer(httplib::Response& res, int status, const std::string& message,
                             const std::string& reason);
    std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(mutex_); }

private:
    struct User {
        std::string email;
        std::optional<std::string> name;
    };
    struct Grant {
        std::string email;
        std::string redirect_uri;
        std::vector<std::string> scopes;
    };
    struct HistoryRecord {
        long long id;
        nlohmann::json body;
    };
    struct Mailbox {
        std::vector<FakeGmailMessage> messages;  // oldest first
        std::vector<HistoryRecord> history;
        long long history_id = 1000;
        long long expired_before = 0;
        nlohmann::json labels = nlohmann::json::array();
    };

    void add_oauth_routes();
    void add_gmail_routes();
    Mailbox& mailbox(const std::string& email);
    std::string new_token(const std::string& prefix);
    void record(const httplib::Request& req);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    long long next_id_ = 1;
    User user_{"user@example.com", "Example User"};
    std::map<std::string, std::optional<std::string>> names_{{"user@example.com", "Example User"}};
    std::optional<std::string> decline_;
    std::optional<std::vector<std::string>> granted_scopes_;
    bool hide_email_ = false;
    int lifetime_ = 3599;
    int revoke_status_ = 0;
    std::map<std::string, Grant> codes_;
    std::map<std::string, std::string> access_;   // access token → email
    std::map<std::string, std::string> refresh_;  // refresh token → email
    std::set<std::string> expired_, refused_, revoked_;
    std::map<std::string, Mailbox> mailboxes_;
    std::map<std::string, int> failing_messages_;
    int gets_before_break_ = -1;
};

}  // namespace qv::testing
