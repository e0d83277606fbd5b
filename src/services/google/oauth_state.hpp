#pragma once
// Pending OAuth consent flows: the state token handed to Google with the
// consent request, and the local page to return to once the callback presents
// it again. Kept in process memory (a restart forgets them); each token is
// accepted once, for ten minutes, and at most `capacity` are pending (the
// oldest go first), so an endless stream of connect requests cannot grow the
// map without bound.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv::services::google {

// 32 random bytes in unpadded URL-safe Base64 (43 characters).
std::string new_state_token();

class OAuthStateStore {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr std::chrono::minutes kLifetime{10};
    static constexpr std::size_t kCapacity = 1000;

    explicit OAuthStateStore(Clock clock = {}, std::size_t capacity = kCapacity);

    // A new token remembering `redirect_target`.
    std::string issue(std::string redirect_target);
    // The remembered target of a pending, unexpired token, which is removed
    // (so it is accepted only once); nullopt for any other token.
    std::optional<std::string> consume(std::string_view token);
    std::size_t size() const;

private:
    struct Entry {
        std::string token;
        std::string target;
        std::chrono::system_clock::time_point issued;
    };
    void drop_expired(std::chrono::system_clock::time_point now);

    Clock clock_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::list<Entry> order_;  // oldest first
    std::unordered_map<std::string, std::list<Entry>::iterator> by_token_;
};

// The process-wide store of the /auth/google routes.
OAuthStateStore& oauth_states();

// `redirect_to` when it is a local path — one "/" followed by neither "/" nor
// "\", and no backslash, control character or ill-formed UTF-8 anywhere
// (browsers drop tabs and newlines and read "\" as "/", which would turn such
// a path into another site's address) — else "/settings".
std::string safe_redirect_target(std::string_view redirect_to);

// `target` with "connected=<email, URL-encoded>" added to its query ("?" or
// "&"), before any "#fragment".
std::string connected_redirect(std::string_view target, std::string_view email);

}  // namespace qv::services::google
