#pragma once
// Logging, listing, editing and deleting interactions, as the /interactions
// pages do it. Reading the form values is lenient by design: an unknown medium
// becomes "other", a date that does not parse none, and a person id that is
// malformed or names no person means no person. The caller commits.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include "core/errors.hpp"

#include "db/session.hpp"
#include "models/interaction.hpp"

namespace qv::services {

class InteractionError : public core::Error {
public:
    explicit InteractionError(const std::string& message, core::ErrorKind kind = core::ErrorKind::invalid)
        : core::Error(kind, message) {}
};
// 404 "Interaction not found".
class InteractionNotFoundError : public InteractionError {
public:
    InteractionNotFoundError() : InteractionError("Interaction not found", core::ErrorKind::not_found) {}
};

inline constexpr long long DEFAULT_PAGE_SIZE = 20;
inline constexpr long long MAX_PAGE_SIZE = 250;

// The list query as received (page and per_page already checked for range).
struct InteractionListQuery {
    long long page = 1;
    long long per_page = DEFAULT_PAGE_SIZE;
    std::string q;
    std::string medium;
    std::string sort_by = "interaction_date";
    std::string sort_order = "desc";
};

struct InteractionPage {
    std::vector<models::Interaction> interactions;
    long long total_count = 0;
    long long total_pages = 0;
};

// The fields of the log and edit forms as sent; an absent or empty field is nullopt.
struct InteractionForm {
    std::optional<std::string> person_id;
    std::string medium;
    std::optional<std::string> interaction_date;
    std::optional<std::string> notes;
    std::optional<std::string> files_sent;
};

// What a form stands for once read.
struct InteractionFields {
    std::optional<db::Uuid> person_id;
    std::optional<std::string> person_name;
    core::InteractionMedium medium = core::InteractionMedium::other;
    std::optional<db::Date> interaction_date;
    std::optional<std::string> notes;
    std::optional<std::string> files_sent;
};

// The column a `sort_by` text sorts by: "person_name", "medium",
// "interaction_date", "created_at" or "updated_at"; "interaction_date" for any other text.
std::string_view sort_key(std::string_view sort_by);
// "desc" in any letter case sorts descending, anything else ascending.
bool sorts_descending(std::string_view sort_order);

class InteractionService {
public:
    explicit InteractionService(db::Session& db) : db_(db) {}

    InteractionPage list(const InteractionListQuery& query);
    InteractionFields read_form(const InteractionForm& form);
    // Adds a manually logged interaction.
    models::Interaction create(const InteractionForm& form);
    // Overwrites the person, medium, date, notes and files sent; the source
    // and the Gmail, calendar and import columns stay. Throws InteractionNotFoundError.
    models::Interaction update(const db::Uuid& id, const InteractionForm& form);
    // Deletes the interaction and returns the id of its former person.
    // Throws InteractionNotFoundError.
    std::optional<db::Uuid> remove(const db::Uuid& id);
    models::Interaction get(const db::Uuid& id);

private:
    db::Session& db_;
};

inline InteractionService get_interaction_service(db::Session& db) { return InteractionService(db); }

}  // namespace qv::services
