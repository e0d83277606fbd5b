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

}  // namespace qv::services
