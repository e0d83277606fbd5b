#pragma once
// Recurring tasks: templates (tasks carrying a recurrence rule), the
// occurrences generated from them on request, and turning recurrence on and
// off for a task. The rules themselves are services/recurrence.hpp.
//
// A template's next_occurrence_date is the due date of the next occurrence to
// generate: a template made with a start date generates its first occurrence
// on that date; a task made recurring gets the rule's first date after its
// due date. Generation stops at the rule's end (UNTIL, COUNT).
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "db/session.hpp"
#include "models/task.hpp"
#include "services/recurrence.hpp"

namespace qv::services {

class RecurringTasksService {
public:
    RecurringTasksService(db::Session& db, const core::Clock& clock) : db_(db), clock_(clock) {}

    db::Date today() const;

    RecurrenceInfo parse_recurrence_rule(const std::string& rule) const {
        return services::parse_recurrence_rule(rule);
    }
    Day calculate_next_date(const std::string& rule, std::optional<Day> from_date = std::nullopt) const {
        return services::calculate_next_date(rule, from_date.value_or(today()));
    }

    // A pending template from the given values (title, list, notes, priority,
    // estimate, person, organization) due on `start_date`, in the default
    // list when none is named. The rule is checked first.
    models::Task create_recurring_template(models::Task values, const std::string& recurrence_rule, Day start_date);
    // Makes the task a template; with a due date its next date becomes the
    // rule's first date after it. "Task {id} not found" is a 404.
    models::Task update_recurrence_rule(const db::Uuid& task_id, const std::string& rule);
    models::Task generate_next_occurrence(const db::Uuid& template_id);
    std::vector<models::Task> get_recurring_templates();
    std::vector<models::Task> get_generated_instances(const db::Uuid& template_id);
    models::Task disable_recurrence(const db::Uuid& task_id);

private:
    db::Session& db_;
    const core::Clock& clock_;
};

RecurringTasksService get_recurring_tasks_service(db::Session& db, const core::Clock& clock);

}  // namespace qv::services
