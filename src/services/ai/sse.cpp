/*
 * Collects streamed bytes into lines and lines into events: feed() and finish() pass lines to
 * line(), and a blank line or the end of the body makes dispatch() call the sink.
 */
#include "services/ai/sse.hpp"

namespace qv::services::ai {

void SseParser::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (auto nl = pending_.find('\n', start); nl != std::string::npos; nl = pending_.find('\n', start)) {
        std::string_view text(pending_.data() + start, nl - start);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        line(text);
        start = nl + 1;
    }
    // The unfinished last line waits for the next piece, so a line cut anywhere, even between \r
    // and \n, is still read whole.
    pending_.erase(0, start);
}

void SseParser::finish() {
    if (!pending_.empty()) {
        std::string rest = std::move(pending_);
        pending_.clear();
        if (!rest.empty() && rest.back() == '\r') rest.pop_back();
        line(rest);
    }
    dispatch();
}

void SseParser::line(std::string_view text) {
    if (text.empty()) {
        dispatch();
        return;
    }
    if (text.front() == ':') return;  // a comment (keep-alive)
    auto colon = text.find(':');
    std::string_view field = text.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "event") {
        current_.event = std::string(value);
    } else if (field == "data") {
        if (has_data_) current_.data += '\n';
        current_.data.append(value);
        has_data_ = true;
    }
}

void SseParser::dispatch() {
    // The flag, not the text, decides: an empty data line still counts, while an event without one
    // is dropped.
    if (has_data_) sink_(current_);
    current_ = SseEvent{};
    has_data_ = false;
}

}  // namespace qv::services::ai
