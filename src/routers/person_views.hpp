#pragma once
// How the person pages and their in-place sections show a person: the
// record's fields, its loaded collections, its interactions. One shape for
// the detail page, the section fragments and the widgets, so that a section
// swapped in shows what the page showed.
#include <optional>
#include <string>
#include <vector>

#include "models/interaction.hpp"
#include "models/person.hpp"
#include "models/tag.hpp"
#include "web/http.hpp"

namespace qv::routers {

// The fields of the person record itself (every column, as stored) and what
// the pages derive from them: `notes_html` (sanitised; `notes` is the raw
// text for the editors, escaped like any value), `social_links`,
// `social_profiles` (the four profile fields), `show_picture`, `initials`,
// `has_google_link`.
web::Json person_fields(const models::Person& p);

// {"id", "person_id", "email", "label", "is_primary"} of one address.
web::Json email_view(const models::PersonEmail& e);

// The person with the collections that were loaded (each item with its
// `person_id`, and for each capped kind a `<kind>_full` flag), its tags when
// given, and `my_relationship` ({type_name, notes}, or null when neither is set).
web::Json person_view(const models::Person& p, const std::vector<models::Tag>* tags = nullptr,
                      const std::optional<std::string>& my_relationship_type = std::nullopt);

// The interactions as the card, the dialog and the page list them.
web::Json interactions_view(const std::vector<models::Interaction>& interactions);

// The active Google accounts ({id, email}); none can be connected yet.
web::Json google_accounts_view();

}  // namespace qv::routers
