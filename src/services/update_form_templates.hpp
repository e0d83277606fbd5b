#pragma once
// The field catalogue of contact update forms, the five built-in templates
// and the functions that list, create, change, delete and seed the stored
// templates. The catalogue functions need no database.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "db/session.hpp"
#include "models/update_form.hpp"

namespace qv::services {

struct FieldMetadata {
    std::string label;
    std::string type;  // text, email, phone, url, address, date, textarea
    bool required = false;
    std::optional<std::string> placeholder{};
    std::optional<std::string> help_text{};
    std::optional<long long> max_length{};

    // {"label", "type", "required"} and those of placeholder, help_text and
    // max_length that are set, in that order.
    db::Json to_json() const;
};

// The eighteen fields, in catalogue order.
const std::vector<std::pair<std::string, FieldMetadata>>& FIELD_METADATA();

// The five parts of an address answer.
const std::vector<std::string>& ADDRESS_PARTS();
// The address fields, in the order their posted parts are folded.
const std::vector<std::string>& ADDRESS_FIELDS();

struct FormTemplate {
    std::string slug;
    std::string name;
    std::string description;
    std::vector<std::string> fields;
    std::string default_message;
};

// The built-in templates in table order; the descriptions offered in code.
const std::vector<FormTemplate>& FORM_TEMPLATES();
// The seed rows (their own descriptions), with their sort orders.
std::vector<models::UpdateFormTemplate> DEFAULT_TEMPLATES();

const FormTemplate* get_template(const std::string& slug);
std::vector<std::string> get_fields_for_template(const std::string& slug);
const FieldMetadata* get_field_metadata(const std::string& field);
std::vector<std::string> get_all_available_fields();
// The catalogue label, or the name with underscores as blanks, each word capitalised.
std::string get_field_label(const std::string& field);
std::vector<std::pair<std::string, std::string>> get_template_choices();
// (valid, the names outside the catalogue in their given order).
std::pair<bool, std::vector<std::string>> validate_fields(const std::vector<std::string>& names);

// A refused template change; its text is the message the routes answer.
class TemplateError : public core::Error {
public:
    explicit TemplateError(const std::string& message, core::ErrorKind kind = core::ErrorKind::invalid)
        : core::Error(kind, message) {}
};

std::vector<models::UpdateFormTemplate> get_templates_from_db(db::Session& db, bool active_only = true);
std::optional<models::UpdateFormTemplate> get_template_by_slug(db::Session& db, const std::string& slug);
std::vector<std::pair<std::string, std::string>> get_template_choices_from_db(db::Session& db);
// Adds the built-in templates that are missing; commits only when it added any.
int seed_default_templates(db::Session& db);

// Each commits; refusals throw TemplateError.
models::UpdateFormTemplate create_template(db::Session& db, const std::string& name, const std::string& slug,
                                           const std::vector<std::string>& fields,
                                           std::optional<std::string> description = std::nullopt,
                                           std::optional<std::string> default_message = std::nullopt);

struct TemplateChanges {
    std::optional<std::string> name, slug;
    std::optional<std::vector<std::string>> fields;
    std::optional<std::string> description, default_message;
    std::optional<bool> is_active;
};
models::UpdateFormTemplate update_template(db::Session& db, const db::Uuid& template_id,
                                           const TemplateChanges& changes);
// False for an unknown id; a system template throws TemplateError.
bool delete_template(db::Session& db, const db::Uuid& template_id);

}  // namespace qv::services
