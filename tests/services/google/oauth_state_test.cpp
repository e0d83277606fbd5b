/*
 * Checks the one-time state tokens of an OAuth flow and the redirect address used with them. The
 * store tests issue a token with a path, move a hand-set clock, and consume the token to get the
 * path back or nothing. The redirect tests are pure string checks: one function picks a local path
 * or a fallback, the other adds the connected address to it.
 */
#include "services/google/oauth_state.hpp"

#include <gtest/gtest.h>

namespace qv::services::google {
namespace {

using namespace std::chrono_literals;

// The returned function captures this and reads now on each call, so moving now is seen by a store
// already built. The clock must outlive that store.
struct FakeClock {
    std::chrono::system_clock::time_point now{std::chrono::seconds(1700000000)};
    OAuthStateStore::Clock fn() {
        return [this] { return now; };
    }
};

TEST(OAuthStates, TokenShape) {
    auto a = new_state_token();
    EXPECT_EQ(a.size(), 43u);
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(a, new_state_token());
}

TEST(OAuthStates, AcceptedOnceWithinTenMinutes) {
    FakeClock clock;
    OAuthStateStore store(clock.fn());
    auto t = store.issue("/people");
    EXPECT_EQ(store.consume("never-issued"), std::nullopt);
    clock.now += 9min + 59s;
    EXPECT_EQ(store.consume(t), "/people");
    EXPECT_EQ(store.consume(t), std::nullopt);  // replayed

    auto late = store.issue("/x");
    // The limit is exclusive: 9 min 59 s passed above, exactly 10 min fails. The size check then
    // shows that the expired entry is gone too.
    clock.now += 10min;
    EXPECT_EQ(store.consume(late), std::nullopt);  // expired
    EXPECT_EQ(store.size(), 0u);
}

TEST(OAuthStates, CappedOldestFirst) {
    FakeClock clock;
    // With a cap of 3, issuing /t0 to /t4 drops /t0 and /t1.
    OAuthStateStore store(clock.fn(), 3);
    std::vector<std::string> tokens;
    for (int i = 0; i < 5; ++i) {
        tokens.push_back(store.issue("/t" + std::to_string(i)));
        clock.now += 1s;
    }
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(store.consume(tokens[0]), std::nullopt);
    EXPECT_EQ(store.consume(tokens[1]), std::nullopt);
    EXPECT_EQ(store.consume(tokens[4]), "/t4");
    EXPECT_EQ(store.consume(tokens[2]), "/t2");
}

TEST(OAuthStates, RedirectTargets) {
    struct Case {
        std::string redirect_to;
        std::string target;
    };
    // Browsers read a backslash as a slash, so "/\" would start a host name just like "//".
    const Case cases[] = {
        {"/settings", "/settings"},
        {"/people?tab=accounts", "/people?tab=accounts"},
        {"/", "/"},
        {"", "/settings"},
        {"https://evil.example/", "/settings"},
        {"//evil.example", "/settings"},
        {"/\\evil.example", "/settings"},
        {"/\t/evil.example", "/settings"},  // browsers drop the tab: //evil.example
        {"/\n/evil.example", "/settings"},
        {"/a\\b", "/settings"},  // a backslash anywhere
        {"/a\rb", "/settings"},
        {std::string("/a\0b", 4), "/settings"},
        {"/a\x7F", "/settings"},
        {"/\xFF", "/settings"},
        {"settings", "/settings"},
        {"javascript:alert(1)", "/settings"},
        {"/%09/evil.example", "/%09/evil.example"},  // stays a path: percent escapes are not decoded again
        {"/caf\xC3\xA9", "/caf\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_redirect_target(c.redirect_to), c.target) << c.redirect_to;
}

TEST(OAuthStates, ConnectedAddressJoinsTheQuery) {
    EXPECT_EQ(connected_redirect("/settings", "a+b@ex.com"), "/settings?connected=a%2Bb%40ex.com");
    EXPECT_EQ(connected_redirect("/settings?tab=accounts", "a@ex.com"), "/settings?tab=accounts&connected=a%40ex.com");
    // The query must go before the fragment, since text after # is not sent to the server.
    EXPECT_EQ(connected_redirect("/settings#accounts", "a@ex.com"), "/settings?connected=a%40ex.com#accounts");
}

}  // namespace
}  // namespace qv::services::google
