#include "services/ai/key_mask.hpp"

#include <gtest/gtest.h>

namespace qv::services::ai {
namespace {

TEST(ApiKeyMask, DisplayForms) {
    struct Case {
        std::string key;
        std::string masked;
    };
    const Case cases[] = {
        {"sk-abcdefghi", "sk-...fghi"},                 // OpenAI prefix, 12 characters
        {"sk-ant-api03-secretWXYZ", "sk-ant-...WXYZ"},  // the longer Anthropic prefix first
        {"sk-ant-ab", "sk-ant-...t-ab"},                // 9 characters
        {"12345678", "********"},                       // 8 characters
        {"sk-1234", "*******"},
        {"", ""},
        {"123456789", "...6789"},  // 9 characters, no known prefix
        {"AIzaSyD-gemini-key-0042", "...0042"},
        // characters, not bytes: eight two-byte letters are eight asterisks ...
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "********"},
        // ... and the tail is never cut inside a letter
        {"keys-\xC5\x81\xC3\xB3"
         "d\xC5\xBA",
         "...\xC5\x81\xC3\xB3"
         "d\xC5\xBA"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_api_key(c.key), c.masked) << c.key;
}

TEST(ApiKeyMask, UsableUnlessLastTestFailed) {
    EXPECT_TRUE(is_key_usable(std::nullopt));
    EXPECT_TRUE(is_key_usable(true));
    EXPECT_FALSE(is_key_usable(false));
}

TEST(ApiKeyMask, RedactsEveryOccurrence) {
    const std::string key = "sk-ant-api03-secretWXYZ";
    EXPECT_EQ(redact_key("Error code: 401 - key sk-ant-api03-secretWXYZ refused (sk-ant-api03-secretWXYZ)", key),
              "Error code: 401 - key sk-ant-...WXYZ refused (sk-ant-...WXYZ)");
    EXPECT_EQ(redact_key("nothing here", key), "nothing here");
    EXPECT_EQ(redact_key("a b c", "a"), "a b c");  // a one-letter "key" is left alone
}

}  // namespace
}  // namespace qv::services::ai
