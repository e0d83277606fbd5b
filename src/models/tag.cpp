/*
 * Stores tags and attaches them to persons and organizations. Both kinds of owner share the same
 * SQL: thin wrappers pass the junction table and its owner column to tags_of, attach_pair and
 * detach_pair, so a change there reaches both. Rows become Tag objects through from_row, which
 * depends on the column list in Tag::columns. A Google label ends in either an existing tag or a
 * new one, whose subcategory and colour come from the built-in label tables. No function here
 * commits the session.
 */
#include "models/tag.hpp"

#include <algorithm>
#include <stdexcept>

#include "db/statements.hpp"
#include "models/tag_subcategory.hpp"

namespace qv::models {

// ON CONFLICT (name) in find_or_create relies on the unique name. The colour default applies only
// to inserts that leave the column out, and both inserts below list it.
const db::Table tags_table{"tags",
                           {
                               db::col("id", db::GUID).primary_key().default_new_uuid(),
                               db::col("name", db::String(100)).not_null().unique(),
                               db::col("color", db::String(20)).default_value(std::string(DEFAULT_TAG_COLOR)),
                               db::col("category", db::String(50)),
                               db::col("subcategory", db::String(50)),
                               db::col("created_at", db::TimestampTz).not_null().default_now(),
                           }};

// The unique pairs carry the names PostgreSQL gives an unnamed UNIQUE (a, b).
const db::Table person_tags_table{
    "person_tags",
    {
        db::col("id", db::GUID).primary_key().default_new_uuid(),
        db::col("person_id", db::GUID).not_null().references("persons", "id", db::OnDelete::Cascade),
        db::col("tag_id", db::GUID).not_null().references("tags", "id", db::OnDelete::Cascade),
        db::col("created_at", db::TimestampTz).not_null().default_now(),
    },
    {db::unique("person_tags_person_id_tag_id_key", {"person_id", "tag_id"}),
     // The tag filter of the person list reads person ids by tag from this index alone.
     db::index("ix_person_tags_tag_id_person_id", {"tag_id", "person_id"})}};

// The unique pair is the conflict target attach_pair names. The second index holds the same two
// columns with the tag first, because an index is searched from its leading column.
const db::Table organization_tags_table{
    "organization_tags",
    {
        db::col("id", db::GUID).primary_key().default_new_uuid(),
        db::col("organization_id", db::GUID).not_null().references("organizations", "id", db::OnDelete::Cascade),
        db::col("tag_id", db::GUID).not_null().references("tags", "id", db::OnDelete::Cascade),
        db::col("created_at", db::TimestampTz).not_null().default_now(),
    },
    {db::unique("organization_tags_organization_id_tag_id_key", {"organization_id", "tag_id"}),
     // The tag filter of the organization list reads organization ids by tag from this index alone.
     db::index("ix_organization_tags_tag_id_organization_id", {"tag_id", "organization_id"})}};

namespace {

std::string select_where(std::string_view condition) {
    return "SELECT " + std::string(Tag::columns) + " FROM tags WHERE " + std::string(condition);
}

// Names compare by their bytes, so "Zoo" comes before "apple". The id settles equal names, which
// keeps the order definite.
bool by_name(const Tag& a, const Tag& b) { return a.name != b.name ? a.name < b.name : a.id < b.id; }

// Tags of many owners through one junction table, in slices that stay far
// below either database's limit on bound parameters.
std::map<db::Uuid, std::vector<Tag>> tags_of(db::Session& db, std::string_view junction, std::string_view owner,
                                             const std::vector<db::Uuid>& ids) {
    std::map<db::Uuid, std::vector<Tag>> out;
    const std::string j(junction), o(owner);
    // The junction tables have id and created_at columns of their own, so each selected column
    // carries its table name; bare names would be ambiguous in this join.
    const auto rows = db::select_in(db,
                                    "SELECT " + j + "." + o + ", " + std::string(Tag::columns) + " FROM " + j +
                                        " JOIN tags ON tags.id = " + j + ".tag_id",
                                    j + "." + o, ids);
    // The owner id is read by position because it is selected first, ahead of Tag::columns;
    // from_row then finds the tag's fields by name. An owner gets a map entry only when a row
    // names it.
    for (const auto& r : rows) out[r.get<db::Uuid>(0)].push_back(Tag::from_row(r));
    // Sorting waits until the rows of all slices are in, and uses the byte order of by_name
    // whatever collation the database has.
    for (auto& [id, list] : out) std::sort(list.begin(), list.end(), by_name);
    return out;
}

}  // namespace

Tag Tag::from_row(const db::Row& r) {
    // The braces fill the members in their declaration order. Color, category and subcategory
    // share one type, so swapping two of them would still compile.
    return {r.get<db::Uuid>("id"),          r.get<std::string>("name"),        r.opt<std::string>("color"),
            r.opt<std::string>("category"), r.opt<std::string>("subcategory"), r.get<db::Timestamp>("created_at")};
}

// Unset texts become JSON null; their keys stay in the object, so readers need not test for a
// missing key.
db::Json Tag::to_json() const {
    return {{"id", id.str()},
            {"name", name},
            {"color", color ? db::Json(*color) : db::Json()},
            {"category", category ? db::Json(*category) : db::Json()},
            {"subcategory", subcategory ? db::Json(*subcategory) : db::Json()},
            {"created_at", db::iso_timestamp(created_at)}};
}

std::optional<Tag> Tag::find(db::Session& db, const db::Uuid& id) {
    auto r = db.query_one(select_where("id = ?"), {id});
    return r ? std::optional(from_row(*r)) : std::nullopt;
}

std::optional<Tag> Tag::find_by_name(db::Session& db, std::string_view name) {
    auto r = db.query_one(select_where("name = ?"), {name});
    return r ? std::optional(from_row(*r)) : std::nullopt;
}

Tag Tag::create(db::Session& db, const Tag& t) {
    // An unset colour is stored as null, since a column listed in the insert does not fall back to
    // its default.
    auto rows = db.query(
        "INSERT INTO tags (name, color, category, subcategory) VALUES (?, ?, ?, ?) RETURNING " + std::string(columns),
        {t.name, t.color, t.category, t.subcategory});
    return from_row(rows.at(0));
}

Tag Tag::find_or_create(db::Session& db, const Tag& t) {
    // A tag that exists already is returned as stored; the colour, category and subcategory of `t`
    // do not overwrite its own.
    if (auto found = find_by_name(db, t.name)) return *found;
    db.exec("INSERT INTO tags (name, color, category, subcategory) VALUES (?, ?, ?, ?) ON CONFLICT (name) DO NOTHING",
            {t.name, t.color, t.category, t.subcategory});
    // DO NOTHING hides whether this insert or a concurrent one made the row, so it is read back by
    // name. The result can still be empty if the row was deleted in between, hence the throw.
    auto stored = find_by_name(db, t.name);
    if (!stored) throw std::runtime_error("tag " + t.name + " was neither found nor created");
    return *stored;
}

bool Tag::remove(db::Session& db, const db::Uuid& id) { return db.exec("DELETE FROM tags WHERE id = ?", {id}) > 0; }

std::map<db::Uuid, std::vector<Tag>> Tag::for_persons(db::Session& db, const std::vector<db::Uuid>& person_ids) {
    return tags_of(db, "person_tags", "person_id", person_ids);
}

std::map<db::Uuid, std::vector<Tag>> Tag::for_organizations(db::Session& db,
                                                            const std::vector<db::Uuid>& organization_ids) {
    return tags_of(db, "organization_tags", "organization_id", organization_ids);
}

// A subcategory no tag carries has no entry, rather than a zero. Only null is filtered out, so
// tags with an empty text are counted under an empty key.
std::map<std::string, long long> Tag::count_by_subcategory(db::Session& db) {
    std::map<std::string, long long> out;
    for (const auto& r :
         db.query("SELECT subcategory, COUNT(*) FROM tags WHERE subcategory IS NOT NULL GROUP BY subcategory"))
        out[r.get<std::string>(0)] = r.get<long long>(1);
    return out;
}

Tag Tag::for_google_label(db::Session& db, std::string_view label) {
    std::string name(trim_blanks(label));
    if (name.empty()) name = "Google Contact";
    // Compared here rather than with SQL lower(), which folds other letters on
    // PostgreSQL than on SQLite.
    const std::string key = ascii_lower(name);
    std::optional<Tag> match;
    // The scan has no category filter, so an organization tag of the same name is reused too. It
    // reads the whole table for each label.
    for (const auto& r : db.query("SELECT " + std::string(columns) + " FROM tags")) {
        Tag t = from_row(r);
        if (ascii_lower(t.name) != key) continue;
        if (t.name == name) return t;
        // Several tags may differ only in letter case, so the first by name wins whatever order
        // the rows come in. For the label "vip" with "Vip" and "VIP" stored, "VIP" is kept,
        // because "I" sorts before "i". The loop goes on, as an exact "vip" may still follow.
        if (!match || by_name(t, *match)) match = std::move(t);
    }
    if (match) return *match;
    // The new tag keeps the label's own spelling: "ceos" is stored as "ceos", although it finds
    // its subcategory "Professional" through the entry "CEOs". Unlike find_or_create, create has
    // no conflict clause, so a concurrent insert of the same name raises the unique violation.
    Tag t;
    t.name = name;
    t.subcategory = get_subcategory_for_label(name);
    t.color = std::string(t.subcategory ? get_color_for_subcategory(*t.subcategory) : GOOGLE_LABEL_TAG_COLOR);
    return create(db, t);
}

namespace {
// Table and column names cannot be bound as parameters, so they are joined into the SQL text; pass
// fixed names only, as the wrappers below do. A pair stored already changes no row, which makes
// the result false.
bool attach_pair(db::Session& db, std::string_view junction, std::string_view owner, const db::Uuid& owner_id,
                 const db::Uuid& tag_id) {
    return db.exec("INSERT INTO " + std::string(junction) + " (" + std::string(owner) +
                       ", tag_id) VALUES (?, ?) ON CONFLICT (" + std::string(owner) + ", tag_id) DO NOTHING",
                   {owner_id, tag_id}) > 0;
}
bool detach_pair(db::Session& db, std::string_view junction, std::string_view owner, const db::Uuid& owner_id,
                 const db::Uuid& tag_id) {
    return db.exec("DELETE FROM " + std::string(junction) + " WHERE " + std::string(owner) + " = ? AND tag_id = ?",
                   {owner_id, tag_id}) > 0;
}
}  // namespace

bool PersonTag::attach(db::Session& db, const db::Uuid& person_id, const db::Uuid& tag_id) {
    return attach_pair(db, "person_tags", "person_id", person_id, tag_id);
}
bool PersonTag::detach(db::Session& db, const db::Uuid& person_id, const db::Uuid& tag_id) {
    return detach_pair(db, "person_tags", "person_id", person_id, tag_id);
}
bool OrganizationTag::attach(db::Session& db, const db::Uuid& organization_id, const db::Uuid& tag_id) {
    return attach_pair(db, "organization_tags", "organization_id", organization_id, tag_id);
}
bool OrganizationTag::detach(db::Session& db, const db::Uuid& organization_id, const db::Uuid& tag_id) {
    return detach_pair(db, "organization_tags", "organization_id", organization_id, tag_id);
}

}  // namespace qv::models
