#include "services/ai/log.hpp"

namespace qv::services::ai {

std::shared_ptr<spdlog::logger> ai_logger(const std::string& module) {
    const std::string name = "ai." + module;
    if (auto existing = spdlog::get(name)) return existing;
    auto made = spdlog::default_logger()->clone(name);
    spdlog::register_logger(made);
    return made;
}

}  // namespace qv::services::ai
