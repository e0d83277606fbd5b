#pragma once
// Logging an interaction from the person page: the interaction itself, an
// optional entry in the person's notes and an optional calendar event.
// The rules of the notes entry and of the event are pure functions here.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/timestamp.hpp"
#include "models/interaction.hpp"
#include "models/person.hpp"
#include "services/calendar_gateway.hpp"

namespace qv::services {

// "Mar 05, 2025": English month abbreviation, two-digit day, four-digit year,
// whatever the process locale.
std::string english_date(db::Date d);

// The entry a logged interaction adds to the person's notes:
// "<p><strong>Video Call</strong> - Mar 05, 2025 at 14:30</p>" followed by
// the interaction's notes. Without a date the date reads "No date"; the time
// (HTML-escaped) is left out when none was sent.
std::string interaction_notes_entry(std::string_view medium, const std::optional<db::Date>& date,
                                    const std::optional<std::string>& time, std::string_view notes);
// The person's notes with the entry appended after an empty paragraph, or
// the entry alone when there were none.
std::string append_notes_entry(const std::optional<std::string>& notes, std::string_view entry);

// The event's start: the day at the time sent ("H:MM" or "HH:MM"), or at
// 09:00 when none was sent; none when the time does not read.
std::optional<LocalDateTime> event_start(db::Date date, const std::optional<std::string>& time);

// "Video Call with Ada Lovelace".
std::string event_title(std::string_view medium, std::string_view full_name);

// The order of the interactions card after logging: undated interactions
// first, then newest date first; equal keys keep their order.
void order_logged_card(std::vector<models::Interaction>& interactions);

// The log form of the person page, as sent.
struct InteractionLogForm {
    std::string medium;                           // an InteractionMedium value, else 422
    std::optional<std::string> interaction_date;  // "YYYY-MM-DD"; anything else: no date
    std::optional<std::string> interaction_time;  // "HH:MM"
    std::optional<std::string> notes;             // rich text
    bool add_to_calendar = false;
    std::optional<db::Uuid> calendar_account_id;  // none: the first active account
    bool append_to_notes = false;
};

struct LoggedInteraction {
    models::Interaction interaction;
    bool notes_appended = false;
    bool event_requested = false;  // a calendar event was asked of the calendar
};

// Stores the interaction (source "manual", the person's full name copied),
// appends the notes entry when asked and the notes hold more than blanks,
// and, when asked and the interaction has a date, asks `calendar` for a
// one-hour event in the calendar settings' zone: the medium with the
// person's name as title, the notes without tags as description, the
// person's primary (else first) e-mail row as attendee. A failure of the
// event (a time that does not read, no active account, a refusal) is logged
// and the interaction stays without event id.
//
// Two units: the interaction and the notes entry are committed before the
// calendar is called, so that no lock is held during the outside call and a
// failure there loses nothing; the event id is written in a second unit that
// the caller commits. Throws core::NotFound "Person not found".
LoggedInteraction log_interaction(db::Session& db, CalendarGateway& calendar, const db::Uuid& person_id,
                                  const InteractionLogForm& form);

}  // namespace qv::services
