#pragma once
// What the organization pages and fragments show of an organization and its
// rows: one view per kind, shared by the page router, the section router and
// the JSON API's neighbours. Stored text reaches the templates as text (the
// templates escape it); addresses become links only when they are http(s),
// logos load only from our own folders or an http(s) address.
#include <optional>
#include <string>
#include <vector>

#include "models/interaction.hpp"
#include "models/organization.hpp"
#include "models/person.hpp"
#include "services/organization_detail.hpp"
#include "services/organization_list.hpp"
#include "web/http.hpp"

namespace qv::routers::organization_views {

// Moves every key of `more` into `ctx` (a key both have takes `more`'s value);
// unlike Json::update it copies nothing, which counts for a page's rows. An
// ordered object copies its values whenever it grows: add the keys that hold
// many rows last, or into an object made with room for them.
void add_keys(web::Json& ctx, web::Json more);
// An empty object with room for `keys` keys, so that filling it copies nothing.
web::Json object_with_room(std::size_t keys);

// Every column as stored, with what the pages derive from them: labels of
// the type, safe links and logo, the investment profile's codes with their
// names, the creation day. Collections that were loaded are added
// (offices, relationship_status, category_ref, type_ref).
web::Json organization(const models::Organization& o);
// The same with its tags and affiliations (`tags`, `affiliated_persons`).
web::Json organization(const services::OrganizationListEntry& e);
// The same with the views of its affiliations built already (`affiliations`).
web::Json organization(const services::OrganizationListEntry& e, web::Json affiliation_views);
// The same for the people editor: its affiliations are editable_affiliations.
web::Json organization_for_people_editor(const services::OrganizationListEntry& e);
// A row of the list table: what the table shows of the organization (id,
// name, type and its label, category, classification ids, website and its
// link, logo and its address, initials, priority, creation day), its tags
// and its affiliations.
web::Json organization_row(const services::OrganizationListEntry& e);

web::Json affiliation(const models::PersonOrganization& a);
web::Json affiliations(const std::vector<models::PersonOrganization>& list);
// The affiliations as the people editor shows them: each with its own
// `relationship_types` choice list, its kind selected.
web::Json editable_affiliations(const std::vector<models::PersonOrganization>& list);
// The affiliations grouped by the kind's stored text, groups in order of first
// appearance: [{"relationship", "label", "affiliations": […]}].
web::Json people_by_type(const std::vector<models::PersonOrganization>& list);
web::Json people_by_type(const web::Json& affiliation_views);

web::Json office(const models::OrganizationOffice& o);
web::Json relationship_status(const std::optional<models::OrganizationRelationshipStatus>& s);

// The eleven person-to-organization kinds [{"value", "label"}], `selected`
// marking `current` when given.
web::Json person_relationship_types(const std::optional<std::string>& current = std::nullopt);
// The twelve organization-to-organization kinds [{"value", "label"}].
web::Json org_relationship_types(const std::optional<std::string>& current = std::nullopt);

// The organization-links keys: outgoing_relationships, incoming_relationships,
// outgoing_by_type and incoming_by_type, from the loaded links.
web::Json links_context(const models::Organization& o);

// The interaction list items and the most frequent contact.
web::Json interactions(const std::vector<models::Interaction>& list);
web::Json most_frequent_contact(const services::OrganizationInteractions& i);

// Active categories by sort_order [{"id", "name", "code"}], and their active
// types by category: {"<category id>": [{"id", "name", "code", "profile_style"}]}.
web::Json categories(const std::vector<models::OrganizationCategory>& list, const std::optional<long long>& selected);
web::Json types_by_category(const std::vector<models::OrganizationType>& types);

// The investment choices [{"value", "display", "selected"}] with the codes
// stored in `joined` ("seed,series_a") marked.
web::Json investment_choices(const std::vector<services::LookupChoice>& choices,
                             const std::optional<std::string>& joined);
// The five warmth levels with `current` marked.
web::Json warmth_choices(const std::optional<std::string>& current);

// The six OrgType values [{"value", "label", "selected"}].
web::Json org_types(std::string_view current);

}  // namespace qv::routers::organization_views
