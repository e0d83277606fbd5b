/*
 * Checks the table that files tags under subcategories against fixed counts, the list of built-in
 * subcategories and the table of Google labels. The lookup by lower-cased name in the last test
 * relies on what the second test proves, that no two tags differ in case alone.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "models/tag_subcategory.hpp"
#include "services/tags.hpp"

using namespace qv;

namespace {

TEST(TagTaxonomy, FilesEachBuiltinSubcategoryTheFixedNumberOfTimes) {
    // The counts add up to 98 entries. Comparing whole maps also fails on a subcategory that is
    // new, missing or spelled otherwise.
    const std::map<std::string, int> expected{
        {"Professional", 29}, {"Investor Type", 24}, {"Location", 10}, {"Relationship Origin", 10},
        {"Holidays", 7},      {"Education", 6},      {"Personal", 5},  {"Former Colleagues", 4},
        {"Social", 2},        {"Classmates", 1}};
    std::map<std::string, int> counted;
    for (const auto& e : services::TAG_TO_SUBCATEGORY) ++counted[std::string(e.subcategory)];
    EXPECT_EQ(counted, expected);
    std::set<std::string> builtin;
    for (const auto& s : models::SUBCATEGORY_ORDER) builtin.emplace(s.name);
    for (const auto& [name, n] : counted) EXPECT_TRUE(builtin.contains(name)) << name;
}

TEST(TagTaxonomy, KeysAreDistinctWithoutRegardToCaseAndCarryNoBlanks) {
    std::set<std::string> seen;
    for (const auto& e : services::TAG_TO_SUBCATEGORY) {
        EXPECT_TRUE(seen.insert(models::ascii_lower(e.tag)).second) << "repeated: " << e.tag;
        EXPECT_EQ(models::trim_blanks(e.tag), e.tag) << e.tag;
        EXPECT_FALSE(e.tag.empty());
    }
}

// The taxonomy knows every Google label name, five names more, and files
// exactly two of the shared names elsewhere than the contacts sync does.
TEST(TagTaxonomy, CoversEveryGoogleLabelAndDiffersFromItInTwoPlaces) {
    std::map<std::string, std::string_view> taxonomy;
    for (const auto& e : services::TAG_TO_SUBCATEGORY) taxonomy.emplace(models::ascii_lower(e.tag), e.subcategory);
    int moved = 0;
    for (const auto& m : models::GOOGLE_LABEL_TO_SUBCATEGORY) {
        auto it = taxonomy.find(models::ascii_lower(m.label));
        // ASSERT ends the test here, because the next line would otherwise dereference end().
        ASSERT_NE(it, taxonomy.end()) << "missing label: " << m.label;
        if (it->second != m.subcategory) ++moved;
    }
    EXPECT_EQ(moved, 2);
    // With 98 tags this means 93 Google labels. Both sizes are unsigned, so a taxonomy shorter
    // than the label table would wrap to a huge number and fail as well.
    EXPECT_EQ(services::TAG_TO_SUBCATEGORY.size() - models::GOOGLE_LABEL_TO_SUBCATEGORY.size(), 5u);
}

}  // namespace
