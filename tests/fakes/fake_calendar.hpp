#pragma once
// A stand-in for the calendar behind services::CalendarGateway: it records
// every event it is asked for (summary, local start, description, attendee,
// account, zone) and answers with an event id, with none, or with a failure.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "services/calendar_gateway.hpp"

namespace qv::testing {

class FakeCalendar : public services::CalendarGateway {
public:
    enum class Answer { event_id, no_id, fail };

    std::string get_timezone(db::Session& db) override;
    std::optional<std::string> create_event(db::Session& db, const services::CalendarEventRequest& event) override;

    void set_timezone(std::string zone);
    // What the following create_event calls do; a failure throws
    // CalendarServiceError with `failure_text`.
    void answer(Answer a, std::string failure_text = "Calendar API error: 403 Forbidden");

    std::vector<services::CalendarEventRequest> requests() const;
    int timezone_reads() const;

private:
    mutable std::mutex mu_;
    std::string zone_ = "Europe/Berlin";
    Answer answer_ = Answer::event_id;
    std::string failure_text_;
    std::vector<services::CalendarEventRequest> requests_;
    int timezone_reads_ = 0;
};

}  // namespace qv::testing
