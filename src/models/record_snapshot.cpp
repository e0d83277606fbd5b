/*
 * Builds JSON images of persons and organizations and stores them as snapshot rows. Each create
 * function gathers the entity's fields and tags, plus a person's e-mails and phones, into one JSON
 * object and passes it to snapshot_of, which fills an unsaved RecordSnapshot. Nothing is written
 * until the caller calls insert, so create the snapshot while the entity still holds its old
 * values. Descriptions are cut to the column's length both on creation and on each write.
 */
#include "models/record_snapshot.hpp"

#include "core/text.hpp"
#include "models/tag.hpp"

namespace qv::models {

using db::field;

// The entity is held as a type and an id without a foreign key, so deleting a person or
// organization doesn't remove its snapshots. The description column takes its size from the same
// constant that cut_description uses; keep the two tied together.
const db::Record<RecordSnapshot> record_snapshots_table{
    "record_snapshots",
    {
        field("id", &RecordSnapshot::id, db::GUID).primary_key().default_new_uuid(),
        field("entity_type", &RecordSnapshot::entity_type, db::String(20)).not_null(),
        field("entity_id", &RecordSnapshot::entity_id, db::GUID).not_null(),
        field("snapshot_json", &RecordSnapshot::snapshot_json, db::JSONType).not_null(),
        field("change_source", &RecordSnapshot::change_source, db::EnumString()).not_null(),
        field("change_description", &RecordSnapshot::change_description, db::String(SNAPSHOT_DESCRIPTION_MAX)),
        field("created_at", &RecordSnapshot::created_at, db::TimestampTz).created_stamp(),
    }};

namespace {

// An absent text becomes JSON null, so its key still appears in the image; an empty string stays
// "" and remains distinct from null.
db::Json opt_json(const std::optional<std::string>& s) { return s ? db::Json(*s) : db::Json(nullptr); }

template <class Label>
db::Json label_json(const std::optional<Label>& label) {
    return label ? db::Json(label->str()) : db::Json(nullptr);
}

// Only the ids are kept, as strings; a tag's name at the time isn't part of the image.
db::Json tag_ids_json(const std::vector<Tag>& tags) {
    db::Json ids = db::Json::array();
    for (const auto& t : tags) ids.push_back(t.id.str());
    return ids;
}

// The limit counts characters, not bytes: 200 two-byte letters take 400 bytes and stay whole,
// while a text of 300 characters is cut to 255. One of exactly 255 is unchanged, and none stays
// none.
std::optional<std::string> cut_description(std::optional<std::string> description) {
    if (description && core::utf8_length(*description) > SNAPSHOT_DESCRIPTION_MAX)
        description = core::utf8_truncate(*description, SNAPSHOT_DESCRIPTION_MAX);
    return description;
}

// Leaves id and created_at at their defaults, as they are filled in on insert.
RecordSnapshot snapshot_of(std::string entity_type, const db::Uuid& id, db::Json image,
                           core::ChangeSource change_source, std::optional<std::string> description) {
    RecordSnapshot s;
    s.entity_type = std::move(entity_type);
    s.entity_id = id;
    s.snapshot_json = std::move(image);
    s.change_source = change_source;
    s.change_description = cut_description(std::move(description));
    return s;
}

}  // namespace

RecordSnapshot RecordSnapshot::create_for_person(db::Session& db, const Person& person,
                                                 core::ChangeSource change_source,
                                                 std::optional<std::string> description) {
    // The person is const and may have been loaded without these lists, so work goes on in copies
    // and the caller's object stays unchanged.
    std::vector<PersonEmail> emails = person.emails;
    std::vector<PersonPhone> phones = person.phones;
    // Asks only for the missing lists, through a one-element vector because Person::load works on
    // a batch. Without this step, a list that was never loaded would look empty and drop out of
    // the image.
    if (!person.loaded.emails || !person.loaded.phones) {
        Collections with;
        with.emails = !person.loaded.emails;
        with.phones = !person.loaded.phones;
        std::vector<Person> one{person};
        Person::load(db, one, with);
        // Takes over just the lists requested here, so one the caller had already loaded is
        // recorded as the caller holds it.
        if (with.emails) emails = one.front().emails;
        if (with.phones) phones = one.front().phones;
    }
    const auto tags = Tag::for_persons(db, {person.id});

    // These keys are the stored format, and two differ from the member names: linkedin is saved as
    // linkedin_url and twitter as twitter_handle. The single email field is separate from the
    // emails list added below.
    db::Json image{
        {"id", person.id.str()},
        {"full_name", person.full_name},
        {"first_name", opt_json(person.first_name)},
        {"last_name", opt_json(person.last_name)},
        {"title", opt_json(person.title)},
        {"email", opt_json(person.email)},
        {"linkedin_url", opt_json(person.linkedin)},
        {"twitter_handle", opt_json(person.twitter)},
        {"notes", opt_json(person.notes)},
    };
    // Unlike the single fields, which turn into null, an empty list gets no key at all, so code
    // reading an image must accept that emails, phones or tag_ids is absent.
    if (!emails.empty()) {
        db::Json list = db::Json::array();
        for (const auto& e : emails) list.push_back({{"email", e.email}, {"label", label_json(e.label)}});
        image["emails"] = std::move(list);
    }
    if (!phones.empty()) {
        db::Json list = db::Json::array();
        for (const auto& p : phones) list.push_back({{"phone", p.phone}, {"label", label_json(p.label)}});
        image["phones"] = std::move(list);
    }
    // The result is keyed by person id; a person missing from it and one with an empty list are
    // treated alike.
    if (auto it = tags.find(person.id); it != tags.end() && !it->second.empty())
        image["tag_ids"] = tag_ids_json(it->second);

    return snapshot_of("person", person.id, std::move(image), change_source, std::move(description));
}

RecordSnapshot RecordSnapshot::create_for_organization(db::Session& db, const Organization& organization,
                                                       core::ChangeSource change_source,
                                                       std::optional<std::string> description) {
    const auto tags = Tag::for_organizations(db, {organization.id});
    // The organization keeps its industries as a list; the image names them in one text.
    const db::Json industry = organization.industry_focus.empty()
                                  ? db::Json(nullptr)
                                  : db::Json(core::join(organization.industry_focus, ", "));
    // Industries "Energy" and "Water" are stored as "Energy, Water", and no industries as null. An
    // org_type with empty text is also stored as null.
    db::Json image{
        {"id", organization.id.str()},
        {"name", organization.name},
        {"website", opt_json(organization.website)},
        {"industry", industry},
        {"description", opt_json(organization.description)},
        {"notes", opt_json(organization.notes)},
        {"org_type", organization.org_type.str().empty() ? db::Json(nullptr) : db::Json(organization.org_type.str())},
    };
    if (auto it = tags.find(organization.id); it != tags.end() && !it->second.empty())
        image["tag_ids"] = tag_ids_json(it->second);

    return snapshot_of("organization", organization.id, std::move(image), change_source, std::move(description));
}

std::string RecordSnapshot::to_string() const {
    return "<RecordSnapshot " + entity_type + ":" + entity_id.str() + " via " + change_source.str() + ">";
}

RecordSnapshot RecordSnapshot::from_row(const db::Row& r) { return record_snapshots_table.from_row(r); }

void RecordSnapshot::insert(db::Session& db) {
    // The field is public and may have been set after creation, so it is cut again here. This
    // changes the object itself, which afterwards holds the same description as the row; a text
    // already within the limit isn't altered.
    change_description = cut_description(std::move(change_description));
    record_snapshots_table.insert(db, *this);
}
bool RecordSnapshot::update(db::Session& db) {
    change_description = cut_description(std::move(change_description));
    return record_snapshots_table.update(db, *this);
}

}  // namespace qv::models
