#pragma once
// What a call of the AI provider layer throws, as one comparable text:
// "auth <what()>" for ProviderAuthError, "rate <what()>" for
// ProviderRateLimitError, "error <what()>" for any other ProviderError, and
// "(no throw)" when it returns.
#include <functional>
#include <string>

namespace qv::testing {

std::string provider_error_of(const std::function<void()>& call);

}  // namespace qv::testing
