#pragma once
// Server-sent events, as the vendors stream their answers: fed the body in
// pieces as it arrives, hands out each complete event (its "event:" name and
// its "data:" lines joined by newlines).
#include <functional>
#include <string>
#include <string_view>

namespace qv::services::ai {

struct SseEvent {
    std::string event;  // empty when the event named none
    std::string data;
};

class SseParser {
public:
    using Sink = std::function<void(const SseEvent&)>;
    explicit SseParser(Sink sink) : sink_(std::move(sink)) {}

    void feed(std::string_view bytes);
    // Hands out an event still open at the end of the body.
    void finish();

private:
    void line(std::string_view text);
    void dispatch();

    Sink sink_;
    std::string pending_;
    SseEvent current_;
    bool has_data_ = false;
};

}  // namespace qv::services::ai
