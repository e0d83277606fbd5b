/*
 * Hands out named spdlog loggers that write to the same two fan-out sinks, one for the real
 * outputs and one for captures. Because the loggers hold the fan-outs and not the final sinks,
 * set_log_sinks and LogCapture also reach loggers handed out earlier. The one Hub, made at first
 * use, owns the fan-outs, the logger map and the current level. A LogCapture hangs its own sink on
 * the capture side for as long as it lives.
 */
#include "core/logging.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>

namespace qv::core {

namespace {

// Two fan-out sinks: the outputs (replaceable) and the captures of tests.
struct Hub {
    std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::sinks::dist_sink_mt> captures = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::mutex mu;  // guards the two members below
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    spdlog::level::level_enum level = spdlog::level::info;

    Hub() {
        outputs->add_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
        auto fallback = make("quorvella");
        spdlog::set_default_logger(fallback);
    }

    // The caller must hold mu; the constructor may call it without, as no other thread can reach
    // the Hub before hub() returns it.
    std::shared_ptr<spdlog::logger> make(const std::string& name) {
        auto l = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{outputs, captures});
        l->set_level(level);
        l->flush_on(spdlog::level::info);
        loggers.emplace(name, l);
        return l;
    }
};

Hub& hub() {
    static Hub* h = new Hub();  // never destroyed: threads may log while the process ends
    return *h;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view module) {
    Hub& h = hub();
    std::lock_guard lock(h.mu);
    // The transparent std::less<> lets a string_view be looked up without building a string.
    if (auto it = h.loggers.find(module); it != h.loggers.end()) return it->second;
    return h.make(std::string(module));
}

void set_log_sinks(std::vector<spdlog::sink_ptr> sinks) {
    Hub& h = hub();
    h.outputs->set_sinks(std::move(sinks));
}

void set_log_level(spdlog::level::level_enum level) {
    Hub& h = hub();
    std::lock_guard lock(h.mu);
    h.level = level;
    for (auto& [name, l] : h.loggers) l->set_level(level);
    // The default logger may have been replaced by one that is not in the map.
    spdlog::default_logger()->set_level(level);
}

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> lines() {
        // base_sink holds this mutex while sink_it_ runs, so the copy never shows a half-written
        // line.
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The message only views its texts for the length of the call, so they are copied.
        lines_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                          std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

private:
    std::vector<LogLine> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    Hub& h = hub();
    // The default logger may have been replaced since; captures follow it too.
    auto def = spdlog::default_logger();
    auto& sinks = def->sinks();
    // Adding the fan-out a second time would record every line of the default logger twice.
    if (std::find(sinks.begin(), sinks.end(), h.captures) == sinks.end()) sinks.push_back(h.captures);
    h.captures->add_sink(sink_);
}

LogCapture::~LogCapture() { hub().captures->remove_sink(sink_); }

std::vector<LogLine> LogCapture::lines() const { return sink_->lines(); }

bool LogCapture::contains(std::string_view text) const {
    for (const auto& l : sink_->lines())
        if (l.message.find(text) != std::string::npos) return true;
    return false;
}

std::string LogCapture::text() const {
    std::string out;
    for (const auto& l : sink_->lines()) {
        const auto level = spdlog::level::to_string_view(l.level);
        // A line reads like "core.http debug: message".
        out += l.logger + " " + std::string(level.begin(), level.end()) + ": " + l.message + "\n";
    }
    return out;
}

}  // namespace qv::core
