#include "core/enums.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace qv::core {
namespace {

template <QvEnum E>
std::vector<std::string_view> value_list() {
    std::vector<std::string_view> out;
    for (E e : members<E>()) out.push_back(to_string(e));
    return out;
}

using Values = std::vector<std::string_view>;

TEST(Enums, FullValueListsInDeclarationOrder) {
    EXPECT_EQ(value_list<InteractionMedium>(), (Values{"email", "meeting", "call", "linkedin", "lunch", "coffee",
                                                       "event", "video_call", "text", "other"}));
    EXPECT_EQ(value_list<DataSourceType>(),
              (Values{"manual", "google_sync", "update_form", "ai_research", "import", "api"}));
    EXPECT_EQ(value_list<SyncStatus>(), (Values{"idle", "syncing", "error", "never_synced"}));
    EXPECT_EQ(value_list<EmailLinkType>(), (Values{"from", "to", "cc", "bcc", "mentioned"}));
    EXPECT_EQ(value_list<OrgRelationshipType>(),
              (Values{"invested_in", "investor", "co_investor", "limited_partner", "fund_manager", "subsidiary_of",
                      "parent_company", "acquired", "acquired_by", "spun_off_from", "partner", "competitor"}));
    EXPECT_EQ(value_list<RelationshipType>().front(), "affiliated_with");
    EXPECT_EQ(value_list<RelationshipType>().back(), "founder");
}

TEST(Enums, InteractionMediumListsTenMembersFromEmailToOther) {
    auto ms = members<InteractionMedium>();
    ASSERT_EQ(ms.size(), 10u);
    EXPECT_EQ(ms.front(), InteractionMedium::email);
    EXPECT_EQ(ms.back(), InteractionMedium::other);
}

TEST(Enums, MembersWhoseNameDiffersFromTheirValue) {
    EXPECT_EQ(to_string(DataSourceType::import_data), "import");
    EXPECT_EQ(from_string<DataSourceType>("import"), DataSourceType::import_data);
    EXPECT_EQ(to_string(ChangeSource::import_data), "import");
    EXPECT_EQ(from_string<ChangeSource>("import"), ChangeSource::import_data);
    EXPECT_FALSE(from_string<ChangeSource>("import_data"));
    EXPECT_EQ(from_string<SyncStatus>("never_synced"), SyncStatus::NEVER_SYNCED);
    EXPECT_FALSE(from_string<SyncStatus>("NEVER_SYNCED"));
    EXPECT_EQ(to_string(EmailLinkSource::AUTO), "auto");
}

TEST(Enums, MemberComparesEqualToItsValueString) {
    EXPECT_TRUE(EmailLinkType::FROM == "from");
    EXPECT_TRUE("from" == EmailLinkType::FROM);
    EXPECT_TRUE(EmailLinkType::FROM == std::string("from"));
    EXPECT_TRUE(EmailLinkType::FROM != "FROM");
    EXPECT_TRUE("to" != EmailLinkType::FROM);
    EXPECT_FALSE(DataSourceType::import_data == "import_data");
}

TEST(Enums, LookupIsExact) {
    for (std::string_view bad : {"", "Pending", "pending ", " pending", "pend"})
        EXPECT_FALSE(from_string<TaskStatus>(bad)) << '"' << bad << '"';
    EXPECT_EQ(to_string(static_cast<TaskStatus>(99)), "");
}

TEST(Enums, EveryValueRoundTripsAndIsUniqueWithinItsEnumeration) {
    ASSERT_EQ(all_enumerations().size(), 31u);
    std::set<std::string_view> names;
    for (const auto& d : all_enumerations()) {
        EXPECT_TRUE(names.insert(d.name).second) << d.name;
        EXPECT_FALSE(d.values.empty()) << d.name;
        std::set<std::string_view> seen;
        for (auto v : d.values) {
            EXPECT_TRUE(seen.insert(v).second) << d.name << " " << v;
            for (char c : v) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << d.name << " " << v;
        }
    }
    for (auto m : members<OptionType>()) EXPECT_EQ(from_string<OptionType>(to_string(m)), m);
}

TEST(Enums, RuntimeListMatchesTheTypes) {
    EXPECT_EQ(all_enumerations().front().name, "OrgType");
    EXPECT_EQ(all_enumerations().back().name, "UpdateRequestStatus");
    const EnumDescriptor* d = find_enumeration("ChangeSource");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Values(d->values.begin(), d->values.end()), (Values{"manual", "ai_suggestion", "ai_auto", "import"}));
    EXPECT_EQ(find_enumeration("PersonRelationshipType"), nullptr);
    static_assert(enum_name<AIProviderType>() == "AIProviderType");
    static_assert(QvEnum<OrgType> && !QvEnum<int> && !is_quorvella_enum_v<std::byte>);
}

TEST(Enums, JsonWritesTheValueString) {
    nlohmann::json j = {{"source", DataSourceType::import_data}, {"link", EmailLinkType::CC}};
    EXPECT_EQ(j.dump(), R"({"link":"cc","source":"import"})");
}

TEST(EnumOrText, KnownStringBecomesTheMember) {
    EnumOrText<OrgType> v = std::string("law_firm");
    ASSERT_TRUE(v.is_member());
    EXPECT_EQ(v.member(), OrgType::law_firm);
    EXPECT_EQ(v, OrgType::law_firm);
    EXPECT_EQ(v, "law_firm");
    EXPECT_EQ(v, EnumOrText<OrgType>(OrgType::law_firm));
    EXPECT_EQ(EnumOrText<ChangeSource>(ChangeSource::import_data).str(), "import");
}

TEST(EnumOrText, UnknownStringIsKeptAsItIs) {
    EnumOrText<OrgType> v("venture_studio");
    EXPECT_FALSE(v.is_member());
    EXPECT_EQ(v.member(), std::nullopt);
    EXPECT_EQ(v.str(), "venture_studio");
    EXPECT_TRUE(v == "venture_studio");
    EXPECT_TRUE("venture_studio" == v);
    EXPECT_TRUE(v == std::string_view("venture_studio"));
    EXPECT_TRUE(v != OrgType::other);
    EXPECT_TRUE(OrgType::other != v);
    EXPECT_EQ(nlohmann::json(v), "venture_studio");
    // A member's name is not its value.
    EnumOrText<DataSourceType> d("import_data");
    EXPECT_FALSE(d.is_member());
}

TEST(EnumOrText, JsonRoundTrip) {
    nlohmann::json j = {{"a", EnumOrText<TaskStatus>(TaskStatus::in_progress)}, {"b", EnumOrText<TaskStatus>("zzz")}};
    EXPECT_EQ(j.dump(), R"({"a":"in_progress","b":"zzz"})");
    auto a = j.at("a").get<EnumOrText<TaskStatus>>();
    EXPECT_EQ(a, TaskStatus::in_progress);
    auto b = j.at("b").get<EnumOrText<TaskStatus>>();
    EXPECT_EQ(b.str(), "zzz");
    EXPECT_FALSE(b.is_member());
    EXPECT_THROW(nlohmann::json(3).get<EnumOrText<TaskStatus>>(), nlohmann::json::type_error);
}

}  // namespace
}  // namespace qv::core
