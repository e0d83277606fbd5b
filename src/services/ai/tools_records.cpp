// The record-changing tools: employment, education, relationships,
// affiliated people, e-mail addresses, phones, websites, social profiles and tags.
#include <regex>

#include "core/text.hpp"
#include "models/ai_provider.hpp"
#include "models/organization.hpp"
#include "models/person.hpp"
#include "models/person_records.hpp"
#include "models/person_relationship.hpp"
#include "models/tag.hpp"
#include "services/ai/log.hpp"
#include "services/ai/tool_support.hpp"

namespace qv::services::ai::tool_support {

using nlohmann::json;

namespace {

// The logger is a function-local static, so it is fetched on the first call and the same one is
// reused by later calls.
auto log() {
    static const auto logger = ai_logger("tools");
    return logger;
}

// Longer than `limit` characters: the first limit-3 and "...".
std::string cut(const std::string& text, std::size_t limit) {
    // Length is counted in characters, not bytes, so accented text is not cut early. With a limit
    // of 255, a 300-character text becomes 252 characters plus three dots, exactly 255 again. The
    // limit must be at least 3, because the subtraction is unsigned and would wrap to a huge
    // number.
    if (core::utf8_length(text) <= limit) return text;
    return core::utf8_truncate(text, limit - 3) + "...";
}
// An absent value stays absent instead of turning into an empty string, so the column is left
// unset and the reply can show null.
std::optional<std::string> cut(const std::optional<std::string>& text, std::size_t limit) {
    if (!text) return text;
    return cut(*text, limit);
}

std::string lower(const std::string& s) { return core::to_lower_ascii(s); }

// Two failures are kept apart here: a malformed id throws, while a well-formed id with no row
// comes back as an empty optional. Callers therefore have to call this inside their try block and
// still test the result before using it.
std::optional<models::Person> load_person(db::Session& db, const std::string& raw,
                                          const models::Collections& with = {}) {
    auto id = db::Uuid::parse(raw);
    if (!id) throw std::invalid_argument("badly formed hexadecimal UUID string");
    return models::Person::find(db, *id, with);
}

ToolResult person_missing(const std::string& raw) { return ToolResult::create_error("Person " + raw + " not found"); }

// A stored value equal to `text` ignoring case ("%" and "_" plain).
std::optional<db::Uuid> row_equal(db::Session& db, const std::string& table, const std::string& column,
                                  const db::Uuid& person_id, const std::string& text) {
    // The table and column names are spliced into the SQL, so they must be fixed names from the
    // code, never tool arguments. The person id and the text are bound as parameters, in the order
    // in which their conditions appear.
    auto r = db.query_one(
        "SELECT id FROM " + table + " WHERE person_id = ? AND " + db.dialect().ci_equals(column) + " LIMIT 1",
        {person_id, text});
    if (!r) return std::nullopt;
    return r->get<db::Uuid>(0);
}

std::string str_or(const std::optional<std::string>& s) { return s.value_or(""); }

}  // namespace

// Adds one job to a person. It parses the id itself instead of using load_person, so a malformed
// id gets its own message rather than ending in the catch block.
ToolResult handle_add_employment(const json& args, ToolContext& ctx) {
    // The context holds the session as a pointer that may be null. The test has to come before the
    // dereference on the next line, and the same guard opens each handler below.
    if (!ctx.db) return ToolResult::create_error("Database session required");
    auto& db = *ctx.db;
    const std::string person_id = text_arg(args, "person_id").value_or("");
    try {
        // The name is shortened before the duplicate check, not just before the insert. A
        // 300-character name is stored as 252 characters plus dots, so a repeated call has to
        // compare that same shortened form to find the earlier row.
        auto org_name = cut(text_arg(args, "organization_name").value_or(""), 255);
        auto title = cut(text_arg(args, "title"), 255);
        // A missing flag means a past job here; handle_add_affiliated_person takes the opposite
        // default.
        const bool is_current = bool_arg(args, "is_current").value_or(false);
        log()->info("add_employment: person={}, organization={}, title={}", person_id, org_name, str_or(title));
        auto id = db::Uuid::parse(person_id);
        if (!id) return ToolResult::create_error("Invalid person ID format: " + person_id);
        auto person = models::Person::find(db, *id);
        if (!person) return person_missing(person_id);
        // The organization name alone decides what a duplicate is. A second position at the same
        // organization is answered with the existing record's id, and neither its title nor its
        // current flag is touched. Use handle_update_employment to change those.
        if (auto existing = row_equal(db, "person_employment", "organization_name", person->id, org_name))
            return ToolResult::success({{"status", "already_exists"},
                                        {"employment_id", existing->str()},
                                        {"message", "Employment at " + org_name + " already exists for this person"}});
        models::PersonEmployment row;
        row.person_id = person->id;
        // The link to an organization record is optional. When no organization matches, the id
        // stays empty and the row still carries the name as text; linked_to_org in the reply tells
        // the two cases apart.
        row.organization_id = organization_containing(db, org_name);
        row.organization_name = org_name;
        row.title = title;
        row.is_current = is_current;
        row.insert(db);
        // A real write is answered through changed(), which also names the affected section. The
        // duplicate answer above uses plain success and names none, since nothing was modified.
        return changed({{"status", "created"},
                        {"employment_id", row.id.str()},
                        {"person_id", person_id},
                        {"organization_name", org_name},
                        {"title", opt_json(title)},
                        {"is_current", is_current},
                        {"linked_to_org", row.organization_id.has_value()}},
                       sections::EMPLOYMENT);
    } catch (const std::exception& e) {
        return failure("Failed to add employment: ", e, "handle_add_employment");
    }
}

// Adds one school to a person. The flow matches handle_add_employment, except that a malformed
// person id surfaces as an exception from load_person and is turned into a failure result by the
// catch block.
ToolResult handle_add_education(const json& args, ToolContext& ctx) {
    if (!ctx.db) return ToolResult::create_error("Database session required");
    auto& db = *ctx.db;
    const std::string person_id = text_arg(args, "person_id").value_or("");
    try {
        const std::string school = text_arg(args, "school_name").value_or("");
        auto person = load_person(db, person_id);
        if (!person) return person_missing(person_id);
        // Only the school name is compared, without regard to case. A second degree from the same
        // school is thus reported as existing, and its degree, field and year are not stored.
        if (auto existing = row_equal(db, "person_education", "school_name", person->id, school))
            return ToolResult::success({{"status", "already_exists"},
                                        {"education_id", existing->str()},
                                        {"message", "Education at " + school + " already exists for this person"}});
        models::PersonEducation row;
        row.person_id = person->id;
        row.school_name = school;
        row.degree_type = text_arg(args, "degree_type");
        row.field_of_study = text_arg(args, "field_of_study");
        // The year stays optional all the way through: when it is not given, the row has no year
        // and the reply carries an explicit null.
        row.graduation_year = int_arg(args, "graduation_year");
        row.insert(db);
        return changed({{"status", "created"},
                        {"education_id", row.id.str()},
                        {"person_id", person_id},
                        {"school_name", school},
                        {"degree_type", opt_json(row.degree_type)},
                        {"field_of_study", opt_json(row.field_of_study)},
                        {"graduation_year", row.graduation_year ? json(*row.graduation_year) : json(nullptr)}},
                       sections::EDUCATION);
    } catch (const std::exception& e) {
        return failure("Failed to add education: ", e);
    }
}

// Attaches a person to an organization, either as a link to a known person or as a bare name when
// nobody by that name is on record. No person record is created here, unlike in
// handle_add_relationship.
ToolResult handle_add_affiliated_person(const json& args, ToolContext& ctx) {
    if (!ctx.db) return ToolResult::create_error("Database session required");
    auto& db = *ctx.db;
    const std::string org_id = text_arg(args, "organization_id").value_or("");
    try {
        const std::string name = text_arg(args, "person_name").value_or("");
        auto id = db::Uuid::parse(org_id);
        if (!id) return ToolResult::create_error("Invalid organization ID format: " + org_id);
        auto org = models::Organization::find(db, *id);
        if (!org) return ToolResult::create_error("Organization " + org_id + " not found");
        // The text is lowercased first, so "Key_Person" and "key_person" are read alike. Text that
        // names no known type leaves the optional empty and is settled by the next condition.
        auto kind = core::from_string<core::RelationshipType>(lower(text_arg(args, "relationship_type").value_or("")));
        // Two valid types are refused for this tool as well as unknown ones. All three cases fall
        // back to key_person rather than failing, and the reply reports the type really stored.
        if (!kind || *kind == core::RelationshipType::peer_history || *kind == core::RelationshipType::connection)
            kind = core::RelationshipType::key_person;
        auto matches = persons_named(db, name);
        // With several candidates the handler returns before writing anything, so the caller can
        // pick one instead of having the wrong person linked.
        if (matches.ids.size() > 1) return ambiguous_persons(db, name, matches.ids);
        std::optional<db::Uuid> person_id;
        if (!matches.ids.empty()) person_id = matches.ids.front();
        // A known person is looked up by id, so an existing link is found whatever name or role it
        // was added with.
        if (person_id) {
            if (auto r = db.query_one(
                    "SELECT id FROM person_organizations WHERE person_id = ? AND organization_id = ? LIMIT 1",
                    {*person_id, org->id}))
                return ToolResult::success({{"status", "already_exists"},
                                            {"affiliation_id", r->get<db::Uuid>(0).str()},
                                            {"message", name + " is already affiliated with " + org->name}});
        }
        // This second check also runs when a person was found. If "Ann Lee" was first listed as a
        // bare name and a person record was made later, adding her again reports the old entry
        // instead of creating a second, linked one.
        if (auto r = db.query_one("SELECT id FROM person_organizations WHERE organization_id = ? AND person_id IS NULL "
                                  "AND " +
                                      db.dialect().ci_equals("person_name") + " LIMIT 1",
                                  {org->id, name}))
            return ToolResult::success({{"status", "already_exists"},
                                        {"affiliation_id", r->get<db::Uuid>(0).str()},
                                        {"message", name + " is already listed as affiliated with " + org->name}});
        models::PersonOrganization row;
        row.person_id = person_id;
        row.organization_id = org->id;
        // The row holds either a person id or a name, not both. The check for unlinked entries
        // above depends on this, as it looks for rows whose person id is null and compares their
        // name.
        if (!person_id) row.person_name = name;
        row.relationship = *kind;
        row.role = cut(text_arg(args, "role"), 300);
        row.is_current = bool_arg(args, "is_current").value_or(true);
        row.insert(db);
        return changed({{"status", "created"},
                        {"affiliation_id", row.id.str()},
                        {"organization_id", org_id},
                        {"organization_name", org->name},
                        {"person_name", name},
                        {"person_id", person_id ? json(person_id->str()) : json(nullptr)},
                        {"linked_to_person", person_id.has_value()},
                        {"relationship_type", row.relationship.str()},
                        {"role", opt_json(row.role)},
                        {"is_current", row.is_current}},
                       sections::KEY_PEOPLE);
    } catch (const std::exception& e) {
        return failure("Failed to add affiliated person: ", e, "handle_add_affiliated_person");
    }
}

// Links two people in both directions. It settles the related person, then the relationship type,
// creating either when none is found, and then writes a forward row and, if needed, a reverse row.
// The order matters because each row needs the ids of both people and of the type.
ToolResult handle_add_relationship(const json& args, ToolContext& ctx) {
    if (!ctx.db) return ToolResult::create_error("Database session required");
    auto& db = *ctx.db;
    const std::string person_id = text_arg(args, "person_id").value_or("");
    try {
        const std::string name = text_arg(args, "related_person_name").value_or("");
        const std::string kind_text = text_arg(args, "relationship_type").value_or("");
        const auto context = text_arg(args, "context");
        auto person = load_person(db, person_id);
        if (!person) return person_missing(person_id);

        // The related person: equal name, else containing it, else containing
        // every part of it; several candidates are answered, not guessed.
        auto matches = persons_named(db, name);
        // The word search is a fallback and runs only when the name lookup found nothing. It lets
        // "John Smith" find "John Peter Smith", where the full text does not occur in one piece.
        if (matches.ids.empty()) {
            std::vector<std::string> parts;
            // Parts of a single character, such as a bare initial, are dropped: "John P Smith" is
            // searched as "John" and "Smith". At least two parts must remain, because one word
            // would match too widely.
            for (const auto& p : core::split_trimmed(name, " \t\n\r"))
                if (core::utf8_length(p) >= 2) parts.push_back(p);
            if (parts.size() >= 2) {
                // The condition that is always true lets each part append its own AND clause
                // without treating the first one differently.
                std::string sql = "SELECT id FROM persons WHERE 1 = 1";
                std::vector<std::string> patterns;
                for (const auto& p : parts) {
                    sql += " AND " + db.dialect().ci_like("full_name");
                    patterns.push_back(db::Dialect::like_contains(p));
                }
                // Each clause added one placeholder and one pattern in the same pass, so the
                // parameters line up with the clauses by position.
                const db::Params params(patterns.begin(), patterns.end());
                // The limit bounds how many candidates are collected when the words are common.
                for (const auto& r : db.query(sql + " LIMIT 11", params)) matches.ids.push_back(r.get<db::Uuid>(0));
            }
        }
        // The person is removed from their own candidates before counting. With two hits of which
        // one is the person, a single clear match is left instead of an ambiguous answer. If the
        // person was the only hit, the list becomes empty and a new record is created below.
        std::erase(matches.ids, person->id);
        if (matches.ids.size() > 1) return ambiguous_persons(db, name, matches.ids);
        bool created_person = false;
        models::Person related;
        if (!matches.ids.empty()) {
            // The id was just read from the database, so the result is dereferenced without a
            // test.
            related = *models::Person::find(db, matches.ids.front());
        } else {
            related.full_name = name;
            // The note records where the contact came from, so a record holding little more than a
            // name can be recognised later.
            related.notes = "Created by AI as a relationship contact for " + person->full_name;
            related.insert(db);
            created_person = true;
        }

        bool created_type = false;
        models::PersonRelationshipType kind;
        // The type is matched by containment, so "mentor" can pick up an existing type called
        // "Mentor of". This keeps slightly different wordings from each creating a type of their
        // own.
        if (auto r =
                db.query_one("SELECT id FROM relationship_types WHERE " + db.dialect().ci_like("name") + " LIMIT 1",
                             {db::Dialect::like_contains(kind_text)})) {
            kind = *models::PersonRelationshipType::find(db, r->get<db::Uuid>(0));
        } else {
            // A new type is its own inverse. Both directions will therefore use the same type id,
            // and the inverse lookup further down is skipped for it.
            kind.name = kind_text;
            kind.inverse_name = kind_text;
            kind.is_system = false;
            kind.insert(db);
            created_type = true;
        }

        // A duplicate means the same two people, in this direction, with the same type. The same
        // pair may still be linked again under a different type.
        if (auto existing = models::PersonRelationship::find_between(db, person->id, related.id, kind.id))
            return ToolResult::success({{"status", "already_exists"},
                                        {"relationship_id", existing->id.str()},
                                        {"message", "Relationship already exists between " + person->full_name +
                                                        " and " + related.full_name}});

        models::PersonRelationship forward;
        forward.person_id = person->id;
        forward.related_person_id = related.id;
        forward.relationship_type_id = kind.id;
        forward.context_text = context;
        forward.insert(db);

        // The reverse row carries the inverse kind; it is added whenever that
        // row is missing, whatever other rows point back.
        db::Uuid inverse_id = kind.id;
        // The id starts as the forward type and is replaced only when a differently named inverse
        // exists as a row. For a type "Parent" with inverse "Child", the forward row carries
        // Parent and the reverse row Child; a symmetric type such as "Friend" uses one id for
        // both.
        if (kind.inverse_name && *kind.inverse_name != kind.name) {
            if (auto r = db.query_one(
                    "SELECT id FROM relationship_types WHERE " + db.dialect().ci_equals("name") + " LIMIT 1",
                    {*kind.inverse_name}))
                inverse_id = r->get<db::Uuid>(0);
        }
        // The reverse row may already be there from an earlier call made from the other person's
        // side, so it is looked up first to avoid storing it twice.
        if (!models::PersonRelationship::find_between(db, related.id, person->id, inverse_id)) {
            models::PersonRelationship reverse;
            reverse.person_id = related.id;
            reverse.related_person_id = person->id;
            reverse.relationship_type_id = inverse_id;
            reverse.context_text = context;
            reverse.insert(db);
        }
        // The returned relationship_id is that of the forward row; the reverse row is not
        // mentioned. The two created flags tell the caller whether a person or a type was added
        // along the way.
        return changed({{"status", "created"},
                        {"relationship_id", forward.id.str()},
                        {"person_id", person_id},
                        {"person_name", person->full_name},
                        {"related_person_id", related.id.str()},
                        {"related_person_name", related.full_name},
                        {"relationship_type", kind.name},
                        {"context", opt_json(context)},
                        {"created_new_person", created_person},
                        {"created_new_type", created_type}},
                       sections::RELATIONSHIPS);
    } catch (const std::exception& e) {
        return failure("Failed to add relationship: ", e);
    }
}

namespace {

// Detects text that stands in for a real value, for example "[EMAIL]" or "redacted". Upper-casing
// makes the word match in any case, and a single opening bracket anywhere is enough to refuse the
// value.
bool placeholder(const std::string& value) {
    return value.empty() || core::to_upper_ascii(value).find("REDACTED") != std::string::npos ||
           value.find('[') != std::string::npos;
}

// Clears the primary mark of every row of the person in `table`.
void clear_primary(db::Session& db, const char* table, const db::Uuid& person_id) {
    // Every row of the person is updated, so this must run before the new primary row is inserted;
    // run afterwards, it would clear the new mark too. The table name is spliced in and must be a
    // fixed name.
    db.exec(std::string("UPDATE ") + table + " SET is_primary = ? WHERE person_id = ?", {false, person_id});
}

}  // namespace

// Adds an e-mail address to a person. The text is checked before the person is loaded, so unusable
// input is answered without touching the database.
ToolResult handle_add_email(const json& args, ToolContext& ctx) {
    if (!ctx.db) return ToolResult::create_error("Database session required");
    auto& db = *ctx.db;
    const std::string person_id = text_arg(args, "person_id").value_or("");
    try {
        const std::string email = text_arg(args, "email").value_or("");
        // This test comes before the format test so that a masked address gets a request for the
        // real one, not a remark about its format.
        if (placeholder(email))
            return ToolResult::create_error(
                "Invalid email address. Please provide the actual email address in your message.");
        static const std::regex format(R"(^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$)");
        if (!std::regex_match(email, format))
            return ToolResult::create_error("'" + email +
                                            "' is not a valid email format. Please provide a valid email "
                                            "address.");
        auto person = load_person(db, person_id);
        if (!person) return person_missing(person_id);
        if (auto existing = row_equal(db, "person_emails", "email", person->id, email))
            return ToolResult::success({{"status", "already_exists"},
                                        {"email_id", existing->str()},
                                        {"message", "Email " + email + " already exists for this person"}});
        const std::string label = text_arg(args, "label").value_or("work");
        // An unknown label does not fail the call: the row is stored as work. The reply repeats
        // the label as the caller wrote it.
        auto kind = core::from_string<core::EmailLabel>(lower(label)).value_or(core::EmailLabel::work);
        const bool primary = bool_arg(args, "is_primary").value_or(false);
        // Older rows lose their mark only when the new one claims it, so adding a secondary
        // address leaves the current primary alone.
        if (primary) clear_primary(db, "person_emails", person->id);
        models::PersonEmail row;
        row.person_id = person->id;
        row.email = email;
        row.label = kind;
        row.is_primary = primary;
        row.insert(db);
        return changed({{"status", "created"},
                        {"email_id", row.id.str()},
                        {"person_id", person_id},
                        {"email", email},
                        {"label", label},
                        {"is_primary", primary}},
                       sections::CONTACT);
    } catch (const std::exception& e) {
        return failure("Failed to add email: ", e);
    }
}

// Adds a phone number along the same path as handle_add_email, but with no format rule beyond the
// placeholder test, because numbers are written in many ways.
ToolResult handle_add_phone(const json& args, ToolContext& ctx) {
    if (!ctx.db) return ToolResult::create_error("Database session required");
    auto& db = *ctx.db;
    const std::string person_id = text_arg(args, "person_id").value_or("");
    try {
        const std::string phone = text_arg(args, "phone").value_or("");
        if (placeholder(phone))
            return ToolResult::create_error(
                "Invalid phone number. Please provide the actual phone number in your message.");
        auto person = load_person(db, person_id);
        if (!person) return person_missing(person_id);
        // Numbers are compared exactly as written, without normalising. "555 0100" and "555-0100"
        // therefore count as two different numbers.
        if (auto r = db.query_one("SELECT id FROM person_phones WHERE person_id = ? AND phone = ? LIMIT 1",
                                  {person->id, phone}))
            return ToolResult::success({{"status", "already_exists"},
                                        {"phone_id", r->get<db::Uuid>(0).str()},
                                        {"message", "Phone " + phone + " already exists for this person"}});
        const std::string label = text_arg(args, "label").value_or("mobile");
        // The fallback label is mobile, both when none is given and when the given one is unknown.
        auto kind = core::from_string<core::PhoneLabel>(lower(label)).value_or(core::PhoneLabel::mobile);
        const bool primary = bool_arg(args, "is_primary").value_or(false);
        if (primary) clear_primary(db, "person_phones", person->id);
        models::PersonPhone row;
        row.person_id = person->id;
        row.phone = phone;
        row.label = kind;
        row.is_primary = primary;
        row.insert(db);
        return changed({{"status", "created"},
                        {"phone_id", row.id.str()},
                        {"person_id", person_id},
                        {"phone", phone},
                        {"label", label},
                        {"is_primary", primary}},
                       sections::CONTACT);
    } catch (const std::exception& e) {
        return failure("Failed to add phone: ", e);
    }
}

// Adds a website to a person, with a cap on how many one person may have. The address is stored as
// given and the label is free text, not one of a fixed set.
ToolResult handle_add_website(const json& args, ToolContext& ctx) {
    if (!ctx.db) return ToolResult::create_error("Database session required");
    auto& db = *ctx.db;
    const std::string person_id = text_arg(args, "person_id").value_or("");
    try {
        const std::string url = text_arg(args, "url").value_or("");
        const auto label = text_arg(args, "label");
        auto person = load_person(db, person_id);
        if (!person) return person_missing(person_id);
        // Duplicates are tested before the cap. A person who already has three sites and gets one
        // of them again is told that it exists, rather than that the limit is reached.
        if (auto existing = row_equal(db, "person_websites", "url", person->id, url))
            return ToolResult::success({{"status", "already_exists"},
                                        {"website_id", existing->str()},
                                        {"message", "Website " + url + " already exists for this person"}});
        // The count is taken before the insert: with two rows the third is accepted, and with
        // three the next is refused.
        if (db.scalar<long long>("SELECT COUNT(*) FROM person_websites WHERE person_id = ?", {person->id}) >= 3)
            return ToolResult::create_error("Maximum of 3 websites allowed per person");
        models::PersonWebsite row;
        row.person_id = person->id;
        row.url = url;
        row.label = label;
        row.insert(db);
        return changed({{"status", "created"},
                        {"website_id", row.id.str()},
                        {"person_id", person_id},
                        {"url", url},
                        {"label", opt_json(label)}},
                       sections::CONTACT);
    } catch (const std::exception& e) {
        return failure("Failed to add website: ", e);
    }
}

namespace {

constexpr const char* LINKEDIN_HOST = "https://www.linkedin.com";
constexpr const char* TWITTER_HOST = "https://twitter.com";
// This is an accepted spelling of the platform argument, not a prefix for building addresses like
// the two hosts above.
constexpr const char* ANGELLIST_SHORT = "angel.co";

// Works on its own copy and strips in a fixed order: leading at signs, then leading slashes, then
// trailing slashes. "@jane/" becomes "jane". Text made only of these characters ends up empty, and
// the emptiness tests in the loops keep front() and back() valid.
std::string bare_name(std::string value) {
    while (!value.empty() && value.front() == '@') value.erase(0, 1);
    while (!value.empty() && value.front() == '/') value.erase(0, 1);
    while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
}

}  // namespace

// Sets one of four profile links on the person record itself, replacing what was there. Unlike the
// add tools it has no duplicate answer: the same address again is simply saved again.
ToolResult handle_update_social_profile(const json& args, ToolContext& ctx) {
    if (!ctx.db) return ToolResult::create_error("Database session required");
    auto& db = *ctx.db;
    const std::string person_id = text_arg(args, "person_id").value_or("");
    try {
        const std::string platform = text_arg(args, "platform").value_or("");
        auto person = load_person(db, person_id);
        if (!person) return person_missing(person_id);
        // The trimmed, lowercased key is used for choosing, while the platform text is kept as
        // typed for the messages. Aliases collapse into one field, so "X" and "Twitter" both lead
        // to twitter.
        const std::string key = lower(core::trim(platform));
        std::string field;
        if (key == "linkedin")
            field = "linkedin";
        else if (key == "twitter" || key == "x")
            field = "twitter";
        else if (key == "crunchbase")
            field = "crunchbase";
        else if (key == "angellist" || key == ANGELLIST_SHORT)
            field = "angellist";
        else
            return ToolResult::create_error("Invalid platform: " + platform +
                                            ". Supported: linkedin, twitter, crunchbase, angellist");
        std::string url = core::trim(text_arg(args, "url").value_or(""));
        // Emptiness is tested before the handle is expanded; otherwise an empty value would become
        // an address that is nothing but the host.
        if (url.empty()) return ToolResult::create_error("URL cannot be empty");
        if (field == "linkedin" && url.find("linkedin.com/in/") == std::string::npos &&
            url.find("linkedin.com/company/") == std::string::npos && !url.starts_with("http"))
            url = std::string(LINKEDIN_HOST) + "/in/" + bare_name(url);
        if (field == "twitter" && url.find("twitter.com/") == std::string::npos &&
            url.find("x.com/") == std::string::npos && !url.starts_with("http"))
            url = std::string(TWITTER_HOST) + "/" + bare_name(url);
        // The pointer refers to a member of the loaded person, so writing through it changes what
        // update() saves. The last branch needs no test, because field can hold just four values
        // by now. A new platform has to be added both here and in the chain above.
        std::optional<std::string>* slot = field == "linkedin"     ? &person->linkedin
                                           : field == "twitter"    ? &person->twitter
                                           : field == "crunchbase" ? &person->crunchbase
                                                                   : &person->angellist;
        // The old value is copied out before the slot is overwritten, since it is needed for the
        // reply.
        auto previous = *slot;
        *slot = url;
        person->update(db);
        const auto access = models::AIDataAccessSettings::get_settings(db);
        // The old address was read from the database, so it is withheld from the reply when the
        // settings do not allow LinkedIn data. This affects the reply alone, as the record is
        // already saved. The new value may be shown because the caller supplied it.
        if (field == "linkedin" && !access.allow_linkedin) previous.reset();
        return changed({{"status", "updated"},
                        {"person_id", person_id},
                        {"person_name", person->full_name},
                        {"platform", platform},
                        {"field_name", field},
                        {"previous_value", opt_json(previous)},
                        {"new_value", url}},
                       sections::SOCIAL);
    } catch (const std::exception& e) {
        return failure("Failed to update social profile: ", e);
    }
}

// Puts a tag on a person and creates the tag when no tag of that name exists, ignoring case.
ToolResult handle_add_tag(const json& args, ToolContext& ctx) {
    if (!ctx.db) return ToolResult::create_error("Database session required");
    auto& db = *ctx.db;
    const std::string person_id = text_arg(args, "person_id").value_or("");
    try {
        const std::string name = text_arg(args, "tag_name").value_or("");
        auto person = load_person(db, person_id);
        if (!person) return person_missing(person_id);
        bool created = false;
        models::Tag tag;
        // An existing tag is reused with its stored spelling: asking for "vip" when "VIP" exists
        // attaches "VIP", and that is the name the reply returns.
        if (auto r = db.query_one("SELECT id FROM tags WHERE " + db.dialect().ci_equals("name") + " LIMIT 1", {name})) {
            tag = *models::Tag::find(db, r->get<db::Uuid>(0));
        } else {
            models::Tag fresh;
            fresh.name = name;
            tag = models::Tag::create(db, fresh);
            created = true;
        }
        // A false result means the person already had the tag, which is reported as a normal
        // outcome, not an error.
        if (!models::PersonTag::attach(db, person->id, tag.id))
            return ToolResult::success({{"status", "already_exists"},
                                        {"tag_id", tag.id.str()},
                                        {"message", "Tag '" + name + "' already exists on this person"}});
        return changed({{"status", "created"},
                        {"tag_id", tag.id.str()},
                        {"person_id", person_id},
                        {"tag_name", tag.name},
                        {"created_new_tag", created}},
                       sections::TAGS);
    } catch (const std::exception& e) {
        return failure("Failed to add tag: ", e);
    }
}

// Takes a tag off a person. The link is removed, while the tag record itself is left in place for
// other people who use it.
ToolResult handle_remove_tag(const json& args, ToolContext& ctx) {
    if (!ctx.db) return ToolResult::create_error("Database session required");
    auto& db = *ctx.db;
    const std::string person_id = text_arg(args, "person_id").value_or("");
    try {
        const std::string name = text_arg(args, "tag_name").value_or("");
        auto person = load_person(db, person_id);
        if (!person) return person_missing(person_id);
        // The name is read together with the id so that the reply can show the stored spelling
        // instead of the caller's.
        auto r = db.query_one("SELECT id, name FROM tags WHERE " + db.dialect().ci_equals("name") + " LIMIT 1", {name});
        // An unknown tag and a tag the person does not have both answer success with status
        // not_found, because the wanted state already holds. Repeating a removal therefore does
        // not fail.
        if (!r) return ToolResult::success({{"status", "not_found"}, {"message", "Tag '" + name + "' not found"}});
        const auto tag_id = r->get<db::Uuid>(0);
        if (!models::PersonTag::detach(db, person->id, tag_id))
            return ToolResult::success(
                {{"status", "not_found"}, {"message", "Tag '" + name + "' not found on this person"}});
        return changed({{"status", "removed"},
                        {"tag_id", tag_id.str()},
                        {"person_id", person_id},
                        {"tag_name", r->get<std::string>(1)}},
                       sections::TAGS);
    } catch (const std::exception& e) {
        return failure("Failed to remove tag: ", e);
    }
}

// Changes an existing job, found either by its own id or by searching one person's jobs for an
// organization name. Only the fields passed in are altered, and the reply lists what was set.
ToolResult handle_update_employment(const json& args, ToolContext& ctx) {
    if (!ctx.db) return ToolResult::create_error("Database session required");
    auto& db = *ctx.db;
    try {
        std::optional<models::PersonEmployment> row;
        const auto employment_id = text_arg(args, "employment_id");
        const auto person_id = text_arg(args, "person_id");
        const auto search = text_arg(args, "search_org_name");
        // The record id wins when both ways of finding the row are supplied; the search arguments
        // are then ignored.
        if (employment_id) {
            auto id = db::Uuid::parse(*employment_id);
            // A malformed id leaves the row empty, so it gets the same not-found answer as an id
            // without a record.
            if (id) row = models::PersonEmployment::find(db, *id);
            if (!row) return ToolResult::create_error("Employment record " + *employment_id + " not found");
        } else if (person_id && search) {
            auto pid = db::Uuid::parse(*person_id);
            if (!pid) return ToolResult::create_error("Invalid person_id format: " + *person_id);
            models::Collections with;
            // The jobs must be requested explicitly, since the loop below reads them from the
            // loaded person.
            with.employment = true;
            auto person = models::Person::find(db, *pid, with);
            // An unknown person gives an empty list rather than an error of its own, and the call
            // ends in the no-match message with "None" as the available records.
            const auto rows = person ? person->employment : std::vector<models::PersonEmployment>{};
            const std::string needle = lower(*search);
            std::vector<std::string> words;
            // Short words are left out because they say little: "Bank of America" is searched as
            // "bank" and "america".
            for (const auto& w : core::split_trimmed(needle, " \t\n\r"))
                if (core::utf8_length(w) >= 3) words.push_back(w);
            // The first matching job wins and the rest are not looked at, so a vague search term
            // can settle on an earlier row than intended. Passing the employment id avoids this.
            for (const auto& e : rows) {
                // A job can carry its own text, a linked organization, or both, and the two names
                // may differ. Both are searched, with a missing one treated as empty.
                const std::string own = lower(e.organization_name.value_or(""));
                const std::string linked = lower(e.linked_organization_name.value_or(""));
                auto occurs = [&](const std::string& w) {
                    return own.find(w) != std::string::npos || linked.find(w) != std::string::npos;
                };
                // The whole phrase is tried first, then all words in any order: "Acme Robotics"
                // finds "Robotics Division of Acme". The test for an empty word list is essential,
                // because all_of is true for an empty range and a search such as "XY" would
                // otherwise match the first job.
                if (occurs(needle) || (!words.empty() && std::all_of(words.begin(), words.end(),
                                                                     [&](const auto& w) { return occurs(w); }))) {
                    row = e;
                    break;
                }
            }
            if (!row) {
                std::vector<std::string> names;
                // The error lists the person's jobs so the caller can retry with a name that
                // exists. The job's own text is preferred, then the linked name, then "Unknown".
                for (const auto& e : rows)
                    names.push_back(e.organization_name && !e.organization_name->empty() ? *e.organization_name
                                    : e.linked_organization_name                         ? *e.linked_organization_name
                                                                                         : "Unknown");
                return ToolResult::create_error(
                    "No employment record found matching '" + *search +
                    "'. Available records: " + (names.empty() ? std::string("None") : core::join(names, ", ")));
            }
        } else {
            return ToolResult::create_error(
                "Must provide either employment_id OR (person_id + search_org_name) to "
                "find the employment record");
        }
        // Collects the values as they were stored, after shortening, so the reply shows the real
        // outcome and not the raw arguments.
        json updates = json::object();
        if (auto name = text_arg(args, "organization_name")) {
            row->organization_name = cut(*name, 255);
            updates["organization_name"] = *row->organization_name;
            // The organization is looked up with the shortened name, and linked_to_org appears
            // among the updates only when one was found.
            if (auto org = organization_containing(db, *row->organization_name)) {
                row->organization_id = org;
                updates["linked_to_org"] = true;
            }
        }
        if (auto title = text_arg(args, "title")) {
            row->title = cut(*title, 255);
            updates["title"] = *row->title;
        }
        // The optional separates "not given" from an explicit false, so a job can be marked as
        // ended without other calls resetting the flag by accident.
        if (auto current = bool_arg(args, "is_current")) {
            row->is_current = *current;
            updates["is_current"] = *current;
        }
        row->update(db);
        std::string display = row->organization_name.value_or("");
        // The linked organization's own name is preferred for the message; the job's text is used
        // when there is no link or the linked record cannot be loaded.
        if (row->organization_id) {
            if (auto org = models::Organization::find(db, *row->organization_id)) display = org->name;
        }
        return changed({{"status", "updated"},
                        {"employment_id", row->id.str()},
                        {"organization", display},
                        {"updates", updates},
                        {"message", "Successfully updated employment record for " + display}},
                       sections::EMPLOYMENT);
    } catch (const std::exception& e) {
        return failure("Failed to update employment: ", e);
    }
}

// Changes the given fields of one education record, found by its id alone. There is no search by
// school name as there is for jobs.
ToolResult handle_update_education(const json& args, ToolContext& ctx) {
    if (!ctx.db) return ToolResult::create_error("Database session required");
    auto& db = *ctx.db;
    const std::string education_id = text_arg(args, "education_id").value_or("");
    try {
        auto id = db::Uuid::parse(education_id);
        std::optional<models::PersonEducation> row;
        if (id) row = models::PersonEducation::find(db, *id);
        // One message covers both a malformed id and an unknown one, because the lookup is skipped
        // when parsing fails.
        if (!row) return ToolResult::create_error("Education record " + education_id + " not found");
        json updates = json::object();
        // Each line stores the value in the row and in the reply with one chained assignment. The
        // three lines below assign to optional fields, so they need a dereference to pass on the
        // plain value; the school name is used directly.
        if (auto v = text_arg(args, "school_name")) updates["school_name"] = row->school_name = *v;
        if (auto v = text_arg(args, "degree_type")) updates["degree_type"] = *(row->degree_type = *v);
        if (auto v = text_arg(args, "field_of_study")) updates["field_of_study"] = *(row->field_of_study = *v);
        if (auto v = int_arg(args, "graduation_year")) updates["graduation_year"] = *(row->graduation_year = *v);
        // The row is saved even if no field was given; the reply then carries an empty updates
        // object.
        row->update(db);
        return changed({{"status", "updated"}, {"education_id", education_id}, {"updates", updates}},
                       sections::EDUCATION);
    } catch (const std::exception& e) {
        return failure("Failed to update education: ", e);
    }
}

}  // namespace qv::services::ai::tool_support
