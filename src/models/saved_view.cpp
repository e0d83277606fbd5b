/*
 * Ties SavedView to its table and holds the queries over it. Reads that return views go through
 * from_row, so callers get filters as a JSON object whatever the column held. insert and update
 * write the row as it stands, is_default included, and leave other rows alone. To keep one default
 * per entity type, clear_default therefore has to run before the new default is stored; run
 * afterwards, it would clear that one too.
 */
#include "models/saved_view.hpp"

#include "models/person_records.hpp"

namespace qv::models {

// The record's from_row, insert and update all work from this list of columns, so a new member is
// stored once it has a line here.
const db::Record<SavedView> saved_views_table{
    "saved_views",
    {
        db::field("id", &SavedView::id, db::GUID).primary_key().default_new_uuid(),
        db::field("name", &SavedView::name, db::String(100)).not_null(),
        db::field("entity_type", &SavedView::entity_type, db::String(20)).not_null(),
        // JSON object text; a text column keeps the keys in their written order on both databases.
        db::field("filters", &SavedView::filters, db::Text).default_value("{}"),
        db::field("sort_by", &SavedView::sort_by, db::String(100)),
        db::field("sort_order", &SavedView::sort_order, db::String(10)).not_null().default_value("asc"),
        db::field("columns", &SavedView::columns, db::JSONType).default_json("[]"),
        db::field("is_default", &SavedView::is_default, db::Boolean).not_null().default_value(false),
        db::field("created_at", &SavedView::created_at, db::TimestampTz).created_stamp(),
        db::field("updated_at", &SavedView::updated_at, db::TimestampTz).updated_stamp(),
    }};

// No struct is bound to these columns, so ImportLog's members have to be kept in step with them by
// hand.
const db::Table import_logs_table{"import_logs",
                                  {
                                      db::col("id", db::GUID).primary_key().default_new_uuid(),
                                      db::col("import_date", db::TimestampTz).not_null().default_now(),
                                      db::col("source_file", db::String(200)),
                                      db::col("records_processed", db::Integer).not_null().default_value(0),
                                      db::col("records_imported", db::Integer).not_null().default_value(0),
                                      db::col("records_skipped", db::Integer).not_null().default_value(0),
                                      db::col("errors", db::JSONType).default_json("[]"),
                                      db::col("warnings", db::JSONType).default_json("[]"),
                                      db::col("completed_at", db::TimestampTz),
                                  }};

namespace {

constexpr std::string_view kSelect = "SELECT t.* FROM saved_views t";

// Filters that come back as an array, say, turn into {} in memory; the stored text stays as it was
// until the view is next updated.
SavedView from_row(const db::Row& r) {
    auto v = saved_views_table.from_row(r);
    if (!v.filters.is_object()) v.filters = db::Json::object();
    return v;
}

std::vector<SavedView> views_of(db::Session& db, const std::string& sql, const db::Params& params = {}) {
    std::vector<SavedView> out;
    for (const auto& r : db.query(sql, params)) out.push_back(from_row(r));
    return out;
}

}  // namespace

std::string SavedView::describe() const { return "<SavedView " + name + " (" + entity_type + ")>"; }

// Without a source file the text has a space before its closing bracket.
std::string ImportLog::describe() const {
    return "<ImportLog " + db::iso_timestamp(import_date) + " " + source_file.value_or("") + ">";
}

std::optional<SavedView> SavedView::find(db::Session& db, const db::Uuid& id) {
    auto r = db.query_one(std::string(kSelect) + " WHERE t.id = ?", {id});
    if (!r) return std::nullopt;
    return from_row(*r);
}

std::vector<SavedView> SavedView::all(db::Session& db, const std::optional<std::string>& entity_type) {
    // An empty string is still a filter and matches only views with an empty entity_type; leaving
    // the argument out lists them all.
    if (entity_type)
        return views_of(db, std::string(kSelect) + " WHERE t.entity_type = ? ORDER BY t.name, t.id", {*entity_type});
    return views_of(db, std::string(kSelect) + " ORDER BY t.name, t.id");
}

// The name is looked up across person and organization views alike, and a view already stored
// finds its own name.
bool SavedView::name_exists(db::Session& db, const std::string& name) {
    return db.query_one("SELECT 1 FROM saved_views WHERE name = ?", {name}).has_value();
}

long long SavedView::clear_default(db::Session& db, const std::string& entity_type) {
    // The test on is_default leaves other rows untouched, so their updated_at stays and the count
    // covers just the views that changed.
    return db.exec("UPDATE saved_views SET is_default = ?, updated_at = ? WHERE entity_type = ? AND is_default = ?",
                   {false, next_timestamp(), entity_type, true});
}

void SavedView::insert(db::Session& db) { saved_views_table.insert(db, *this); }
void SavedView::update(db::Session& db) { saved_views_table.update(db, *this); }
bool SavedView::remove(db::Session& db, const db::Uuid& id) { return db::delete_by_id(db, saved_views_table, id); }

}  // namespace qv::models
