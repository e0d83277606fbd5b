#pragma once
// A fixture for the assistant's services on both databases: the schema, an
// application context with an encryption key, the search and model-vendor fakes, and helpers
// that store provider rows with encrypted keys.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_ai_vendors.hpp"
#include "models/ai_provider.hpp"
#include "support/test_env.hpp"

namespace qv::testing {

class AIServicesTest : public BothDatabases {
protected:
    void SetUp() override;
    void TearDown() override;

    // A provider row of the kind (active unless told) with `config`.
    models::AIProvider provider(const std::string& kind, bool active = true,
                                std::optional<nlohmann::json> config = std::nullopt);
    // A key of the provider, encrypted with the context's key.
    models::AIAPIKey key(const models::AIProvider& p, const std::string& plain,
                         std::optional<bool> valid = std::nullopt);
    // A provider of the kind with one untested key (Google: with a search engine id).
    void configure_search(const std::string& kind, const std::string& plain = "key-1");

    const std::string encryption_key;
    FakeSearchServices search;
    FakeAIVendors vendors;
    std::unique_ptr<db::Session> s;
    std::unique_ptr<TestContext> ctx;

public:
    AIServicesTest();
};

}  // namespace qv::testing
