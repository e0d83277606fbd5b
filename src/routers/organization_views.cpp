/*
 * Turns loaded models into the Json that the organization templates read. No function here takes a
 * database session: a view shows what the caller loaded, and a collection left unloaded looks like
 * an empty one. Large views are put together from small ones, so an office, an affiliation or a
 * link has the same keys wherever it appears. Choice lists follow one pattern, in which each entry
 * has a `selected` flag set by comparing it with the current value, and a current value that is
 * absent marks nothing.
 */
#include "routers/organization_views.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "routers/view_helpers.hpp"

namespace qv::routers::organization_views {

using web::Json;

namespace {

// Splits a stored list at its commas: "seed,series_a" gives two codes. A null column gives no
// codes, so callers need no test of their own.
std::vector<std::string> codes_of(const std::optional<std::string>& joined) {
    if (!joined) return {};
    return core::split_trimmed(*joined, ",");
}

// Goes through the stored codes, not the choices, so the stored order and any repeats are kept.
// investment_choices does the opposite and keeps the order of the choices.
Json code_list(const std::vector<services::LookupChoice>& choices, const std::optional<std::string>& joined) {
    Json out = Json::array();
    for (const auto& code : codes_of(joined))
        out.push_back({{"value", code}, {"display", std::string(services::lookup_display(choices, code))}});
    return out;
}

// Holds no `selected` key, since an organization's own category_ref uses it too; categories() adds
// that key for the chooser.
Json category_view(const models::OrganizationCategory& c) {
    return {{"id", c.id}, {"code", c.code}, {"name", c.name}, {"has_investment_profile", c.has_investment_profile}};
}

// The category's has_investment_profile is a stored field, whereas the type works its answer out
// in a method. Templates see a plain boolean under the same key in both.
Json type_view(const models::OrganizationType& t) {
    return {{"id", t.id},
            {"code", t.code},
            {"name", t.name},
            {"category_id", t.category_id},
            {"profile_style", opt(t.profile_style)},
            {"has_investment_profile", t.has_investment_profile()}};
}

// A link seen from one end: the organization at the other end.
Json link_view(const models::OrganizationRelationship& l, bool outgoing) {
    // For a link from A to B, A's page passes outgoing = true and gets B as the other end,
    // `editable` set and a choice list with the kind marked. B's page passes false and gets A as
    // the other end, not editable and with an empty list.
    return {{"id", l.id.str()},
            {"from_organization_id", l.from_organization_id.str()},
            {"to_organization_id", l.to_organization_id.str()},
            {"other_id", (outgoing ? l.to_organization_id : l.from_organization_id).str()},
            {"other_name", outgoing ? l.to_organization_name : l.from_organization_name},
            {"relationship_type", l.relationship_type},
            {"relationship_display", l.relationship_display()},
            {"year", opt(l.year)},
            {"notes", opt(l.notes)},
            {"editable", outgoing},
            {"relationship_types", outgoing ? org_relationship_types(l.relationship_type) : Json::array()}};
}

// Rows grouped by a key text, groups in order of first appearance.
template <class Rows, class Key, class View>
Json grouped(const Rows& rows, Key key, View view, const char* key_name, const char* rows_name) {
    // `order` and `out` grow together, so a key's position in one is its group's position in the
    // other. Rows with keys a, b, a give two groups: a with the first and third row, b with the
    // second. The search is linear, which suits the few kinds there are.
    Json out = Json::array();
    std::vector<std::string> order;
    for (const auto& r : rows) {
        const auto k = key(r);
        auto it = std::find(order.begin(), order.end(), k);
        if (it == order.end()) {
            order.push_back(k);
            out.push_back({{key_name, k}, {"label", models::relationship_label(k)}, {rows_name, Json::array()}});
            // push_back may have moved the vector's storage and made `it` invalid, so it is taken
            // again, now pointing at the key just added.
            it = order.end() - 1;
        }
        out[static_cast<std::size_t>(it - order.begin())][rows_name].push_back(view(r));
    }
    return out;
}

}  // namespace

void add_keys(Json& ctx, Json more) {
    // A null context is accepted and becomes an empty object. Any other value that is not an
    // object makes get_ref throw.
    if (ctx.is_null()) ctx = Json::object();
    auto& keys = ctx.get_ref<Json::object_t&>();
    // Makes the room once for the worst case, in which no key is shared: 3 keys and 2 more reserve
    // 5. Without it, growth in the loop could copy the rows already held.
    keys.reserve(keys.size() + more.size());
    for (auto it = more.begin(); it != more.end(); ++it) ctx[it.key()] = std::move(it.value());
}

Json object_with_room(std::size_t keys) {
    Json out = Json::object();
    // Only reserves; the object still has no keys. Adding more keys than announced works, but
    // growth then copies the values again.
    out.get_ref<Json::object_t&>().reserve(keys);
    return out;
}

// The base of the other organization views, except organization_row, which picks its own keys. It
// starts from the table's columns and adds derived values under further names, such as website_url
// beside website, so that templates can show the stored text and the link separately.
Json organization(const models::Organization& o) {
    Json v = models::organizations_table.to_json(o);
    v["org_type_label"] = models::relationship_label(o.org_type.str());
    v["initials"] = initials(o.name);
    v["logo_url"] = picture_url(o.logo);
    v["website_url"] = web_link(o.website);
    v["crunchbase_url"] = web_link(o.crunchbase);
    v["stages"] = code_list(services::investment_stages(), o.investment_stages);
    v["sectors"] = code_list(services::investment_sectors(), o.investment_sectors);
    // Tests whether the fields are present, not what they hold: a single filled field is enough,
    // and a stages text that is present counts even if it yields no codes.
    v["has_investment_profile"] = o.investment_stages || o.investment_sectors || o.check_size_min || o.check_size_max ||
                                  o.fund_size || o.current_fund_name || o.current_fund_year || o.geographic_focus;
    // Drops the time of day, so 23:30 stays on its own day. floor goes to the earlier day also for
    // times before the epoch, where a plain cast would round towards zero.
    v["created_day"] = db::format_date(std::chrono::floor<std::chrono::days>(o.created_at));
    Json offices = Json::array();
    // The loop variable must not be called `office`, as that would hide the function called in the
    // same line.
    for (const auto& office_row : o.offices) offices.push_back(office(office_row));
    v["offices"] = std::move(offices);
    v["relationship_status"] = relationship_status(o.relationship_status);
    // Null both when the organization has no category and when the caller did not load it. A page
    // that shows the classification has to ask for it when loading.
    v["category_ref"] = o.category_ref ? category_view(*o.category_ref) : Json(nullptr);
    v["type_ref"] = o.type_ref ? type_view(*o.type_ref) : Json(nullptr);
    return v;
}

// Builds the read-only affiliation views and leaves the rest to the overload below, so the two
// give the same keys.
Json organization(const services::OrganizationListEntry& e) { return organization(e, affiliations(e.affiliations)); }

Json organization(const services::OrganizationListEntry& e, Json affiliation_views) {
    Json v = organization(e.organization);
    v["tags"] = tag_list(e.tags);
    // Added last and moved, because these may be many rows and an object that grew afterwards
    // would copy them.
    v["affiliated_persons"] = std::move(affiliation_views);
    return v;
}

Json organization_for_people_editor(const services::OrganizationListEntry& e) {
    Json v = organization(e.organization);
    v["tags"] = tag_list(e.tags);
    // Gives every affiliation a complete choice list of its own, which is a lot of data per
    // person; that is why only the editor uses this variant.
    v["affiliated_persons"] = editable_affiliations(e.affiliations);
    return v;
}

Json organization_row(const services::OrganizationListEntry& e) {
    const auto& o = e.organization;
    // Lists its keys outright and does not start from organization(), so a table row carries no
    // offices, links or profile. Keys that both have are made by the same helpers; change them in
    // both places to keep their meaning equal.
    return {{"id", o.id.str()},
            {"name", o.name},
            {"org_type", o.org_type.str()},
            {"org_type_label", models::relationship_label(o.org_type.str())},
            {"category", opt(o.category)},
            {"category_id", opt(o.category_id)},
            {"type_id", opt(o.type_id)},
            {"website", opt(o.website)},
            {"website_url", web_link(o.website)},
            {"logo", opt(o.logo)},
            {"logo_url", picture_url(o.logo)},
            {"initials", initials(o.name)},
            {"priority_rank", o.priority_rank},
            {"created_day", db::format_date(std::chrono::floor<std::chrono::days>(o.created_at))},
            {"tags", tag_list(e.tags)},
            {"affiliated_persons", affiliations(e.affiliations)}};
}

// person_id may be empty: the affiliation then has no person row behind it, `linked` is false, and
// the name shown is whatever display_name() gives.
Json affiliation(const models::PersonOrganization& a) {
    // Built key by key into room made for them: an initializer list passes
    // each pair through a two-element array of its own, several times the
    // cost on a page of a few hundred people.
    Json v = object_with_room(10);
    v["id"] = a.id.str();
    v["organization_id"] = a.organization_id.str();
    v["person_id"] = opt(a.person_id);
    v["person_name"] = a.display_name();
    v["linked"] = a.person_id.has_value();
    v["relationship"] = a.relationship.str();
    v["relationship_label"] = a.relationship_display();
    v["role"] = opt(a.role);
    v["is_current"] = a.is_current;
    v["notes"] = opt(a.notes);
    return v;
}

Json affiliations(const std::vector<models::PersonOrganization>& list) {
    Json out = Json::array();
    for (const auto& a : list) out.push_back(affiliation(a));
    return out;
}

Json editable_affiliations(const std::vector<models::PersonOrganization>& list) {
    Json out = Json::array();
    for (const auto& a : list) {
        Json v = affiliation(a);
        // Marks this row's own kind, so the list differs from row to row and cannot be shared
        // between them.
        v["relationship_types"] = person_relationship_types(a.relationship.str());
        out.push_back(std::move(v));
    }
    return out;
}

Json people_by_type(const std::vector<models::PersonOrganization>& list) { return people_by_type(affiliations(list)); }

// For callers that already hold the affiliation views, which saves building them twice. Each view
// is copied into its group and the input stays as it was. Every entry needs a text under
// `relationship`, as affiliation() writes it; another type makes get throw.
Json people_by_type(const Json& affiliation_views) {
    return grouped(
        affiliation_views, [](const Json& a) { return a["relationship"].get<std::string>(); },
        [](const Json& a) { return a; }, "relationship", "affiliations");
}

// Used for the offices inside an organization and for the single card answered after an office is
// added, so a changed key affects both.
Json office(const models::OrganizationOffice& o) {
    return {{"id", o.id.str()},
            {"organization_id", o.organization_id.str()},
            {"office_type", o.office_type},
            {"office_type_label", models::relationship_label(o.office_type)},
            {"city", opt(o.city)},
            {"state", opt(o.state)},
            {"country", opt(o.country)},
            {"address", opt(o.address)},
            {"is_headquarters", o.is_headquarters},
            {"display_location", o.display_location()}};
}

Json relationship_status(const std::optional<models::OrganizationRelationshipStatus>& s) {
    if (!s) return nullptr;
    // The id alone decides whether there is a person. With an id but no name the result is still
    // an object, with an empty full_name; without an id it is null, even if a name is present. The
    // status editor relies on this to tell a named person from none.
    auto person = [](const std::optional<db::Uuid>& id, const std::optional<std::string>& name) -> Json {
        if (!id) return nullptr;
        return {{"id", id->str()}, {"full_name", name.value_or("")}};
    };
    return {{"id", s->id.str()},
            {"relationship_warmth", opt(s->relationship_warmth)},
            {"warmth_display", s->warmth_display()},
            {"warmth_emoji", s->warmth_emoji()},
            {"primary_contact", person(s->primary_contact_id, s->primary_contact_name)},
            {"intro_available_via", person(s->intro_available_via_id, s->intro_available_via_name)},
            {"next_followup_date", date_text(s->next_followup_date)},
            {"notes", opt(s->notes)}};
}

Json person_relationship_types(const std::optional<std::string>& current) {
    Json out = Json::array();
    // Comparing an empty optional with a value is false, so without `current` no kind is selected.
    for (auto v : core::values<core::RelationshipType>())
        out.push_back({{"value", v}, {"label", models::relationship_label(v)}, {"selected", current == v}});
    return out;
}

Json org_relationship_types(const std::optional<std::string>& current) {
    Json out = Json::array();
    for (auto v : core::values<core::OrgRelationshipType>()) {
        // The display text of a link kind comes from a method of the model, so an otherwise
        // unfilled link is made just to ask for it. This keeps the choice list worded like the
        // links themselves.
        models::OrganizationRelationship probe;
        probe.relationship_type = std::string(v);
        out.push_back({{"value", v}, {"label", probe.relationship_display()}, {"selected", current == v}});
    }
    return out;
}

// Every link is viewed twice, once in the flat list of its direction and once in the group of its
// kind. A direction without links gives empty arrays, not missing keys.
Json links_context(const models::Organization& o) {
    Json out = Json::object();
    Json outgoing = Json::array(), incoming = Json::array();
    for (const auto& l : o.outgoing_relationships) outgoing.push_back(link_view(l, true));
    for (const auto& l : o.incoming_relationships) incoming.push_back(link_view(l, false));
    auto kind = [](const models::OrganizationRelationship& l) { return l.relationship_type; };
    auto group = [&](const std::vector<models::OrganizationRelationship>& rows, bool out_side) {
        Json g = grouped(
            rows, kind, [&](const models::OrganizationRelationship& l) { return link_view(l, out_side); },
            "relationship_type", "relationships");
        // The label of a group is the link kind's own.
        for (auto& entry : g) {
            // grouped() has already set a label with relationship_label, the wording meant for
            // people and other kinds. It is overwritten here with the wording that link_view uses.
            models::OrganizationRelationship probe;
            probe.relationship_type = entry["relationship_type"].get<std::string>();
            entry["label"] = probe.relationship_display();
        }
        return g;
    };
    out["outgoing_relationships"] = std::move(outgoing);
    out["incoming_relationships"] = std::move(incoming);
    out["outgoing_by_type"] = group(o.outgoing_relationships, true);
    out["incoming_by_type"] = group(o.incoming_relationships, false);
    // Taken from the model's own list, since `incoming` has been moved away by this point.
    out["has_incoming"] = !o.incoming_relationships.empty();
    return out;
}

Json interactions(const std::vector<models::Interaction>& list) {
    Json out = Json::array();
    // Id and name are tested separately because they come from different places, the interaction's
    // column and the loaded person. An id can therefore appear with a null name when the person
    // was not loaded.
    for (const auto& it : list)
        out.push_back({{"id", it.id.str()},
                       {"interaction_date", date_text(it.interaction_date)},
                       {"medium", it.medium.str()},
                       {"medium_title", models::medium_title(it.medium.str())},
                       {"notes", opt(it.notes)},
                       {"person_id", it.person_id ? Json(it.person_id->str()) : Json(nullptr)},
                       {"person_name", it.person ? Json(it.person->full_name) : Json(nullptr)}});
    return out;
}

Json most_frequent_contact(const services::OrganizationInteractions& i) {
    // The count is given only together with a contact, so a template has one null to test and
    // never a count without a name.
    if (!i.most_frequent_contact) return nullptr;
    return {{"id", i.most_frequent_contact->id.str()},
            {"full_name", i.most_frequent_contact->full_name},
            {"count", i.most_frequent_count}};
}

Json categories(const std::vector<models::OrganizationCategory>& list, const std::optional<long long>& selected) {
    Json out = Json::array();
    for (const auto& c : list) {
        Json v = category_view(c);
        // True for at most the one category whose id is stored; an empty `selected` matches none.
        v["selected"] = selected == c.id;
        out.push_back(std::move(v));
    }
    return out;
}

Json types_by_category(const std::vector<models::OrganizationType>& types) {
    Json out = Json::object();
    for (const auto& t : types) {
        // Object keys in JSON are text, so category 3 is found under "3". Types keep the order
        // they came in, and a category without types has no key at all, which readers must allow
        // for.
        const auto key = std::to_string(t.category_id);
        if (!out.contains(key)) out[key] = Json::array();
        out[key].push_back({{"id", t.id}, {"name", t.name}, {"code", t.code}, {"profile_style", opt(t.profile_style)}});
    }
    return out;
}

Json investment_choices(const std::vector<services::LookupChoice>& choices, const std::optional<std::string>& joined) {
    // Split once before the loop, then searched for each choice. A stored code that is not among
    // the choices marks nothing and does not appear in this list.
    const auto codes = codes_of(joined);
    Json out = Json::array();
    for (const auto& c : choices)
        out.push_back({{"value", c.value},
                       {"display", c.display},
                       {"selected", std::find(codes.begin(), codes.end(), c.value) != codes.end()}});
    return out;
}

// The caller decides what an absent warmth means: the status editor passes "unknown" when there is
// no status, and an empty value leaves all levels unmarked.
Json warmth_choices(const std::optional<std::string>& current) {
    Json out = Json::array();
    for (const auto& w : services::warmth_levels())
        out.push_back(
            {{"value", w.value}, {"display", w.display}, {"emoji", w.emoji}, {"selected", current == w.value}});
    return out;
}

// Takes plain text, not an optional as the other choosers do; text that equals none of the values
// leaves every entry unselected.
Json org_types(std::string_view current) {
    Json out = Json::array();
    for (auto v : core::values<core::OrgType>())
        out.push_back({{"value", v}, {"label", models::relationship_label(v)}, {"selected", v == current}});
    return out;
}

}  // namespace qv::routers::organization_views
