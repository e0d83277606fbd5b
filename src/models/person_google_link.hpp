#pragma once
// The links between persons and Google contacts: one row per account and
// contact resource name ("people/…"), so a person may be linked to a contact
// in each of several accounts. The person's own google_resource_name,
// google_etag and google_synced_at hold the link used most recently. Rows go
// with their person or their account (ON DELETE CASCADE).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/record.hpp"

namespace qv::models {

struct PersonGoogleLink {
    db::Uuid id{};
    db::Uuid person_id{};
    db::Uuid google_account_id{};
    std::string google_resource_name{};
    std::optional<std::string> google_etag{};
    std::optional<db::Timestamp> synced_at{};
    db::Timestamp created_at{};

    static constexpr std::string_view select_sql = "SELECT t.* FROM person_google_links t";
    static PersonGoogleLink from_row(const db::Row& r);

    // "<PersonGoogleLink(person=…, account=…, resource=…)>"
    std::string describe() const;

    static std::optional<PersonGoogleLink> find(db::Session& db, const db::Uuid& account_id,
                                                std::string_view resource_name);
    // The person's links, oldest first.
    static std::vector<PersonGoogleLink> of_person(db::Session& db, const db::Uuid& person_id);
    // Every link of one account.
    static std::vector<PersonGoogleLink> of_account(db::Session& db, const db::Uuid& account_id);

    // None of these commits.
    void insert(db::Session& db);
    bool update(db::Session& db);
};
extern const db::Record<PersonGoogleLink> person_google_links_table;

}  // namespace qv::models
