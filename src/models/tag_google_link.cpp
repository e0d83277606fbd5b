/*
 * Keeps the links between tags and Google contact groups, and the log of what their sync did. Each
 * table is described once as a record that ties columns to struct members, and reading and
 * inserting rows go through that description. The list queries for links share one helper that
 * adds a condition and a fixed order to the common select. Log entries are only read and inserted
 * here, with no update or delete of their own. Committing is left to the caller.
 */
#include "models/tag_google_link.hpp"

#include "models/person_records.hpp"

namespace qv::models {

using db::field;
using db::OnDelete;

// A column and its member are paired here by hand, so a new member is not stored until it has a
// field entry. A tag may be linked in several accounts, but uq_tag_google_link lets it have only
// one link in each. The group name has no default, so the caller must fill it before insert.
const db::Record<TagGoogleLink> tag_google_links_table{
    "tag_google_links",
    {
        field("id", &TagGoogleLink::id, db::GUID).primary_key().default_new_uuid(),
        field("tag_id", &TagGoogleLink::tag_id, db::GUID).not_null().references("tags", "id", OnDelete::Cascade),
        field("google_account_id", &TagGoogleLink::google_account_id, db::GUID)
            .not_null()
            .references("google_accounts", "id", OnDelete::Cascade),
        field("google_group_resource_name", &TagGoogleLink::google_group_resource_name, db::String(100)),
        field("google_group_name", &TagGoogleLink::google_group_name, db::String(255)).not_null(),
        field("sync_direction", &TagGoogleLink::sync_direction, db::String(20))
            .not_null()
            .default_value("bidirectional"),
        field("is_active", &TagGoogleLink::is_active, db::Boolean).not_null().default_value(true),
        field("last_synced_at", &TagGoogleLink::last_synced_at, db::TimestampTz),
        field("last_sync_status", &TagGoogleLink::last_sync_status, db::String(20)),
        field("last_sync_error", &TagGoogleLink::last_sync_error, db::Text),
        field("created_at", &TagGoogleLink::created_at, db::TimestampTz).created_stamp(),
        field("updated_at", &TagGoogleLink::updated_at, db::TimestampTz).updated_stamp(),
    },
    {db::unique("uq_tag_google_link", {"tag_id", "google_account_id"})}};

// SetNull needs nullable columns, which is why these ids are optional in the struct. person_name
// is plain text without a reference, so the name stays readable after deleting the person has
// cleared person_id. The status starts as "success" in both struct and table, so an entry about a
// failure must set it.
const db::Record<TagSyncLog> tag_sync_log_table{
    "tag_sync_log",
    {
        field("id", &TagSyncLog::id, db::GUID).primary_key().default_new_uuid(),
        field("tag_google_link_id", &TagSyncLog::tag_google_link_id, db::GUID)
            .references("tag_google_links", "id", OnDelete::SetNull),
        field("tag_id", &TagSyncLog::tag_id, db::GUID).references("tags", "id", OnDelete::SetNull),
        field("google_account_id", &TagSyncLog::google_account_id, db::GUID)
            .references("google_accounts", "id", OnDelete::SetNull),
        field("action", &TagSyncLog::action, db::String(30)).not_null(),
        field("person_id", &TagSyncLog::person_id, db::GUID).references("persons", "id", OnDelete::SetNull),
        field("person_name", &TagSyncLog::person_name, db::String(255)),
        field("direction", &TagSyncLog::direction, db::String(20)),
        field("details", &TagSyncLog::details, db::JSONType),
        field("status", &TagSyncLog::status, db::String(20)).not_null().default_value("success"),
        field("error_message", &TagSyncLog::error_message, db::Text),
        field("created_at", &TagSyncLog::created_at, db::TimestampTz).created_stamp(),
    },
    {db::index("ix_tag_sync_log_created", {"created_at"})}};

TagGoogleLink TagGoogleLink::from_row(const db::Row& r) { return tag_google_links_table.from_row(r); }

std::string TagGoogleLink::describe() const {
    return "<TagGoogleLink(tag=" + tag_id.str() + ", account=" + google_account_id.str() +
           ", label=" + google_group_name + ")>";
}

namespace {
// `where` is appended directly to the select, so it must be empty or begin with a space, and it
// names columns through the alias t. Its placeholders must match `params` in number and order.
// Links with the same created_at are ordered by id, which keeps the list stable between calls.
std::vector<TagGoogleLink> links(db::Session& db, const std::string& where, const db::Params& params) {
    std::vector<TagGoogleLink> out;
    for (const auto& r :
         db.query(std::string(TagGoogleLink::select_sql) + where + " ORDER BY t.created_at, t.id", params))
        out.push_back(TagGoogleLink::from_row(r));
    return out;
}
}  // namespace

std::optional<TagGoogleLink> TagGoogleLink::find(db::Session& db, const db::Uuid& id) {
    return find_row<TagGoogleLink>(db, tag_google_links_table, id);
}

std::optional<TagGoogleLink> TagGoogleLink::of_tag_and_account(db::Session& db, const db::Uuid& tag_id,
                                                               const db::Uuid& account_id) {
    // The unique constraint on this pair allows at most one row, so taking the front drops
    // nothing.
    auto found = links(db, " WHERE t.tag_id = ? AND t.google_account_id = ?", {tag_id, account_id});
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::vector<TagGoogleLink> TagGoogleLink::of_tag(db::Session& db, const db::Uuid& tag_id) {
    return links(db, " WHERE t.tag_id = ?", {tag_id});
}
std::vector<TagGoogleLink> TagGoogleLink::of_account(db::Session& db, const db::Uuid& account_id) {
    return links(db, " WHERE t.google_account_id = ?", {account_id});
}
std::vector<TagGoogleLink> TagGoogleLink::all(db::Session& db, bool active_only) {
    // Without active_only the condition is empty and inactive links are listed as well.
    return active_only ? links(db, " WHERE t.is_active = ?", {true}) : links(db, "", {});
}

void TagGoogleLink::insert(db::Session& db) { tag_google_links_table.insert(db, *this); }
// The row is found through this object's id, so the link must have been loaded or inserted before.
bool TagGoogleLink::update(db::Session& db) { return tag_google_links_table.update(db, *this); }
bool TagGoogleLink::remove(db::Session& db, const db::Uuid& id) {
    return db::delete_by_id(db, tag_google_links_table, id);
}

TagSyncLog TagSyncLog::from_row(const db::Row& r) { return tag_sync_log_table.from_row(r); }
std::string TagSyncLog::describe() const { return "<TagSyncLog(action=" + action + ", status=" + status + ")>"; }
// Entries are added in the caller's transaction, so a rollback there takes the log entry with it.
void TagSyncLog::insert(db::Session& db) { tag_sync_log_table.insert(db, *this); }

}  // namespace qv::models
