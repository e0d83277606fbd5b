#include "services/interaction_logging.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"

namespace qv::services {

std::string english_date(db::Date d) {
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::chrono::year_month_day ymd{d};
    return fmt::format("{} {:02}, {:04}", months[static_cast<unsigned>(ymd.month()) - 1],
                       static_cast<unsigned>(ymd.day()), static_cast<int>(ymd.year()));
}

std::string interaction_notes_entry(std::string_view medium, const std::optional<db::Date>& date,
                                    const std::optional<std::string>& time, std::string_view notes) {
    std::string entry = "<p><strong>" + models::medium_title(medium) + "</strong> - ";
    entry += date ? english_date(*date) : "No date";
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
    const auto m = clock_part(std::string_view(*time).substr(colon + 1), 59);
    if (!h || !m) return std::nullopt;
    return LocalDateTime{date, *h, *m};
}

std::string event_title(std::string_view medium, std::string_view full_name) {
    return models::medium_title(medium) + " with " + std::string(full_name);
}

void order_logged_card(std::vector<models::Interaction>& interactions) {
    std::stable_sort(interactions.begin(), interactions.end(), [](const auto& a, const auto& b) {
        if (!a.interaction_date || !b.interaction_date) return !a.interaction_date && b.interaction_date;
        return *a.interaction_date > *b.interaction_date;
    });
}

}  // namespace qv::services
