#pragma once
// Pairs of persons the user marked as not duplicates. A pair is unordered and
// stored in one form only: the member whose identifier text sorts first is
// person1 (make_ordered_pair), so (A, B) and (B, A) are the same row. Deleting
// either person deletes its pairs (ON DELETE CASCADE).
#include <string_view>
#include <utility>

#include "db/record.hpp"

namespace qv::models {

struct DuplicateExclusion {
    db::Uuid id{};
    db::Uuid person1_id{};
    db::Uuid person2_id{};
    db::Timestamp created_at{};

    // (a, b) when the canonical text of a sorts strictly first, else (b, a).
    static std::pair<db::Uuid, db::Uuid> make_ordered_pair(const db::Uuid& a, const db::Uuid& b);

    static constexpr std::string_view select_sql = "SELECT t.* FROM duplicate_exclusions t";
    static DuplicateExclusion from_row(const db::Row& r);
    static std::optional<DuplicateExclusion> find(db::Session& db, const db::Uuid& id);
    // Gives the row an id and a creation time when it has none. Does not commit.
    void insert(db::Session& db);
    bool update(db::Session& db);
};
extern const db::Record<DuplicateExclusion> duplicate_exclusions_table;

}  // namespace qv::models
