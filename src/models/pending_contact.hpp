#pragma once
// The review queue of e-mail addresses met as meeting attendees that match no
// person: one row per address (stored lower-cased by its writers), whatever
// its status. All three times are UTC.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.hpp"
#include "db/schema.hpp"
#include "db/session.hpp"

namespace qv::models {

extern const db::Table pending_contacts_table;

struct PendingContact {
    db::Uuid id;
    std::string email;
    std::optional<std::string> name;
    std::optional<db::Uuid> source_event_id;
    db::Timestamp first_seen_at{};
    long long occurrence_count = 1;
    core::EnumOrText<core::PendingContactStatus> status{core::PendingContactStatus::pending};
    std::optional<db::Uuid> created_person_id;
    db::Timestamp created_at{};
    db::Timestamp updated_at{};

    bool is_pending() const { return status == core::PendingContactStatus::pending; }
    bool is_created() const { return status == core::PendingContactStatus::created; }
    bool is_ignored() const { return status == core::PendingContactStatus::ignored; }

    // These write the row at once (refreshing updated_at); none of them commits.
    // A person was created from the entry, or the entry was linked to one.
    void mark_created(db::Session& db, const db::Uuid& person_id);
    void mark_ignored(db::Session& db);
    // One more sighting; the database adds the one, so concurrent sightings all count.
    void increment_occurrence(db::Session& db);

    static std::optional<PendingContact> find(db::Session& db, const db::Uuid& id);
    // Exact match on the stored (lower-cased) address.
    static std::optional<PendingContact> find_by_email(db::Session& db, const std::string& email);
    // Entries (of one status, when given), most seen first, then most recently
    // first seen; `limit` entries from `offset` on, when given.
    static std::vector<PendingContact> list(db::Session& db,
                                            std::optional<core::PendingContactStatus> status = std::nullopt,
                                            std::optional<long long> limit = std::nullopt, long long offset = 0);
    // The status filter of the review lists: an empty text keeps the pending
    // entries, a status value the entries of that status, and any other text
    // keeps every entry (nullopt).
    static std::optional<core::PendingContactStatus> status_filter(std::string_view text);
    static long long count(db::Session& db, std::optional<core::PendingContactStatus> status = std::nullopt);

    // Gives the row a new id when it has none and sets unset times to now. Does not commit.
    void insert(db::Session& db);
    // Writes every column back and refreshes updated_at. Does not commit.
    void update(db::Session& db);
    static bool remove(db::Session& db, const db::Uuid& id);
};

}  // namespace qv::models
