#pragma once
// The loggers of the AI services, one per module ("services.ai.anthropic", …).
#include <memory>
#include <string>

#include "core/logging.hpp"

namespace qv::services::ai {

inline std::shared_ptr<spdlog::logger> ai_logger(const std::string& module) {
    return core::logger("services.ai." + module);
}

}  // namespace qv::services::ai
