/*
 * Holds the column mapping of the sync preferences and the operations on their single logical row.
 * Reads go through first(), which picks the oldest row, and get_or_create() inserts a default one
 * when the table is empty. needs_sync() and mark_synced() work as a pair around last_full_sync_at:
 * the first measures from it, the second moves it forward. Both take the time from the passed
 * clock, cut to microseconds by now_of().
 */
#include "models/task_sync_settings.hpp"

#include <fmt/format.h>

#include "db/timestamp.hpp"

namespace qv::models {

using db::field;

// The defaults here repeat the member initialisers of the struct (false, ask_user, 15, true,
// true), so a change to one belongs in the other too.
const db::Record<TaskSyncSettings> task_sync_settings_table{
    "task_sync_settings",
    {
        field("id", &TaskSyncSettings::id, db::GUID).primary_key().default_new_uuid(),
        field("sync_enabled", &TaskSyncSettings::sync_enabled, db::Boolean).not_null().default_value(false),
        field("default_resolution", &TaskSyncSettings::default_resolution, db::EnumString())
            .not_null()
            .default_value("ask_user"),
        field("auto_sync_interval_minutes", &TaskSyncSettings::auto_sync_interval_minutes, db::Integer)
            .not_null()
            .default_value(15),
        field("last_full_sync_at", &TaskSyncSettings::last_full_sync_at, db::TimestampTz),
        field("sound_on_complete", &TaskSyncSettings::sound_on_complete, db::Boolean).not_null().default_value(true),
        field("sound_on_pomodoro", &TaskSyncSettings::sound_on_pomodoro, db::Boolean).not_null().default_value(true),
        field("created_at", &TaskSyncSettings::created_at, db::TimestampTz).created_stamp(),
        field("updated_at", &TaskSyncSettings::updated_at, db::TimestampTz).updated_stamp(),
    }};

namespace {

// Ordering by created_at and then id makes the choice repeatable: with several rows, even with
// equal creation times, the same one is returned.
std::optional<TaskSyncSettings> first(db::Session& db) {
    auto r = db.query_one("SELECT t.* FROM task_sync_settings t ORDER BY t.created_at, t.id LIMIT 1");
    if (!r) return std::nullopt;
    return task_sync_settings_table.from_row(*r);
}

db::Timestamp now_of(const core::Clock& clock) { return std::chrono::floor<std::chrono::microseconds>(clock.now()); }

}  // namespace

TaskSyncSettings TaskSyncSettings::get_or_create(db::Session& db) {
    if (auto s = first(db)) return *s;
    TaskSyncSettings s;
    s.id = db::Uuid::new_v4();
    task_sync_settings_table.insert(db, s);
    db.commit();
    // Reading back through first() hands out the row that later calls will find; the local object
    // is only the fallback when that read returns nothing.
    return first(db).value_or(s);
}

bool TaskSyncSettings::needs_sync(const core::Clock& clock) const {
    if (!sync_enabled) return false;
    if (!last_full_sync_at) return true;
    // Minutes are kept as a double, so part of a minute is not rounded up: with an interval of 15,
    // 899 seconds give about 14.98 and no sync, while 900 seconds give exactly 15 and a sync.
    const std::chrono::duration<double, std::ratio<60>> since = now_of(clock) - *last_full_sync_at;
    return since.count() >= static_cast<double>(auto_sync_interval_minutes);
}

// One clock reading serves both columns and both members, so the object and its row carry the same
// time.
void TaskSyncSettings::mark_synced(db::Session& db, const core::Clock& clock) {
    last_full_sync_at = now_of(clock);
    db.exec("UPDATE task_sync_settings SET last_full_sync_at = ?, updated_at = ? WHERE id = ?",
            {*last_full_sync_at, *last_full_sync_at, id});
    updated_at = *last_full_sync_at;
}

db::Json TaskSyncSettings::to_dict(const core::Clock& clock) const {
    return {
        {"id", id.str()},
        {"sync_enabled", sync_enabled},
        {"default_resolution", default_resolution.str()},
        {"auto_sync_interval_minutes", auto_sync_interval_minutes},
        {"last_full_sync_at", last_full_sync_at ? db::Json(db::iso_timestamp(*last_full_sync_at)) : db::Json(nullptr)},
        {"sound_on_complete", sound_on_complete},
        {"sound_on_pomodoro", sound_on_pomodoro},
        {"needs_sync", needs_sync(clock)},
        {"created_at", db::iso_timestamp(created_at)},
        {"updated_at", db::iso_timestamp(updated_at)}};
}

std::string TaskSyncSettings::describe() const {
    return fmt::format("<TaskSyncSettings(sync_enabled={}, resolution={})>", sync_enabled, default_resolution.str());
}

}  // namespace qv::models
