#pragma once
// Links between people tags and Google contact groups ("labels"), at most one
// per tag and account, and the audit log of the label sync. Links go with
// their tag or account (ON DELETE CASCADE); audit rows outlive what they name
// (their pointers become null).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/record.hpp"

namespace qv::models {

struct TagGoogleLink {
    db::Uuid id{};
    db::Uuid tag_id{};
    db::Uuid google_account_id{};
    std::optional<std::string> google_group_resource_name{};  // "contactGroups/…"; none when made without a label
    std::string google_group_name{};
    std::string sync_direction{"bidirectional"};  // a SyncDirection value
    bool is_active = true;
    std::optional<db::Timestamp> last_synced_at{};
    std::optional<std::string> last_sync_status{};  // "success" or "error"
    std::optional<std::string> last_sync_error{};
    db::Timestamp created_at{};
    db::Timestamp updated_at{};

    static constexpr std::string_view select_sql = "SELECT t.* FROM tag_google_links t";
    static TagGoogleLink from_row(const db::Row& r);
    // "<TagGoogleLink(tag=…, account=…, label=…)>"
    std::string describe() const;

    static std::optional<TagGoogleLink> find(db::Session& db, const db::Uuid& id);
    static std::optional<TagGoogleLink> of_tag_and_account(db::Session& db, const db::Uuid& tag_id,
                                                           const db::Uuid& account_id);
    // In creation order.
    static std::vector<TagGoogleLink> of_tag(db::Session& db, const db::Uuid& tag_id);
    static std::vector<TagGoogleLink> of_account(db::Session& db, const db::Uuid& account_id);
    static std::vector<TagGoogleLink> all(db::Session& db, bool active_only);

    // None of these commits.
    void insert(db::Session& db);
    bool update(db::Session& db);
    static bool remove(db::Session& db, const db::Uuid& id);
};
extern const db::Record<TagGoogleLink> tag_google_links_table;

struct TagSyncLog {
    db::Uuid id{};
    std::optional<db::Uuid> tag_google_link_id{};
    std::optional<db::Uuid> tag_id{};
    std::optional<db::Uuid> google_account_id{};
    std::string action{};
    std::optional<db::Uuid> person_id{};
    std::optional<std::string> person_name{};
    std::optional<std::string> direction{};  // "to_google" / "from_google"; none for link rows
    std::optional<db::Json> details{};
    std::string status{"success"};
    std::optional<std::string> error_message{};
    db::Timestamp created_at{};

    static constexpr std::string_view select_sql = "SELECT t.* FROM tag_sync_log t";
    static TagSyncLog from_row(const db::Row& r);
    // "<TagSyncLog(action=…, status=…)>"
    std::string describe() const;
    void insert(db::Session& db);
};
extern const db::Record<TagSyncLog> tag_sync_log_table;

}  // namespace qv::models
