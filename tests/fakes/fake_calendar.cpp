#include "fakes/fake_calendar.hpp"

namespace qv::testing {

std::string FakeCalendar::get_timezone(db::Session&) {
    std::lock_guard lock(mu_);
    ++timezone_reads_;
    return zone_;
}

std::optional<std::string> FakeCalendar::create_event(db::Session&, const services::CalendarEventRequest& event) {
    std::lock_guard lock(mu_);
    requests_.push_back(event);
    switch (answer_) {
    case Answer::event_id: return "evt-" + std::to_string(requests_.size());
    case Answer::no_id: return std::nullopt;
    case Answer::fail: break;
    }
    throw services::CalendarServiceError(failure_text_);
}

void FakeCalendar::set_timezone(std::string zone) {
    std::lock_guard lock(mu_);
    zone_ = std::move(zone);
}

void FakeCalendar::answer(Answer a, std::string failure_text) {
    std::lock_guard lock(mu_);
    answer_ = a;
    failure_text_ = std::move(failure_text);
}

std::vector<services::CalendarEventRequest> FakeCalendar::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

int FakeCalendar::timezone_reads() const {
    std::lock_guard lock(mu_);
    return timezone_reads_;
}

}  // namespace qv::testing
