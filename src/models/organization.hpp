#pragma once
// Organizations and their satellites: offices, the user's relationship status
// with an organization, and directed links between organizations.
//
// Deleting an organization is one DELETE; the database does the rest: offices,
// the relationship status, every link in which it is either end, its
// person_organizations and organization_tags rows go with it, while employment
// rows, person relationships, AI conversations and tasks only lose the pointer.
//
// Collections load in one query each over any number of organizations and come
// back in creation order (then id), the same on both databases.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.hpp"
#include "db/record.hpp"
#include "models/organization_lookups.hpp"

namespace qv::models {

struct OrganizationOffice {
    db::Uuid id;
    db::Uuid organization_id;
    std::string office_type = "regional";  // an OfficeType value; any text is kept
    std::optional<std::string> city;
    std::optional<std::string> state;
    std::optional<std::string> country;
    std::optional<std::string> address;
    bool is_headquarters = false;
    db::Timestamp created_at{};
    db::Timestamp updated_at{};

    // The non-empty ones of city, state and country joined by ", ", or "Unknown Location".
    std::string display_location() const;

    static constexpr std::string_view select_sql = "SELECT t.* FROM organization_offices t";
    static OrganizationOffice from_row(const db::Row& r);
    static std::optional<OrganizationOffice> find(db::Session& db, const db::Uuid& id);
    static std::vector<OrganizationOffice> for_organization(db::Session& db, const db::Uuid& organization_id);
    // Gives the row a new id when it has none. Does not commit.
    void insert(db::Session& db);
    // Writes every column back and refreshes updated_at. Does not commit.
    void update(db::Session& db);
    static bool remove(db::Session& db, const db::Uuid& id);
};
extern const db::Record<OrganizationOffice> organization_offices_table;

struct OrganizationRelationshipStatus {
    db::Uuid id;
    db::Uuid organization_id;
    std::optional<db::Uuid> primary_contact_id;
    std::optional<std::string> relationship_warmth = std::string("unknown");  // a RelationshipWarmth value
    std::optional<db::Uuid> intro_available_via_id;
    std::optional<db::Date> next_followup_date;
    std::optional<std::string> notes;
    db::Timestamp created_at{};
    db::Timestamp updated_at{};

    // Read with the row: the full names of the two persons it names.
    std::optional<std::string> primary_contact_name;
    std::optional<std::string> intro_available_via_name;

    // "Hot", "Warm", "Met Once", "Cold"; "Unknown" for anything else, null included.
    std::string warmth_display() const;
    // 🔥 🟢 🟡 🔴, and ⚪ for unknown and anything else.
    std::string warmth_emoji() const;

    static constexpr std::string_view select_sql =
        "SELECT t.*, pc.full_name AS primary_contact_name, iv.full_name AS intro_available_via_name "
        "FROM organization_relationship_status t LEFT JOIN persons pc ON pc.id = t.primary_contact_id "
        "LEFT JOIN persons iv ON iv.id = t.intro_available_via_id";
    static OrganizationRelationshipStatus from_row(const db::Row& r);
    static std::optional<OrganizationRelationshipStatus> find(db::Session& db, const db::Uuid& id);
    static std::optional<OrganizationRelationshipStatus> for_organization(db::Session& db,
                                                                          const db::Uuid& organization_id);
    void insert(db::Session& db);
    void update(db::Session& db);
    static bool remove(db::Session& db, const db::Uuid& id);
};
extern const db::Record<OrganizationRelationshipStatus> organization_relationship_status_table;

struct OrganizationRelationship {
    db::Uuid id;
    db::Uuid from_organization_id;
    db::Uuid to_organization_id;
    std::string relationship_type;  // an OrgRelationshipType value, kept as plain text
    std::optional<std::string> notes;
    std::optional<long long> year;
    db::Timestamp created_at{};

    // Read with the row: the names of the two organizations.
    std::string from_organization_name;
    std::string to_organization_name;

    // The label of the stored kind, e.g. "Parent Company Of"; an unknown kind as stored.
    std::string relationship_display() const;
    // The kind the other end stands in; none for spun_off_from and for unknown text.
    static std::optional<core::OrgRelationshipType> get_inverse_type(core::OrgRelationshipType kind);
    static std::optional<core::OrgRelationshipType> get_inverse_type(std::string_view kind);

    static constexpr std::string_view select_sql =
        "SELECT t.*, fo.name AS from_organization_name, tgt.name AS to_organization_name "
        "FROM organization_relationships t JOIN organizations fo ON fo.id = t.from_organization_id "
        "JOIN organizations tgt ON tgt.id = t.to_organization_id";
    static OrganizationRelationship from_row(const db::Row& r);
    static std::optional<OrganizationRelationship> find(db::Session& db, const db::Uuid& id);
    // Stored once, in the direction given; no reverse row. Does not commit.
    void insert(db::Session& db);
    void update(db::Session& db);
    static bool remove(db::Session& db, const db::Uuid& id);
};
extern const db::Record<OrganizationRelationship> organization_relationships_table;

// The organization form of the pages (new and edit): the ten fields it reads.
enum OrganizationForm : db::Groups { organization_form = 1 };

struct Organization {
    db::Uuid id;
    std::string name;
    core::EnumOrText<core::OrgType> org_type{core::OrgType::other};
    std::optional<std::string> category;  // legacy free text
    std::optional<std::string> logo;
    std::optional<std::string> description;
    std::optional<std::string> website;
    std::optional<std::string> crunchbase;
    std::optional<std::string> linkedin_url;
    std::optional<std::string> twitter_url;
    std::optional<std::string> pitchbook_url;
    std::optional<std::string> angellist_url;
    std::optional<std::string> investment_stages;  // codes joined by ","
    std::optional<long long> check_size_min;
    std::optional<long long> check_size_max;
    std::optional<std::string> investment_sectors;  // codes joined by ","
    std::optional<std::string> geographic_focus;
    std::optional<long long> fund_size;
    std::optional<std::string> current_fund_name;
    std::optional<long long> current_fund_year;
    std::optional<long long> category_id;
    std::optional<long long> type_id;
    // List columns: a null column reads as an empty list, an empty list is stored as null.
    db::StringList deal_types;
    std::optional<long long> target_revenue_min;
    std::optional<long long> target_revenue_max;
    std::optional<long long> target_ebitda_min;
    std::optional<long long> target_ebitda_max;
    std::optional<std::string> control_preference;
    db::StringList industry_focus;
    db::StringList credit_strategies;
    db::StringList investment_styles;
    db::StringList asset_classes;
    db::StringList trading_strategies;
    long long priority_rank = 0;
    std::optional<std::string> notes;
    std::optional<db::Json> custom_fields = db::Json::object();
    db::Timestamp created_at{};
    db::Timestamp updated_at{};

    // Filled by the loaders below.
    std::vector<OrganizationOffice> offices;
    std::optional<OrganizationRelationshipStatus> relationship_status;
    std::vector<OrganizationRelationship> outgoing_relationships;
    std::vector<OrganizationRelationship> incoming_relationships;
    std::optional<OrganizationCategory> category_ref;
    std::optional<OrganizationType> type_ref;

    static constexpr std::string_view select_sql = "SELECT t.* FROM organizations t";
    static Organization from_row(const db::Row& r);
    static std::optional<Organization> find(db::Session& db, const db::Uuid& id);
    // The organizations with these ids, in the order of `ids` (missing ones left out).
    static std::vector<Organization> find_many(db::Session& db, std::span<const db::Uuid> ids);
    // The first organization (by creation) with exactly this name.
    static std::optional<Organization> find_by_name(db::Session& db, const std::string& name);

    // One query per collection for all the given organizations.
    static void load_offices(db::Session& db, std::span<Organization> orgs);
    static void load_relationship_status(db::Session& db, std::span<Organization> orgs);
    static void load_relationships(db::Session& db, std::span<Organization> orgs);   // outgoing and incoming
    static void load_classification(db::Session& db, std::span<Organization> orgs);  // category_ref, type_ref

    // Gives the row a new id when it has none and sets both times. Does not commit.
    void insert(db::Session& db);
    // Writes every column back and refreshes updated_at; collections are not written.
    void update(db::Session& db);
    // Deletes the organization; the database removes or unlinks what refers to it.
    static bool remove(db::Session& db, const db::Uuid& id);
};
extern const db::Record<Organization> organizations_table;

// Completes the tables db::create_all makes on SQLite with the triggers that
// set updated_at on any UPDATE leaving it as it was (organizations, offices,
// relationship status, categories, types, pending contacts and settings), so
// SQL written elsewhere keeps it right too. Idempotent; commits. Nothing to do
// on PostgreSQL, where the migrations create them.
void finish_organization_schema(db::Session& db);
// The organization search index over the searched columns, folded (SQLite
// only; inside the caller's transaction).
void create_organization_search(db::Session& db);

}  // namespace qv::models
