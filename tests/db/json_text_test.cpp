/*
 * Holds the JSON writer of db against the JSON library: the same value goes through both, and the
 * texts must match byte for byte. Small helpers let the writer append to a buffer that already has
 * content and cut that content off again, while another produces the library's text. The inputs
 * run from single values and hand-picked bad UTF-8 to random bytes and nested documents.
 * Timestamps, dates and times are compared with date::format in the same way.
 */
#include <gtest/gtest.h>

#include <date/date.h>

#include <cmath>
#include <limits>
#include <random>

#include "db/json_text.hpp"
#include "db/timestamp.hpp"
#include "db/uuid.hpp"

using namespace qv;
using db::Json;

namespace {

// The replace handler writes U+FFFD for ill-formed bytes; the library's default would throw,
// leaving nothing to compare with. An indent of -1 keeps the output on one line, and `false`
// leaves non-ASCII text as UTF-8.
std::string library_dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string written(const Json& j) {
    std::string out = "prefix:";  // the writer appends, it never touches what is there
    db::append_json(out, j);
    // With position 0, rfind can match only at the very start, so this is a starts-with check.
    EXPECT_EQ(out.rfind("prefix:", 0), 0u);
    return out.substr(7);
}

// Hands the bytes straight to the text writer with no Json value between. Only the bracket is cut
// off; the quotes stay, as the library's text has them too.
std::string written_text(std::string_view s) {
    std::string out = "[";
    db::append_json_text(out, s);
    return out.substr(1);
}

TEST(JsonText, ScalarsAsTheLibraryWritesThem) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The integers reach both ends of the signed range and the top of the unsigned one. Among the
    // doubles, 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so both sides get
    // 9007199254740992. NaN and the infinities have no JSON form and become null.
    const Json cases[] = {
        nullptr,
        true,
        false,
        0,
        -1,
        std::numeric_limits<std::int64_t>::max(),
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(),
        0.0,
        -0.0,
        1.0,
        -1.5,
        0.1,
        1.0 / 3.0,
        123.456,
        1e15,
        1e16,
        1e17,
        123456789012345678.0,
        1e-4,
        1e-5,
        0.00012345,
        1e21,
        1e-7,
        2.5e-300,
        std::numeric_limits<double>::max(),
        std::numeric_limits<double>::lowest(),
        std::numeric_limits<double>::min(),
        std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::epsilon(),
        9007199254740993.0,
        std::nan(""),
        inf,
        -inf,
    };
    for (const auto& c : cases) EXPECT_EQ(written(c), library_dump(c)) << library_dump(c);
    std::string out;
    // The lowest value is the hard one: its magnitude, 9223372036854775808, does not fit a signed
    // 64-bit integer, so negating it first would overflow. The commas come from the test, as these
    // functions write only the value.
    db::append_json_integer(out, std::numeric_limits<long long>::min());
    out += ',';
    db::append_json_number(out, std::nan(""));
    out += ',';
    db::append_json_bool(out, false);
    out += ',';
    db::append_json_null(out);
    EXPECT_EQ(out, "-9223372036854775808,null,false,null");
}

TEST(JsonText, TextsEscapedAndReplacedAsTheLibraryDoes) {
    // How many U+FFFD a cut sequence yields is a matter of choice, so the library's count decides.
    // The byte that breaks a sequence has to be read again as a new start: in the row with \xe2
    // before a quote, the quote must still be escaped.
    const std::string cases[] = {
        "",
        "plain ascii text with spaces",
        "quote \" backslash \\ slash /",
        std::string("nul \0 inside", 12),
        "\b\t\n\f\r",
        "\x01\x02\x1e\x1f\x7f",
        "Zoë Müller – 日本語",
        "line\xe2\x80\xa8sep\xe2\x80\xa9para",          // U+2028, U+2029 stay as they are
        "emoji \xf0\x9f\x98\x80 and \xf4\x8f\xbf\xbf",  // 4-byte forms up to U+10FFFF
        "\xef\xbb\xbf"
        "bom",
        // ill-formed UTF-8
        "bad \xff byte",
        "\x80 stray continuation",
        "overlong \xc0\x80 and \xc1\xbf",
        "overlong \xe0\x80\x80 and \xf0\x80\x80\x80",
        "surrogate \xed\xa0\x80 half",
        "past U+10FFFF \xf4\x90\x80\x80 and \xf5\x80\x80\x80",
        "cut at the end \xe2\x82",
        "cut at the end \xf0\x9f\x98",
        "\xc3",
        "cut then ascii \xe2\x82x",
        "cut then valid \xe2\x82\xc3\xa9",
        "cut then escape \xe2\"\n",
        "two bad \xff\xfe in a row",
        "\xed\x9f\xbf last before surrogates, \xee\x80\x80 first after",
    };
    for (const auto& c : cases) EXPECT_EQ(written_text(c), library_dump(Json(c))) << library_dump(Json(c));
    // Every single byte, alone and between letters.
    for (int b = 0; b < 256; ++b) {
        // Alone, a lead byte is cut off by the end of the text; in `mid` it is cut off by the
        // letter b. The two take different ways out of a sequence.
        const std::string one(1, static_cast<char>(b)), mid = "a" + one + "b";
        EXPECT_EQ(written_text(one), library_dump(Json(one))) << b;
        EXPECT_EQ(written_text(mid), library_dump(Json(mid))) << b;
    }
}

TEST(JsonText, RandomBytesAgreeWithTheLibrary) {
    // Texts drawn from the bytes that matter (lead bytes, continuations,
    // controls, escapes), so that cut and mixed sequences come up often.
    const unsigned char pool[] = {'a',  ' ',  '"',  '\\', 0x00, 0x0a, 0x1f, 0x7f, 0x80, 0x9f, 0xa0, 0xbf, 0xc2,
                                  0xc3, 0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 0x8f, 0x90};
    // A fixed seed draws the same texts on every run with the same standard library, so a failure
    // can be repeated.
    std::mt19937 gen(20261227);
    // Both bounds are inclusive, hence the - 1, and the pool's elements are single bytes, so
    // sizeof is their count. A length of 0 tests the empty text too.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof pool - 1), len(0, 12);
    for (int n = 0; n < 20000; ++n) {
        std::string s;
        for (std::size_t i = len(gen); i > 0; --i) s += static_cast<char>(pool[pick(gen)]);
        // Stops at the first mismatch, as one faulty rule could otherwise report thousands of
        // texts.
        ASSERT_EQ(written_text(s), library_dump(Json(s))) << library_dump(Json(s));
    }
}

TEST(JsonText, NestedValuesKeepKeyOrder) {
    Json doc = Json::object();
    doc["z"] = 1;
    doc["a\n\"key\""] = Json::array({1, "two", nullptr, Json::object(), Json::array(), 2.5});
    // The library reads a braced list of pairs that start with a string as an object, but {true,
    // false} as an array.
    doc["m"] = Json{{"inner", "bad \xff"}, {"empty", ""}, {"list", {true, false}}};
    doc["é"] = -0.0;
    for (const auto& c : {doc, Json::array(), Json::object(), Json::array({Json::array({Json::array()})})})
        EXPECT_EQ(written(c), library_dump(c));
    // Agreement with the library would also hold if both sorted their keys; this fixes that "z",
    // inserted first, comes before the key that starts with "a".
    EXPECT_EQ(written(doc).substr(0, 6), "{\"z\":1");
}

TEST(JsonText, TimesDatesAndIdentifiersAsTheirTextForms) {
    using namespace std::chrono;
    // The rows before 1970 have negative counts: microseconds{-1} is 1969-12-31 23:59:59.999999.
    // The last two have years outside 0001 to 9999, where a fixed four-digit year would not do.
    const db::Timestamp stamps[] = {
        db::Timestamp{},
        *db::parse_timestamp("2026-03-04 05:06:07.123456"),
        *db::parse_timestamp("2026-12-31 23:59:59.999999"),
        *db::parse_timestamp("2024-02-29 00:00:00"),
        *db::parse_timestamp("1969-12-31 23:59:59.5"),
        *db::parse_timestamp("1815-12-10 12:00:00.000001"),
        *db::parse_timestamp("0001-01-01 00:00:00"),
        *db::parse_timestamp("9999-12-31 23:59:59.999999"),
        db::Timestamp{microseconds{-1}},
        db::Timestamp{date::sys_days{date::year{-3} / 1 / 1}.time_since_epoch()},
        db::Timestamp{date::sys_days{date::year{12000} / 6 / 1}.time_since_epoch()},
    };
    for (const auto& t : stamps) {
        EXPECT_EQ(db::format_timestamp(t), date::format("%F %T", t));
        EXPECT_EQ(db::iso_timestamp(t), date::format("%FT%T", t) + "+00:00");
        // Rounds down, not towards zero; otherwise one microsecond before 1970 would land on
        // 1970-01-01.
        const auto day = floor<days>(t);
        EXPECT_EQ(db::format_date(day), date::format("%F", day));
    }
    // 45296 is 12 * 3600 + 34 * 60 + 56, so 12:34:56; 86399 is the last second of a day.
    for (long long s : {0LL, 59LL, 3600LL, 45296LL, 86399LL})
        EXPECT_EQ(db::format_time(db::Time{seconds{s}}), date::format("%T", seconds{s}));

    // Upper-case digits are accepted and come out in lower case, added after what the buffer
    // already holds.
    const auto u = db::Uuid::from_string("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    std::string out = "id=";
    u.append_to(out);
    EXPECT_EQ(out, "id=6f9619ff-8b86-d011-b42d-00c04fc964ff");
    EXPECT_EQ(db::Uuid().str(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
