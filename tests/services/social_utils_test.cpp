/*
 * Checks that profile addresses typed in many forms come down to one lower-case id or handle, and
 * that input of another form gives an empty optional instead of a guess.
 */
#include "services/social_utils.hpp"

#include <gtest/gtest.h>

namespace qv::services {
namespace {

using Opt = std::optional<std::string>;

TEST(SocialUtils, LinkedInIdOfProfileAddresses) {
    // Blanks around the address, the query and a closing slash are dropped. An encoded blank
    // becomes a hyphen, so jan%20kowalski gives jan-kowalski, while %C5%82 stays encoded and is
    // only lower-cased. The raw Ł must become ł, which lower-casing ASCII letters alone would
    // miss.
    const std::pair<Opt, Opt> cases[] = {
        {"https://www.linkedin.com/in/jane-doe", "jane-doe"},
        {"HTTPS://WWW.LINKEDIN.COM/IN/Jane-Doe/", "jane-doe"},
        {"  linkedin.com/in/JaneDoe?trk=abc  ", "janedoe"},
        {"http://linkedin.com/in/jane_doe/?x=1&y=2", "jane_doe"},
        {"www.linkedin.com/in/jan%20kowalski", "jan-kowalski"},
        {"https://www.linkedin.com/in/%C5%82ukasz-123", "%c5%82ukasz-123"},
        {"https://www.linkedin.com/in/Łukasz-Nowak", "łukasz-nowak"},
        {"https://www.linkedin.com/company/acme", std::nullopt},
        {"https://www.linkedin.com/in/jane/details/experience", std::nullopt},
        {"https://pl.linkedin.com/in/jane", std::nullopt},
        {"https://notlinkedin.com/in/jane", std::nullopt},
        {"https://www.linkedin.com/in/", std::nullopt},
        {"https://www.linkedin.com/in/jane doe", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [url, id] : cases) EXPECT_EQ(extract_linkedin_id(url), id) << url.value_or("<null>");
}

TEST(SocialUtils, CanonicalLinkedInAddress) {
    // The result has https, www and the lower-case id whatever the input had; an address without a
    // profile id gives none.
    EXPECT_EQ(normalize_linkedin_url("HTTP://LinkedIn.com/in/Jane-Doe/?trk=1"), "https://www.linkedin.com/in/jane-doe");
    EXPECT_EQ(normalize_linkedin_url("https://www.linkedin.com/company/acme"), std::nullopt);
    EXPECT_EQ(normalize_linkedin_url(std::nullopt), std::nullopt);
}

TEST(SocialUtils, TwitterHandles) {
    // A bare name counts as a handle, but x.comedy is neither a bare name nor an address on x.com,
    // so a match on the first letters of the host is not enough.
    const std::pair<Opt, Opt> cases[] = {
        {"@SomeOne", "someone"},
        {"  @Zoë  ", "zoë"},  // the at-sign form is taken as it is
        {"https://twitter.com/SomeOne", "someone"},
        {"http://www.x.com/Some_One/?s=20", "some_one"},
        {"X.COM/abc", "abc"},
        {"twitter.com/a/status/1", std::nullopt},
        {"https://mastodon.social/@someone", std::nullopt},
        {"Some_One", "some_one"},
        {"some one", std::nullopt},
        {"x.comedy", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [url, handle] : cases) EXPECT_EQ(extract_twitter_handle(url), handle) << url.value_or("<null>");
}

}  // namespace
}  // namespace qv::services
