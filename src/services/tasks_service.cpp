/*
 * Copies Google task lists and open tasks into local rows, and builds JSON list views either live
 * from Google or from those rows. The pull and the live reads take one path: pick active accounts,
 * skip those without the Tasks scope, and read each inside per_account, which turns an exception
 * into an entry in failures_ so the remaining accounts still run. The pull starts writing after
 * its reading is over and commits once. Due texts are converted both ways near the top, and a
 * process-wide runner at the end queues pulls and keeps their results by id.
 */
#include "services/tasks_service.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "db/timestamp.hpp"
#include "db/uuid.hpp"
#include "models/calendar_event.hpp"
#include "models/task.hpp"
#include "services/app_context.hpp"
#include "services/google/errors.hpp"
#include "services/google/google_services.hpp"
#include "services/google/tasks_api.hpp"
#include "services/tasks_views.hpp"

namespace qv::services {

namespace {

using nlohmann::json;

bool holds_tasks_scope(const models::GoogleAccount& a) {
    return std::find(a.scopes.begin(), a.scopes.end(), TASKS_SCOPE) != a.scopes.end();
}

// What one account gave: its lists, each with its open tasks, read in full.
struct PulledList {
    std::string id;
    // May be empty; the write phase puts "Untitled" in its place.
    std::string title;
    std::vector<json> tasks;
};

// Runs `read` for an account under the per-account failure rules: a 403 is
// a warning, anything else an error; either way the account is recorded as
// failed and the caller goes on with the next one.
template <class F>
bool per_account(const models::GoogleAccount& account, std::vector<TasksAccountFailure>& failures, F&& read) {
    // C++ takes the first handler that fits, so the general std::exception one has to stay last
    // for Google's status to reach the failure entry. What `read` stored before it threw is not
    // undone here.
    try {
        read();
        return true;
    } catch (const google::GoogleApiError& e) {
        if (e.google_status() == 403)
            tasks_log()->warn("Google Tasks refused for {}: {}", account.email, e.what());
        else
            tasks_log()->error("Google Tasks failed for {}: {}", account.email, e.what());
        failures.push_back({account.id, account.email, e.what(), e.google_status()});
    } catch (const google::GoogleTokenRefreshError& e) {
        tasks_log()->error("Google Tasks: the credential of {} was refused: {}", account.email, e.what());
        failures.push_back({account.id, account.email, e.what(), e.google_status()});
    } catch (const std::exception& e) {
        tasks_log()->error("Google Tasks failed for {}: {}", account.email, e.what());
        failures.push_back({account.id, account.email, e.what(), 0});
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- due rules

TaskDue read_google_due(std::string_view due) {
    const auto instant = models::parse_offset_instant(due);
    if (!instant) return {};
    // Shifts the instant to the wall clock it was written in, so midnight is tested as written and
    // not in UTC: "2024-05-01T00:00:00+02:00" is 22:00 UTC on 2024-04-30, yet the result is
    // 2024-05-01 without a time.
    const auto wall = instant->utc + std::chrono::minutes(instant->offset_minutes);
    const auto day = std::chrono::floor<std::chrono::days>(wall);
    if (std::chrono::floor<std::chrono::seconds>(wall - day).count() == 0) return {db::Date(day), std::nullopt};
    try {
        // The date can differ from the one in the text: "2024-07-02T01:30:00Z" becomes 21:30 on
        // 2024-07-01, as New York is at UTC-4 in summer.
        const auto local =
            core::to_zone_time(std::chrono::time_point_cast<core::TimePoint::duration>(instant->utc), TASKS_TIME_ZONE);
        const auto local_day = std::chrono::floor<std::chrono::days>(local);
        const auto secs = std::chrono::floor<std::chrono::seconds>(local - local_day);
        return {db::Date(local_day.time_since_epoch()), db::Time{secs}};
    } catch (const std::exception&) {
        // A conversion that throws gives an empty due, like an unreadable text, so one bad value
        // does not end an account's read or the pull.
        return {};
    }
}

std::optional<std::string> google_due_text(std::string_view date, std::string_view time) {
    const auto d = db::parse_date(core::trim_view(date));
    if (!d) return std::nullopt;
    // Noon in New York is 16:00 or 17:00 UTC, so the UTC date equals the given one: "2024-07-01"
    // without a time gives "2024-07-01T16:00:00.000Z".
    std::chrono::minutes at(12 * 60);
    const auto t = core::trim_view(time);
    if (!t.empty()) {
        // "HH:MM" on the 24-hour clock.
        if (t.size() != 5 || t[2] != ':') return std::nullopt;
        const auto parsed = db::parse_time(t);
        if (!parsed) return std::nullopt;
        at = std::chrono::floor<std::chrono::minutes>(parsed->since_midnight);
    }
    const core::LocalTime wall(std::chrono::duration_cast<std::chrono::microseconds>(d->time_since_epoch() + at));
    const auto utc = std::chrono::floor<std::chrono::minutes>(core::from_zone_time(wall, TASKS_TIME_ZONE));
    // The date is taken again from the UTC value, because the conversion can pass midnight:
    // "2024-07-01" at "21:30" becomes 01:30 on 2024-07-02.
    const auto day = std::chrono::floor<std::chrono::days>(utc);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{utc - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:00.000Z", int(ymd.year()), unsigned(ymd.month()),
                       unsigned(ymd.day()), hms.hours().count(), hms.minutes().count());
}

// ---------------------------------------------------------------- results

db::Json TasksSyncResult::to_json() const {
    db::Json failed = db::Json::array();
    for (const auto& f : failed_accounts)
        failed.push_back({{"account_id", f.account_id.str()}, {"email", f.email}, {"error", f.error}});
    return {{"success", success},
            {"lists_synced", lists_synced},
            {"tasks_synced", tasks_synced},
            {"error", error ? db::Json(*error) : db::Json(nullptr)},
            {"failed_accounts", std::move(failed)}};
}

// ---------------------------------------------------------------- service

TasksService::TasksService(AppContext& ctx, db::Session& db) : ctx_(ctx), db_(db) {}

// The service keeps references to both arguments, so they must outlive it.
TasksService get_tasks_service(AppContext& ctx, db::Session& db) { return TasksService(ctx, db); }

db::Date TasksService::today() const { return db::Date(core::local_today(ctx_.clock())); }

std::vector<models::GoogleAccount> TasksService::accounts(const std::optional<db::Uuid>& account_id) {
    if (!account_id) return models::GoogleAccount::active(db_);
    // An unknown or inactive id gives an empty vector, not an error; a pull or live view then ends
    // normally with nothing read.
    auto a = models::GoogleAccount::find(db_, *account_id);
    if (!a || !a->is_active) return {};
    return {*a};
}

TasksSyncResult TasksService::sync_google_tasks_to_db(const std::optional<db::Uuid>& account_id) {
    // failures_ belongs to the service and not to one call, so entries of an earlier read would
    // otherwise show up in this result.
    failures_.clear();
    // 1. Gather: every list and open task of each account, all pages.
    std::vector<PulledList> pulled;
    for (const auto& account : accounts(account_id)) {
        // An account without the scope is logged but does not appear in failed_accounts.
        if (!holds_tasks_scope(account)) {
            tasks_log()->warn("Google account {} does not hold the Tasks scope; skipped", account.email);
            continue;
        }
        per_account(account, failures_, [&] {
            auto client = google::authorized_client(ctx_, account);
            google::TasksApi api(*client, google::google_endpoints(ctx_).tasks);
            for (const auto& list : api.list_task_lists()) {
                PulledList p{json_text(list, "id"), json_text(list, "title"), {}};
                if (p.id.empty()) continue;
                p.tasks = api.list_tasks(p.id);
                // Kept as soon as it is read in full: a failure further on leaves it synced.
                pulled.push_back(std::move(p));
            }
        });
    }

    // 2. Write, in one transaction.
    TasksSyncResult result;
    // One time for the whole pull: it goes into last_synced_at and into completed_at of the copies
    // closed below, so they agree across lists.
    const auto now = db::utc_now();
    // Task copies by Google id, the first one written; kept current as copies are made.
    std::unordered_map<std::string, db::Uuid> copies;
    // Rows come oldest first and emplace ignores a key already present, so with two rows for one
    // Google id the older one gets the updates.
    for (const auto& r :
         db_.query("SELECT google_task_id, id FROM tasks WHERE google_task_id IS NOT NULL ORDER BY created_at, id"))
        copies.emplace(r.get<std::string>(0), r.get<db::Uuid>(1));

    // Only lists read in full are in `pulled`. Copies of a list that failed to load, or of a
    // skipped account, keep their state, because the completing step below runs per pulled list.
    for (const auto& list : pulled) {
        const auto name = core::utf8_truncate(list.title.empty() ? std::string("Untitled") : list.title, 100);
        db::Uuid list_copy;
        if (auto row = db_.query_one("SELECT id FROM task_lists WHERE google_list_id = ? ORDER BY created_at, id",
                                     {list.id})) {
            list_copy = row->get<db::Uuid>(0);
            db_.exec("UPDATE task_lists SET name = ?, is_synced_to_google = ?, updated_at = ? WHERE id = ?",
                     {name, true, db::next_timestamp(), list_copy});
        } else {
            models::TaskList l;
            l.id = db::Uuid::new_v4();
            l.name = name;
            l.google_list_id = list.id;
            l.is_synced_to_google = true;
            l.insert(db_);
            list_copy = l.id;
        }
        ++result.lists_synced;

        // Google ids met in this list during this pull; an open copy of the list whose id is not
        // among them is completed further down.
        std::set<std::string> seen;
        std::vector<std::pair<db::Uuid, std::string>> parents;  // copy, Google parent id
        for (const auto& task : list.tasks) {
            const auto title = core::trim(json_text(task, "title"));
            const auto gid = json_text(task, "id");
            if (title.empty() || gid.empty()) continue;
            seen.insert(gid);
            const auto due = read_google_due(json_text(task, "due"));
            const bool done = json_text(task, "status") == "completed";
            const std::string status = done ? "completed" : "pending";
            const auto stored_title = core::utf8_truncate(title, 500);
            const auto notes = json_text(task, "notes");
            const std::optional<db::Date> due_date = due.date;
            const auto due_time = due.time ? std::optional(db::format_time(*due.time)) : std::nullopt;
            db::Uuid copy;
            // Matches by Google id and not by list, so a task that now shows up in another list
            // keeps its row and the update gives it the new list.
            if (auto it = copies.find(gid); it != copies.end()) {
                copy = it->second;
                // A copy Google has open again is no longer completed.
                db_.exec(
                    "UPDATE tasks SET title = ?, notes = ?, task_list_id = ?, google_list_id = ?, status = ?,"
                    " due_date = ?, due_time = ?, last_synced_at = ?, updated_at = ?,"
                    " completed_at = CASE WHEN ? THEN completed_at ELSE NULL END WHERE id = ?",
                    {stored_title, notes, list_copy, list.id, status, due_date, due_time, now, db::next_timestamp(),
                     done, copy});
            } else {
                models::Task t;
                t.id = db::Uuid::new_v4();
                t.title = stored_title;
                t.notes = notes;
                t.task_list_id = list_copy;
                t.google_task_id = gid;
                t.google_list_id = list.id;
                t.is_synced_to_google = true;
                t.status = core::EnumOrText<core::TaskStatus>(status);
                t.due_date = due.date;
                t.due_time = due.time;
                t.last_synced_at = now;
                t.insert(db_);
                copy = t.id;
                // Registered at once, so the parent step below finds it and a later list with the
                // same id updates this row.
                copies.emplace(gid, copy);
            }
            // A task naming itself as parent is passed over, since its row would point at itself.
            if (const auto parent = json_text(task, "parent"); !parent.empty() && parent != gid)
                parents.emplace_back(copy, parent);
            ++result.tasks_synced;
        }
        // Parents once the whole list is written, so a subtask listed before its parent finds it too.
        for (const auto& [copy, parent] : parents)
            if (auto it = copies.find(parent); it != copies.end() && it->second != copy)
                db_.exec("UPDATE tasks SET parent_task_id = ? WHERE id = ?", {it->second, copy});

        // Copies of this list Google no longer lists open are completed.
        for (const auto& r :
             db_.query("SELECT id, google_task_id FROM tasks WHERE google_list_id = ? AND google_task_id IS NOT NULL"
                       " AND status <> 'completed'",
                       {list.id})) {
            // Take a task that went from list A to list B. With A first, its copy is completed
            // here, then set back to pending with completed_at cleared when B is written. With B
            // first, its row already carries B's id and the query for A does not return it.
            if (seen.count(r.get<std::string>(1))) continue;
            db_.exec("UPDATE tasks SET status = 'completed', completed_at = ?, updated_at = ? WHERE id = ?",
                     {now, db::next_timestamp(), r.get<db::Uuid>(0)});
        }
    }
    // An exception in the write phase above means this commit is not reached.
    db_.commit();
    // success stays true when accounts failed; this vector is what shows that the pull was
    // partial.
    result.failed_accounts = failures_;
    tasks_log()->info("Google Tasks pull: {} lists, {} tasks, {} accounts failed", result.lists_synced,
                      result.tasks_synced, failures_.size());
    return result;
}

db::Json TasksService::live_views(const std::optional<db::Uuid>& account_id) {
    failures_.clear();
    // Taken once, so all lists of one answer are measured against the same day even when midnight
    // passes during the calls.
    const auto day = today();
    std::vector<db::Json> views;
    for (const auto& account : accounts(account_id)) {
        if (!holds_tasks_scope(account)) {
            tasks_log()->warn("Google account {} does not hold the Tasks scope; skipped", account.email);
            continue;
        }
        // Declared outside the callback, so lists finished before an exception survive it; the one
        // being read at that moment is lost.
        std::vector<db::Json> mine;
        const bool ok = per_account(account, failures_, [&] {
            auto client = google::authorized_client(ctx_, account);
            google::TasksApi api(*client, google::google_endpoints(ctx_).tasks);
            for (const auto& list : api.list_task_lists()) {
                const auto id = json_text(list, "id");
                if (id.empty()) continue;
                const auto title = json_text(list, "title");
                std::vector<LiveTask> tasks;
                for (const auto& t : api.list_tasks(id)) {
                    LiveTask lt{json_text(t, "id"),     json_text(t, "title"),
                                json_text(t, "notes"),  json_text(t, "status") == "completed",
                                json_text(t, "parent"), read_google_due(json_text(t, "due"))};
                    if (core::trim_view(lt.title).empty()) continue;
                    tasks.push_back(std::move(lt));
                }
                auto view = live_list_view(id, title.empty() ? "Untitled" : title, tasks, day);
                // A list with no task left is not shown; get_all_task_lists is the call that
                // includes empty ones.
                if (!view["tasks"].empty()) mine.push_back(std::move(view));
            }
        });
        // An account that failed half-way shows the lists it gave.
        (void)ok;
        for (auto& v : mine) views.push_back(std::move(v));
    }
    sort_by_list_name(views);
    db::Json out = db::Json::array();
    for (auto& v : views) out.push_back(std::move(v));
    return out;
}

db::Json TasksService::get_tasks_by_list(const std::optional<db::Uuid>& account_id, bool fetch_fresh) {
    return fetch_fresh ? live_views(account_id) : get_cached_tasks_by_list(account_id);
}

// Makes no Google call and leaves failures_ untouched, so failed_accounts() still speaks of the
// last read that went to Google.
db::Json TasksService::get_cached_tasks_by_list(const std::optional<db::Uuid>&) {
    return cached_list_views(db_, today());
}

db::Json TasksService::get_tasks_by_list_ordered(const std::vector<std::string>& order,
                                                 const std::optional<db::Uuid>& account_id, bool fetch_fresh) {
    return order_list_views(get_tasks_by_list(account_id, fetch_fresh), order);
}

db::Json TasksService::get_all_task_lists() {
    failures_.clear();
    std::vector<db::Json> lists;
    for (const auto& account : accounts(std::nullopt)) {
        if (!holds_tasks_scope(account)) continue;
        per_account(account, failures_, [&] {
            auto client = google::authorized_client(ctx_, account);
            google::TasksApi api(*client, google::google_endpoints(ctx_).tasks);
            for (const auto& list : api.list_task_lists()) {
                const auto title = json_text(list, "title");
                lists.push_back(
                    {{"list_id", json_text(list, "id")}, {"list_name", title.empty() ? "Untitled" : title}});
            }
        });
    }
    sort_by_list_name(lists);
    db::Json out = db::Json::array();
    for (auto& l : lists) out.push_back(std::move(l));
    return out;
}

// Returns tasks of any due date and those without one; the day affects their order, not which are
// chosen. Subtasks are entries of their own, because live_list_view puts them in "tasks" beside
// their parents.
db::Json TasksService::get_todays_tasks() {
    std::vector<db::Json> all;
    for (const auto& list : live_views(std::nullopt))
        for (const auto& t : list["tasks"]) all.push_back(t);
    std::stable_sort(all.begin(), all.end(), [](const db::Json& a, const db::Json& b) {
        auto key = [](const db::Json& t) {
            // false sorts before true, so negating is_priority puts priority tasks first. Dates
            // compare as year-first text, and "9999-99-99" places undated tasks after the dated
            // ones.
            return std::make_pair(!t["is_priority"].get<bool>(),
                                  t["due_date"].is_string() ? t["due_date"].get<std::string>() : "9999-99-99");
        };
        return key(a) < key(b);
    });
    db::Json out = db::Json::array();
    for (auto& t : all) out.push_back(std::move(t));
    return out;
}

db::Json TasksService::sync_tasks() {
    try {
        // Counted apart from the read, because live_views skips these accounts without recording
        // them. With 2 such accounts and no task found the answer carries the warning; with one
        // task found it does not.
        long long missing = 0;
        for (const auto& a : models::GoogleAccount::active(db_))
            if (!holds_tasks_scope(a)) ++missing;
        // Failures of single accounts end inside live_views and leave success true; the handler
        // below is for what throws outside per_account, such as the query for the accounts.
        const auto views = live_views(std::nullopt);
        long long count = 0;
        for (const auto& v : views) count += static_cast<long long>(v["tasks"].size());
        db::Json out{{"success", true},
                     {"tasks_count", count},
                     {"lists_count", views.size()},
                     {"error", nullptr},
                     {"accounts_missing_scope", missing}};
        if (missing > 0 && count == 0)
            out["warning"] = fmt::format("{} account(s) need re-authorization for Tasks access", missing);
        return out;
    } catch (const std::exception& e) {
        return {{"success", false},
                {"tasks_count", 0},
                {"lists_count", 0},
                {"error", e.what()},
                {"accounts_missing_scope", 0}};
    }
}

// ---------------------------------------------------------------- background pulls

TasksPullRunner& tasks_pulls() {
    static TasksPullRunner runner;
    return runner;
}

std::string TasksPullRunner::start(AppContext& ctx) {
    const auto id = db::Uuid::new_v4().str();
    {
        std::lock_guard<std::mutex> l(mu_);
        // An entry without a value means queued or running. It is made before the job is
        // submitted, so the job finds its id when it stores the result.
        runs_[id] = std::nullopt;
        order_.push_back(id);
        // The 51st id pushes out the oldest, whether or not its pull has ended; wait() then
        // returns nothing for that id and known() is false.
        while (order_.size() > 50) {
            runs_.erase(order_.front());
            order_.erase(order_.begin());
        }
    }
    // The job holds ctx by reference and this runner by pointer, so both must live until it has
    // run.
    const bool queued = ctx.executor().submit(
        [this, &ctx, id] {
            TasksSyncResult r;
            {
                // Held for the whole pull, so a second job waits here. mu_ is not held meanwhile,
                // which lets wait() and known() answer during a pull.
                std::lock_guard<std::mutex> one(pull_mu_);
                try {
                    auto db = ctx.session();
                    r = get_tasks_service(ctx, db).sync_google_tasks_to_db();
                } catch (const std::exception& e) {
                    tasks_log()->error("Google Tasks pull failed: {}", e.what());
                    r.success = false;
                    r.error = e.what();
                }
            }
            std::lock_guard<std::mutex> l(mu_);
            // Newer ids may have pushed this one out while the pull ran. Storing without the test
            // would bring back an entry that order_ no longer lists, so the trimming in start()
            // would not erase it.
            if (runs_.count(id)) runs_[id] = std::move(r);
            done_.notify_all();
        },
        "Google Tasks pull");
    if (!queued) {
        // No notify is needed: the id has not been returned yet, so no caller can be waiting on
        // it.
        std::lock_guard<std::mutex> l(mu_);
        TasksSyncResult r;
        r.success = false;
        r.error = "the application is shutting down";
        runs_[id] = r;
    }
    return id;
}

std::optional<TasksSyncResult> TasksPullRunner::wait(const std::string& id, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> l(mu_);
    // An unknown id satisfies the test at once, so asking for it does not use up the bound. With a
    // bound of 0 this is a plain check.
    done_.wait_for(l, bound, [&] {
        auto it = runs_.find(id);
        return it == runs_.end() || it->second.has_value();
    });
    // Looked up again, since the wait gives up mu_ and the entry may have been erased meanwhile.
    auto it = runs_.find(id);
    if (it == runs_.end()) return std::nullopt;
    // Empty while the pull is still queued or running, the same answer as for an unknown id;
    // known() tells the two apart.
    return it->second;
}

bool TasksPullRunner::known(const std::string& id) {
    std::lock_guard<std::mutex> l(mu_);
    return runs_.count(id) > 0;
}

}  // namespace qv::services
