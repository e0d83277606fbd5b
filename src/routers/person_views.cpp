/*
 * Builds the JSON that the person pages and their fragments are rendered from. person_fields turns
 * the record's columns into JSON and adds derived values; person_view starts from that and adds
 * the collections. A collection is written only when its `loaded` flag is set, so a missing key
 * means "not loaded" while an empty array means "loaded, but there are none". The functions get no
 * session and only read their arguments, so callers must load whatever they want shown beforehand.
 */
#include "routers/person_views.hpp"

#include "routers/view_helpers.hpp"
#include "services/person_sections.hpp"
#include "web/sanitize.hpp"

namespace qv::routers {

using web::Json;

namespace {

// Stored addresses are shown as links only when they are http(s).
Json link_view(std::string_view label, const std::string& url) {
    // An address that is no web link keeps its text in `url`, so the page can still display it.
    // Whatever renders the item has to look at `is_link` before it makes a link of it.
    return Json{{"label", label}, {"url", url}, {"is_link", web::is_web_link(url)}};
}

// Works for any row type with a `person_id`. The item is taken by value, so callers can build it
// in the call or move it in.
template <class Row>
Json with_person(Json item, const Row& row) {
    item["person_id"] = row.person_id.str();
    return item;
}

}  // namespace

Json person_fields(const models::Person& p) {
    Json social = Json::array();
    // The pairs hold pointers to the optionals, which avoids copying them: `*url` is the optional
    // and `**url` its text. Missing and empty values are skipped, and the order here is the order
    // of the links.
    for (auto [label, url] : {std::pair{"LinkedIn", &p.linkedin},
                              {"Twitter", &p.twitter},
                              {"Website", &p.website},
                              {"Crunchbase", &p.crunchbase},
                              {"AngelList", &p.angellist}})
        if (*url && !(*url)->empty()) social.push_back(link_view(label, **url));
    Json profiles = Json::array();
    // The same walk without the website: a person who has only a website gets one entry in
    // `social_links` and an empty `social_profiles`.
    for (auto [label, url] : {std::pair{"LinkedIn", &p.linkedin},
                              {"Twitter", &p.twitter},
                              {"Crunchbase", &p.crunchbase},
                              {"AngelList", &p.angellist}})
        if (*url && !(*url)->empty()) profiles.push_back(link_view(label, **url));
    // The columns come first and the derived keys are added to them, so a derived key with the
    // name of a column would replace the stored value.
    Json v = models::persons_table.to_json(p);
    // Empty notes give null just like missing ones, so one test in a template covers both.
    v["notes_html"] = p.notes && !p.notes->empty() ? Json(web::sanitize_html(*p.notes)) : Json(nullptr);
    v["social_links"] = std::move(social);
    v["social_profiles"] = std::move(profiles);
    // Asks picture_url instead of looking at the column, so the flag is true exactly when that
    // helper yields an address to show.
    v["show_picture"] = !picture_url(p.profile_picture).is_null();
    v["initials"] = initials(p.full_name);
    v["has_google_link"] = p.google_resource_name.has_value();
    return v;
}

Json email_view(const models::PersonEmail& e) {
    return Json{{"id", e.id.str()},
                {"person_id", e.person_id.str()},
                {"email", e.email},
                {"label", e.label ? Json(e.label->str()) : Json(nullptr)},
                {"is_primary", e.is_primary}};
}

Json person_view(const models::Person& p, const std::vector<models::Tag>* tags,
                 const std::optional<std::string>& my_relationship_type) {
    using Caps = services::PersonCaps;
    Json v = person_fields(p);
    // No list leaves the key out; an empty list gives an empty array.
    if (tags) v["tags"] = tag_list(*tags);
    // Either part is enough. No type with the notes "met at a fair" gives an object whose
    // `type_name` is null; no type with empty notes gives null for the whole.
    const bool has_my_relationship =
        my_relationship_type || (p.my_relationship_notes && !p.my_relationship_notes->empty());
    v["my_relationship"] = has_my_relationship
                               ? Json{{"type_name", opt(my_relationship_type)}, {"notes", opt(p.my_relationship_notes)}}
                               : Json(nullptr);
    if (p.loaded.emails) {
        Json emails = Json::array();
        for (const auto& e : p.emails) emails.push_back(email_view(e));
        v["emails"] = std::move(emails);
        // The comparison is "at least", so the flag stays set for a person who already has more
        // entries than the cap.
        v["emails_full"] = p.emails.size() >= Caps::emails;
        // Written only in this branch: a person whose e-mails were not loaded has no
        // `primary_email` key, which is different from null.
        v["primary_email"] = opt(p.primary_email());
    }
    if (p.loaded.phones) {
        Json phones = Json::array();
        for (const auto& ph : p.phones)
            phones.push_back(with_person(Json{{"id", ph.id.str()},
                                              {"phone", ph.phone},
                                              {"label", ph.label ? Json(ph.label->str()) : Json(nullptr)},
                                              {"is_primary", ph.is_primary}},
                                         ph));
        v["phones"] = std::move(phones);
        v["phones_full"] = p.phones.size() >= Caps::phones;
    }
    if (p.loaded.websites) {
        Json sites = Json::array();
        for (const auto& w : p.websites) {
            // link_view is used here for `url` and `is_link` only. Its empty label is replaced
            // right after, because a website without a label must show null.
            Json site = link_view("", w.url);
            site["label"] = w.label && !w.label->empty() ? Json(*w.label) : Json(nullptr);
            site["id"] = w.id.str();
            sites.push_back(with_person(std::move(site), w));
        }
        v["websites"] = std::move(sites);
        v["websites_full"] = p.websites.size() >= Caps::websites;
    }
    if (p.loaded.addresses) {
        Json addresses = Json::array();
        for (const auto& a : p.addresses) {
            // Starts from the row's columns and adds the one-line form, so the template need not
            // join the parts itself. The education and employment entries are built in the same
            // way.
            Json address = models::person_addresses_table.to_json(a);
            address["full_address"] = a.full_address();
            addresses.push_back(std::move(address));
        }
        v["addresses"] = std::move(addresses);
        v["addresses_full"] = p.addresses.size() >= Caps::addresses;
    }
    if (p.loaded.education) {
        Json education = Json::array();
        for (const auto& e : p.education) {
            Json entry = models::person_education_table.to_json(e);
            entry["display_text"] = e.display_text();
            education.push_back(std::move(entry));
        }
        v["education"] = std::move(education);
        v["education_full"] = p.education.size() >= Caps::education;
    }
    if (p.loaded.employment) {
        Json employment = Json::array();
        for (const auto& e : p.employment) {
            Json entry = models::person_employment_table.to_json(e);
            // The employer as shown (linked organization, else the name typed) and the kind's name.
            entry["organization"] = e.display_organization();
            entry["affiliation_type"] = opt(e.affiliation_type_name);
            employment.push_back(std::move(entry));
        }
        v["employment"] = std::move(employment);
        v["employment_full"] = p.employment.size() >= Caps::employment;
    }
    // Relationships and organizations get no `_full` flag, unlike the kinds above.
    if (p.loaded.relationships_from) {
        Json relationships = Json::array();
        for (const auto& r : p.relationships_from)
            relationships.push_back(with_person(Json{{"id", r.id.str()},
                                                     {"related_person_id", r.related_person_id.str()},
                                                     {"related_person_name", r.related_person_name},
                                                     {"relationship_type_id", opt(r.relationship_type_id)},
                                                     {"label", r.label().empty() ? Json(nullptr) : Json(r.label())},
                                                     {"context_organization", opt(r.context_organization_name)},
                                                     {"context_text", opt(r.context_text)}},
                                                r));
        v["relationships"] = std::move(relationships);
    }
    if (p.loaded.organizations) {
        Json organizations = Json::array();
        for (const auto& o : p.organizations)
            organizations.push_back({{"id", o.id.str()},
                                     {"organization_id", o.organization_id.str()},
                                     {"organization_name", o.organization_name},
                                     {"relationship", o.relationship_display()},
                                     {"role", opt(o.role)},
                                     {"is_current", o.is_current}});
        v["organizations"] = std::move(organizations);
        // No Google account can be connected yet, so no person has links to one.
        v["google_links"] = Json::array();
    }
    return v;
}

Json interactions_view(const std::vector<models::Interaction>& interactions) {
    Json out = Json::array();
    // Keeps the given order. `display_date` falls back to the day the row was created when the
    // interaction has no date of its own, while `interaction_date` is made from the interaction's
    // date alone, so the two can differ.
    for (const auto& it : interactions) {
        out.push_back(
            {{"id", it.id.str()},
             {"medium", it.medium.str()},
             {"medium_title", models::medium_title(it.medium.str())},
             {"interaction_date", date_text(it.interaction_date)},
             {"display_date", it.interaction_date ? db::format_date(*it.interaction_date) : day_text(it.created_at)},
             {"notes", opt(it.notes)},
             {"notes_html", it.notes && !it.notes->empty() ? Json(web::sanitize_html(*it.notes)) : Json(nullptr)},
             {"files_sent", opt(it.files_sent)},
             {"gmail_link", opt(it.gmail_link())}});
    }
    return out;
}

// An empty array and not null, so that a loop over the accounts simply runs zero times.
Json google_accounts_view() { return Json::array(); }

}  // namespace qv::routers
