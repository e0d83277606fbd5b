/*
 * Runs a call and turns a provider exception into prefixed text; the specific types are caught
 * before ProviderError, and exceptions of other kinds pass through to the test.
 */
#include "support/provider_errors.hpp"

#include "services/ai/provider.hpp"

namespace qv::testing {

std::string provider_error_of(const std::function<void()>& call) {
    using namespace services::ai;
    try {
        call();
    } catch (const ProviderAuthError& e) {
        return std::string("auth ") + e.what();
    } catch (const ProviderRateLimitError& e) {
        return std::string("rate ") + e.what();
    } catch (const ProviderError& e) {
        return std::string("error ") + e.what();
    }
    return "(no throw)";
}

}  // namespace qv::testing
