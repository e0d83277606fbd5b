#include "services/google/email_address.hpp"

#include <gtest/gtest.h>

namespace qv::services::google {
namespace {

using Opt = std::optional<std::string>;

TEST(EmailAddress, SingleAddressRule) {
    struct Case {
        std::string value;
        Opt email;
        Opt name;
    };
    const Case cases[] = {
        {"", {}, {}},
        {"   ", {}, {}},
        {"John Doe <John.Doe@Example.COM>", "john.doe@example.com", "John Doe"},
        {"\"Doe, John\" <j@ex.com>", "j@ex.com", "Doe, John"},
        {"  \"Jane\"   < Jane@Ex.com >  ", "jane@ex.com", "Jane"},
        {"<only@ex.com>", "only@ex.com", {}},
        {"\"\" <blank@ex.com>", "blank@ex.com", {}},
        {"\"Unclosed <u@ex.com>", "u@ex.com", "Unclosed"},
        {"Z\xC3\xB6"
         "e M\xC3\xBCller <zoe@ex.de>",
         "zoe@ex.de",
         "Z\xC3\xB6"
         "e M\xC3\xBCller"},
        // The bracketed form must end the value and the display part may not
        // hold quotes in its middle: then the first bare address counts.
        {"John <j@ex.com> (work)", "j@ex.com", {}},
        {"John \"JJ\" Doe <jj@ex.com>", "jj@ex.com", {}},
        {"Team <team>", "team", "Team"},  // whatever the brackets hold
        {"Team <team>, x", {}, {}},
        // Blanks between the brackets are no address (a bare one may still be found).
        {"Team < >", {}, {}},
        {"bob@ex.com <  >", "bob@ex.com", {}},
        // Bare addresses.
        {"write to Someone@Example.org today", "someone@example.org", {}},
        {"john+x@ex.com", "john+x@ex.com", {}},
        {"a.b-c_d@sub.ex-ample.co.uk", "a.b-c_d@sub.ex-ample.co.uk", {}},
        {"j\xC3\xB6rg@m\xC3\xBCller.de", "j\xC3\xB6rg@m\xC3\xBCller.de", {}},
        {"J\xC3\x96RG@EX.DE", "j\xC3\xB6rg@ex.de", {}},
        {"\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD@\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84",
         "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD@\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84",
         {}},
        {"x@ex.com-foo", "x@ex.com", {}},  // the domain stops after the last word run
        {"a@b@c.com", "b@c.com", {}},      // the first "@" has no dotted domain
        {"no at sign here", {}, {}},
        {"user@localhost", {}, {}},
        {"@ex.com", {}, {}},
        {"a@.com", {}, {}},
        {"mail:\xE2\x80\x94x@ex.com", "x@ex.com", {}},  // an em dash is no word character
    };
    for (const auto& c : cases) {
        auto got = parse_email_address(c.value);
        EXPECT_EQ(got.email, c.email) << c.value;
        EXPECT_EQ(got.name, c.name) << c.value;
    }
}

TEST(EmailAddress, ListRuleSplitsOutsideQuotes) {
    struct Case {
        std::string value;
        std::vector<std::pair<std::string, Opt>> expected;
    };
    const Case cases[] = {
        {"", {}},
        {"\"Doe, Jane\" <jane@ex.com>, bob@ex.com", {{"jane@ex.com", "Doe, Jane"}, {"bob@ex.com", {}}}},
        {"a@ex.com,b@ex.com ,  C <c@ex.com>", {{"a@ex.com", {}}, {"b@ex.com", {}}, {"c@ex.com", "C"}}},
        {"a@ex.com, , undisclosed-recipients:;", {{"a@ex.com", {}}}},
        {"\"x, \\\"y\\\", z\" <q@ex.com>", {{"q@ex.com", {}}}},
        {"Ann <ann@ex.com>, Ann <ann@ex.com>", {{"ann@ex.com", "Ann"}, {"ann@ex.com", "Ann"}}},
    };
    for (const auto& c : cases) {
        auto got = parse_email_list(c.value);
        ASSERT_EQ(got.size(), c.expected.size()) << c.value;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].email, c.expected[i].first) << c.value;
            EXPECT_EQ(got[i].name, c.expected[i].second) << c.value;
        }
    }
    EXPECT_EQ(recipients_json(parse_email_list("A <a@ex.com>, b@ex.com")).dump(),
              R"([{"email":"a@ex.com","name":"A"},{"email":"b@ex.com","name":null}])");
}

}  // namespace
}  // namespace qv::services::google
