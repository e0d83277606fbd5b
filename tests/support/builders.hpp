#pragma once
// Data builders for tests: each stores one record with sensible defaults
// (a `fill` callback changes what a test cares about), commits, and returns
// its id.
#include <functional>
#include <optional>
#include <string>

#include "db/session.hpp"
#include "models/organization.hpp"
#include "models/person.hpp"

namespace qv::testing {

db::Uuid make_person(db::Session& s, const std::string& full_name,
                     const std::function<void(models::Person&)>& fill = {});
db::Uuid make_person_email(db::Session& s, const db::Uuid& person, const std::string& address, bool primary = false);
db::Uuid make_organization(db::Session& s, const std::string& name,
                           const std::function<void(models::Organization&)>& fill = {});
// A tag; without a colour it keeps the model's default.
db::Uuid make_tag(db::Session& s, const std::string& name, std::optional<std::string> color = std::nullopt,
                  std::optional<std::string> category = std::nullopt,
                  std::optional<std::string> subcategory = std::nullopt);
void tag_person(db::Session& s, const db::Uuid& person, const db::Uuid& tag);
// An interaction of `person` (or of nobody), on `day` ("YYYY-MM-DD") when given.
db::Uuid make_interaction(db::Session& s, std::optional<db::Uuid> person, const std::string& medium = "call",
                          std::optional<std::string> day = std::nullopt);

}  // namespace qv::testing
