#pragma once
// Named loggers. Every module logs through its own logger, named by its
// module path ("services.backup", "core.http"), and all of them write to one
// set of sinks: standard error by default, the log file in the desktop
// program, plus whatever a test captures.
//
//   static const auto log = core::logger("services.backup");
//   log->info("Backup {} written", name);
//
//   core::LogCapture capture;                 // in a test
//   ... run the code ...
//   EXPECT_TRUE(capture.contains("Backup 2025-03-05_101500_manual.zip written"));
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qv::core {

// The logger of one module, made on first use; the default logger of
// spdlog (spdlog::info) writes to the same sinks under the name "quorvella".
std::shared_ptr<spdlog::logger> logger(std::string_view module);

// Replaces the sinks every logger writes to (not the capturing ones).
void set_log_sinks(std::vector<spdlog::sink_ptr> sinks);
// The level of every logger, present and future.
void set_log_level(spdlog::level::level_enum level);

struct LogLine {
    std::string logger;
    spdlog::level::level_enum level;
    std::string message;
};

// Records every line logged while it lives (at any level the loggers let
// through); for tests that check exact log lines.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // Some line's message contains `text`.
    bool contains(std::string_view text) const;
    // Every message, one per line ("<logger> <level>: <message>").
    std::string text() const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace qv::core
