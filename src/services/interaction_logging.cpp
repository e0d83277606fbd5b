/*
 * Records an interaction with a person and, on request, adds it to the person's notes and to a
 * calendar. log_interaction drives the work: it checks the medium, locks and loads the person,
 * inserts the interaction and extends the notes, while the small functions above it build the
 * texts and the start time. The event details are prepared before the commit and the calendar is
 * called after it. Standard exceptions from the calendar step are logged and not passed on, so the
 * caller still gets the interaction.
 */
#include "services/interaction_logging.hpp"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/coerce.hpp"
#include "services/section_rules.hpp"

namespace qv::services {

std::string english_date(db::Date d) {
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::chrono::year_month_day ymd{d};
    // Months count from 1 in chrono and from 0 in the table: March is 3 and reads entry 2.
    return fmt::format("{} {:02}, {:04}", months[static_cast<unsigned>(ymd.month()) - 1],
                       static_cast<unsigned>(ymd.day()), static_cast<int>(ymd.year()));
}

std::string interaction_notes_entry(std::string_view medium, const std::optional<db::Date>& date,
                                    const std::optional<std::string>& time, std::string_view notes) {
    std::string entry = "<p><strong>" + models::medium_title(medium) + "</strong> - ";
    entry += date ? english_date(*date) : "No date";
    // The time is plain text from the form and is escaped; the notes below are already rich text
    // and are added as they are.
    if (time && !time->empty()) entry += " at " + core::html_escape(*time);
    entry += "</p>";
    entry += notes;
    return entry;
}

std::string append_notes_entry(const std::optional<std::string>& notes, std::string_view entry) {
    if (!notes || notes->empty()) return std::string(entry);
    return *notes + "<p><br></p>" + std::string(entry);
}

namespace {
// One or two digits within [0, max].
std::optional<int> clock_part(std::string_view s, int max) {
    // The two-digit limit also keeps the sum at 99 or less, so it cannot overflow.
    if (s.empty() || s.size() > 2) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > max) return std::nullopt;
    return v;
}
}  // namespace

std::optional<LocalDateTime> event_start(db::Date date, const std::optional<std::string>& time) {
    if (!time || time->empty()) return LocalDateTime{date, 9, 0};
    const auto colon = time->find(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto h = clock_part(std::string_view(*time).substr(0, colon), 23);
    // Everything after the first colon counts as minutes, so "14:30:00" leaves "30:00", which is
    // too long and gives no time. "9:5" reads as 09:05.
    const auto m = clock_part(std::string_view(*time).substr(colon + 1), 59);
    if (!h || !m) return std::nullopt;
    return LocalDateTime{date, *h, *m};
}

std::string event_title(std::string_view medium, std::string_view full_name) {
    return models::medium_title(medium) + " with " + std::string(full_name);
}

void order_logged_card(std::vector<models::Interaction>& interactions) {
    std::stable_sort(interactions.begin(), interactions.end(), [](const auto& a, const auto& b) {
        // Two undated interactions compare as equal, which keeps the ordering valid for the sort
        // and leaves them in their given order.
        if (!a.interaction_date || !b.interaction_date) return !a.interaction_date && b.interaction_date;
        return *a.interaction_date > *b.interaction_date;
    });
}

LoggedInteraction log_interaction(db::Session& db, CalendarGateway& calendar, const db::Uuid& person_id,
                                  const InteractionLogForm& form) {
    const auto medium = core::from_string<core::InteractionMedium>(form.medium);
    // Builds the list of permitted values for the message; three values read as 'a', 'b' or 'c'.
    if (!medium) {
        std::string allowed;
        const auto values = core::values<core::InteractionMedium>();
        for (std::size_t i = 0; i < values.size(); ++i)
            allowed += (i == 0 ? "'" : i + 1 == values.size() ? " or '" : ", '") + std::string(values[i]) + "'";
        throw core::ValidationError({"body", "medium"}, "enum", "Input should be " + allowed, form.medium);
    }
    // The lock comes before the person is read because the notes are read, extended and written
    // back below. Without it, two interactions logged at once could overwrite each other's entry.
    if (db.lock_rows("persons", {person_id}).empty()) throw core::NotFound("Person not found");
    models::Collections with;
    // The e-mail rows are needed later for the attendee of the event.
    with.emails = true;
    auto person = models::Person::find(db, person_id, with);
    if (!person) throw core::NotFound("Person not found");

    LoggedInteraction out;
    auto& it = out.interaction;
    it.person_id = person_id;
    it.person_name = person->full_name;
    it.medium = core::EnumOrText<core::InteractionMedium>(*medium);
    if (form.interaction_date && !core::trim_view(*form.interaction_date).empty())
        it.interaction_date = db::coerce::date(std::string_view(*form.interaction_date));
    // Empty notes are stored as null. Notes of blanks alone are stored as sent but add no entry to
    // the person's notes.
    it.notes = form.notes && !form.notes->empty() ? form.notes : std::nullopt;
    it.source = core::EnumOrText<core::InteractionSource>(core::InteractionSource::manual);
    it.insert(db);

    if (form.append_to_notes && form.notes && !core::trim_view(*form.notes).empty()) {
        const auto entry =
            interaction_notes_entry(form.medium, it.interaction_date, form.interaction_time, *form.notes);
        person->notes = append_notes_entry(person->notes, entry);
        person->update(db);
        out.notes_appended = true;
    }

    // Nothing has been committed on this path, so the caller's commit has to cover the interaction
    // and the notes.
    if (!form.add_to_calendar || !it.interaction_date) return out;
    static const auto log = core::logger("services.interaction_logging");
    try {
        CalendarEventRequest event;
        event.timezone = calendar.get_timezone(db);
        const auto start = event_start(*it.interaction_date, form.interaction_time);
        // Thrown to reach the handler below. This is still before the commit, so the rows stay in
        // the caller's open unit and event_requested remains false.
        if (!start) throw CalendarServiceError("Invalid interaction time: " + form.interaction_time.value_or(""));
        event.start = *start;
        event.summary = event_title(form.medium, person->full_name);
        event.attendee_email = person->emails.empty() ? std::nullopt : person->primary_email();
        event.account_id = form.calendar_account_id;
        if (it.notes)
            if (auto text = strip_tags(*it.notes); !text.empty()) event.description = text;

        // The interaction and the notes entry are kept whatever the calendar answers.
        db.commit();
        // Set before the call, so it stays true even when the calendar refuses or gives no id.
        out.event_requested = true;
        log->info("Creating calendar event: {} at {}", event.summary, log_local(event.start));
        if (auto event_id = calendar.create_event(db, event)) {
            // The returned object and the stored row are both given the id, since the row was
            // inserted before the id existed.
            it.calendar_event_id = *event_id;
            db.exec("UPDATE interactions SET calendar_event_id = ? WHERE id = ?", {*event_id, it.id});
            log->info("Created calendar event {} for interaction {}", *event_id, it.id.str());
        } else {
            log->warn("The calendar gave no event id for interaction {}", it.id.str());
        }
    } catch (const std::exception& e) {
        // The exception ends here: the interaction matters more than its event, and the caller
        // sees the failure only as a missing event id.
        log->error("Failed to create calendar event: {}", e.what());
        std::cout << "Failed to create calendar event: " << e.what() << std::endl;
    }
    return out;
}

}  // namespace qv::services
