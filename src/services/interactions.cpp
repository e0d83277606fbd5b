/*
 * Lists, creates, reads, changes and deletes interactions for the service's callers. Form input
 * takes one path for both create and update: read_form cleans it into InteractionFields, apply
 * copies those onto the model, and the model is then inserted or updated. Update and remove load
 * the row through get first, so an unknown id throws InteractionNotFoundError before anything is
 * written.
 */
#include "services/interactions.hpp"

#include <cctype>

#include "core/iso_date.hpp"

namespace qv::services {

namespace {

std::string trim(std::string_view s) {
    // The cast is required: isspace is undefined for negative values, which bytes outside ASCII
    // can be where char is signed.
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Null stays null, but text of blanks alone becomes an empty string, not null.
std::optional<std::string> trimmed(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return trim(*s);
}

// Works on the result of sort_key, so a new sort column must be added in both functions; otherwise
// it falls back to the interaction date.
models::InteractionSort sort_of(std::string_view sort_by) {
    using S = models::InteractionSort;
    const auto key = sort_key(sort_by);
    if (key == "person_name") return S::person_name;
    if (key == "medium") return S::medium;
    if (key == "created_at") return S::created_at;
    if (key == "updated_at") return S::updated_at;
    return S::interaction_date;
}

// Overwrites all the form's fields, so a value the form left out is cleared on update. Other
// columns of a loaded row keep their values.
void apply(models::Interaction& it, InteractionFields f) {
    it.person_id = f.person_id;
    it.person.reset();
    // Must come before the next line, which moves the name out of the fields. The reset above
    // drops the previously loaded person when the new form names none.
    if (f.person_id) it.person = models::InteractionPerson{*f.person_id, f.person_name.value_or("")};
    it.person_name = std::move(f.person_name);
    it.medium = f.medium;
    it.interaction_date = f.interaction_date;
    it.notes = std::move(f.notes);
    it.files_sent = std::move(f.files_sent);
}

}  // namespace

// Returns a view of one of its own literals, never of the argument, so the result stays valid
// after the query text is gone.
std::string_view sort_key(std::string_view sort_by) {
    for (std::string_view k : {"person_name", "medium", "interaction_date", "created_at", "updated_at"})
        if (sort_by == k) return k;
    return "interaction_date";
}

// Ignores case but wants the exact word: "DESC" is descending, while "descending" and unknown text
// sort ascending.
bool sorts_descending(std::string_view s) {
    constexpr std::string_view desc = "desc";
    if (s.size() != desc.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != desc[i]) return false;
    return true;
}

InteractionPage InteractionService::list(const InteractionListQuery& query) {
    models::InteractionFilter filter{query.q, core::from_string<core::InteractionMedium>(query.medium)};
    InteractionPage out;
    out.total_count = models::count_interactions(db_, filter);
    // Rounds up: 41 rows at 20 per page give 60 / 20 = 3 pages, and no rows give 0. per_page must
    // be above zero.
    out.total_pages = (out.total_count + query.per_page - 1) / query.per_page;
    // A page past the end shows nothing (also one so far out that its offset would overflow).
    if (query.page - 1 < out.total_pages) {
        // Pages count from 1, so page 3 at 20 per page starts at offset 40.
        out.interactions =
            models::list_interactions(db_, filter, sort_of(query.sort_by), sorts_descending(query.sort_order),
                                      query.per_page, (query.page - 1) * query.per_page);
    }
    return out;
}

InteractionFields InteractionService::read_form(const InteractionForm& form) {
    InteractionFields f;
    // An unknown medium is stored as "other" here, whereas log_interaction refuses it.
    f.medium = core::from_string<core::InteractionMedium>(form.medium).value_or(core::InteractionMedium::other);
    if (form.person_id) {
        const std::string text = trim(*form.person_id);
        if (!text.empty()) {
            // A text that is not an id, or an id without a person, leaves both id and name empty
            // and the interaction is still saved. The name comes from the database, not from the
            // form.
            if (auto id = db::Uuid::parse(text)) {
                // An id that names no person is no person: the row could not point at it.
                if (auto name = models::person_full_name(db_, *id)) {
                    f.person_id = *id;
                    f.person_name = std::move(*name);
                }
            }
        }
    }
    if (form.interaction_date) f.interaction_date = core::parse_iso_date(*form.interaction_date);
    f.notes = trimmed(form.notes);
    f.files_sent = trimmed(form.files_sent);
    return f;
}

models::Interaction InteractionService::create(const InteractionForm& form) {
    models::Interaction it;
    apply(it, read_form(form));
    it.insert(db_);
    return it;
}

models::Interaction InteractionService::get(const db::Uuid& id) {
    auto it = models::Interaction::find(db_, id);
    if (!it) throw InteractionNotFoundError();
    return std::move(*it);
}

models::Interaction InteractionService::update(const db::Uuid& id, const InteractionForm& form) {
    auto it = get(id);
    apply(it, read_form(form));
    it.update(db_);
    return it;
}

std::optional<db::Uuid> InteractionService::remove(const db::Uuid& id) {
    // Loaded before the delete because the person's id is returned after the row is gone.
    auto it = get(id);
    models::Interaction::remove(db_, id);
    return it.person_id;
}

}  // namespace qv::services
