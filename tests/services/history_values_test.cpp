/*
 * Checks the text form of history values and the way back. Encoding gives ASCII JSON, keeps a
 * top-level null out of the text as an empty optional and throws for numbers JSON cannot hold;
 * decoding falls back to the stored text as a string when it is not JSON. The first table runs
 * both ways, the second feeds the decoder alone.
 */
#include "services/history_values.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace qv::services {
namespace {

using Json = nlohmann::ordered_json;

TEST(HistoryValues, EncodeAsAsciiJsonText) {
    struct Case {
        Json value;
        std::string stored;
    };
    // The text is compared exactly, including the space after commas and colons, which the compact
    // dump() of nlohmann does not write. Object keys keep their insertion order because Json is
    // ordered_json.
    const Case cases[] = {
        {"Zo\xC3\xAB M\xC3\xBCller", R"("Zo\u00eb M\u00fcller")"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", R"("\u65e5\u672c")"},
        {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},  // outside the BMP: a surrogate pair
        {"a\"b\\c\n\t\x01/", R"("a\"b\\c\n\t\u0001/")"},
        {"\x7f", R"("\u007f")"},
        {"", R"("")"},
        {42, "42"},
        {-7, "-7"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {1e16, "1e+16"},
        {true, "true"},
        {Json::array({1, "x", Json::array()}), R"([1, "x", []])"},
        {Json{{"a", 1}, {"b", Json{{"c", Json::array({true, nullptr})}}}}, R"({"a": 1, "b": {"c": [true, null]}})"},
        {Json::object(), "{}"},
        {Json{{"caf\xC3\xA9", "ol\xC3\xA9"}}, R"({"caf\u00e9": "ol\u00e9"})"},
    };
    for (const auto& c : cases) {
        auto stored = encode_history_value(c.value);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(*stored, c.stored);
        // The upper limit leaves out 0x7f, so DEL must be escaped as well.
        for (unsigned char ch : *stored) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << *stored;
        EXPECT_EQ(decode_history_value(stored), c.value) << c.stored;
    }
    EXPECT_EQ(encode_history_value(nullptr), std::nullopt);
    EXPECT_THROW(encode_history_value(std::numeric_limits<double>::infinity()), std::invalid_argument);
    // A NaN inside a container must be found too; nlohmann's own dump() would quietly write it as
    // null.
    EXPECT_THROW(encode_history_value(Json::array({std::nan("")})), std::invalid_argument);
}

TEST(HistoryValues, DecodeNeverThrows) {
    struct Case {
        std::optional<std::string> stored;
        Json value;
    };
    const Case cases[] = {
        {std::nullopt, nullptr},
        {"null", nullptr},
        {R"("Zo\u00eb")", "Zo\xC3\xAB"},
        {"12", 12},
        {"plain text from another tool", "plain text from another tool"},
        {R"({"unclosed": )", R"({"unclosed": )"},
        {"", ""},
        {"caf\xE9", "caf\xEF\xBF\xBD"},  // not UTF-8: shown with a replacement character
        {R"("\ud800")", R"("\ud800")"},  // a lone surrogate is no JSON text
        {std::string(100000, '['), std::string(100000, '[')},
    };
    for (const auto& c : cases) {
        Json got;
        EXPECT_NO_THROW(got = decode_history_value(c.stored));
        // Cut to 40 characters, since one case is 100000 brackets long.
        EXPECT_EQ(got, c.value) << c.stored.value_or("(null)").substr(0, 40);
    }
    // A deeply nested document decodes without exhausting the stack.
    std::string deep = std::string(50000, '[') + std::string(50000, ']');
    EXPECT_TRUE(decode_history_value(deep).is_array());
}

}  // namespace
}  // namespace qv::services
