#pragma once
// The in-place sections of the person page under /api/people: each section's
// view and edit fragments and its save (name, notes, contact with its lists of
// e-mails, phones, websites and addresses, profiles, investment, employment
// with the entry editor, education, relationships and "my relationship"),
// logging an interaction from the page, and the picture upload of the
// new-person form. Registered after the person JSON API (/api).
#include "web/router.hpp"

namespace qv::routers {

web::Router person_sections_router();

}  // namespace qv::routers
