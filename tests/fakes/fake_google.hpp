#pragma once
// A stand-in for Google on the fake-service kit: Google's own paths answer as
// Google does for the calls the program makes. Point the program at it with
// `c.google_api_base_url = google.base_url()` and the OAuth client
// FakeGoogle::kClientId / kClientSecret (configure() sets all three).
//
// OAuth:  GET  /o/oauth2/auth       the consent page: 302 straight back to redirect_uri with code and
//                                    state (or error=access_denied after decline_consent())
//         POST /token               authorization_code and refresh_token grants; invalid_grant on refusal
//         GET  /oauth2/v2/userinfo  the user of the bearer token
//         POST /revoke?token=…      200 for a known token, 400 invalid_token otherwise
// Gmail:  GET  /gmail/v1/users/me/{profile, messages, messages/{id}, history, labels}
//         with paging, a 404 on history once expire_history() was called, per-message errors.
//         GET  /gmail/v1/users/me/threads (q of from:/to: terms joined by " OR "), threads/{id}
//         (the mailbox's messages grouped by thread id; fake_google_threads.cpp).
// People: GET /v1/people/me/connections, /v1/otherContacts, /v1/contactGroups (paged),
//         GET /v1/people:searchContacts, POST /v1/people:createContact, GET /v1/people/{id},
//         PATCH /v1/people/{id}:updateContact (etag checked), DELETE /v1/people/{id}:deleteContact
//         GET /v1/contactGroups/{id} (members paged by maxMembers and pageToken), POST /v1/contactGroups
//         (409 for a name taken), POST /v1/contactGroups/{id}/members:modify (fake_google_people.cpp).
//
// Every API route answers 401 to a bearer token it does not know, to one
// made unusable with expire_access_token() (as an expired one is) and to a
// revoked one; a refresh_token grant hands out a new one. Every request is
// in service().requests() (the kit's log); service().fail_next() injects
// failures of any route.
//
// Adding a Google API (Calendar, People, Tasks): put its state and routes in
// a file of its own (fake_google_<api>.cpp) as a member function
// `void add_<api>_routes()` declared below, and call it in the constructor.
// Routes use api_route() (the bearer token checked, the user handed over)
// and answer with FakeService::json() or google_error(); state lives under
// lock().
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_service.hpp"

namespace qv::core {
struct QuorvellaConfig;
}

namespace qv::testing {

struct FakeGmailMessage {
    std::string id;
    std::string thread_id;  // "t-" + id when empty
    std::vector<std::string> labels{"INBOX", "UNREAD"};
    // Header name and value, in message order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string snippet;
    long long internal_date_ms = 1700000000000;
    std::vector<std::string> attachments;  // file names of top-level parts
    long long history_id = 0;              // set by the fake when the message is added
    bool omit_thread_id = false;           // answer without "threadId"
};

// What a route handler sees of a request.
struct GoogleCall {
    const RecordedRequest& request;
    std::multimap<std::string, std::string> params;  // query and form values, decoded
    std::vector<std::string> path;                   // the pattern's groups
    std::string user;                                // api routes: the bearer token's user

    std::string param(const std::string& name) const;  // first value, or ""
    std::vector<std::string> params_of(const std::string& name) const;
    int int_param(const std::string& name, int fallback) const;
};

class FakeGoogle {
public:
    static constexpr const char* kClientId = "fake-client-id.apps.googleusercontent.com";
    static constexpr const char* kClientSecret = "fake-client-secret";

    FakeGoogle();
    FakeGoogle(const FakeGoogle&) = delete;
    FakeGoogle& operator=(const FakeGoogle&) = delete;

    std::string base_url() const { return service_.base_url(); }
    // The configuration of a program that talks to this fake.
    void configure(core::QuorvellaConfig& c) const;
    FakeService& service() { return service_; }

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

    struct Tokens {
        std::string access_token;
        std::string refresh_token;
    };
    // Tokens for a user, as a finished consent would give them.
    Tokens issue_tokens(const std::string& email, const std::optional<std::string>& name = std::nullopt);
    // The access token is refused (401) from now on, as an expired one is.
    void expire_access_token(const std::string& access_token);
    // Refresh grants with this refresh token get 400 invalid_grant.
    void refuse_refresh(const std::string& refresh_token);
    // Revocation answers this status from now on (0: the normal answers).
    void fail_revoke(int status);
    bool revoked(const std::string& token) const;
    // The access tokens handed out so far, oldest first.
    std::vector<std::string> access_tokens() const;

    // ---- Gmail ----
    // Adds a message to the user's mailbox (listed newest first) and a
    // messageAdded history record; returns its history id.
    long long add_message(const std::string& email, FakeGmailMessage message);
    // Adds `n` plain messages "m<first>"…, each from sender<k>@<domain> to the user.
    void add_messages(const std::string& email, int n, int first = 1, const std::string& domain = "example.com");
    // Changes a message's labels and records labelAdded / labelRemoved.
    void change_labels(const std::string& email, const std::string& id, const std::vector<std::string>& add,
                       const std::vector<std::string>& remove);
    // Records a label change of a message the mailbox does not hold.
    void record_foreign_label_change(const std::string& email, const std::string& id,
                                     const std::vector<std::string>& labels);
    // History up to now is gone: a history list from before answers 404.
    void expire_history(const std::string& email);
    // messages.get of this id answers `status` (0: normal again).
    void fail_message(const std::string& id, int status);
    // messages.get drops the connection after `n` more answered gets (-1: never).
    void break_connection_after(int n);
    void set_labels(const std::string& email, nlohmann::json labels);
    long long current_history_id(const std::string& email) const;
    // threads.list of this user answers `status` (0: normal again).
    void fail_thread_list(const std::string& email, int status);
    // threads.get of this thread id answers `status` (0: normal again).
    void fail_thread(const std::string& id, int status);

    // ---- People (contacts) ----
    // Adds a saved contact (People API person JSON) to the user's contacts;
    // "resourceName" ("people/c<n>") and "etag" are given when absent. Returns the resource name.
    std::string add_contact(const std::string& email, nlohmann::json person);
    // Adds an other contact ("otherContacts/o<n>").
    std::string add_other_contact(const std::string& email, nlohmann::json person);
    // Adds a contact group; returns its resource name ("contactGroups/g<n>").
    std::string add_contact_group(const std::string& email, const std::string& name,
                                  const std::string& group_type = "USER_CONTACT_GROUP");
    // Listing other contacts answers 403 (the scope was not granted).
    void deny_other_contacts(const std::string& email, bool deny = true);
    // The user's saved contact, if it has it.
    std::optional<nlohmann::json> contact(const std::string& email, const std::string& resource_name) const;
    std::size_t contact_count(const std::string& email) const;
    // Members of a contact group (resource names), in order.
    void add_group_members(const std::string& email, const std::string& group, const std::vector<std::string>& members);
    std::vector<std::string> group_members(const std::string& email, const std::string& group) const;
    // Sets one field of a saved contact (as an edit in Google would) and gives it a new etag.
    void edit_contact(const std::string& email, const std::string& resource_name, const std::string& field,
                      nlohmann::json value);
    // ---- Calendar (fake_google_calendar.cpp) ----
    // events.list (overlap with timeMin/timeMax, paging, singleEvents order by
    // start), insert, get, update (PUT), patch, delete, move, and colors.
    // Adds an event to the user's primary calendar ("id" given or made); returns its id.
    std::string add_calendar_event(const std::string& email, nlohmann::json event);
    // Adds `n` one-hour events "bulk-<k>" starting at `first_start` (ISO, UTC), one a minute apart.
    void add_calendar_events(const std::string& email, int n, const std::string& first_start);
    // The user's primary calendar as the fake holds it (by start).
    std::vector<nlohmann::json> calendar_events(const std::string& email) const;
    // Removes an event behind the program's back.
    void drop_calendar_event(const std::string& email, const std::string& id);

    // ---- Tasks (fake_google_tasks.cpp) ----
    // tasklists.list / get, tasks.list (showCompleted, showHidden, paged by
    // maxResults up to 100 and pageToken), get, insert (parent, previous),
    // patch, delete (with its subtasks) and move (previous) of each user's lists.
    // Adds a task list (id given or made, "list-<n>"); returns its id.
    std::string add_task_list(const std::string& email, const std::string& title, std::string id = {});
    // Adds a task (Google's task JSON; "id" given or made, "task-<n>"; status
    // "needsAction" when absent) at the end of a list; returns its id.
    std::string add_task(const std::string& email, const std::string& list_id, nlohmann::json task);
    // The tasks of a list as the fake holds them, in list order (empty when the list is unknown).
    std::vector<nlohmann::json> tasks_of(const std::string& email, const std::string& list_id) const;
    std::optional<nlohmann::json> task(const std::string& email, const std::string& list_id,
                                       const std::string& task_id) const;
    // Removes a task behind the program's back.
    void drop_task(const std::string& email, const std::string& list_id, const std::string& task_id);
    // Every Tasks call of the user answers `status` (0: normal again).
    void fail_tasks(const std::string& email, int status);
    // Task deletes in this list of the user answer `status` (0: normal again).
    void fail_task_deletes(const std::string& email, const std::string& list_id, int status);

    // ---- For the route files of the Google APIs ----
    using Handler = std::function<FakeAnswer(const GoogleCall&)>;
    // A route that takes no token (the OAuth endpoints).
    void open_route(const std::string& method, const std::string& pattern, Handler handler);
    // A route of an API: 401 unless the bearer token is a usable one.
    void api_route(const std::string& method, const std::string& pattern, Handler handler);
    // Google's error shape: {"error": {"code", "message", "errors": [{"message", "domain", "reason"}], "status"}}.
    static FakeAnswer google_error(int status, const std::string& message, const std::string& reason);
    std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(mutex_); }

private:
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
        nlohmann::json labels;
    };

    void add_oauth_routes();
    void add_gmail_routes();
    void add_thread_routes();
    void add_people_routes();
    void add_calendar_routes();
    void add_tasks_routes();
    Mailbox& mailbox(const std::string& email);  // under lock()
    std::string new_token(const std::string& prefix);
    FakeAnswer oauth_error(int status, const std::string& error, const std::string& description) const;

    FakeService service_;
    mutable std::mutex mutex_;
    long long next_id_ = 1;
    std::string consent_user_ = "user@example.com";
    std::map<std::string, std::optional<std::string>> names_{{"user@example.com", "Example User"}};
    std::optional<std::string> decline_;
    std::optional<std::vector<std::string>> granted_scopes_;
    bool hide_email_ = false;
    int lifetime_ = 3599;
    int revoke_status_ = 0;
    std::map<std::string, Grant> codes_;
    std::map<std::string, std::string> access_;   // access token → user
    std::map<std::string, std::string> refresh_;  // refresh token → user
    std::vector<std::string> access_order_;
    std::set<std::string> expired_, refused_, revoked_;
    std::map<std::string, Mailbox> mailboxes_;
    std::map<std::string, int> failing_messages_;
    int gets_before_break_ = -1;
    std::map<std::string, int> failing_thread_lists_, failing_threads_;
    struct PeopleBook {
        std::vector<nlohmann::json> connections, other, groups;
        std::map<std::string, std::vector<std::string>> members;  // group → member resource names
        bool deny_other = false;
    };
    std::map<std::string, PeopleBook> books_;
    std::map<std::string, std::vector<nlohmann::json>> calendars_;  // user → events
    std::set<std::string> conference_requests_;                     // request ids already used
    long long next_event_ = 1;
    struct FakeTaskList {
        std::string id;
        std::string title;
        std::vector<nlohmann::json> tasks;
    };
    std::map<std::string, std::vector<FakeTaskList>> task_lists_;  // user → lists
    std::map<std::string, int> failing_tasks_;
    std::map<std::pair<std::string, std::string>, int> failing_task_deletes_;  // (user, list)
    long long next_task_ = 1;
};

}  // namespace qv::testing
