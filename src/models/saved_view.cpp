#include "models/saved_view.hpp"

#include "models/organization_sql.hpp"
#include "models/person_records.hpp"

namespace qv::models {

const db::Table saved_views_table{"saved_views", {
    db::col("id", db::GUID).primary_key().default_new_uuid(),
    db::col("name", db::String(100)).not_null(),
    db::col("entity_type", db::String(20)).not_null(),
    // JSON object text; a text column keeps the keys in their written order on both databases.
    db::col("filters", db::Text).default_value("{}"),
    db::col("sort_by", db::String(100)),
    db::col("sort_order", db::String(10)).not_null().default_value("asc"),
    db::col("columns", db::JSONType).default_json("[]"),
    db::col("is_default", db::Boolean).not_null().default_value(false),
    db::col("created_at", db::TimestampTz).not_null().default_now(),
    db::col("updated_at", db::TimestampTz).not_null().default_now(),
}};

const db::Table import_logs_table{"import_logs", {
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

constexpr std::string_view kSelect =
    "SELECT id, name, entity_type, filters, sort_by, sort_order, columns, is_default, created_at, updated_at "
    "FROM saved_views";

SavedView from_row(const db::Row& r) {
    SavedView v;
    v.id = r.get<db::Uuid>(0);
    v.name = r.get<std::string>(1);
    v.entity_type = r.get<std::string>(2);
    v.filters = r.opt<db::Json>(3).value_or(db::Json::object());
    if (!v.filters.is_object()) v.filters = db::Json::object();
    v.sort_by = r.opt<std::string>(4);
    v.sort_order = r.get<std::string>(5);
    v.columns = r.opt<db::Json>(6).value_or(db::Json::array());
    v.is_default = r.get<bool>(7);
    v.created_at = r.get<db::Timestamp>(8);
    v.updated_at = r.get<db::Timestamp>(9);
    return v;
}

std::vector<SavedView> views_of(db::Session& db, const std::string& sql, const db::Params& params = {}) {
    std::vector<SavedView> out;
    for (const auto& r : db.query(sql, params)) out.push_back(from_row(r));
    return out;
}

org_sql::Fields fields(const SavedView& v) {
    return {{"name", v.name},
            {"entity_type", v.entity_type},
            {"filters", v.filters.dump()},
            {"sort_by", v.sort_by},
            {"sort_order", v.sort_order},
            {"columns", db::json_value(v.columns)},
            {"is_default", v.is_default},
            {"updated_at", v.updated_at}};
}

}  // namespace

std::string SavedView::describe() const { return "<SavedView " + name + " (" + entity_type + ")>"; }

std::string ImportLog::describe() const {
    return "<ImportLog " + db::iso_timestamp(import_date) + " " + source_file.value_or("") + ">";
}

std::optional<SavedView> SavedView::find(db::Session& db, const db::Uuid& id) {
    auto r = db.query_one(std::string(kSelect) + " WHERE id = ?", {id});
    if (!r) return std::nullopt;
    return from_row(*r);
}

std::vector<SavedView> SavedView::all(db::Session& db, const std::optional<std::string>& entity_type) {
    if (entity_type)
        return views_of(db, std::string(kSelect) + " WHERE entity_type = ? ORDER BY name, id", {*entity_type});
    return views_of(db, std::string(kSelect) + " ORDER BY name, id");
}

bool SavedView::name_exists(db::Session& db, const std::string& name) {
    return db.query_one("SELECT 1 FROM saved_views WHERE name = ?", {name}).has_value();
}

long long SavedView::clear_default(db::Session& db, const std::string& entity_type) {
    return db.exec("UPDATE saved_views SET is_default = ?, updated_at = ? WHERE entity_type = ? AND is_default = ?",
                   {false, next_timestamp(), entity_type, true});
}

void SavedView::insert(db::Session& db) {
    if (id.is_nil()) id = db::Uuid::new_v4();
    org_sql::stamp_new(created_at, updated_at);
    org_sql::Fields f{{"id", id}, {"created_at", created_at}};
    for (auto& field : fields(*this)) f.push_back(std::move(field));
    org_sql::insert_row(db, "saved_views", f);
}

void SavedView::update(db::Session& db) {
    updated_at = next_timestamp();
    org_sql::update_row(db, "saved_views", id, fields(*this));
}

bool SavedView::remove(db::Session& db, const db::Uuid& id) { return org_sql::delete_row(db, "saved_views", id); }

}  // namespace qv::models
