#pragma once
// One organization as a whole: its forms' create, update and delete, what its
// page shows, its affiliations, tags, logo and links to other organizations,
// the saves of its in-place sections and the reads and writes of its JSON
// API. Nothing here commits except the logo uploads (the file is written,
// the address committed, and only then the old file removed); the caller
// commits the rest.
//
// Every writer is a read-modify-write unit: it locks what it touches first
// (persons it refers to, then the organization, then tags), and only then
// reads what its decision rests on. Errors are core::NotFound / core::Invalid
// with the text the user sees ("Organization not found", …).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/uploads.hpp"
#include "db/record.hpp"
#include "db/session.hpp"
#include "models/interaction.hpp"
#include "models/organization.hpp"
#include "models/person.hpp"
#include "models/tag.hpp"
#include "services/organization_list.hpp"
#include "services/picture_uploads.hpp"

namespace qv::services {

// ---------------------------------------------------------------- fixed lookups

struct LookupChoice {
    std::string_view value;
    std::string_view display;
};
// The ten investment stages and the sixteen sectors, in their order.
const std::vector<LookupChoice>& investment_stages();
const std::vector<LookupChoice>& investment_sectors();
// The display name of a stage or sector code; the code itself when it is none.
std::string_view lookup_display(const std::vector<LookupChoice>& choices, std::string_view value);

struct WarmthLevel {
    std::string_view value, display, emoji, description;
};
// hot, warm, met_once, cold, unknown.
const std::vector<WarmthLevel>& warmth_levels();

// Where logos live: the organization pages keep theirs in "org_logos" under a
// random name, the JSON API in "organization_logos" under the organization's id.
inline constexpr std::string_view PAGE_LOGO_FOLDER = "org_logos";
inline constexpr std::string_view API_LOGO_FOLDER = "organization_logos";
const ImageUploadRules& page_logo_rules();
const ImageUploadRules& api_logo_rules();
// Removes the files of stored logo addresses that are plain files of either
// logo folder; anything else is left alone.
void remove_logo_files(const core::Uploads& uploads, const std::vector<std::string>& urls);

// ---------------------------------------------------------------- reads

struct OrganizationInteractions {
    std::vector<models::Interaction> interactions;  // newest first, undated last
    long long total = 0;
    std::optional<db::Date> last_contacted;  // the latest date among all of them
    std::optional<models::InteractionPerson> most_frequent_contact;
    long long most_frequent_count = 0;
};

struct OrganizationTagWidget {
    std::vector<models::Tag> current_tags;           // by name
    std::vector<models::Tag> firm_category_tags;     // "Firm Category" tags it does not carry, by name
    std::vector<models::Tag> company_category_tags;  // the same for "Company Category"
};

struct OrganizationDetail {
    // With tags and affiliations; its offices, relationship status, links
    // (with the other organizations' names), category and type loaded.
    OrganizationListEntry entry;
    OrganizationInteractions interactions;  // at most 20
    OrganizationTagWidget tag_widget;
};

// ---------------------------------------------------------------- forms

struct AffiliationForm {
    std::optional<std::string> person_id;  // as sent
    std::optional<std::string> person_name;
    std::string relationship = "contact_at";  // not a RelationshipType value: "contact_at"
    std::optional<std::string> role;
    bool is_current = true;
};

struct OrganizationLinkForm {
    std::string target_org_id;  // as sent (add only)
    std::string relationship_type;
    std::optional<long long> year;
    std::optional<std::string> notes;
};

struct InvestmentProfileForm {
    std::vector<std::string> investment_stages, investment_sectors;
    std::optional<long long> check_size_min, check_size_max, fund_size, current_fund_year;
    std::optional<std::string> geographic_focus, current_fund_name;
};

struct RelationshipStatusForm {
    std::optional<db::Uuid> primary_contact_id, intro_available_via_id;
    std::optional<std::string> relationship_warmth;
    std::optional<db::Date> next_followup_date;
    std::optional<std::string> notes;
};

struct OfficeForm {
    std::string city;
    std::optional<std::string> state, country, address, office_type;
    bool is_headquarters = false;
};

class OrganizationDetailService {
public:
    explicit OrganizationDetailService(db::Session& db) : db_(db) {}

    // The organization alone; NotFound "Organization not found".
    models::Organization get(const db::Uuid& id);
    bool exists(const db::Uuid& id);
    // With its tags and affiliations.
    OrganizationListEntry get_with_people(const db::Uuid& id);
    // The page: everything it shows, in a fixed number of statements.
    OrganizationDetail detail(const db::Uuid& id);
    // With offices, relationship status, links and classification as asked.
    models::Organization load(const db::Uuid& id, bool offices, bool status, bool links, bool classification);

    // ---- forms of the pages
    // The category must exist, and a type with it must be one of its own
    // (Invalid "Selected type does not belong to the selected category"); 0 means none.
    db::Uuid create(const db::Input<models::Organization>& form);
    // Replaces the ten form columns (a field left out becomes null or its default).
    void update(const db::Uuid& id, const db::Input<models::Organization>& form);
    // Deletes it; returns its logo when nothing else refers to it, for the
    // caller to remove once committed.
    std::optional<std::string> remove(const db::Uuid& id);

    // ---- people, tags, links
    void add_affiliation(const db::Uuid& org_id, const AffiliationForm& form);
    void update_affiliation(const db::Uuid& org_id, const db::Uuid& affiliation_id, const AffiliationForm& form);
    void delete_affiliation(const db::Uuid& org_id, const db::Uuid& affiliation_id);
    // Whether the tag was added (removed); NotFound for the organization or the tag.
    bool add_tag(const db::Uuid& org_id, const db::Uuid& tag_id);
    bool remove_tag(const db::Uuid& org_id, const db::Uuid& tag_id);
    OrganizationTagWidget tag_widget(const db::Uuid& org_id);
    void add_link(const db::Uuid& org_id, const OrganizationLinkForm& form);
    void update_link(const db::Uuid& org_id, const db::Uuid& link_id, const OrganizationLinkForm& form);
    void delete_link(const db::Uuid& org_id, const db::Uuid& link_id);

    // ---- logos (these commit)
    // Checks the upload against `rules` (extension, then size), writes it as
    // `name` in the rules' folder, stores its address, commits, and removes
    // the old file when it is one of that folder. Returns the new address.
    std::string store_logo(const db::Uuid& org_id, const ImageUploadRules& rules, std::string_view file_name,
                           std::string_view content, const core::Uploads& uploads, bool named_by_id);
    // Clears the logo and commits, then removes its file when it is one of `folder`.
    void delete_logo(const db::Uuid& org_id, std::string_view folder, const core::Uploads& uploads);

    // ---- sections
    void save_text(const db::Uuid& org_id, std::string_view column, const std::optional<std::string>& value);
    void save_links(const db::Uuid& org_id, const std::optional<std::string>& website,
                    const std::optional<std::string>& crunchbase);
    void save_investment_profile(const db::Uuid& org_id, const InvestmentProfileForm& form);
    void save_relationship_status(const db::Uuid& org_id, const RelationshipStatusForm& form);
    void save_classification(const db::Uuid& org_id, std::optional<long long> category_id,
                             std::optional<long long> type_id);
    models::OrganizationOffice add_office(const db::Uuid& org_id, const OfficeForm& form);
    // NotFound "Office not found" unless the office is one of this organization's.
    void delete_office(const db::Uuid& org_id, const db::Uuid& office_id);
    // The latest interaction date of the people employed there.
    std::optional<db::Date> last_contacted(const db::Uuid& org_id);

    // ---- JSON API
    // Headquarters first, then by city.
    std::vector<models::OrganizationOffice> offices(const db::Uuid& org_id);
    models::OrganizationOffice update_office(const db::Uuid& org_id, const db::Uuid& office_id,
                                             const db::Input<models::OrganizationOffice>& body);
    std::optional<models::OrganizationRelationshipStatus> relationship_status(const db::Uuid& org_id);
    models::OrganizationRelationshipStatus put_relationship_status(
        const db::Uuid& org_id, const db::Input<models::OrganizationRelationshipStatus>& body);
    OrganizationInteractions interactions(const db::Uuid& org_id, long long limit, long long offset);

private:
    // Locks the organization for a change; NotFound when it does not exist.
    void lock(const db::Uuid& org_id);
    // The two without the check that the organization exists.
    OrganizationInteractions employee_interactions(const db::Uuid& org_id, long long limit, long long offset);
    OrganizationTagWidget tag_widget_of(const db::Uuid& org_id, std::vector<models::Tag> current);
    void check_classification(std::optional<long long> category_id, std::optional<long long> type_id,
                              std::string_view mismatch);

    db::Session& db_;
};

OrganizationDetailService get_organization_detail_service(db::Session& db);

}  // namespace qv::services
