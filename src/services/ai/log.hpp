#pragma once
// The loggers of the AI services, one per module ("ai.anthropic", "ai.factory", …).
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace qv::services::ai {

std::shared_ptr<spdlog::logger> ai_logger(const std::string& module);

}  // namespace qv::services::ai
