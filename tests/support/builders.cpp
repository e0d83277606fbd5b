/*
 * Each builder fills one model, stores it through the caller's session and commits before handing
 * back the id, so that other sessions can see the row. The commit also ends whatever transaction
 * the caller had open on that session, so earlier uncommitted work goes in with it. An id from one
 * builder serves as the foreign key the next one takes.
 */
#include "support/builders.hpp"

#include "models/interaction.hpp"
#include "models/person_records.hpp"
#include "models/tag.hpp"

namespace qv::testing {

db::Uuid make_person(db::Session& s, const std::string& full_name, const std::function<void(models::Person&)>& fill) {
    models::Person p;
    p.full_name = full_name;
    // Runs after the name is set and before the insert, so a callback may replace the name too.
    if (fill) fill(p);
    p.insert(s);
    s.commit();
    return p.id;
}

db::Uuid make_person_email(db::Session& s, const db::Uuid& person, const std::string& address, bool primary) {
    models::PersonEmail e;
    e.person_id = person;
    e.email = address;
    e.is_primary = primary;
    e.insert(s);
    s.commit();
    return e.id;
}

db::Uuid make_organization(db::Session& s, const std::string& name,
                           const std::function<void(models::Organization&)>& fill) {
    models::Organization o;
    o.name = name;
    if (fill) fill(o);
    o.insert(s);
    s.commit();
    return o.id;
}

db::Uuid make_tag(db::Session& s, const std::string& name, std::optional<std::string> color,
                  std::optional<std::string> category, std::optional<std::string> subcategory) {
    models::Tag t;
    t.name = name;
    // Assigned only when given: writing an empty optional would wipe the model's default.
    if (color) t.color = std::move(color);
    t.category = std::move(category);
    t.subcategory = std::move(subcategory);
    const auto id = models::Tag::create(s, t).id;
    s.commit();
    return id;
}

void tag_person(db::Session& s, const db::Uuid& person, const db::Uuid& tag) {
    models::PersonTag::attach(s, person, tag);
    s.commit();
}

db::Uuid make_interaction(db::Session& s, std::optional<db::Uuid> person, const std::string& medium,
                          std::optional<std::string> day) {
    models::Interaction it;
    it.person_id = std::move(person);
    it.medium = medium;
    if (day) it.interaction_date = db::parse_date(*day);
    it.insert(s);
    s.commit();
    return it.id;
}

}  // namespace qv::testing
