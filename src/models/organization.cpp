#include "models/organization.hpp"

#include <map>
#include <unordered_map>

#include "models/organization_sql.hpp"

namespace qv::models {

using org_sql::Fields;

const db::Table organizations_table{"organizations", {
    db::col("id", db::GUID).primary_key().default_new_uuid(),
    db::col("name", db::String(300)).not_null(),
    db::col("org_type", db::EnumString()).not_null().default_value("other"),
    db::col("category", db::String(200)),
    db::col("logo", db::Text),
    db::col("description", db::Text),
    db::col("website", db::String(500)),
    db::col("crunchbase", db::String(500)),
    db::col("linkedin_url", db::String(500)),
    db::col("twitter_url", db::String(500)),
    db::col("pitchbook_url", db::String(500)),
    db::col("angellist_url", db::String(500)),
    db::col("investment_stages", db::Text),
    // Amounts in money are 64-bit: a check or fund size of a few billion must fit.
    db::col("check_size_min", db::BigInteger),
    db::col("check_size_max", db::BigInteger),
    db::col("investment_sectors", db::Text),
    db::col("geographic_focus", db::Text),
    db::col("fund_size", db::BigInteger),
    db::col("current_fund_name", db::String(200)),
    db::col("current_fund_year", db::Integer),
    db::col("category_id", db::Integer).references("organization_categories", "id", db::OnDelete::SetNull),
    db::col("type_id", db::Integer).references("organization_types", "id", db::OnDelete::SetNull),
    db::col("deal_types", db::ArrayType),
    db::col("target_revenue_min", db::Integer),
    db::col("target_revenue_max", db::Integer),
    db::col("target_ebitda_min", db::Integer),
    db::col("target_ebitda_max", db::Integer),
    db::col("control_preference", db::String(20)),
    db::col("industry_focus", db::ArrayType),
    db::col("credit_strategies", db::ArrayType),
    db::col("investment_styles", db::ArrayType),
    db::col("asset_classes", db::ArrayType),
    db::col("trading_strategies", db::ArrayType),
    db::col("priority_rank", db::Integer).not_null().default_value(0),
    db::col("notes", db::Text),
    db::col("custom_fields", db::JSONType).default_json("{}"),
    db::col("created_at", db::TimestampTz).not_null().default_now(),
    db::col("updated_at", db::TimestampTz).not_null().default_now(),
}};

const db::Table organization_offices_table{"organization_offices", {
    db::col("id", db::GUID).primary_key().default_new_uuid(),
    db::col("organization_id", db::GUID).not_null().references("organizations", "id", db::OnDelete::Cascade),
    db::col("office_type", db::String(50)).not_null().default_value("regional"),
    db::col("city", db::String(100)),
    db::col("state", db::String(100)),
    db::col("country", db::String(100)),
    db::col("address", db::String(255)),
    db::col("is_headquarters", db::Boolean).not_null().default_value(false),
    db::col("created_at", db::TimestampTz).not_null().default_now(),
    db::col("updated_at", db::TimestampTz).not_null().default_now(),
}};

const db::Table organization_relationship_status_table{"organization_relationship_status", {
    db::col("id", db::GUID).primary_key().default_new_uuid(),
    db::col("organization_id", db::GUID).not_null().unique().references("organizations", "id", db::OnDelete::Cascade),
    db::col("primary_contact_id", db::GUID).references("persons", "id", db::OnDelete::SetNull),
    db::col("relationship_warmth", db::String(20)).default_value("unknown"),
    db::col("intro_available_via_id", db::GUID).references("persons", "id", db::OnDelete::SetNull),
    db::col("next_followup_date", db::DateOnly),
    db::col("notes", db::Text),
    db::col("created_at", db::TimestampTz).not_null().default_now(),
    db::col("updated_at", db::TimestampTz).not_null().default_now(),
}};

const db::Table organization_relationships_table{"organization_relationships", {
    db::col("id", db::GUID).primary_key().default_new_uuid(),
    db::col("from_organization_id", db::GUID).not_null().references("organizations", "id", db::OnDelete::Cascade),
    db::col("to_organization_id", db::GUID).not_null().references("organizations", "id", db::OnDelete::Cascade),
    db::col("relationship_type", db::String(50)).not_null(),
    db::col("notes", db::Text),
    db::col("year", db::Integer),
    db::col("created_at", db::TimestampTz).not_null().default_now(),
}, {db::unique("uq_org_relationship", {"from_organization_id", "to_organization_id", "relationship_type"})}};

namespace {

std::optional<db::Uuid> opt_uuid(const db::Row& r, std::string_view c) { return r.opt<db::Uuid>(c); }
db::Value list_value(const db::StringList& l) { return l.empty() ? db::Value() : db::Value(l); }
db::StringList list_of(const db::Row& r, std::string_view c) { return r.opt<db::StringList>(c).value_or(db::StringList{}); }
db::Value json_or_null(const std::optional<db::Json>& j) { return j ? db::Value(db::json_value(*j)) : db::Value(); }

// Rows of a collection come back in creation order, then id, on both databases.
constexpr std::string_view creation_order = "ORDER BY created_at, id";

std::vector<db::Uuid> ids_of(std::span<Organization> orgs) {
    std::vector<db::Uuid> ids;
    for (const auto& o : orgs) ids.push_back(o.id);
    return org_sql::distinct(std::move(ids));
}

std::unordered_map<db::Uuid, std::vector<Organization*>> by_id(std::span<Organization> orgs) {
    std::unordered_map<db::Uuid, std::vector<Organization*>> m;
    for (auto& o : orgs) m[o.id].push_back(&o);
    return m;
}

// ---- offices

OrganizationOffice office_from_row(const db::Row& r) {
    OrganizationOffice o;
    o.id = r.get<db::Uuid>("id");
    o.organization_id = r.get<db::Uuid>("organization_id");
    o.office_type = r.get<std::string>("office_type");
    o.city = r.opt<std::string>("city");
    o.state = r.opt<std::string>("state");
    o.country = r.opt<std::string>("country");
    o.address = r.opt<std::string>("address");
    o.is_headquarters = r.get<bool>("is_headquarters");
    o.created_at = r.get<db::Timestamp>("created_at");
    o.updated_at = r.get<db::Timestamp>("updated_at");
    return o;
}

Fields office_fields(const OrganizationOffice& o) {
    return {{"organization_id", o.organization_id}, {"office_type", o.office_type}, {"city", o.city},
            {"state", o.state},                     {"country", o.country},         {"address", o.address},
            {"is_headquarters", o.is_headquarters}, {"created_at", o.created_at},   {"updated_at", o.updated_at}};
}

// ---- relationship status

OrganizationRelationshipStatus status_from_row(const db::Row& r) {
    OrganizationRelationshipStatus s;
    s.id = r.get<db::Uuid>("id");
    s.organization_id = r.get<db::Uuid>("organization_id");
    s.primary_contact_id = opt_uuid(r, "primary_contact_id");
    s.relationship_warmth = r.opt<std::string>("relationship_warmth");
    s.intro_available_via_id = opt_uuid(r, "intro_available_via_id");
    s.next_followup_date = r.opt<db::Date>("next_followup_date");
    s.notes = r.opt<std::string>("notes");
    s.created_at = r.get<db::Timestamp>("created_at");
    s.updated_at = r.get<db::Timestamp>("updated_at");
    return s;
}

Fields status_fields(const OrganizationRelationshipStatus& s) {
    return {{"organization_id", s.organization_id},
            {"primary_contact_id", s.primary_contact_id},
            {"relationship_warmth", s.relationship_warmth},
            {"intro_available_via_id", s.intro_available_via_id},
            {"next_followup_date", s.next_followup_date},
            {"notes", s.notes},
            {"created_at", s.created_at},
            {"updated_at", s.updated_at}};
}

// ---- organization links

OrganizationRelationship link_from_row(const db::Row& r) {
    OrganizationRelationship l;
    l.id = r.get<db::Uuid>("id");
    l.from_organization_id = r.get<db::Uuid>("from_organization_id");
    l.to_organization_id = r.get<db::Uuid>("to_organization_id");
    l.relationship_type = r.get<std::string>("relationship_type");
    l.notes = r.opt<std::string>("notes");
    l.year = r.opt<long long>("year");
    l.created_at = r.get<db::Timestamp>("created_at");
    return l;
}

Fields link_fields(const OrganizationRelationship& l) {
    return {{"from_organization_id", l.from_organization_id},
            {"to_organization_id", l.to_organization_id},
            {"relationship_type", l.relationship_type},
            {"notes", l.notes},
            {"year", l.year},
            {"created_at", l.created_at}};
}

struct LinkKind {
    std::string_view kind, label;
    std::optional<core::OrgRelationshipType> inverse;
};

const LinkKind* link_kind(std::string_view kind) {
    using T = core::OrgRelationshipType;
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

// ---- organizations

Organization organization_from_row(const db::Row& r) {
    Organization o;
    o.id = r.get<db::Uuid>("id");
    o.name = r.get<std::string>("name");
    o.org_type = r.get<core::EnumOrText<core::OrgType>>("org_type");
    o.category = r.opt<std::string>("category");
    o.logo = r.opt<std::string>("logo");
    o.description = r.opt<std::string>("description");
    o.website = r.opt<std::string>("website");
    o.crunchbase = r.opt<std::string>("crunchbase");
    o.linkedin_url = r.opt<std::string>("linkedin_url");
    o.twitter_url = r.opt<std::string>("twitter_url");
    o.pitchbook_url = r.opt<std::string>("pitchbook_url");
    o.angellist_url = r.opt<std::string>("angellist_url");
    o.investment_stages = r.opt<std::string>("investment_stages");
    o.check_size_min = r.opt<long long>("check_size_min");
    o.check_size_max = r.opt<long long>("check_size_max");
    o.investment_sectors = r.opt<std::string>("investment_sectors");
    o.geographic_focus = r.opt<std::string>("geographic_focus");
    o.fund_size = r.opt<long long>("fund_size");
    o.current_fund_name = r.opt<std::string>("current_fund_name");
    o.current_fund_year = r.opt<long long>("current_fund_year");
    o.category_id = r.opt<long long>("category_id");
    o.type_id = r.opt<long long>("type_id");
    o.deal_types = list_of(r, "deal_types");
    o.target_revenue_min = r.opt<long long>("target_revenue_min");
    o.target_revenue_max = r.opt<long long>("target_revenue_max");
    o.target_ebitda_min = r.opt<long long>("target_ebitda_min");
    o.target_ebitda_max = r.opt<long long>("target_ebitda_max");
    o.control_preference = r.opt<std::string>("control_preference");
    o.industry_focus = list_of(r, "industry_focus");
    o.credit_strategies = list_of(r, "credit_strategies");
    o.investment_styles = list_of(r, "investment_styles");
    o.asset_classes = list_of(r, "asset_classes");
    o.trading_strategies = list_of(r, "trading_strategies");
    o.priority_rank = r.get<long long>("priority_rank");
    o.notes = r.opt<std::string>("notes");
    o.custom_fields = r.opt<db::Json>("custom_fields");
    o.created_at = r.get<db::Timestamp>("created_at");
    o.updated_at = r.get<db::Timestamp>("updated_at");
    return o;
}

Fields organization_fields(const Organization& o) {
    return {
        {"name", o.name},
        {"org_type", o.org_type},
        {"category", o.category},
        {"logo", o.logo},
        {"description", o.description},
        {"website", o.website},
        {"crunchbase", o.crunchbase},
        {"linkedin_url", o.linkedin_url},
        {"twitter_url", o.twitter_url},
        {"pitchbook_url", o.pitchbook_url},
        {"angellist_url", o.angellist_url},
        {"investment_stages", o.investment_stages},
        {"check_size_min", o.check_size_min},
        {"check_size_max", o.check_size_max},
        {"investment_sectors", o.investment_sectors},
        {"geographic_focus", o.geographic_focus},
        {"fund_size", o.fund_size},
        {"current_fund_name", o.current_fund_name},
        {"current_fund_year", o.current_fund_year},
        {"category_id", o.category_id},
        {"type_id", o.type_id},
        {"deal_types", list_value(o.deal_types)},
        {"target_revenue_min", o.target_revenue_min},
        {"target_revenue_max", o.target_revenue_max},
        {"target_ebitda_min", o.target_ebitda_min},
        {"target_ebitda_max", o.target_ebitda_max},
        {"control_preference", o.control_preference},
        {"industry_focus", list_value(o.industry_focus)},
        {"credit_strategies", list_value(o.credit_strategies)},
        {"investment_styles", list_value(o.investment_styles)},
        {"asset_classes", list_value(o.asset_classes)},
        {"trading_strategies", list_value(o.trading_strategies)},
        {"priority_rank", o.priority_rank},
        {"notes", o.notes},
        {"custom_fields", json_or_null(o.custom_fields)},
        {"created_at", o.created_at},
        {"updated_at", o.updated_at},
    };
}

template <class T, class FromRow>
std::optional<T> find_one(db::Session& db, std::string_view table, const db::Uuid& id, FromRow from_row) {
    auto r = db.query_one("SELECT * FROM " + std::string(table) + " WHERE id = ?", {id});
    if (!r) return std::nullopt;
    return from_row(*r);
}

}  // namespace

// ---------------------------------------------------------------- OrganizationOffice

std::string OrganizationOffice::display_location() const {
    std::string out;
    for (const auto* part : {&city, &state, &country})
        if (*part && !(*part)->empty()) out += (out.empty() ? "" : ", ") + **part;
    return out.empty() ? "Unknown Location" : out;
}

std::optional<OrganizationOffice> OrganizationOffice::find(db::Session& db, const db::Uuid& id) {
    return find_one<OrganizationOffice>(db, "organization_offices", id, office_from_row);
}

std::vector<OrganizationOffice> OrganizationOffice::for_organization(db::Session& db, const db::Uuid& organization_id) {
    std::vector<OrganizationOffice> out;
    for (const auto& r : db.query("SELECT * FROM organization_offices WHERE organization_id = ? " +
                                      std::string(creation_order),
                                  {organization_id}))
        out.push_back(office_from_row(r));
    return out;
}

void OrganizationOffice::insert(db::Session& db) {
    if (id.is_nil()) id = db::Uuid::new_v4();
    org_sql::stamp_new(created_at, updated_at);
    auto f = office_fields(*this);
    f.insert(f.begin(), {"id", id});
    org_sql::insert_row(db, "organization_offices", f);
}

void OrganizationOffice::update(db::Session& db) {
    updated_at = next_timestamp();
    org_sql::update_row(db, "organization_offices", id, office_fields(*this));
}

bool OrganizationOffice::remove(db::Session& db, const db::Uuid& id) {
    return org_sql::delete_row(db, "organization_offices", id);
}

// ---------------------------------------------------------------- OrganizationRelationshipStatus

std::string OrganizationRelationshipStatus::warmth_display() const {
    static const std::map<std::string, std::string, std::less<>> labels = {
        {"hot", "Hot"}, {"warm", "Warm"}, {"met_once", "Met Once"}, {"cold", "Cold"}, {"unknown", "Unknown"}};
    if (!relationship_warmth) return "Unknown";
    auto it = labels.find(*relationship_warmth);
    return it == labels.end() ? "Unknown" : it->second;
}

std::string OrganizationRelationshipStatus::warmth_emoji() const {
    static const std::map<std::string, std::string, std::less<>> emoji = {
        {"hot", "🔥"}, {"warm", "🟢"}, {"met_once", "🟡"}, {"cold", "🔴"}};
    if (!relationship_warmth) return "⚪";
    auto it = emoji.find(*relationship_warmth);
    return it == emoji.end() ? "⚪" : it->second;
}

std::optional<OrganizationRelationshipStatus> OrganizationRelationshipStatus::find(db::Session& db, const db::Uuid& id) {
    return find_one<OrganizationRelationshipStatus>(db, "organization_relationship_status", id, status_from_row);
}

std::optional<OrganizationRelationshipStatus> OrganizationRelationshipStatus::for_organization(
    db::Session& db, const db::Uuid& organization_id) {
    auto r = db.query_one("SELECT * FROM organization_relationship_status WHERE organization_id = ?", {organization_id});
    if (!r) return std::nullopt;
    return status_from_row(*r);
}

void OrganizationRelationshipStatus::insert(db::Session& db) {
    if (id.is_nil()) id = db::Uuid::new_v4();
    org_sql::stamp_new(created_at, updated_at);
    auto f = status_fields(*this);
    f.insert(f.begin(), {"id", id});
    org_sql::insert_row(db, "organization_relationship_status", f);
}

void OrganizationRelationshipStatus::update(db::Session& db) {
    updated_at = next_timestamp();
    org_sql::update_row(db, "organization_relationship_status", id, status_fields(*this));
}

bool OrganizationRelationshipStatus::remove(db::Session& db, const db::Uuid& id) {
    return org_sql::delete_row(db, "organization_relationship_status", id);
}

// ---------------------------------------------------------------- OrganizationRelationship

std::string OrganizationRelationship::relationship_display() const {
    const auto* k = link_kind(relationship_type);
    return k ? std::string(k->label) : relationship_type;
}

std::optional<core::OrgRelationshipType> OrganizationRelationship::get_inverse_type(core::OrgRelationshipType kind) {
    return get_inverse_type(core::to_string(kind));
}

std::optional<core::OrgRelationshipType> OrganizationRelationship::get_inverse_type(std::string_view kind) {
    const auto* k = link_kind(kind);
    return k ? k->inverse : std::nullopt;
}

std::optional<OrganizationRelationship> OrganizationRelationship::find(db::Session& db, const db::Uuid& id) {
    return find_one<OrganizationRelationship>(db, "organization_relationships", id, link_from_row);
}

void OrganizationRelationship::insert(db::Session& db) {
    if (id.is_nil()) id = db::Uuid::new_v4();
    created_at = org_sql::now_if_unset(created_at);
    auto f = link_fields(*this);
    f.insert(f.begin(), {"id", id});
    org_sql::insert_row(db, "organization_relationships", f);
}

void OrganizationRelationship::update(db::Session& db) {
    org_sql::update_row(db, "organization_relationships", id, link_fields(*this));
}

bool OrganizationRelationship::remove(db::Session& db, const db::Uuid& id) {
    return org_sql::delete_row(db, "organization_relationships", id);
}

// ---------------------------------------------------------------- Organization

std::optional<Organization> Organization::find(db::Session& db, const db::Uuid& id) {
    return find_one<Organization>(db, "organizations", id, organization_from_row);
}

std::vector<Organization> Organization::find_many(db::Session& db, std::span<const db::Uuid> ids) {
    std::unordered_map<db::Uuid, Organization> found;
    for (const auto& r : org_sql::select_in(db, "SELECT * FROM organizations WHERE id IN", ids)) {
        auto o = organization_from_row(r);
        found.emplace(o.id, std::move(o));
    }
    std::vector<Organization> out;
    for (const auto& id : ids)
        if (auto it = found.find(id); it != found.end()) out.push_back(it->second);
    return out;
}

std::optional<Organization> Organization::find_by_name(db::Session& db, const std::string& name) {
    auto r = db.query_one("SELECT * FROM organizations WHERE name = ? " + std::string(creation_order) + " LIMIT 1", {name});
    if (!r) return std::nullopt;
    return organization_from_row(*r);
}

void Organization::load_offices(db::Session& db, std::span<Organization> orgs) {
    auto ids = ids_of(orgs);
    auto owners = by_id(orgs);
    for (auto& o : orgs) o.offices.clear();
    for (const auto& r : org_sql::select_in(db, "SELECT * FROM organization_offices WHERE organization_id IN",
                                           std::span<const db::Uuid>(ids), creation_order)) {
        auto office = office_from_row(r);
        for (auto* o : owners[office.organization_id]) o->offices.push_back(office);
    }
}

void Organization::load_relationship_status(db::Session& db, std::span<Organization> orgs) {
    auto ids = ids_of(orgs);
    auto owners = by_id(orgs);
    for (auto& o : orgs) o.relationship_status.reset();
    for (const auto& r : org_sql::select_in(db, "SELECT * FROM organization_relationship_status WHERE organization_id IN",
                                           std::span<const db::Uuid>(ids))) {
        auto s = status_from_row(r);
        for (auto* o : owners[s.organization_id]) o->relationship_status = s;
    }
}

void Organization::load_relationships(db::Session& db, std::span<Organization> orgs) {
    auto ids = ids_of(orgs);
    auto owners = by_id(orgs);
    for (auto& o : orgs) {
        o.outgoing_relationships.clear();
        o.incoming_relationships.clear();
    }
    for (const auto& r : org_sql::select_in(db, "SELECT * FROM organization_relationships WHERE from_organization_id IN",
                                           std::span<const db::Uuid>(ids), creation_order)) {
        auto l = link_from_row(r);
        for (auto* o : owners[l.from_organization_id]) o->outgoing_relationships.push_back(l);
    }
    for (const auto& r : org_sql::select_in(db, "SELECT * FROM organization_relationships WHERE to_organization_id IN",
                                           std::span<const db::Uuid>(ids), creation_order)) {
        auto l = link_from_row(r);
        for (auto* o : owners[l.to_organization_id]) o->incoming_relationships.push_back(l);
    }
}

void Organization::load_classification(db::Session& db, std::span<Organization> orgs) {
    std::vector<long long> category_ids, type_ids;
    for (auto& o : orgs) {
        o.category_ref.reset();
        o.type_ref.reset();
        if (o.category_id) category_ids.push_back(*o.category_id);
        if (o.type_id) type_ids.push_back(*o.type_id);
    }
    category_ids = org_sql::distinct(std::move(category_ids));
    type_ids = org_sql::distinct(std::move(type_ids));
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

void Organization::insert(db::Session& db) {
    if (id.is_nil()) id = db::Uuid::new_v4();
    org_sql::stamp_new(created_at, updated_at);
    auto f = organization_fields(*this);
    f.insert(f.begin(), {"id", id});
    org_sql::insert_row(db, "organizations", f);
}

void Organization::update(db::Session& db) {
    updated_at = next_timestamp();
    org_sql::update_row(db, "organizations", id, organization_fields(*this));
}

bool Organization::remove(db::Session& db, const db::Uuid& id) { return org_sql::delete_row(db, "organizations", id); }

void finish_organization_schema(db::Session& db) {
    if (!db.dialect().is_sqlite()) return;
    static constexpr std::string_view touched[] = {
        "organizations",      "organization_offices", "organization_relationship_status", "organization_categories",
        "organization_types", "pending_contacts",     "settings"};
    db.begin();
    for (auto t : touched) {
        const std::string table(t);
        db.exec("CREATE TRIGGER IF NOT EXISTS trg_" + table + "_updated_at AFTER UPDATE ON " + table +
                " FOR EACH ROW WHEN NEW.updated_at IS OLD.updated_at BEGIN UPDATE " + table + " SET updated_at = " +
                std::string(db.dialect().now()) + " WHERE id = NEW.id; END");
    }
    db.commit();
}

}  // namespace qv::models
