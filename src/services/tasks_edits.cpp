// The edits of one Google task, straight to Google: each tries the active
// accounts in turn until one of them knows the list or task (a 404 means
// "not this account"); any other refusal by Google ends the edit with its text.
#include <spdlog/spdlog.h>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "models/google_account.hpp"
#include "services/app_context.hpp"
#include "services/google/errors.hpp"
#include "services/google/google_services.hpp"
#include "services/google/tasks_api.hpp"
#include "services/tasks_service.hpp"
#include "services/tasks_views.hpp"

namespace qv::services {

namespace {

using nlohmann::json;

// The first two texts are the reply once the loop over the active accounts has run out without any
// of them doing the edit; the third goes out before any account is asked.
constexpr const char* kTaskNotFound = "Task not found";
constexpr const char* kNoAccountForList = "Could not create task - no valid account found";
constexpr const char* kBadDue = "Invalid due date or time: use YYYY-MM-DD and HH:MM";

// Refusals travel as a normal return value with success false, so the edits below report a bad
// date or a Google error to their caller without throwing.
db::Json failure(const std::string& text) { return {{"success", false}, {"error", text}}; }

// A key that is absent or holds something other than a string becomes JSON null, so the reply
// keeps the same keys whatever Google left out.
db::Json opt_text(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? db::Json(it->get<std::string>()) : db::Json(nullptr);
}

// Decides between passing on to the next account and ending the edit, so it must hold for 404
// alone.
bool not_found(const google::GoogleApiError& e) { return e.google_status() == 404; }

// {success, task: {id, title, notes, due}} of Google's answer.
db::Json task_result(const json& t) {
    // Built from Google's answer rather than from the posted values, so the caller sees what was
    // actually stored.
    return {{"success", true},
            {"task",
             {{"id", opt_text(t, "id")},
              {"title", opt_text(t, "title")},
              {"notes", opt_text(t, "notes")},
              {"due", opt_text(t, "due")}}}};
}

// Absent, empty and whitespace-only texts all count as blank.
bool blank(const std::optional<std::string>& s) { return !s || core::trim_view(*s).empty(); }

// The due Google takes for a date and optional time; an unreadable one throws core::Invalid.
std::optional<std::string> due_for(const std::optional<std::string>& date, const std::optional<std::string>& time) {
    // No date means no due at all, and a time given without one is dropped here. Callers read
    // nullopt as "no due", which is different from the throw for unreadable input.
    if (!date || date->empty()) return std::nullopt;
    // A blank time is passed on as the empty text, so a date with the time "  " is handled like
    // the date alone.
    auto due = google_due_text(*date, blank(time) ? std::string() : *time);
    if (!due) throw core::Invalid(kBadDue);
    return due;
}

// What a moved task takes along: its title, notes, due and status.
json carried(const json& t) {
    // The id, parent and position are not carried: the copy gets its own id, and the caller passes
    // its place in the target list separately. A task without a status is taken as open.
    json body{{"title", json_text(t, "title")}, {"status", t.contains("status") ? t["status"] : json("needsAction")}};
    if (t.contains("notes") && t["notes"].is_string()) body["notes"] = t["notes"];
    if (t.contains("due") && t["due"].is_string()) body["due"] = t["due"];
    // Keeps the completion time of a finished task, next to the status copied above.
    if (t.contains("completed") && t["completed"].is_string()) body["completed"] = t["completed"];
    return body;
}

}  // namespace

// Unlike the edits below, a refusal by Google does not end the search here: anything but a 404 is
// logged and the next account is tried. The result is nullopt when no account could deliver the
// task.
std::optional<db::Json> TasksService::get_task(const std::string& list_id, const std::string& task_id) {
    for (const auto& account : models::GoogleAccount::active(db_)) {
        try {
            auto client = google::authorized_client(ctx_, account);
            google::TasksApi api(*client, google::google_endpoints(ctx_).tasks);
            const auto t = api.get_task(list_id, task_id);
            std::string list_name = "Unknown List";
            // The list's name is only decoration. This inner try keeps a failed lookup from
            // reaching the outer handlers, which would throw away the task already read; the
            // placeholder name stays instead, as it does for an empty title.
            try {
                const auto title = json_text(api.get_list(list_id), "title");
                if (!title.empty()) list_name = title;
            } catch (const std::exception&) {}
            const auto due = read_google_due(json_text(t, "due"));
            const auto status = opt_text(t, "status");
            // Date and time are null independently of each other. The time is cut to its first
            // five characters, so 14:30:00 is returned as 14:30. A task without a status has a
            // null status and counts as not completed.
            return db::Json{
                {"id", json_text(t, "id")},
                {"list_id", list_id},
                {"list_name", list_name},
                {"title", json_text(t, "title")},
                {"notes", json_text(t, "notes")},
                {"due_date", due.date ? db::Json(db::format_date(*due.date)) : db::Json(nullptr)},
                {"due_time", due.time ? db::Json(db::format_time(*due.time).substr(0, 5)) : db::Json(nullptr)},
                {"status", status},
                {"completed", status == "completed"}};
        } catch (const google::GoogleApiError& e) {
            if (!not_found(e))
                tasks_log()->error("Reading Google task {} through {} failed: {}", task_id, account.email, e.what());
        } catch (const std::exception& e) {
            tasks_log()->error("Reading Google task {} through {} failed: {}", task_id, account.email, e.what());
        }
    }
    return std::nullopt;
}

db::Json TasksService::update_task(const std::string& list_id, const std::string& task_id,
                                   const std::optional<std::string>& title, const std::optional<std::string>& notes,
                                   const std::optional<std::string>& due_date,
                                   const std::optional<std::string>& due_time) {
    // Holds only the fields that were posted, so the patch leaves the others alone. An empty title
    // or notes text is still sent, as a posted value.
    json change = json::object();
    if (title) change["title"] = *title;
    if (notes) change["notes"] = *notes;
    // The time is looked at only together with a date; a time posted alone adds nothing to the
    // change.
    if (due_date) {
        try {
            const auto due = due_for(due_date, due_time);
            // A JSON null must be sent to clear the due, because leaving the key out would keep
            // the old one.
            change["due"] = due ? json(*due) : json(nullptr);  // the empty text clears it
        } catch (const core::Invalid& e) {
            return failure(e.what());
        }
    }
    if (change.empty()) return failure("No updates provided");
    for (const auto& account : models::GoogleAccount::active(db_)) {
        try {
            auto client = google::authorized_client(ctx_, account);
            google::TasksApi api(*client, google::google_endpoints(ctx_).tasks);
            // No lookup comes first: a 404 from the patch itself shows that this account does not
            // know the task, and the loop goes on.
            return task_result(api.patch_task(list_id, task_id, change));
        } catch (const google::GoogleApiError& e) {
            if (!not_found(e)) return failure(e.what());
        } catch (const std::exception& e) {
            tasks_log()->warn("Updating Google task {} through {} failed: {}", task_id, account.email, e.what());
        }
    }
    return failure(kTaskNotFound);
}

db::Json TasksService::toggle_task(const std::string& list_id, const std::string& task_id) {
    for (const auto& account : models::GoogleAccount::active(db_)) {
        try {
            auto client = google::authorized_client(ctx_, account);
            google::TasksApi api(*client, google::google_endpoints(ctx_).tasks);
            const auto t = api.get_task(list_id, task_id);
            // The contains check has to come first, since operator[] on a const json must not be
            // used with a missing key.
            const auto current = t.contains("status") && t["status"].is_string() ? t["status"].get<std::string>()
                                                                                 : std::string("needsAction");
            // Only needsAction turns into completed; any other status goes back to needsAction. A
            // task with no status counts as open, so its first toggle completes it.
            const std::string next = current == "needsAction" ? "completed" : "needsAction";
            api.patch_task(list_id, task_id, json{{"status", next}});
            return {{"success", true}, {"completed", next == "completed"}};
        } catch (const google::GoogleApiError& e) {
            if (!not_found(e)) return failure(e.what());
        } catch (const std::exception& e) {
            tasks_log()->warn("Toggling Google task {} through {} failed: {}", task_id, account.email, e.what());
        }
    }
    return failure(kTaskNotFound);
}

db::Json TasksService::create_task(const std::string& list_id, const std::string& title,
                                   const std::optional<std::string>& notes, const std::optional<std::string>& due_date,
                                   const std::optional<std::string>& due_time,
                                   const std::optional<std::string>& parent_task_id) {
    // Empty notes and an empty due date are left out of the new task, whereas update_task sends
    // them on to clear the stored values.
    json task{{"title", title}};
    if (notes && !notes->empty()) task["notes"] = *notes;
    try {
        if (auto due = due_for(due_date, due_time)) task["due"] = *due;
    } catch (const core::Invalid& e) {
        return failure(e.what());
    }
    // An empty parent id, as a form may post it, means a top-level task.
    const auto parent = parent_task_id && !parent_task_id->empty() ? parent_task_id : std::nullopt;
    for (const auto& account : models::GoogleAccount::active(db_)) {
        try {
            auto client = google::authorized_client(ctx_, account);
            google::TasksApi api(*client, google::google_endpoints(ctx_).tasks);
            // Asking for the list first separates two kinds of 404: here it means the account does
            // not have the list, so the next one is tried. Once the list is known, a 404 from the
            // insert, for instance for an unknown parent, ends the edit with Google's text.
            try {
                api.get_list(list_id);
            } catch (const google::GoogleApiError& e) {
                if (not_found(e)) continue;
                return failure(e.what());
            }
            return task_result(api.insert_task(list_id, task, parent));
        } catch (const google::GoogleApiError& e) {
            return failure(e.what());
        } catch (const std::exception& e) {
            tasks_log()->warn("Creating a Google task through {} failed: {}", account.email, e.what());
        }
    }
    return failure(kNoAccountForList);
}

db::Json TasksService::move_task(const std::string& source_list_id, const std::string& task_id,
                                 const std::string& target_list_id,
                                 const std::optional<std::string>& previous_task_id) {
    const auto previous = previous_task_id && !previous_task_id->empty() ? previous_task_id : std::nullopt;
    for (const auto& account : models::GoogleAccount::active(db_)) {
        try {
            auto client = google::authorized_client(ctx_, account);
            google::TasksApi api(*client, google::google_endpoints(ctx_).tasks);
            json source;
            // Reading the task finds the account that owns it and also fetches the content that a
            // move to another list has to copy. Only a 404 from this read passes on to the next
            // account; later Google errors end the move.
            try {
                source = api.get_task(source_list_id, task_id);
            } catch (const google::GoogleApiError& e) {
                if (not_found(e)) continue;
                return failure(e.what());
            }
            // Within one list Google moves the task itself, so no copy is made.
            if (source_list_id == target_list_id) {
                const auto moved = api.move_task(source_list_id, task_id, previous);
                return {{"success", true}, {"task_id", json_text(moved, "id")}};
            }
            return move_across(api, source, source_list_id, task_id, target_list_id, previous);
        } catch (const google::GoogleApiError& e) {
            return failure(e.what());
        } catch (const std::exception& e) {
            tasks_log()->warn("Moving Google task {} through {} failed: {}", task_id, account.email, e.what());
        }
    }
    return failure(kTaskNotFound);
}

// A move to another list: Google has no such move, so the task and its
// subtasks are created in the target list and then deleted from the source.
// When the source cannot be deleted the new ones are removed again, so the
// task never exists twice; the local copy follows the new ids, keeping its
// links to a person or organization.
db::Json TasksService::move_across(google::TasksApi& api, const json& source, const std::string& source_list_id,
                                   const std::string& task_id, const std::string& target_list_id,
                                   const std::optional<std::string>& previous) {
    // The subtasks are collected before anything is created, so a Google error while listing ends
    // the move with both lists unchanged.
    std::vector<json> subtasks;
    for (const auto& t : api.list_tasks(source_list_id, true, true))
        if (json_text(t, "parent") == task_id) subtasks.push_back(t);

    // The parent is inserted first, at top level and behind the requested task, because the
    // subtasks need its new id.
    const auto created = api.insert_task(target_list_id, carried(source), std::nullopt, previous);
    const auto new_id = json_text(created, "id");
    // Pairs of old and new id, parent first, extended as each copy is made. Undo reads it to know
    // what to delete, and the database update reads it to know which rows to change.
    std::vector<std::pair<std::string, std::string>> renamed{{task_id, new_id}};
    auto undo = [&](const std::string& why) {
        // Runs backwards so that the subtask copies go before their parent. A copy already gone is
        // fine, and a Google error on one does not stop the removal of the rest.
        for (auto it = renamed.rbegin(); it != renamed.rend(); ++it) {
            try {
                api.delete_task(target_list_id, it->second);
            } catch (const google::GoogleApiError& e) {
                if (!not_found(e))
                    tasks_log()->error("Removing the copy {} of a failed move failed: {}", it->second, e.what());
            }
        }
        return failure(why);
    };
    try {
        // Each copy is placed behind the one before, which keeps the listed order. With subtasks a
        // and b copied as A and B under T, a is inserted with no predecessor and b after A; an
        // undo then deletes B, A and T.
        std::optional<std::string> after;
        for (const auto& sub : subtasks) {
            const auto copy = api.insert_task(target_list_id, carried(sub), new_id, after);
            after = json_text(copy, "id");
            renamed.emplace_back(json_text(sub, "id"), *after);
        }
        // Comes last in this block so that the source stays whole until every copy exists; a
        // refusal up to and including this call can still be undone.
        api.delete_task(source_list_id, task_id);
    } catch (const google::GoogleApiError& e) {
        return undo(std::string("Could not move the task: ") + e.what());
    }
    // Subtasks Google did not delete with their parent.
    for (const auto& sub : subtasks) {
        // The original parent is gone by now, so there is no way back: a refusal is only logged
        // and the move still counts as done. A 404 is the expected answer for a subtask that went
        // with its parent.
        try {
            api.delete_task(source_list_id, json_text(sub, "id"));
        } catch (const google::GoogleApiError& e) {
            if (!not_found(e))
                tasks_log()->error("Deleting the moved subtask {} failed: {}", json_text(sub, "id"), e.what());
        }
    }
    // Several local rows may carry the same Google list id; the ordering makes the choice stable,
    // oldest first and then by id.
    const auto target_copy =
        db_.query_one("SELECT id FROM task_lists WHERE google_list_id = ? ORDER BY created_at, id", {target_list_id});
    // Rows are found by their old Google id and changed in place; a task with no local row simply
    // matches nothing. When the target list has no local row, task_list_id keeps its former value
    // and only the Google ids change.
    for (const auto& [old_id, now_id] : renamed) {
        if (target_copy)
            db_.exec(
                "UPDATE tasks SET google_task_id = ?, google_list_id = ?, task_list_id = ? WHERE google_task_id = ?",
                {now_id, target_list_id, target_copy->get<db::Uuid>(0), old_id});
        else
            db_.exec("UPDATE tasks SET google_task_id = ?, google_list_id = ? WHERE google_task_id = ?",
                     {now_id, target_list_id, old_id});
    }
    return {{"success", true}, {"task_id", new_id}, {"moved_to", target_list_id}};
}

}  // namespace qv::services
