#pragma once
// The one row of Google Tasks sync preferences (automatic sync, conflict
// rule, interval, sounds). The schema holds it for the settings the task
// system may offer; no route, service or start-up step reads it yet.
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/enums.hpp"
#include "db/record.hpp"

namespace qv::models {

struct TaskSyncSettings {
    db::Uuid id{};
    bool sync_enabled = false;
    core::EnumOrText<core::SyncResolution> default_resolution{core::SyncResolution::ask_user};
    long long auto_sync_interval_minutes = 15;
    std::optional<db::Timestamp> last_full_sync_at{};
    bool sound_on_complete = true;
    bool sound_on_pomodoro = true;
    db::Timestamp created_at{};
    db::Timestamp updated_at{};

    // The first row; an empty table gets one with the defaults, committed.
    static TaskSyncSettings get_or_create(db::Session& db);
    // Off: false; never synced: true; else whether the interval has passed since the last full sync.
    bool needs_sync(const core::Clock& clock) const;
    // last_full_sync_at and updated_at now; not committed.
    void mark_synced(db::Session& db, const core::Clock& clock);
    // The columns in table order, needs_sync before created_at, times as ISO 8601.
    db::Json to_dict(const core::Clock& clock) const;
    // "<TaskSyncSettings(sync_enabled=false, resolution=ask_user)>"
    std::string describe() const;
};
extern const db::Record<TaskSyncSettings> task_sync_settings_table;

}  // namespace qv::models
