/*
 * Serves a person's Gmail history as an HTML fragment, single threads as JSON, the logging of a
 * thread as an interaction, and the upkeep of the mail cache and the ignore list. The handlers are
 * free functions that keep no state between calls; they work on the request and the database
 * session passed in. Both history routes meet in history_fragment, and both thread routes share
 * thread_id_of and thread_details, so bad ids and Gmail failures are reported alike. The
 * ignore-list handlers all answer with patterns_fragment. Rejected input and absent rows leave as
 * thrown errors, and the functions at the end bind handlers to paths.
 */
#include "routers/emails.hpp"

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "models/email_cache.hpp"
#include "models/email_message.hpp"
#include "models/google_account.hpp"
#include "models/interaction.hpp"
#include "models/person.hpp"
#include "routers/context.hpp"
#include "services/google/gmail_service.hpp"
#include "web/sanitize.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

namespace google = services::google;
using web::Json;

// Applies when the request has no max_results; it has to stay within the 1 to 100 bounds given to
// query_int in history_fragment.
constexpr int kDefaultMaxResults = 50;

models::Person person_or_404(db::Session& db, const db::Uuid& id) {
    auto p = models::Person::find(db, id);
    if (!p) throw core::NotFound("Person not found");
    return *p;
}

// The route pattern accepts any text for thread_id, so the format is checked here, before the id
// reaches a query or Gmail. The test itself is is_gmail_thread_id; the regular expression below is
// only the text reported to the client, and the two must be kept in step.
std::string thread_id_of(web::Request& req) {
    const auto& id = req.path_param("thread_id");
    if (!google::is_gmail_thread_id(id))
        throw web::validation_error("path", "thread_id", "string_pattern_mismatch",
                                    "String should match pattern '^[0-9a-fA-F]+$'", Json(id));
    return id;
}

// Subject, snippet and names as the page shows them: Gmail's HTML entities decoded (the template escapes).
Json displayed(Json thread) {
    // The contains test comes first because operator[] on a mutable object would insert a missing
    // key as null. Absent or non-string values are left as they are.
    for (const char* key : {"subject", "snippet"})
        if (thread.contains(key) && thread[key].is_string())
            thread[key] = web::decode_html_entities(thread[key].get<std::string>());
    // "2025-03-10T09:00:00+01:00" shown as "2025-03-10 09:00".
    const auto& when = thread["last_message_date"];
    // Characters 0 to 9 are the date and 11 to 15 the hour and minute; the "T" between them, the
    // seconds and the offset are dropped without converting the time. A value that is not a string
    // gives an empty date_text, so the template always finds the key.
    thread["date_text"] = when.is_string()
                              ? when.get<std::string>().substr(0, 10) + " " + when.get<std::string>().substr(11, 5)
                              : std::string();
    return thread;
}

web::Response history_fragment(web::Request& req, db::Session& db, bool refresh) {
    const auto person_id = req.path_uuid("person_id");
    // Called only for its 404: the returned person is not needed, but an unknown id must stop here
    // before any history is loaded.
    person_or_404(db, person_id);
    // The refresh route ignores account_id and passes no account. The plain route honours it, and
    // can still ask for a live load with refresh=true.
    const auto account_id = refresh ? std::nullopt : req.query_uuid("account_id");
    const bool live = refresh || req.query_bool("refresh").value_or(false);
    const auto max_results = static_cast<int>(req.query_int("max_results", kDefaultMaxResults, 1, 100));
    auto history = google::load_person_history(app_context(req), db, person_id, account_id, live, max_results);
    Json threads = Json::array();
    // displayed takes its argument by value, so the decoding and the added date_text touch the
    // JSON copy and not history.threads.
    for (auto& t : history.threads) threads.push_back(displayed(Json(t)));
    return web::page(req, "persons/_email_list.html",
                     {{"threads", threads},
                      {"from_cache", history.from_cache},
                      {"person_id", person_id.str()},
                      {"has_accounts", history.has_accounts},
                      {"gmail_unreachable", history.unreachable}});
}

// GET /emails/person/{person_id}
web::Response person_emails(web::Request& req, db::Session& db) { return history_fragment(req, db, false); }

// GET /emails/person/{person_id}/refresh
web::Response refresh_person_emails(web::Request& req, db::Session& db) { return history_fragment(req, db, true); }

// The thread, or the statuses of the thread routes: 401 credentials, 502 Google's refusal.
std::optional<google::EmailThread> thread_details(web::Request& req, db::Session& db, const std::string& thread_id,
                                                  const db::Uuid& account_id) {
    // An empty optional is not an error at this level; both callers turn it into a 404. Exceptions
    // other than the two Gmail types pass through unchanged.
    try {
        return google::GmailService(app_context(req), db).get_thread_details(thread_id, account_id);
    } catch (const google::GmailAuthError& e) {
        throw web::HttpError(401, std::string("Gmail authentication error: ") + e.what());
    } catch (const google::GmailAPIError& e) {
        throw web::HttpError(502, std::string("Gmail API error: ") + e.what());
    }
}

// GET /emails/thread/{account_id}/{thread_id}
web::Response thread(web::Request& req, db::Session& db) {
    const auto account_id = req.path_uuid("account_id");
    const auto thread_id = thread_id_of(req);
    // Checked before Gmail is contacted, so an unknown account is told apart from an unknown
    // thread by its message.
    if (!models::GoogleAccount::find(db, account_id)) throw core::NotFound("Google account not found");
    auto t = thread_details(req, db, thread_id, account_id);
    if (!t) throw core::NotFound("Thread not found");
    return web::json(t->to_json());
}

// POST /emails/thread/{account_id}/{thread_id}/log
web::Response log_thread(web::Request& req, db::Session& db) {
    const auto account_id = req.path_uuid("account_id");
    const auto thread_id = thread_id_of(req);
    const auto person_id = req.query_uuid("person_id");
    if (!person_id) throw web::validation_error("query", "person_id", "missing", "Field required");
    auto person = person_or_404(db, *person_id);
    // Runs before the Gmail call, so logging the same thread again needs no request to Google and
    // writes nothing. The match is on person and thread together: one thread may be logged once
    // for each of two people. If several rows match, the oldest is reported, with id breaking
    // ties.
    if (auto existing = db.query_one("SELECT id FROM interactions WHERE person_id = ? AND gmail_thread_id = ? "
                                     "ORDER BY created_at, id LIMIT 1",
                                     {*person_id, thread_id}))
        return web::json({{"success", false},
                          {"message", "Interaction already exists for this email thread"},
                          {"interaction_id", existing->get<db::Uuid>(0).str()}});
    auto t = thread_details(req, db, thread_id, account_id);
    if (!t) throw core::NotFound("Thread not found");

    models::Interaction i;
    i.person_id = person.id;
    i.person_name = person.full_name;
    i.medium = core::InteractionMedium::email;
    // A thread without a date leaves interaction_date at its default, and the contacted update
    // further down is skipped as well.
    if (t->last_message_date) i.interaction_date = t->last_message_date->local_date();
    i.notes = t->subject;
    // This is the column the duplicate check above searches; without it a second call would log
    // the thread again.
    i.gmail_thread_id = thread_id;
    i.source = core::InteractionSource::email;
    i.insert(db);
    if (t->last_message_date) db.exec("UPDATE persons SET contacted = ? WHERE id = ?", {true, person.id});
    return web::json({{"success", true},
                      {"message", "Logged email as interaction with " + person.full_name},
                      {"interaction_id", i.id.str()},
                      {"subject", t->subject}});
}

// GET /emails/accounts
web::Response accounts(web::Request&, db::Session& db) {
    Json out = Json::array();
    for (const auto& a : models::GoogleAccount::active(db)) {
        // Unset optional fields are written as null rather than left out, so each object carries
        // the same four keys.
        out.push_back({{"id", a.id.str()},
                       {"email", a.email},
                       {"display_name", a.display_name ? Json(*a.display_name) : Json(nullptr)},
                       {"last_sync_at", a.last_sync_at ? Json(db::iso_timestamp(*a.last_sync_at)) : Json(nullptr)}});
    }
    return web::json(out);
}

// DELETE /emails/cache/person/{person_id}
web::Response clear_person_cache(web::Request& req, db::Session& db) {
    const auto n = models::EmailCache::remove_person(db, req.path_uuid("person_id"));
    return web::json({{"success", true}, {"message", "Cleared " + std::to_string(n) + " cached email entries"}});
}

// DELETE /emails/cache/expired
web::Response clear_expired_cache(web::Request& req, db::Session& db) {
    const auto hours = req.query_int("hours", 24, 1);
    // Time comes from the application's clock, not directly from the system. With hours=24 and a
    // clock at 2025-03-10 12:00, the cutoff passed on is 2025-03-09 12:00.
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(app_context(req).clock().now());
    const auto n = models::EmailCache::remove_older_than(db, now - std::chrono::hours(hours));
    return web::json({{"success", true}, {"message", "Cleared " + std::to_string(n) + " expired cache entries"}});
}

// ---------------------------------------------------------------- the ignore list

web::Response patterns_fragment(web::Request& req, db::Session& db) {
    return web::page(req, "settings/_patterns_list.html",
                     {{"title", "Ignored e-mail addresses"}, {"ignore_patterns", ignore_patterns_view(db)}});
}

// POST /settings/patterns
web::Response add_pattern(web::Request& req, db::Session& db) {
    const auto pattern = core::to_lower_unicode(core::trim(req.form_required("pattern")));
    const auto type = req.form_required("pattern_type");
    // The comparison is exact, as the type is not trimmed or lowercased: "Domain" is rejected.
    if (type != "email" && type != "domain")
        throw web::validation_error("body", "pattern_type", "enum", "Input should be 'email' or 'domain'", Json(type));
    // Tested after trimming, so a pattern of blanks alone counts as missing.
    if (pattern.empty()) throw web::validation_error("body", "pattern", "missing", "Field required");
    // Uses utf8_length because size() would count bytes, and a letter such as "ü" takes two in
    // UTF-8.
    if (core::utf8_length(pattern) > 255)
        throw web::validation_error("body", "pattern", "string_too_long", "String should have at most 255 characters");
    // The lookup is by pattern alone, so adding "example.com" as email when it exists as domain
    // keeps the stored type and still returns the list. ON CONFLICT covers a row that another
    // session inserts between the lookup and this statement.
    if (!models::EmailIgnoreList::find_pattern(db, pattern)) {
        db.exec(
            "INSERT INTO email_ignore_list (id, pattern, pattern_type, created_at) VALUES (?, ?, ?, ?) "
            "ON CONFLICT (pattern) DO NOTHING",
            {db::Uuid::new_v4(), pattern, type, db::utc_now()});
    }
    return patterns_fragment(req, db);
}

// DELETE /settings/patterns/{pattern_id}
web::Response delete_pattern(web::Request& req, db::Session& db) {
    models::EmailIgnoreList::remove(db, req.path_uuid("pattern_id"));
    return patterns_fragment(req, db);
}

}  // namespace

web::Router emails_router() {
    web::Router r("/emails");
    r.get("/person/{person_id:uuid}", person_emails);
    r.get("/person/{person_id:uuid}/refresh", refresh_person_emails);
    // Only account_id is typed in the path; thread_id is plain text here and relies on the check
    // in thread_id_of.
    r.get("/thread/{account_id:uuid}/{thread_id}", thread);
    r.post("/thread/{account_id:uuid}/{thread_id}/log", log_thread);
    r.get("/accounts", accounts);
    r.del("/cache/person/{person_id:uuid}", clear_person_cache);
    r.del("/cache/expired", clear_expired_cache);
    return r;
}

// Used by both patterns_fragment and the settings page source below, so a changed key affects
// both. An empty list gives an empty array, not null.
web::Json ignore_patterns_view(db::Session& db) {
    Json rows = Json::array();
    for (const auto& p : models::EmailIgnoreList::all(db))
        rows.push_back({{"id", p.id.str()}, {"pattern", p.pattern}, {"pattern_type", p.pattern_type.str()}});
    return rows;
}

void add_email_ignore_settings_routes(web::Router& settings, SettingsPageSources& page) {
    settings.get("/patterns", patterns_fragment);
    settings.post("/patterns", add_pattern);
    settings.del("/patterns/{pattern_id:uuid}", delete_pattern);
    // Stores a function rather than rows, so the list is read from the database whenever the
    // source is called, not once at registration.
    page.ignore_patterns = [](services::AppContext&, db::Session& db) { return ignore_patterns_view(db); };
}

}  // namespace qv::routers
