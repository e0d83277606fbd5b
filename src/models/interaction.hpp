#pragma once
// Interactions: one logged contact event with a person (an e-mail exchange, a
// meeting, a call, a lunch, …) with its day, notes and the files sent. An
// interaction outlives its person: deleting the person only clears
// `person_id`, while `person_name` keeps the name copied when it was written.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.hpp"
#include "db/schema.hpp"
#include "db/session.hpp"

namespace qv::models {

extern const db::Table interactions_table;

// The person of an interaction as the interaction pages show it.
struct InteractionPerson {
    db::Uuid id;
    std::string full_name;
};

struct Interaction {
    db::Uuid id;
    std::optional<db::Uuid> person_id;
    std::optional<std::string> person_name;
    core::EnumOrText<core::InteractionMedium> medium{core::InteractionMedium::other};
    std::optional<db::Date> interaction_date;
    std::optional<std::string> notes;
    std::optional<std::string> files_sent;
    std::optional<std::string> airtable_name;
    std::optional<std::string> gmail_thread_id;
    std::optional<std::string> gmail_message_id;
    std::optional<std::string> calendar_event_id;
    core::EnumOrText<core::InteractionSource> source{core::InteractionSource::manual};
    db::Timestamp created_at{};
    db::Timestamp updated_at{};
    // The row's person, loaded in the same query as the row.
    std::optional<InteractionPerson> person;

    // The thread in the Gmail web interface (first signed-in account), or nullopt.
    std::optional<std::string> gmail_link() const;
    bool is_from_gmail() const { return source == core::InteractionSource::email; }
    // How the interaction shows in log output: its copied name and its medium.
    std::string describe() const;

    static std::optional<Interaction> find(db::Session& db, const db::Uuid& id);
    // Writes a new row. A nil id gets a fresh one; both times are set to now.
    void insert(db::Session& db);
    // Writes every column but id and created_at back; updated_at becomes now.
    void update(db::Session& db);
    // Deletes the row; false when there was none.
    static bool remove(db::Session& db, const db::Uuid& id);
};

// The medium value as a title: "_" becomes a blank and each word is
// capitalised ("video_call" → "Video Call").
std::string medium_title(std::string_view medium);

// Filters of interaction lists: `q` matches person_name, notes or files_sent
// as a substring without regard to case (empty: no filter).
struct InteractionFilter {
    std::string q;
    std::optional<core::InteractionMedium> medium;
};

enum class InteractionSort { interaction_date, person_name, medium, created_at, updated_at };

long long count_interactions(db::Session& db, const InteractionFilter& filter);
// One page of rows with their persons. Rows without a value in the sort column
// come last in either direction, on both databases; rows that tie are ordered
// by created_at and then id in the same direction, so that pages neither
// repeat nor skip rows.
std::vector<Interaction> list_interactions(db::Session& db, const InteractionFilter& filter, InteractionSort sort,
                                           bool descending, long long limit, long long offset);

// Every interaction of one person, oldest written first.
std::vector<Interaction> interactions_of_person(db::Session& db, const db::Uuid& person_id);

// The full name of a person, or nullopt when there is no such person.
std::optional<std::string> person_full_name(db::Session& db, const db::Uuid& person_id);
// Every person, ordered by full name (then id), for the person choosers.
std::vector<InteractionPerson> people_by_full_name(db::Session& db);

// The interactions held with an organization's people: the persons with an
// employment row pointing at it (each once; person-organization links do not
// count). Newest interaction_date first, undated ones last on both
// databases, then newest written first.
struct EmployeeInteractionSummary {
    long long total = 0;                             // all their interactions
    std::optional<db::Date> last_date;               // the latest date among them; undated ones passed over
    std::optional<InteractionPerson> most_frequent;  // most interactions (ties by name, then id)
    long long most_frequent_count = 0;
};
struct EmployeeInteractions {
    EmployeeInteractionSummary summary;
    std::vector<Interaction> page;  // `limit` of them from `offset`, in the order above
};
// The summary and one page, both read from the (person, date) index in two
// statements whatever their sizes: the summary whatever the page, no page
// when `limit` is 0.
EmployeeInteractions interactions_of_employees(db::Session& db, const db::Uuid& organization_id, long long limit,
                                               long long offset);
EmployeeInteractionSummary summarize_interactions_of_employees(db::Session& db, const db::Uuid& organization_id);

}  // namespace qv::models
