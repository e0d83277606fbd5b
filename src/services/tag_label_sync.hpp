#pragma once
// The label sync: a people tag linked, per Google account, to one contact
// group ("label"), their members kept in step in one of three directions, and
// every membership change written to the audit log (tag_sync_log).
//
// Membership is compared by the persons' google_resource_name: tagged persons
// without one take no part. Label members are read in full, page by page.
// The first sync of a link only adds, in both directions (neither side has
// been compared yet, so a difference says nothing about a removal); later
// syncs follow the link's direction.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "db/session.hpp"
#include "models/tag_google_link.hpp"

namespace qv::services {
class AppContext;

// Every refusal of the service; its text is shown to the user (400).
class TagLabelSyncError : public core::Error {
public:
    explicit TagLabelSyncError(const std::string& text) : core::Error(core::ErrorKind::invalid, text) {}
};

struct GoogleLabel {
    std::string resource_name;
    std::string name;
    long long member_count = 0;
    std::string group_type = "USER_CONTACT_GROUP";
};

struct LabelSyncResult {
    bool success = true;
    long long added_to_google = 0, removed_from_google = 0, added_to_quorvella = 0, removed_from_quorvella = 0;
    std::vector<std::string> errors;
};

struct LabelConflict {
    std::string conflict_type = "similar_name";
    std::string tag_name, label_name, label_resource_name;
    long long tag_member_count = 0, label_member_count = 0, common_members = 0, only_in_tag = 0, only_in_label = 0;
    std::string google_account_email;
};

// "contactGroups/" followed by letters and digits.
bool valid_group_resource_name(std::string_view name);
// "bidirectional", "to_google" or "from_google".
bool valid_sync_direction(std::string_view direction);
// Trigram similarity of two names (lower-cased, a–z and 0–9 only); names that
// keep nothing of that (other scripts) are compared by their case-folded text.
double name_similarity(std::string_view a, std::string_view b);

class TagLabelSyncService {
public:
    TagLabelSyncService(AppContext& ctx, db::Session& db) : ctx_(ctx), db_(db) {}

    std::vector<GoogleLabel> list_google_labels(const db::Uuid& account_id);
    GoogleLabel create_google_label(const db::Uuid& account_id, const std::string& label_name);
    std::vector<std::string> get_label_members(const db::Uuid& account_id, const std::string& resource_name);
    // {"success", "added", "not_found"} / {"success", "removed", "cannot_remove"}
    db::Json add_members_to_label(const db::Uuid& account_id, const std::string& resource_name,
                                  const std::vector<std::string>& person_resource_names);
    db::Json remove_members_from_label(const db::Uuid& account_id, const std::string& resource_name,
                                       const std::vector<std::string>& person_resource_names);

    models::TagGoogleLink create_link(const db::Uuid& tag_id, const db::Uuid& google_account_id,
                                      std::optional<std::string> google_group_resource_name,
                                      const std::string& google_group_name,
                                      const std::string& sync_direction = "bidirectional",
                                      bool create_if_not_exists = false);
    void delete_link(const db::Uuid& link_id);
    std::vector<models::TagGoogleLink> get_links_for_tag(const db::Uuid& tag_id);
    std::vector<models::TagGoogleLink> get_links_for_account(const db::Uuid& google_account_id);

    LabelSyncResult sync_tag_to_google(const db::Uuid& link_id);
    LabelSyncResult sync_google_to_tag(const db::Uuid& link_id);
    LabelSyncResult sync_link_bidirectional(const db::Uuid& link_id);
    std::map<std::string, LabelSyncResult> sync_all_links();

    void on_person_added_to_tag(const db::Uuid& person_id, const db::Uuid& tag_id);
    void on_person_removed_from_tag(const db::Uuid& person_id, const db::Uuid& tag_id);

    std::vector<LabelConflict> detect_conflicts(const db::Uuid& tag_id, const db::Uuid& google_account_id);

private:
    LabelSyncResult sync_step(const db::Uuid& link_id, bool to_google, bool additive);
    void on_membership_change(const db::Uuid& person_id, const db::Uuid& tag_id, bool added);

    AppContext& ctx_;
    db::Session& db_;
};

TagLabelSyncService get_tag_label_sync_service(AppContext& ctx, db::Session& db);

}  // namespace qv::services
