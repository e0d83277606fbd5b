/*
 * Holds the catalogue of fields a contact update form may ask for, the built-in form templates,
 * and the stored templates in the database. The built-in side is static data made on first use and
 * searched by name or slug. Seeding turns those built-ins into rows, and from then on the stored
 * copies can be edited without changing the static ones. Creating and updating a template check
 * its field names against the catalogue, and slugs are kept unique by a lookup before the write.
 * Functions that change rows commit the session themselves, so a caller's other pending work on
 * that session is committed with them.
 */
#include "services/update_form_templates.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "db/statements.hpp"

namespace qv::services {

// Label, type and required are always present; the other keys are left out, not set to null, when
// they have no value. For example, website has a placeholder but no help_text or max_length key.
db::Json FieldMetadata::to_json() const {
    db::Json j = {{"label", label}, {"type", type}, {"required", required}};
    if (placeholder) j["placeholder"] = *placeholder;
    if (help_text) j["help_text"] = *help_text;
    if (max_length) j["max_length"] = *max_length;
    return j;
}

namespace {

using std::nullopt;

// Fixes required to false, so no field in the catalogue is mandatory.
FieldMetadata meta(std::string label, std::string type, std::optional<std::string> placeholder,
                   std::optional<std::string> help, std::optional<long long> max_length) {
    return FieldMetadata{std::move(label), std::move(type), false, std::move(placeholder), std::move(help), max_length};
}

const char* kPhonePlaceholder = "+1 (555) 123-4567";

}  // namespace

// The list is a vector of pairs, not a map, because its order is kept by get_all_available_fields.
// It lives for the whole program, so get_field_metadata can hand out pointers into it. A name
// missing here is rejected when a template is created or its fields are changed.
const std::vector<std::pair<std::string, FieldMetadata>>& FIELD_METADATA() {
    static const std::vector<std::pair<std::string, FieldMetadata>> fields = {
        {"first_name", meta("First Name", "text", "Your first name", nullopt, 150)},
        {"last_name", meta("Last Name", "text", "Your last name", nullopt, 150)},
        {"nickname", meta("Nickname / Preferred Name", "text", "What you like to be called", nullopt, 150)},
        {"title", meta("Job Title", "text", "Your current job title", nullopt, 300)},
        {"email", meta("Email Address", "email", "you@example.com", nullopt, 255)},
        {"phone", meta("Phone Number", "phone", kPhonePlaceholder, nullopt, 50)},
        {"mobile_phone", meta("Mobile Phone", "phone", kPhonePlaceholder, nullopt, 50)},
        {"work_phone", meta("Work Phone", "phone", kPhonePlaceholder, nullopt, 50)},
        {"linkedin",
         meta("LinkedIn URL", "url", "https://www.linkedin.com/in/yourname", "Your LinkedIn profile URL", nullopt)},
        {"twitter", meta("Twitter/X Handle", "text", "@yourhandle", nullopt, 50)},
        {"website", meta("Personal Website", "url", "https://example.com", nullopt, nullopt)},
        {"home_address", meta("Home Address", "address", nullopt, "Your home mailing address", nullopt)},
        {"work_address", meta("Work Address", "address", nullopt, "Your work/office address", nullopt)},
        {"mailing_address",
         meta("Mailing Address", "address", nullopt, "Where to send mail (if different from home)", nullopt)},
        {"company", meta("Company", "text", "Current employer", nullopt, 300)},
        {"birthday", meta("Birthday", "date", nullopt, "Month and day (year optional)", nullopt)},
        {"location", meta("Location / City", "text", "City, State/Country", nullopt, 200)},
        {"notes", meta("Additional Notes", "textarea", "Anything else you'd like to share...", nullopt, 2000)},
    };
    return fields;
}

const std::vector<std::string>& ADDRESS_PARTS() {
    static const std::vector<std::string> parts = {"street", "city", "state", "postal_code", "country"};
    return parts;
}

// Each name here is also a catalogue entry of type "address"; keep the two in step when adding
// one.
const std::vector<std::string>& ADDRESS_FIELDS() {
    static const std::vector<std::string> fields = {"home_address", "work_address", "mailing_address"};
    return fields;
}

namespace {

const char* kHolidayMessage =
    "Hi! I'm updating my address book for holiday cards this year. Would you mind confirming your mailing address?";
const char* kContactMessage =
    "Hi! I'm updating my contact list and wanted to make sure I have your current information. Thanks for taking a "
    "moment to update!";
const char* kFullMessage =
    "Hi! I'm updating my professional network contacts. Would you mind reviewing and updating your information? Only "
    "fill in what you're comfortable sharing.";
const char* kProfessionalMessage =
    "Hi! I'm updating my professional contacts. Could you confirm your current work information?";

// Pairs a template with the values used only for its stored row: the seeded description differs in
// wording from the one in the form, and sort_order sets its place in the stored list.
struct BuiltIn {
    FormTemplate form;
    std::string seed_description;
    long long sort_order;
};

// Seeding inserts these field lists without running check_fields, so each name must be spelled as
// in FIELD_METADATA. The custom entry has no fields and an empty message, and its order of 99 puts
// it after the other four.
const std::vector<BuiltIn>& built_ins() {
    static const std::vector<BuiltIn> all = {
        {{"holiday_card",
          "Holiday Card Address",
          "Request updated mailing address for holiday cards",
          {"first_name", "last_name", "mailing_address"},
          kHolidayMessage},
         "Request mailing address for holiday cards",
         1},
        {{"contact_update",
          "Contact Information Update",
          "Request updated contact details (email, phone, address)",
          {"first_name", "last_name", "email", "phone", "mobile_phone", "home_address", "work_address"},
          kContactMessage},
         "General contact info refresh - email, phone, address",
         2},
        {{"full_profile",
          "Full Profile Update",
          "Request comprehensive profile information",
          {"first_name", "last_name", "nickname", "title", "company", "email", "phone", "mobile_phone", "work_phone",
           "linkedin", "twitter", "website", "home_address", "work_address", "birthday", "location"},
          kFullMessage},
         "Comprehensive update including social profiles",
         3},
        {{"professional",
          "Professional Info",
          "Request professional/work contact information",
          {"first_name", "last_name", "title", "company", "email", "work_phone", "linkedin", "work_address"},
          kProfessionalMessage},
         "Work-focused update - title, company, work contact",
         4},
        {{"custom", "Custom Form", "Select specific fields to request", {}, ""},
         "Select specific fields to request",
         99},
    };
    return all;
}

}  // namespace

// Copies the form part of each built-in once, on first call. The vector isn't changed afterwards,
// which keeps the pointers from get_template valid.
const std::vector<FormTemplate>& FORM_TEMPLATES() {
    static const std::vector<FormTemplate> all = [] {
        std::vector<FormTemplate> out;
        for (const auto& b : built_ins()) out.push_back(b.form);
        return out;
    }();
    return all;
}

// Builds new row objects on every call, so the seeding loop can insert them without touching
// shared data. The description comes from seed_description, not from the form.
std::vector<models::UpdateFormTemplate> DEFAULT_TEMPLATES() {
    std::vector<models::UpdateFormTemplate> out;
    for (const auto& b : built_ins()) {
        models::UpdateFormTemplate t;
        t.name = b.form.name;
        t.slug = b.form.slug;
        t.description = b.seed_description;
        t.fields = db::Json(b.form.fields);
        t.default_message = b.form.default_message;
        t.is_system = true;
        t.is_active = true;
        t.sort_order = b.sort_order;
        out.push_back(std::move(t));
    }
    return out;
}

// Searches the built-ins only; a template created in the database, or an edit to a seeded one,
// isn't seen here. Null means an unknown slug.
const FormTemplate* get_template(const std::string& slug) {
    for (const auto& t : FORM_TEMPLATES())
        if (t.slug == slug) return &t;
    return nullptr;
}

// An empty result has two meanings: an unknown slug, or "custom", which has no preset fields. Use
// get_template to tell them apart.
std::vector<std::string> get_fields_for_template(const std::string& slug) {
    const auto* t = get_template(slug);
    return t ? t->fields : std::vector<std::string>{};
}

const FieldMetadata* get_field_metadata(const std::string& field) {
    for (const auto& [name, m] : FIELD_METADATA())
        if (name == field) return &m;
    return nullptr;
}

std::vector<std::string> get_all_available_fields() {
    std::vector<std::string> out;
    for (const auto& [name, m] : FIELD_METADATA()) out.push_back(name);
    return out;
}

// A name outside the catalogue still gets a readable label: "postal_code" becomes "postal code"
// before title_case is applied.
std::string get_field_label(const std::string& field) {
    if (const auto* m = get_field_metadata(field)) return m->label;
    std::string spaced = field;
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    return core::title_case(spaced);
}

std::vector<std::pair<std::string, std::string>> get_template_choices() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& t : FORM_TEMPLATES()) out.emplace_back(t.slug, t.name);
    return out;
}

// Returns true with an empty list when every name is known. An empty input passes, and so do
// repeated valid names; unknown names come back in input order, repeats included.
std::pair<bool, std::vector<std::string>> validate_fields(const std::vector<std::string>& names) {
    std::vector<std::string> invalid;
    for (const auto& n : names)
        if (!get_field_metadata(n)) invalid.push_back(n);
    return {invalid.empty(), invalid};
}

// Stored templates.

std::vector<models::UpdateFormTemplate> get_templates_from_db(db::Session& db, bool active_only) {
    std::string sql(models::UpdateFormTemplate::select_sql);
    db::Params params;
    if (active_only) {
        sql += " WHERE t.is_active = ?";
        params.emplace_back(true);
    }
    // Creation time and then id break ties, so templates sharing a sort_order keep a stable order
    // between calls.
    sql += " ORDER BY t.sort_order, t.created_at, t.id";
    std::vector<models::UpdateFormTemplate> out;
    for (const auto& r : db.query(sql, params)) out.push_back(models::UpdateFormTemplate::from_row(r));
    return out;
}

// Finds inactive templates too, so a switched-off template still holds its slug and isn't seeded
// again.
std::optional<models::UpdateFormTemplate> get_template_by_slug(db::Session& db, const std::string& slug) {
    auto r = db.query_one(std::string(models::UpdateFormTemplate::select_sql) + " WHERE t.slug = ?", {slug});
    if (!r) return std::nullopt;
    return models::UpdateFormTemplate::from_row(*r);
}

std::vector<std::pair<std::string, std::string>> get_template_choices_from_db(db::Session& db) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& t : get_templates_from_db(db, true)) out.emplace_back(t.slug, t.name);
    return out;
}

// Can be run repeatedly: a slug already stored is skipped, which keeps edits made to that row.
// Returns the number added, so a second run with the rows in place gives 0 and commits nothing.
int seed_default_templates(db::Session& db) {
    int added = 0;
    for (auto& t : DEFAULT_TEMPLATES()) {
        if (get_template_by_slug(db, t.slug)) continue;
        t.insert(db);
        ++added;
    }
    if (added > 0) db.commit();
    return added;
}

namespace {

void check_fields(const std::vector<std::string>& fields) {
    const auto [ok, invalid] = validate_fields(fields);
    if (!ok) throw TemplateError("Invalid fields: " + core::join(invalid, ", "));
}

// Throws when another row has the slug. On update, except carries the template's own id, so saving
// it with its slug unchanged isn't taken as a clash.
void check_slug_free(db::Session& db, const std::string& slug, const std::optional<db::Uuid>& except = std::nullopt) {
    const auto other = get_template_by_slug(db, slug);
    if (other && (!except || other->id != *except))
        throw TemplateError("Template with slug '" + slug + "' already exists");
}

}  // namespace

models::UpdateFormTemplate create_template(db::Session& db, const std::string& name, const std::string& slug,
                                           const std::vector<std::string>& fields,
                                           std::optional<std::string> description,
                                           std::optional<std::string> default_message) {
    check_slug_free(db, slug);
    check_fields(fields);
    // MAX over an empty table yields one row holding NULL, hence the null test below. The first
    // template then gets 1; with only the built-ins seeded the highest is 99, so the next gets 100
    // and lists last.
    const auto top = db.query_one("SELECT MAX(sort_order) FROM update_form_templates");
    models::UpdateFormTemplate t;
    t.name = name;
    t.slug = slug;
    t.fields = db::Json(fields);
    t.description = std::move(description);
    t.default_message = std::move(default_message);
    t.sort_order = top && !top->is_null(0) ? top->get<long long>(0) + 1 : 1;
    t.insert(db);
    db.commit();
    return *models::UpdateFormTemplate::find(db, t.id);
}

// Changes only the parts that are set and leaves the rest as stored. The edits are made on a
// loaded copy, so a bad slug or field name throws before anything is written.
models::UpdateFormTemplate update_template(db::Session& db, const db::Uuid& template_id,
                                           const TemplateChanges& changes) {
    auto t = models::UpdateFormTemplate::find(db, template_id);
    if (!t) throw TemplateError("Template not found");
    if (changes.name) t->name = *changes.name;
    // A new slug for a system template is ignored without an error, while the other changes still
    // apply. Seeding recognises these rows by slug; if one were renamed, the next seeding would
    // add a second copy.
    if (changes.slug && !t->is_system) {
        check_slug_free(db, *changes.slug, t->id);
        t->slug = *changes.slug;
    }
    if (changes.fields) {
        check_fields(*changes.fields);
        t->fields = db::Json(*changes.fields);
    }
    if (changes.description) t->description = *changes.description;
    if (changes.default_message) t->default_message = *changes.default_message;
    if (changes.is_active) t->is_active = *changes.is_active;
    t->update(db);
    db.commit();
    return *models::UpdateFormTemplate::find(db, t->id);
}

// False means no such template; a system template throws instead and stays in place. To hide one
// from the active list, set is_active to false through update_template.
bool delete_template(db::Session& db, const db::Uuid& template_id) {
    const auto t = models::UpdateFormTemplate::find(db, template_id);
    if (!t) return false;
    if (t->is_system) throw TemplateError("Cannot delete system templates");
    db::delete_by_id(db, models::update_form_templates_table, template_id);
    db.commit();
    return true;
}

}  // namespace qv::services
