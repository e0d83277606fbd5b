#include "core/csv.hpp"

#include <gtest/gtest.h>

namespace qv::core {
namespace {

TEST(Csv, ParsesQuotingLineEndsAndEmptyLines) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<CsvRow> rows;
    };
    const Case cases[] = {
        {"LF", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
        {"CR LF, no final line end", "a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}},
        {"quoted comma, quote and line breaks",
         "\"x, y\",\"say \"\"hi\"\"\",\"two\r\nlines\"\n",
         {{"x, y", "say \"hi\"", "two\r\nlines"}}},
        {"empty lines passed over", "a\n\n\r\n\nb\n", {{"a"}, {"b"}}},
        {"empty fields kept", ",,\n", {{"", "", ""}}},
        {"blanks around unquoted fields dropped", " a , b\t\n", {{"a", "b"}}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_csv(c.text), c.rows) << c.name;
}

TEST(Csv, MalformedQuotingIsAnError) {
    for (const char* bad : {"a,\"unterminated\n", "\"a\"b,c\n", "a\"b\n"}) {
        EXPECT_THROW(parse_csv(bad), CsvError) << bad;
    }
    try {
        parse_csv("ok,row\nx,\"y\"z\n");
        FAIL();
    } catch (const CsvError& e) {
        EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
    }
}

TEST(Csv, WritesExactBytesQuotingOnlyWhenNeeded) {
    std::string out;
    append_csv_row(out, {"plain", "a,b", "say \"hi\"", "two\nlines", "cr\rhere", "", "Łódź"});
    append_csv_row(out, {"x"});
    EXPECT_EQ(out, "plain,\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\"cr\rhere\",,Łódź\r\nx\r\n");
    // What is written reads back as it was.
    EXPECT_EQ(parse_csv(out),
              (std::vector<CsvRow>{{"plain", "a,b", "say \"hi\"", "two\nlines", "cr\rhere", "", "Łódź"}, {"x"}}));
}

TEST(Csv, SpreadsheetFormulaCellsBecomeText) {
    const std::pair<std::string, std::string> cases[] = {
        {"=HYPERLINK(\"x\")", "'=HYPERLINK(\"x\")"},
        {"+48 123", "'+48 123"},
        {"-2", "'-2"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tx", "'\tx"},
        {"\rx", "'\rx"},
        {"Anna-Maria", "Anna-Maria"},
        {"", ""},
        {"a=b", "a=b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(spreadsheet_safe(in), out) << in;
}

}  // namespace
}  // namespace qv::core
