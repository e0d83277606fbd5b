/*
 * Keeps pending consent requests and works out the local address the browser returns to. issue
 * appends an entry to a list and files its iterator in a map under the token; consume finds it
 * through the map and takes it out of both. The two containers must hold the same tokens, so they
 * change together under the mutex. The redirect helpers depend on their arguments alone.
 */
#include "services/google/oauth_state.hpp"

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace qv::services::google {

std::string new_state_token() { return core::base64url_encode(core::random_bytes(32), false); }

// A capacity of zero is raised to one: with zero, the loop in issue would never find room and
// would read the front of an empty list.
OAuthStateStore::OAuthStateStore(Clock clock, std::size_t capacity)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      capacity_(capacity == 0 ? 1 : capacity) {}

void OAuthStateStore::drop_expired(std::chrono::system_clock::time_point now) {
    // Entries stand in the order of issue, so the walk can stop at the first one that is still
    // valid. An entry exactly ten minutes old is dropped.
    while (!order_.empty() && now - order_.front().issued >= kLifetime) {
        // The map goes first, as its key is read from the list entry.
        by_token_.erase(order_.front().token);
        order_.pop_front();
    }
}

std::string OAuthStateStore::issue(std::string redirect_target) {
    auto token = new_state_token();
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    drop_expired(now);
    while (order_.size() >= capacity_) {
        by_token_.erase(order_.front().token);
        order_.pop_front();
    }
    order_.push_back({token, std::move(redirect_target), now});
    by_token_[token] = std::prev(order_.end());
    return token;
}

std::optional<std::string> OAuthStateStore::consume(std::string_view token) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    drop_expired(now);
    auto it = by_token_.find(std::string(token));
    if (it == by_token_.end()) return std::nullopt;
    auto target = std::move(it->second->target);
    order_.erase(it->second);
    by_token_.erase(it);
    return target;
}

std::size_t OAuthStateStore::size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
}

OAuthStateStore& oauth_states() {
    static OAuthStateStore store;
    return store;
}

std::string safe_redirect_target(std::string_view r) {
    const bool local = r.size() >= 1 && r[0] == '/' && !(r.size() >= 2 && (r[1] == '/' || r[1] == '\\'));
    if (!local || !core::is_valid_utf8(r)) return "/settings";
    for (char ch : r) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == '\\') return "/settings";
    }
    return std::string(r);
}

std::string connected_redirect(std::string_view target, std::string_view email) {
    const auto hash = target.find('#');
    // The query must precede the fragment: "/settings?tab=1#g" becomes
    // "/settings?tab=1&connected=...#g". Without a "#", substr takes the whole target.
    std::string base(target.substr(0, hash));
    const std::string fragment = hash == std::string_view::npos ? "" : std::string(target.substr(hash));
    return core::with_query(std::move(base), {{"connected", std::string(email)}}) + fragment;
}

}  // namespace qv::services::google
