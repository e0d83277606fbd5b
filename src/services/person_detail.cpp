/*
 * Gathers one person's data into the structures the pages need and carries out the edits made
 * there. The reading methods take no lock, while the writers lock the person row before they look
 * at anything that belongs to it. Tag lists come from tags_where and so share one order. The
 * e-mail methods clear the primary flag, or delete the row that holds it, before they set it
 * elsewhere, which keeps it on at most one address of a person.
 */
#include "services/person_detail.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>

#include "core/enums.hpp"
#include "models/tag_subcategory.hpp"
#include "services/gmail_compose.hpp"

namespace qv::services {

namespace {

// `condition` becomes part of the SQL text, so callers pass fixed text and hand values over in
// `params`. The id settles the order of tags with equal names.
std::vector<models::Tag> tags_where(db::Session& db, std::string_view condition, const db::Params& params = {}) {
    std::vector<models::Tag> out;
    for (const auto& r : db.query("SELECT " + std::string(models::Tag::columns) + " FROM tags WHERE " +
                                      std::string(condition) + " ORDER BY tags.name, tags.id",
                                  params))
        out.push_back(models::Tag::from_row(r));
    return out;
}

// A people tag is one without a category; save replaces just these, and the widget offers just
// these.
std::vector<models::Tag> people_tags(db::Session& db) { return tags_where(db, "tags.category IS NULL"); }

// The form in which add_email compares and stores an address. An address of blanks only comes out
// empty, which add_email refuses.
std::string email_key(std::string_view address) { return models::ascii_lower(models::trim_blanks(address)); }

// Blank-separated words of `text`.
std::vector<std::string> words(const std::string& text) {
    // Reading with >> skips runs of blanks and those at the ends, so "  ann   lee " gives two
    // words and a blank text gives none.
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

}  // namespace

void sort_interactions(std::vector<models::Interaction>& interactions) {
    // The sort key is a whole day: an undated interaction created at 23:50 UTC ranks equal to one
    // dated that same day, and the stable sort then leaves the two as they came.
    auto key = [](const models::Interaction& it) {
        return it.interaction_date ? *it.interaction_date : std::chrono::floor<std::chrono::days>(it.created_at);
    };
    std::stable_sort(interactions.begin(), interactions.end(),
                     [&](const auto& a, const auto& b) { return key(a) > key(b); });
}

// Built once and shared by reference. tag_widget compares these names exactly, so a subcategory
// spelled in another letter case is listed after them.
const std::vector<std::string>& preferred_subcategory_order() {
    static const std::vector<std::string> order{
        "Investor Type",    "Role/Industry",         "Location",     "Classmates",
        "Former Colleague", "Professional Services", "Relationship", "Other"};
    return order;
}

bool PersonDetailService::exists(const db::Uuid& person_id) {
    return db::exists_by_id(db_, models::persons_table, person_id);
}

models::Person PersonDetailService::get(const db::Uuid& person_id) {
    auto p = models::Person::find(db_, person_id);
    if (!p) throw PersonDetailNotFound("Person not found");
    return std::move(*p);
}

std::vector<models::Tag> PersonDetailService::tags_of(const db::Uuid& person_id) {
    return tags_where(db_, "tags.id IN (SELECT tag_id FROM person_tags WHERE person_id = ?)", {person_id});
}

std::vector<models::Interaction> PersonDetailService::interactions(const db::Uuid& person_id) {
    auto out = models::interactions_of_person(db_, person_id);
    sort_interactions(out);
    return out;
}

std::optional<PersonDetail> PersonDetailService::detail(const db::Uuid& person_id) {
    models::Collections with;
    with.organizations = with.emails = with.phones = with.websites = with.addresses = with.education = with.employment =
        with.relationships_from = true;
    auto person = models::Person::find(db_, person_id, with);
    if (!person) return std::nullopt;
    // Braces evaluate from left to right, so the person has been moved out before the tags and
    // interactions are read; that is why they are looked up by person_id and not through `person`.
    // The two empty fields are filled below when there is something to put in them.
    PersonDetail d{std::move(*person), tags_of(person_id), interactions(person_id), std::nullopt, std::nullopt};
    // A type id without a matching row leaves the name unset and is no error.
    if (d.person.my_relationship_type_id)
        if (auto t = models::PersonRelationshipType::find(db_, *d.person.my_relationship_type_id))
            d.my_relationship_type = t->name;
    // A legacy text holding several comma-separated addresses goes in as it is.
    if (auto to = d.person.primary_email(); to && !to->empty()) {
        ComposeFields fields;
        fields.to = *to;
        d.email_compose_url = build_gmail_compose_url_with_chooser(fields);
    }
    return d;
}

std::optional<PersonEditData> PersonDetailService::edit_data(const db::Uuid& person_id) {
    models::Collections with;
    with.emails = with.phones = with.websites = with.addresses = with.education = with.employment =
        with.relationships_from = true;
    auto person = models::Person::find(db_, person_id, with);
    if (!person) return std::nullopt;
    // As in detail, the person is moved first and the lookups use person_id. The first tag list is
    // what the person carries, the second is the choice to offer.
    return PersonEditData{std::move(*person), tags_of(person_id), people_tags(db_),
                          models::AffiliationType::list(db_, models::AffiliationType::Order::by_name),
                          models::PersonRelationshipType::list(db_, models::PersonRelationshipType::Order::by_name)};
}

void PersonDetailService::lock_person(const db::Uuid& person_id) {
    // lock_rows returns the rows it found, so an empty answer means that there is no such person.
    if (db_.lock_rows("persons", {person_id}).empty()) throw PersonDetailNotFound("Person not found");
}

void PersonDetailService::save(const db::Uuid& person_id, const PersonEditForm& f) {
    lock_person(person_id);
    // Read after the lock, so the form's fields are laid over the row as it stands now and not
    // over a copy that another request has since changed.
    auto p = get(person_id);
    f.person.apply_to(p);
    p.update(db_);

    // People tags are replaced; tags with a category come from elsewhere and stay.
    db_.exec("DELETE FROM person_tags WHERE person_id = ? AND tag_id IN (SELECT id FROM tags WHERE category IS NULL)",
             {person_id});
    // Ids drop out in two steps. Of a malformed id, an id without a tag and a known one, the first
    // fails to parse, the second is not among the rows lock_rows returns, and only the third is
    // attached.
    std::vector<db::Uuid> tag_ids;
    for (const auto& text : f.tag_ids)
        if (auto tag_id = db::Uuid::parse(text)) tag_ids.push_back(*tag_id);
    // Held until the commit, so that a tag deleted meanwhile is skipped rather than half-attached.
    for (const auto& tag_id : db_.lock_rows("tags", tag_ids, db::RowLock::key_share))
        models::PersonTag::attach(db_, person_id, tag_id);
}

std::vector<models::PersonEmail> PersonDetailService::emails(const db::Uuid& person_id) {
    std::vector<models::PersonEmail> out;
    // Past the primary address this is the order promote_first_email uses, so when the primary one
    // is removed, the next in this list takes the flag.
    for (const auto& r : db_.query(std::string(models::PersonEmail::select_sql) +
                                       " WHERE t.person_id = ? ORDER BY t.is_primary DESC, t.created_at, t.id",
                                   {person_id}))
        out.push_back(models::PersonEmail::from_row(r));
    return out;
}

void PersonDetailService::add_email(const db::Uuid& person_id, const std::string& email, const std::string& label,
                                    bool is_primary) {
    // The person is checked first, then the label, then the address, so an unknown person answers
    // not found whatever else is wrong.
    lock_person(person_id);
    auto kind = core::from_string<core::EmailLabel>(label);
    if (!kind)
        throw core::ValidationError({"body", "label"}, "enum", "Input should be 'work', 'personal' or 'other'", label);
    const std::string address = email_key(email);
    if (address.empty()) throw core::ValidationError({"body", "email"}, "missing", "Field required", email);
    // An address already there stays as it is, label and flag included, even when is_primary is
    // set; set_primary_email is the way to move the flag.
    if (models::PersonEmail::has_address(db_, person_id, address)) return;
    // Cleared only after all the checks, so refused or repeated input leaves the present primary
    // address alone.
    if (is_primary) db_.exec("UPDATE person_emails SET is_primary = ? WHERE person_id = ?", {false, person_id});
    models::PersonEmail row;
    row.person_id = person_id;
    row.email = address;
    row.label = core::EnumOrText<core::EmailLabel>(*kind);
    row.is_primary = is_primary;
    row.insert(db_);
}

void PersonDetailService::remove_email(const db::Uuid& person_id, const db::Uuid& email_id) {
    // An unknown person is no error here: there is simply nothing to delete.
    db_.lock_rows("persons", {person_id});
    auto row = models::PersonEmail::find(db_, email_id);
    // The id may belong to another person, so the owner is compared before the delete, which goes
    // by the id alone.
    if (!row || row->person_id != person_id) return;
    models::PersonEmail::remove(db_, email_id);
    if (row->is_primary) promote_first_email(person_id);
}

// Sets the flag without clearing it elsewhere and takes no lock, so the caller must hold the
// person's lock and have no primary address left. With no address left it does nothing.
void PersonDetailService::promote_first_email(const db::Uuid& person_id) {
    auto first =
        db_.query_one("SELECT id FROM person_emails WHERE person_id = ? ORDER BY created_at, id LIMIT 1", {person_id});
    if (first) db_.exec("UPDATE person_emails SET is_primary = ? WHERE id = ?", {true, first->get<db::Uuid>(0)});
}

void PersonDetailService::set_primary_email(const db::Uuid& person_id, const db::Uuid& email_id) {
    // Not lock_person: here a missing person gets the same answer as an address that is not
    // theirs.
    if (db_.lock_rows("persons", {person_id}).empty()) throw PersonDetailNotFound("Email not found");
    auto row = models::PersonEmail::find(db_, email_id);
    if (!row || row->person_id != person_id) throw PersonDetailNotFound("Email not found");
    // The order matters: cleared second, the flag just set would be lost again.
    db_.exec("UPDATE person_emails SET is_primary = ? WHERE person_id = ?", {false, person_id});
    db_.exec("UPDATE person_emails SET is_primary = ? WHERE id = ?", {true, email_id});
}

std::vector<models::Person> PersonDetailService::search_for_merge(const db::Uuid& person_id, const std::string& q) {
    const auto& d = db_.dialect();
    const auto terms = words(q);
    std::string where;
    // The person's own id goes in first because `t.id <> ?` is the first placeholder of the
    // statement; the patterns follow in the order their conditions are written.
    db::Params params{person_id};
    if (terms.size() == 1) {
        where = "(" + d.folded_like("t.full_name") + " OR " + d.folded_like("t.first_name") + " OR " +
                d.folded_like("t.last_name") + " OR " + d.folded_like("t.nickname") + " OR " +
                d.folded_like("t.email") + ")";
        const auto pattern = db::Dialect::like_contains(terms.front());
        // One pattern for each of the five columns above; a column added there needs a higher
        // count here.
        for (int i = 0; i < 5; ++i) params.emplace_back(pattern);
    } else {
        // "lee ann" asks for both words in the full name, in any order, or for "lee ann" as typed
        // in the notes. A text without words has no name condition, and "1 = 1" then matches every
        // other person, up to the limit.
        std::string all_terms;
        for (const auto& t : terms) {
            all_terms += (all_terms.empty() ? "" : " AND ") + d.folded_like("t.full_name");
            params.emplace_back(db::Dialect::like_contains(t));
        }
        where =
            "((" + (all_terms.empty() ? std::string("1 = 1") : all_terms) + ") OR " + d.folded_like("t.notes") + ")";
        params.emplace_back(db::Dialect::like_contains(q));
    }
    std::vector<models::Person> out;
    for (const auto& r :
         db_.query(std::string(models::Person::select_sql) + " WHERE t.id <> ? AND " + where + " LIMIT 10", params))
        out.push_back(models::Person::from_row(r));
    return out;
}

TagWidget PersonDetailService::tag_widget(const db::Uuid& person_id) {
    if (!exists(person_id)) throw PersonDetailNotFound("Person not found");
    TagWidget w;
    w.current_tags = tags_of(person_id);
    // current_tags also holds tags with a category. They do no harm in this set, since it is only
    // asked about people tags.
    std::set<db::Uuid> carried;
    for (const auto& t : w.current_tags) carried.insert(t.id);
    for (auto& t : people_tags(db_))
        if (!carried.count(t.id)) w.available_tags.push_back(std::move(t));

    for (const auto& t : w.available_tags) {
        // Tags with no subcategory, with an empty one and with one really called "Other" share a
        // group.
        const std::string group = t.subcategory && !t.subcategory->empty() ? *t.subcategory : "Other";
        // A list searched by name, not a map, keeps the groups in the order they are met. As the
        // tags come by name, a group's place follows from its first tag.
        auto it = std::find_if(w.available_tags_by_subcategory.begin(), w.available_tags_by_subcategory.end(),
                               [&](const auto& g) { return g.first == group; });
        if (it == w.available_tags_by_subcategory.end())
            w.available_tags_by_subcategory.emplace_back(group, std::vector<models::Tag>{t});
        else
            it->second.push_back(t);
    }
    const auto& preferred = preferred_subcategory_order();
    auto present = [&](const std::string& name) {
        return std::any_of(w.available_tags_by_subcategory.begin(), w.available_tags_by_subcategory.end(),
                           [&](const auto& g) { return g.first == name; });
    };
    // Preferred names that have tags come first, then the rest as met: groups met as "Zeta",
    // "Other", "Location" are listed as "Location", "Other", "Zeta". The groups themselves are not
    // reordered, so a display has to follow this list.
    for (const auto& name : preferred)
        if (present(name)) w.available_subcategories.push_back(name);
    for (const auto& g : w.available_tags_by_subcategory)
        if (std::find(preferred.begin(), preferred.end(), g.first) == preferred.end())
            w.available_subcategories.push_back(g.first);
    return w;
}

void PersonDetailService::add_tag(const db::Uuid& person_id, const db::Uuid& tag_id) {
    lock_person(person_id);
    // Person before tag, the same order as in save, so the two cannot wait for each other. The
    // share lock keeps the tag from being deleted before the link is committed.
    if (db_.lock_rows("tags", {tag_id}, db::RowLock::key_share).empty()) throw PersonDetailNotFound("Tag not found");
    models::PersonTag::attach(db_, person_id, tag_id);
}

void PersonDetailService::remove_tag(const db::Uuid& person_id, const db::Uuid& tag_id) {
    // Only the person is locked: taking a link away writes no new reference that the tag would
    // have to outlive.
    lock_person(person_id);
    models::PersonTag::detach(db_, person_id, tag_id);
}

}  // namespace qv::services
