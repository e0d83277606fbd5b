/*
 * Stores recurring templates and the occurrences generated from them, both as rows of the tasks
 * table. A template carries a flag, a rule text and a next date; an occurrence points back to it
 * through recurrence_parent_id. Date arithmetic is left to the recurrence functions, and
 * references, the default list and reading a task back to the local tasks service. Methods that
 * change an existing task lock its row before reading it, so the values they write back rest on a
 * current read.
 */
#include "services/recurring_tasks.hpp"

#include "core/logging.hpp"
#include "services/local_tasks.hpp"

namespace qv::services {

namespace {

const auto& log() {
    static const auto l = core::logger("services.recurring_tasks");
    return l;
}

}  // namespace

RecurringTasksService get_recurring_tasks_service(db::Session& db, const core::Clock& clock) {
    return RecurringTasksService(db, clock);
}

// The local day of the service's own clock. Generation starts from it when a template has neither
// a next date nor a due date.
db::Date RecurringTasksService::today() const { return db::Date{core::local_today(clock_)}; }

models::Task RecurringTasksService::create_recurring_template(models::Task values, const std::string& recurrence_rule,
                                                              Day start_date) {
    // Called for its exception only: an unreadable rule stops here, before a row is written.
    services::parse_recurrence_rule(recurrence_rule);
    auto tasks = get_local_tasks_service(db_, clock_);
    // Only the fields copied here are taken from the caller; others, such as recurrence_parent_id,
    // keep the defaults of a new task.
    models::Task t;
    t.title = std::move(values.title);
    t.task_list_id = values.task_list_id;
    t.notes = std::move(values.notes);
    t.priority = values.priority;
    t.estimated_minutes = values.estimated_minutes;
    t.person_id = values.person_id;
    t.organization_id = values.organization_id;
    tasks.check_references(t);
    if (!t.task_list_id) {
        // Without a default list the template is stored with no list.
        if (auto def = tasks.get_default_task_list()) t.task_list_id = def->id;
    }
    t.is_recurring_template = true;
    t.recurrence_rule = recurrence_rule;
    // The start date is itself the first occurrence: with both dates equal, the first generated
    // task is due on that day and not one step later.
    t.due_date = t.next_occurrence_date = start_date;
    t.sort_order = 0;
    t.insert(db_);
    log()->info("Created recurring template: {} ({})", t.title, recurrence_rule);
    return tasks.get_task(t.id);
}

models::Task RecurringTasksService::update_recurrence_rule(const db::Uuid& task_id, const std::string& rule) {
    services::parse_recurrence_rule(rule);
    if (db_.lock_rows("tasks", {task_id}).empty()) {
        throw RecurringTasksError("Task " + task_id.str() + " not found", core::ErrorKind::not_found);
    }
    auto tasks = get_local_tasks_service(db_, clock_);
    auto t = tasks.get_task(task_id);
    t.is_recurring_template = true;
    t.recurrence_rule = rule;
    // Counted from the due date, so the next date lies one step after it: FREQ=DAILY with due date
    // 1 March gives 2 March. If the new rule has ended by then, this throws before the update and
    // the row stays as it was. Without a due date the stored next date is kept.
    if (t.due_date) t.next_occurrence_date = services::calculate_next_date(rule, *t.due_date);
    t.update(db_);
    log()->info("Updated recurrence rule for task {}: {}", task_id.str(), rule);
    return tasks.get_task(task_id);
}

models::Task RecurringTasksService::generate_next_occurrence(const db::Uuid& template_id) {
    // The template is held while its next date is read and moved on, so two
    // requests never generate the same occurrence.
    if (db_.lock_rows("tasks", {template_id}).empty()) {
        throw RecurringTasksError("Template " + template_id.str() + " not found");
    }
    auto tasks = get_local_tasks_service(db_, clock_);
    auto tpl = tasks.get_task(template_id);
    if (!tpl.is_recurring_template) throw RecurringTasksError("Task is not a recurring template");
    if (!tpl.recurrence_rule || tpl.recurrence_rule->empty())
        throw RecurringTasksError("Template has no recurrence rule");

    const auto info = services::parse_recurrence_rule(*tpl.recurrence_rule);
    // COUNT is measured against the rows that point to this template, not against a stored
    // counter.
    const auto generated =
        db_.scalar<long long>("SELECT COUNT(*) FROM tasks WHERE recurrence_parent_id = ?", {template_id});
    // Throws for an ended rule before anything is inserted. With FREQ=MONTHLY and next date 31
    // January 2025, the occurrence is due that day and the template moves to 28 February.
    const auto plan = plan_next_occurrence(info, tpl.next_occurrence_date, tpl.due_date, today(), generated);

    models::Task occ;
    occ.title = tpl.title;
    occ.task_list_id = tpl.task_list_id;
    occ.notes = tpl.notes;
    occ.priority = tpl.priority;
    occ.estimated_minutes = tpl.estimated_minutes;
    occ.person_id = tpl.person_id;
    occ.organization_id = tpl.organization_id;
    occ.due_date = plan.due_date;
    // This link is what the count above and get_generated_instances find the occurrence by.
    occ.recurrence_parent_id = template_id;
    occ.sort_order = 0;
    occ.insert(db_);

    // Must go with the insert: if the date stayed, the next call would generate the same due date
    // again.
    tpl.next_occurrence_date = plan.next_occurrence_date;
    tpl.update(db_);
    log()->info("Generated occurrence for template {}, due {}", template_id.str(), db::format_date(plan.due_date));
    return tasks.get_task(occ.id);
}

std::vector<models::Task> RecurringTasksService::get_recurring_templates() {
    // The id settles equal titles, so the order is the same on each call.
    return models::query_tasks(db_, "WHERE t.is_recurring_template = ?", {true}, " ORDER BY t.title, t.id", today());
}

std::vector<models::Task> RecurringTasksService::get_generated_instances(const db::Uuid& template_id) {
    return models::query_tasks(db_, "WHERE t.recurrence_parent_id = ?", {template_id},
                               " ORDER BY t.due_date DESC, t.created_at DESC, t.id", today());
}

models::Task RecurringTasksService::disable_recurrence(const db::Uuid& task_id) {
    if (db_.lock_rows("tasks", {task_id}).empty()) {
        throw RecurringTasksError("Task " + task_id.str() + " not found", core::ErrorKind::not_found);
    }
    auto tasks = get_local_tasks_service(db_, clock_);
    auto t = tasks.get_task(task_id);
    // The rule and the next date go together with the flag. The due date stays, and occurrences
    // already generated keep their link, since only this row is written.
    t.is_recurring_template = false;
    t.recurrence_rule = std::nullopt;
    t.next_occurrence_date = std::nullopt;
    t.update(db_);
    log()->info("Disabled recurrence for task {}", task_id.str());
    return tasks.get_task(task_id);
}

}  // namespace qv::services
