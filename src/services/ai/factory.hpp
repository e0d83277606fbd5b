#pragma once
// The provider factory: maps a provider kind to its implementation, finds
// the kind's API key in the provider tables, keeps the instances it made for
// reuse (for as long as the factory lives: one request, one chat turn) and
// tests keys of AI and search services for the settings page.
//
//   auto factory = get_provider_factory(ctx, db);
//   BaseProvider& claude = factory.get_provider("anthropic");   // ProviderError when unusable
//   factory.get_available_providers();   // [{name, api_type, models, is_local}, …]
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/session.hpp"
#include "services/ai/provider.hpp"
#include "services/ai/vendor_http.hpp"

namespace qv::core {
struct QuorvellaConfig;
}
namespace qv::services {
class AppContext;
}

namespace qv::services::ai {

// One implementation in the registry: how to make it from a key and an
// endpoint, its models, and where its vendor is (the configured base address).
struct ProviderRegistration {
    std::function<std::unique_ptr<BaseProvider>(std::string api_key, VendorEndpoint endpoint)> make;
    std::vector<std::string> models;
    std::function<std::string(const core::QuorvellaConfig&)> base_url;
};

// Adds or replaces the implementation of a kind (the three vendors are
// registered first, in the order openai, anthropic, google).
void register_provider(const std::string& api_type, ProviderRegistration registration);
// The registered kinds in registration order.
std::vector<std::string> registered_provider_kinds();

// A key test of a search service (the search clients register theirs):
// given the key and the provider row's configuration, true when a minimal
// search works. Throwing counts as false.
using SearchKeyCheck = std::function<bool(AppContext& ctx, const std::string& api_key, const nlohmann::json& config)>;
// An empty check removes the kind's check.
void register_search_key_check(const std::string& api_type, SearchKeyCheck check);

// The endpoint of a registered kind under `config` and the application's HTTP client.
VendorEndpoint vendor_endpoint(const AppContext& ctx, const std::string& api_type);

// One usable chat provider, as the chat routes list them.
struct AvailableProvider {
    std::string name;      // the row's display name
    std::string api_type;  // the kind
    std::vector<std::string> models;
    bool is_local = false;
    nlohmann::json to_json() const;
};

class ProviderFactory {
public:
    ProviderFactory(AppContext& ctx, db::Session& db);

    // The provider of a kind with the given key, or with the stored key of
    // the first active row of that kind. Throws ProviderError for a kind
    // without implementation, without a usable key, or whose key cannot be read.
    BaseProvider& get_provider(const std::string& provider_name,
                               const std::optional<std::string>& api_key = std::nullopt);
    BaseProvider& get_provider_by_type(const std::string& api_type) { return get_provider(api_type); }
    // The active rows with a usable, readable key and an implementation, in database order.
    std::vector<AvailableProvider> get_available_providers();
    nlohmann::json available_providers_json();
    // "anthropic", then "openai", then "google": the first that can be made, else null.
    BaseProvider* get_default_provider();
    // Tests a key of an AI or search service; never throws.
    bool validate_api_key(const std::string& provider_name, const std::string& api_key);

    static std::vector<std::string> get_supported_providers() { return registered_provider_kinds(); }
    // A copy of the kind's model list; empty for a kind without implementation.
    static std::vector<std::string> get_provider_models(const std::string& provider_name);

private:
    std::optional<std::string> stored_key(const std::string& provider_name);

    AppContext& ctx_;
    db::Session& db_;
    std::map<std::string, std::unique_ptr<BaseProvider>> cache_;
};

inline ProviderFactory get_provider_factory(AppContext& ctx, db::Session& db) { return ProviderFactory(ctx, db); }

// "Unknown provider: {name}. Available: ['openai', 'anthropic', 'google']"
std::string unknown_provider_message(const std::string& provider_name);
// "{name}:{first 8 characters of the key}", how a cached instance is named
// (an instance is reused only for the same whole key).
std::string provider_cache_key(const std::string& provider_name, const std::string& api_key);

}  // namespace qv::services::ai
