#include "services/ai/factory.hpp"

#include <mutex>

#include "core/config.hpp"
#include "core/text.hpp"
#include "models/ai_provider.hpp"
#include "services/ai/anthropic.hpp"
#include "services/ai/api_keys.hpp"
#include "services/ai/gemini.hpp"
#include "services/ai/key_mask.hpp"
#include "services/ai/log.hpp"
#include "services/ai/openai.hpp"
#include "services/app_context.hpp"

namespace qv::services::ai {

namespace {

auto log() {
    static const auto logger = ai_logger("factory");
    return logger;
}

struct Registry {
    std::mutex mu;
    std::vector<std::pair<std::string, ProviderRegistration>> providers;  // in registration order
    std::map<std::string, SearchKeyCheck> search_checks;

    Registry() {
        providers.emplace_back(
            "openai",
            ProviderRegistration{[](std::string key, VendorEndpoint endpoint) {
                                     return std::make_unique<OpenAIProvider>(std::move(key), std::move(endpoint));
                                 },
                                 openai::MODELS, [](const core::QuorvellaConfig& c) { return c.openai_base_url; }});
        providers.emplace_back(
            "anthropic", ProviderRegistration{
                             [](std::string key, VendorEndpoint endpoint) {
                                 return std::make_unique<AnthropicProvider>(std::move(key), std::move(endpoint));
                             },
                             anthropic::MODELS, [](const core::QuorvellaConfig& c) { return c.anthropic_base_url; }});
        providers.emplace_back(
            "google",
            ProviderRegistration{[](std::string key, VendorEndpoint endpoint) {
                                     return std::make_unique<GoogleProvider>(std::move(key), std::move(endpoint));
                                 },
                                 gemini::MODELS, [](const core::QuorvellaConfig& c) { return c.gemini_base_url; }});
    }

    std::optional<ProviderRegistration> find(std::string_view kind) {
        std::lock_guard lock(mu);
        for (const auto& [k, r] : providers)
            if (k == kind) return r;
        return std::nullopt;
    }
};

Registry& registry() {
    static Registry r;
    return r;
}

std::optional<SearchKeyCheck> search_check(const std::string& kind) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.search_checks.find(kind);
    if (it == r.search_checks.end()) return std::nullopt;
    return it->second;
}

}  // namespace

void register_provider(const std::string& api_type, ProviderRegistration registration) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    for (auto& [kind, existing] : r.providers) {
        if (kind == api_type) {
            existing = std::move(registration);
            return;
        }
    }
    r.providers.emplace_back(api_type, std::move(registration));
}

std::vector<std::string> registered_provider_kinds() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    std::vector<std::string> out;
    for (const auto& [kind, _] : r.providers) out.push_back(kind);
    return out;
}

void register_search_key_check(const std::string& api_type, SearchKeyCheck check) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (check)
        r.search_checks[api_type] = std::move(check);
    else
        r.search_checks.erase(api_type);
}

VendorEndpoint vendor_endpoint(const AppContext& ctx, const std::string& api_type) {
    VendorEndpoint e;
    e.http = &ctx.http();
    if (auto reg = registry().find(api_type); reg && reg->base_url) e.base_url = reg->base_url(*ctx.settings());
    return e;
}

nlohmann::json AvailableProvider::to_json() const {
    return {{"name", name}, {"api_type", api_type}, {"models", models}, {"is_local", is_local}};
}

std::string unknown_provider_message(const std::string& provider_name) {
    return "Unknown provider: " + provider_name + ". Available: " + quoted_list(registered_provider_kinds());
}

std::string provider_cache_key(const std::string& provider_name, const std::string& api_key) {
    return provider_name + ":" + core::utf8_truncate(api_key, 8);
}

namespace {

// Instances are reused only for the very key they hold: keys of one vendor
// share their first characters ("sk-ant-a…"), so the short form alone would
// hand a second key the instance of the first.
std::string instance_key(const std::string& provider_name, const std::string& api_key) {
    return provider_cache_key(provider_name, api_key) + "\n" + api_key;
}

}  // namespace

ProviderFactory::ProviderFactory(AppContext& ctx, db::Session& db) : ctx_(ctx), db_(db) {}

std::optional<std::string> ProviderFactory::stored_key(const std::string& provider_name) {
    if (!core::from_string<core::AIProviderType>(provider_name)) return std::nullopt;
    auto row = models::AIProvider::first_of_type(db_, provider_name, /*active_only=*/true);
    if (!row) return std::nullopt;
    for (const auto& key : row->api_keys) {
        // A key whose last test failed is passed over; an untested one counts.
        if (is_key_usable(key.is_valid)) return read_api_key_for(key, ctx_, provider_name);
    }
    return std::nullopt;
}

BaseProvider& ProviderFactory::get_provider(const std::string& provider_name,
                                            const std::optional<std::string>& api_key) {
    auto registration = registry().find(provider_name);
    if (!registration) throw ProviderError(unknown_provider_message(provider_name), provider_name);
    const std::optional<std::string> key = api_key ? api_key : stored_key(provider_name);
    if (!key || key->empty()) throw ProviderError("No API key configured for " + provider_name, provider_name);
    const std::string cache_key = instance_key(provider_name, *key);
    if (auto it = cache_.find(cache_key); it != cache_.end()) return *it->second;
    auto made = registration->make(*key, vendor_endpoint(ctx_, provider_name));
    auto& slot = cache_[cache_key];
    slot = std::move(made);
    return *slot;
}

std::vector<AvailableProvider> ProviderFactory::get_available_providers() {
    std::vector<AvailableProvider> out;
    for (const auto& row : models::AIProvider::all(db_)) {
        if (!row.is_active) continue;
        auto registration = registry().find(row.api_type.str());
        if (!registration) continue;
        // The key the provider would use must be there and readable: a key
        // stored under another encryption key leaves the provider unusable.
        const models::AIAPIKey* usable = nullptr;
        for (const auto& key : row.api_keys) {
            if (is_key_usable(key.is_valid)) {
                usable = &key;
                break;
            }
        }
        if (!usable || key_readability(*usable, ctx_) != KeyReadability::readable) continue;
        out.push_back({row.name, row.api_type.str(), registration->models, row.is_local});
    }
    return out;
}

nlohmann::json ProviderFactory::available_providers_json() {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& p : get_available_providers()) out.push_back(p.to_json());
    return out;
}

BaseProvider* ProviderFactory::get_default_provider() {
    for (const char* kind : {"anthropic", "openai", "google"}) {
        try {
            return &get_provider(kind);
        } catch (const ProviderError&) {}
    }
    return nullptr;
}

std::vector<std::string> ProviderFactory::get_provider_models(const std::string& provider_name) {
    auto registration = registry().find(provider_name);
    return registration ? registration->models : std::vector<std::string>{};
}

bool ProviderFactory::validate_api_key(const std::string& provider_name, const std::string& api_key) {
    try {
        if (auto registration = registry().find(provider_name)) {
            return registration->make(api_key, vendor_endpoint(ctx_, provider_name))->validate_key();
        }
        if (provider_name == "google_custom_search") {
            auto row = models::AIProvider::first_of_type(db_, provider_name, /*active_only=*/false);
            if (!row) {
                log()->warn("Google Custom Search provider not found");
                return false;
            }
            if (!row->config || row->config->is_null()) {
                log()->warn("Google Custom Search provider has no config");
                return false;
            }
            const auto engine = row->config->is_object() && row->config->contains("search_engine_id") &&
                                        (*row->config)["search_engine_id"].is_string()
                                    ? (*row->config)["search_engine_id"].get<std::string>()
                                    : std::string();
            if (engine.empty()) {
                log()->warn("Google Custom Search provider has no search_engine_id in config");
                return false;
            }
            log()->info("Testing Google Search with search_engine_id: {}...", core::utf8_truncate(engine, 8));
            try {
                auto check = search_check(provider_name);
                return check && (*check)(ctx_, api_key, nlohmann::json(*row->config));
            } catch (const std::exception& e) {
                log()->error("Google Custom Search validation error: {}", redact_key(e.what(), api_key));
                return false;
            }
        }
        if (provider_name == "brave_search" || provider_name == "youtube" || provider_name == "listen_notes") {
            auto check = search_check(provider_name);
            if (!check) {
                log()->warn("No search client to test {} keys with", provider_name);
                return false;
            }
            auto row = models::AIProvider::first_of_type(db_, provider_name, /*active_only=*/false);
            nlohmann::json config = row && row->config ? nlohmann::json(*row->config) : nlohmann::json::object();
            return (*check)(ctx_, api_key, config);
        }
    } catch (const std::exception& e) {
        log()->warn("Key test of {} failed: {}", provider_name, redact_key(e.what(), api_key));
    }
    return false;
}

}  // namespace qv::services::ai
