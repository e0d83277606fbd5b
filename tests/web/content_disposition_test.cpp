/*
 * Compares the whole Content-Disposition value built for a download with the expected header, for
 * plain names and for names a header cannot carry as they are.
 */
#include "web/content_disposition.hpp"

#include <gtest/gtest.h>

namespace qv::web {
namespace {

TEST(ContentDisposition, CarriesAnyFileNameSafely) {
    // Each replaced character gives one underscore, not one per byte: the two bytes of ë become a
    // single '_'. Dropping CR and LF alone adds no filename*, and a name with nothing left becomes
    // "download".
    const std::pair<std::string, std::string> cases[] = {
        {"Connections.csv", "attachment; filename=\"Connections.csv\""},
        {"my export (1).csv", "attachment; filename=\"my export (1).csv\""},
        {"Zoë kontakty.csv", "attachment; filename=\"Zo_ kontakty.csv\"; filename*=UTF-8''Zo%C3%AB%20kontakty.csv"},
        {"Łódź.csv", "attachment; filename=\"__d_.csv\"; filename*=UTF-8''%C5%81%C3%B3d%C5%BA.csv"},
        {"say \"hi\".csv", "attachment; filename=\"say _hi_.csv\"; filename*=UTF-8''say%20%22hi%22.csv"},
        {"a\r\nSet-Cookie: x=1.csv", "attachment; filename=\"aSet-Cookie: x=1.csv\""},
        {"back\\slash;100%.csv",
         "attachment; filename=\"back_slash;100_.csv\"; filename*=UTF-8''back%5Cslash%3B100%25.csv"},
        {"\r\n", "attachment; filename=\"download\""},
        {"bad\xFFname.csv", "attachment; filename=\"bad_name.csv\"; filename*=UTF-8''bad%EF%BF%BDname.csv"},
    };
    for (const auto& [name, header] : cases) EXPECT_EQ(attachment_disposition(name), header) << name;
}

}  // namespace
}  // namespace qv::web
