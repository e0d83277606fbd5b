/*
 * Maps organizations, their offices, their relationship status and the links between them to
 * tables, and reads and writes them through those records. The finders fill an organization's own
 * columns only; what hangs on it is loaded in a second step by the load functions, which take a
 * whole span, collect its ids, fetch the related rows in bulk and hand them out to their owners.
 * The organizations must therefore be read before anything is loaded onto them. Labels and
 * opposites of link kinds come from one shared list. A final schema step adds update triggers and
 * the text search on SQLite, and needs the tables to exist.
 */
#include "models/organization.hpp"

#include <map>
#include <unordered_map>

#include "models/person_records.hpp"
#include "models/search_index.hpp"

namespace qv::models {

using db::field;
using db::OnDelete;

// Deleting a category or a type only clears category_id or type_id here, so the organization
// itself stays. `category` is a separate text column that nothing in this file keeps in step with
// category_id. The first index names the qv_unicode collation, which has to be known to the
// database before the index can be created.
const db::Record<Organization> organizations_table{
    "organizations",
    {
        field("id", &Organization::id, db::GUID).primary_key().default_new_uuid(),
        field("name", &Organization::name, db::String(300)).not_null().in(organization_form),
        field("org_type", &Organization::org_type, db::EnumString())
            .not_null()
            .default_value("other")
            .choices(core::value_strings<core::OrgType>())
            .in(organization_form),
        field("category", &Organization::category, db::String(200)).in(organization_form),
        field("logo", &Organization::logo, db::Text),
        field("description", &Organization::description, db::Text).in(organization_form),
        field("website", &Organization::website, db::String(500)).in(organization_form),
        field("crunchbase", &Organization::crunchbase, db::String(500)).in(organization_form),
        field("linkedin_url", &Organization::linkedin_url, db::String(500)),
        field("twitter_url", &Organization::twitter_url, db::String(500)),
        field("pitchbook_url", &Organization::pitchbook_url, db::String(500)),
        field("angellist_url", &Organization::angellist_url, db::String(500)),
        field("investment_stages", &Organization::investment_stages, db::Text),
        // Amounts in money are 64-bit: a check or fund size of a few billion must fit.
        field("check_size_min", &Organization::check_size_min, db::BigInteger),
        field("check_size_max", &Organization::check_size_max, db::BigInteger),
        field("investment_sectors", &Organization::investment_sectors, db::Text),
        field("geographic_focus", &Organization::geographic_focus, db::Text),
        field("fund_size", &Organization::fund_size, db::BigInteger),
        field("current_fund_name", &Organization::current_fund_name, db::String(200)),
        field("current_fund_year", &Organization::current_fund_year, db::Integer),
        field("category_id", &Organization::category_id, db::Integer)
            .references("organization_categories", "id", OnDelete::SetNull)
            .in(organization_form),
        field("type_id", &Organization::type_id, db::Integer)
            .references("organization_types", "id", OnDelete::SetNull)
            .in(organization_form),
        field("deal_types", &Organization::deal_types, db::ArrayType),
        field("target_revenue_min", &Organization::target_revenue_min, db::Integer),
        field("target_revenue_max", &Organization::target_revenue_max, db::Integer),
        field("target_ebitda_min", &Organization::target_ebitda_min, db::Integer),
        field("target_ebitda_max", &Organization::target_ebitda_max, db::Integer),
        field("control_preference", &Organization::control_preference, db::String(20)),
        field("industry_focus", &Organization::industry_focus, db::ArrayType),
        field("credit_strategies", &Organization::credit_strategies, db::ArrayType),
        field("investment_styles", &Organization::investment_styles, db::ArrayType),
        field("asset_classes", &Organization::asset_classes, db::ArrayType),
        field("trading_strategies", &Organization::trading_strategies, db::ArrayType),
        field("priority_rank", &Organization::priority_rank, db::Integer)
            .not_null()
            .default_value(0)
            .in(organization_form),
        field("notes", &Organization::notes, db::Text).in(organization_form),
        field("custom_fields", &Organization::custom_fields, db::JSONType).default_json("{}"),
        field("created_at", &Organization::created_at, db::TimestampTz).created_stamp(),
        field("updated_at", &Organization::updated_at, db::TimestampTz).updated_stamp(),
    },
    {
        // The list's sort columns, with the id that breaks ties.
        // Names in the Unicode collation order the list sorts them by; the
        // letter filter reads a range of names in code point order.
        db::index("ix_organizations_name", {"name COLLATE qv_unicode", "id"}),
        db::index("ix_organizations_name_initial", {"name"}),
        db::index("ix_organizations_org_type", {"org_type", "id"}),
        db::index("ix_organizations_category", {"category", "id"}),
        db::index("ix_organizations_priority_rank", {"priority_rank", "id"}),
        db::index("ix_organizations_created_at", {"created_at", "id"}),
        db::index("ix_organizations_updated_at", {"updated_at", "id"}),
    }};

// Offices are deleted with their organization. office_type and is_headquarters are independent
// columns: setting one doesn't change the other, and no constraint here stops an organization from
// having two headquarters.
const db::Record<OrganizationOffice> organization_offices_table{
    "organization_offices",
    {
        field("id", &OrganizationOffice::id, db::GUID).primary_key().default_new_uuid(),
        field("organization_id", &OrganizationOffice::organization_id, db::GUID)
            .not_null()
            .references("organizations", "id", OnDelete::Cascade),
        field("office_type", &OrganizationOffice::office_type, db::String(50)).not_null().default_value("regional"),
        field("city", &OrganizationOffice::city, db::String(100)),
        field("state", &OrganizationOffice::state, db::String(100)),
        field("country", &OrganizationOffice::country, db::String(100)),
        field("address", &OrganizationOffice::address, db::String(255)),
        field("is_headquarters", &OrganizationOffice::is_headquarters, db::Boolean).not_null().default_value(false),
        field("created_at", &OrganizationOffice::created_at, db::TimestampTz).created_stamp(),
        field("updated_at", &OrganizationOffice::updated_at, db::TimestampTz).updated_stamp(),
    }};

// The unique organization_id allows one status row per organization, which for_organization() and
// load_relationship_status() rely on; a second insert for the same organization is refused.
// Deleting the contact or the person who could introduce only clears that reference and keeps the
// row.
const db::Record<OrganizationRelationshipStatus> organization_relationship_status_table{
    "organization_relationship_status",
    {
        field("id", &OrganizationRelationshipStatus::id, db::GUID).primary_key().default_new_uuid(),
        field("organization_id", &OrganizationRelationshipStatus::organization_id, db::GUID)
            .not_null()
            .unique()
            .references("organizations", "id", OnDelete::Cascade),
        field("primary_contact_id", &OrganizationRelationshipStatus::primary_contact_id, db::GUID)
            .references("persons", "id", OnDelete::SetNull),
        field("relationship_warmth", &OrganizationRelationshipStatus::relationship_warmth, db::String(20))
            .default_value("unknown"),
        field("intro_available_via_id", &OrganizationRelationshipStatus::intro_available_via_id, db::GUID)
            .references("persons", "id", OnDelete::SetNull),
        field("next_followup_date", &OrganizationRelationshipStatus::next_followup_date, db::DateOnly),
        field("notes", &OrganizationRelationshipStatus::notes, db::Text),
        field("created_at", &OrganizationRelationshipStatus::created_at, db::TimestampTz).created_stamp(),
        field("updated_at", &OrganizationRelationshipStatus::updated_at, db::TimestampTz).updated_stamp(),
    }};

// A link has a direction, and deleting the organization at either end deletes it. The unique key
// spans both ends and the type: A to B may be linked as both "partner" and "investor", and B to A
// is a different key, but a second "invested_in" from A to B is refused even with another year,
// since the year isn't part of the key.
const db::Record<OrganizationRelationship> organization_relationships_table{
    "organization_relationships",
    {
        field("id", &OrganizationRelationship::id, db::GUID).primary_key().default_new_uuid(),
        field("from_organization_id", &OrganizationRelationship::from_organization_id, db::GUID)
            .not_null()
            .references("organizations", "id", OnDelete::Cascade),
        field("to_organization_id", &OrganizationRelationship::to_organization_id, db::GUID)
            .not_null()
            .references("organizations", "id", OnDelete::Cascade),
        field("relationship_type", &OrganizationRelationship::relationship_type, db::String(50)).not_null(),
        field("notes", &OrganizationRelationship::notes, db::Text),
        field("year", &OrganizationRelationship::year, db::Integer),
        field("created_at", &OrganizationRelationship::created_at, db::TimestampTz).created_stamp(),
    },
    {db::unique("uq_org_relationship", {"from_organization_id", "to_organization_id", "relationship_type"})}};

namespace {

// Rows of a collection come back in creation order, then id, on both databases.
constexpr std::string_view creation_order = "ORDER BY t.created_at, t.id";

// A span may hold the same organization twice; its id goes into the query once.
std::vector<db::Uuid> ids_of(std::span<Organization> orgs) {
    std::vector<db::Uuid> ids;
    for (const auto& o : orgs) ids.push_back(o.id);
    return db::distinct(std::move(ids));
}

// Each id maps to all the copies of that organization in the span, so every one of them gets
// filled. The pointers lead into the span itself and hold only as long as its storage isn't moved
// or resized.
std::unordered_map<db::Uuid, std::vector<Organization*>> by_id(std::span<Organization> orgs) {
    std::unordered_map<db::Uuid, std::vector<Organization*>> m;
    for (auto& o : orgs) m[o.id].push_back(&o);
    return m;
}

// An empty `inverse` marks a kind that has no counterpart when seen from the other end.
struct LinkKind {
    std::string_view kind, label;
    std::optional<core::OrgRelationshipType> inverse;
};

// Returns nullptr for a kind that isn't listed. The pointer leads into a static array, so it stays
// valid after the call.
const LinkKind* link_kind(std::string_view kind) {
    using T = core::OrgRelationshipType;
    // Entries with an inverse come in mutual pairs, such as invested_in and investor, or name
    // themselves, as partner does; change one side and the other has to follow. The first text
    // must equal the stored value and what core::to_string gives for the enum, as lookups compare
    // these strings.
    static const LinkKind kinds[] = {
        {"invested_in", "Invested In", T::investor},
        {"investor", "Investor", T::invested_in},
        {"co_investor", "Co-Investor", T::co_investor},
        {"limited_partner", "Limited Partner", T::fund_manager},
        {"fund_manager", "Fund Manager", T::limited_partner},
        {"subsidiary_of", "Subsidiary Of", T::parent_company},
        {"parent_company", "Parent Company Of", T::subsidiary_of},
        {"acquired", "Acquired", T::acquired_by},
        {"acquired_by", "Acquired By", T::acquired},
        {"spun_off_from", "Spun Off From", std::nullopt},
        {"partner", "Partner With", T::partner},
        {"competitor", "Competitor", T::competitor},
    };
    for (const auto& k : kinds)
        if (k.kind == kind) return &k;
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- OrganizationOffice

std::string OrganizationOffice::display_location() const {
    std::string out;
    // Null and empty parts are skipped, and the separator is written only once something precedes
    // it: "Paris", no state and "France" give "Paris, France". `part` points to an optional, hence
    // the double dereference.
    for (const auto* part : {&city, &state, &country})
        if (*part && !(*part)->empty()) out += (out.empty() ? "" : ", ") + **part;
    return out.empty() ? "Unknown Location" : out;
}

OrganizationOffice OrganizationOffice::from_row(const db::Row& r) { return organization_offices_table.from_row(r); }

std::optional<OrganizationOffice> OrganizationOffice::find(db::Session& db, const db::Uuid& id) {
    return find_row<OrganizationOffice>(db, organization_offices_table, id);
}

std::vector<OrganizationOffice> OrganizationOffice::for_organization(db::Session& db, const db::Uuid& organization_id) {
    std::vector<OrganizationOffice> out;
    // Sorting by created_at alone would leave offices stamped at the same instant in an order that
    // may change between calls; the id settles it.
    for (const auto& r :
         db.query(std::string(select_sql) + " WHERE t.organization_id = ? " + std::string(creation_order),
                  {organization_id}))
        out.push_back(from_row(r));
    return out;
}

void OrganizationOffice::insert(db::Session& db) { organization_offices_table.insert(db, *this); }
void OrganizationOffice::update(db::Session& db) { organization_offices_table.update(db, *this); }
bool OrganizationOffice::remove(db::Session& db, const db::Uuid& id) {
    return db::delete_by_id(db, organization_offices_table, id);
}

// ---------------------------------------------------------------- OrganizationRelationshipStatus

std::string OrganizationRelationshipStatus::warmth_display() const {
    static const std::map<std::string, std::string, std::less<>> labels = {
        {"hot", "Hot"}, {"warm", "Warm"}, {"met_once", "Met Once"}, {"cold", "Cold"}, {"unknown", "Unknown"}};
    // Null, a text that isn't listed and "unknown" itself all show as "Unknown", so a stored value
    // outside the list doesn't reach the page.
    if (!relationship_warmth) return "Unknown";
    auto it = labels.find(*relationship_warmth);
    return it == labels.end() ? "Unknown" : it->second;
}

std::string OrganizationRelationshipStatus::warmth_emoji() const {
    // "unknown" has no entry on purpose of the fallback below: it gets the same white circle as
    // null and unlisted texts. A new warmth value needs an entry in both maps.
    static const std::map<std::string, std::string, std::less<>> emoji = {
        {"hot", "🔥"}, {"warm", "🟢"}, {"met_once", "🟡"}, {"cold", "🔴"}};
    if (!relationship_warmth) return "⚪";
    auto it = emoji.find(*relationship_warmth);
    return it == emoji.end() ? "⚪" : it->second;
}

OrganizationRelationshipStatus OrganizationRelationshipStatus::from_row(const db::Row& r) {
    // The record only knows the table's own columns. The two names come from persons, so a query
    // whose rows are passed here has to supply them under exactly these aliases. They are optional
    // because either reference may be null.
    auto s = organization_relationship_status_table.from_row(r);
    s.primary_contact_name = r.opt<std::string>("primary_contact_name");
    s.intro_available_via_name = r.opt<std::string>("intro_available_via_name");
    return s;
}

std::optional<OrganizationRelationshipStatus> OrganizationRelationshipStatus::find(db::Session& db,
                                                                                   const db::Uuid& id) {
    return find_row<OrganizationRelationshipStatus>(db, organization_relationship_status_table, id);
}

std::optional<OrganizationRelationshipStatus> OrganizationRelationshipStatus::for_organization(
    db::Session& db, const db::Uuid& organization_id) {
    // No ORDER BY or LIMIT is needed, since organization_id is unique in this table.
    auto r = db.query_one(std::string(select_sql) + " WHERE t.organization_id = ?", {organization_id});
    if (!r) return std::nullopt;
    return from_row(*r);
}

void OrganizationRelationshipStatus::insert(db::Session& db) {
    organization_relationship_status_table.insert(db, *this);
}
void OrganizationRelationshipStatus::update(db::Session& db) {
    organization_relationship_status_table.update(db, *this);
}
bool OrganizationRelationshipStatus::remove(db::Session& db, const db::Uuid& id) {
    return db::delete_by_id(db, organization_relationship_status_table, id);
}

// ---------------------------------------------------------------- OrganizationRelationship

std::string OrganizationRelationship::relationship_display() const {
    const auto* k = link_kind(relationship_type);
    // A type that isn't in the list is shown as it is stored, not hidden.
    return k ? std::string(k->label) : relationship_type;
}

std::optional<core::OrgRelationshipType> OrganizationRelationship::get_inverse_type(core::OrgRelationshipType kind) {
    // Goes through the text form so that both overloads answer from the same list.
    return get_inverse_type(core::to_string(kind));
}

std::optional<core::OrgRelationshipType> OrganizationRelationship::get_inverse_type(std::string_view kind) {
    const auto* k = link_kind(kind);
    // Nullopt has two meanings: the kind isn't listed, or it is listed without a counterpart, as
    // "spun_off_from" is. "investor" gives invested_in.
    return k ? k->inverse : std::nullopt;
}

OrganizationRelationship OrganizationRelationship::from_row(const db::Row& r) {
    auto l = organization_relationships_table.from_row(r);
    // Read as plain strings, unlike the names of a status row: both ends are not null, and a link
    // goes away with either organization, so there is a name for each.
    l.from_organization_name = r.get<std::string>("from_organization_name");
    l.to_organization_name = r.get<std::string>("to_organization_name");
    return l;
}

std::optional<OrganizationRelationship> OrganizationRelationship::find(db::Session& db, const db::Uuid& id) {
    return find_row<OrganizationRelationship>(db, organization_relationships_table, id);
}

void OrganizationRelationship::insert(db::Session& db) { organization_relationships_table.insert(db, *this); }
void OrganizationRelationship::update(db::Session& db) { organization_relationships_table.update(db, *this); }
bool OrganizationRelationship::remove(db::Session& db, const db::Uuid& id) {
    return db::delete_by_id(db, organization_relationships_table, id);
}

// ---------------------------------------------------------------- Organization

Organization Organization::from_row(const db::Row& r) { return organizations_table.from_row(r); }

std::optional<Organization> Organization::find(db::Session& db, const db::Uuid& id) {
    return find_row<Organization>(db, organizations_table, id);
}

// Answers in the order of `ids`, whatever order the database returns. Ids without a row are left
// out, so the result can be shorter than the input and positions don't have to match: for A, B, A
// with B gone it holds A twice.
std::vector<Organization> Organization::find_many(db::Session& db, std::span<const db::Uuid> ids) {
    std::unordered_map<db::Uuid, Organization> found;
    for (const auto& r : db::select_in(db, select_sql, "t.id", ids)) {
        auto o = from_row(r);
        found.emplace(o.id, std::move(o));
    }
    std::vector<Organization> out;
    for (const auto& id : ids)
        if (auto it = found.find(id); it != found.end()) out.push_back(it->second);
    return out;
}

std::optional<Organization> Organization::find_by_name(db::Session& db, const std::string& name) {
    // Names aren't unique in the table, so of several organizations with this name the one created
    // first is returned, and the same one each time.
    auto r =
        db.query_one(std::string(select_sql) + " WHERE t.name = ? " + std::string(creation_order) + " LIMIT 1", {name});
    if (!r) return std::nullopt;
    return from_row(*r);
}

// Fills the offices of every organization in the span with one bulk read instead of a query for
// each. The objects need their ids set; nothing else in them is used.
void Organization::load_offices(db::Session& db, std::span<Organization> orgs) {
    auto ids = ids_of(orgs);
    auto owners = by_id(orgs);
    // Clearing first makes a second call replace the offices rather than append them again, and
    // leaves an organization without any with an empty list.
    for (auto& o : orgs) o.offices.clear();
    for (const auto& r : db::select_in(db, OrganizationOffice::select_sql, "t.organization_id", ids, creation_order)) {
        auto office = OrganizationOffice::from_row(r);
        // The office is copied to each owner, so changing it on one copy of an organization
        // doesn't show on another. push_back keeps the order in which the rows arrive.
        for (auto* o : owners[office.organization_id]) o->offices.push_back(office);
    }
}

void Organization::load_relationship_status(db::Session& db, std::span<Organization> orgs) {
    auto ids = ids_of(orgs);
    auto owners = by_id(orgs);
    // Only organizations with a status row are touched by the loop below, so without this reset
    // the others would keep what an earlier load had put there.
    for (auto& o : orgs) o.relationship_status.reset();
    for (const auto& r : db::select_in(db, OrganizationRelationshipStatus::select_sql, "t.organization_id", ids)) {
        auto s = OrganizationRelationshipStatus::from_row(r);
        for (auto* o : owners[s.organization_id]) o->relationship_status = s;
    }
}

// Reads the links twice, once by each end. If the span holds both A and B, a link from A to B ends
// up in A's outgoing list and in B's incoming list. The row is not turned round for B: its
// relationship_type still describes A's side, and get_inverse_type() gives the kind as B sees it.
void Organization::load_relationships(db::Session& db, std::span<Organization> orgs) {
    auto ids = ids_of(orgs);
    auto owners = by_id(orgs);
    for (auto& o : orgs) {
        o.outgoing_relationships.clear();
        o.incoming_relationships.clear();
    }
    for (const auto& r :
         db::select_in(db, OrganizationRelationship::select_sql, "t.from_organization_id", ids, creation_order)) {
        auto l = OrganizationRelationship::from_row(r);
        for (auto* o : owners[l.from_organization_id]) o->outgoing_relationships.push_back(l);
    }
    for (const auto& r :
         db::select_in(db, OrganizationRelationship::select_sql, "t.to_organization_id", ids, creation_order)) {
        auto l = OrganizationRelationship::from_row(r);
        for (auto* o : owners[l.to_organization_id]) o->incoming_relationships.push_back(l);
    }
}

void Organization::load_classification(db::Session& db, std::span<Organization> orgs) {
    std::vector<long long> category_ids, type_ids;
    for (auto& o : orgs) {
        // Cleared before the ids are looked at, so an organization whose category_id or type_id
        // has become null doesn't keep the old reference.
        o.category_ref.reset();
        o.type_ref.reset();
        if (o.category_id) category_ids.push_back(*o.category_id);
        if (o.type_id) type_ids.push_back(*o.type_id);
    }
    // Many organizations share a category or a type, so each is fetched once and copied to all
    // that point to it.
    category_ids = db::distinct(std::move(category_ids));
    type_ids = db::distinct(std::move(type_ids));
    std::unordered_map<long long, OrganizationCategory> categories;
    std::unordered_map<long long, OrganizationType> types;
    for (auto& c : OrganizationCategory::find_many(db, category_ids)) categories.emplace(c.id, std::move(c));
    for (auto& t : OrganizationType::find_many(db, type_ids)) types.emplace(t.id, std::move(t));
    for (auto& o : orgs) {
        if (o.category_id)
            if (auto it = categories.find(*o.category_id); it != categories.end()) o.category_ref = it->second;
        if (o.type_id)
            if (auto it = types.find(*o.type_id); it != types.end()) o.type_ref = it->second;
    }
}

// Writes the columns in organizations_table only. Offices, status, links and the loaded category
// and type held in the object are not saved with it; they have their own insert and update.
void Organization::insert(db::Session& db) { organizations_table.insert(db, *this); }
void Organization::update(db::Session& db) { organizations_table.update(db, *this); }
// Offices, the status row and the links at either end follow through their cascading foreign keys,
// so they need no deletes of their own.
bool Organization::remove(db::Session& db, const db::Uuid& id) { return db::delete_by_id(db, organizations_table, id); }

void create_organization_search(db::Session& db) {
    // These columns decide what a text search can find: an organization's website or sectors
    // aren't among them.
    create_trigram_search(db, "organization_search", "organizations", {"name", "category", "description", "notes"},
                          SearchText::folded);
}

// Runs after the tables have been created, since a trigger can't be made on a missing table. On
// other databases it returns at once and adds neither triggers nor the search.
void finish_organization_schema(db::Session& db) {
    if (!db.dialect().is_sqlite()) return;
    // Every table here must have both an id and an updated_at column, as the trigger text uses
    // them. organization_relationships has no updated_at and so isn't listed.
    static constexpr std::string_view touched[] = {"organizations",
                                                   "organization_offices",
                                                   "organization_relationship_status",
                                                   "organization_categories",
                                                   "organization_types",
                                                   "pending_contacts",
                                                   "settings"};
    // One transaction covers the triggers and the search, so a failure halfway doesn't leave some
    // of them committed without the rest.
    db.begin();
    for (auto t : touched) {
        const std::string table(t);
        // Stamps a row only if the UPDATE left updated_at as it was; a statement that sets its own
        // time keeps it. IS is used because it treats two nulls as equal, where = would yield null
        // and the trigger wouldn't fire. IF NOT EXISTS lets this run at every start, but it also
        // means that a changed trigger body has no effect on a database that already has a trigger
        // of that name.
        db.exec("CREATE TRIGGER IF NOT EXISTS trg_" + table + "_updated_at AFTER UPDATE ON " + table +
                " FOR EACH ROW WHEN NEW.updated_at IS OLD.updated_at BEGIN UPDATE " + table +
                " SET updated_at = " + std::string(db.dialect().now()) + " WHERE id = NEW.id; END");
    }
    // The searched organization columns.
    create_organization_search(db);
    db.commit();
}

}  // namespace qv::models
