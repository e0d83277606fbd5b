#pragma once
// The two Christmas mailing lists. A list is a tag: a person is on the
// Polish list when it carries "Xmas POL" and on the English list when it
// carries "Xmas ENG". The service keeps both tags, counts and lists their
// members, suggests a list for every person on neither (see
// christmas_rules), assigns and removes persons singly or in bulk, and
// exports a list as CSV.
//
// Every operation first makes sure both tags exist. Writes go through the
// caller's session and are committed by the caller, except the bulk
// assignment, which commits each batch of persons it assigns.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/session.hpp"
#include "models/tag.hpp"
#include "services/christmas_rules.hpp"

namespace qv::services {

// "polish" is the Polish list; every other text the English one.
SuggestedList list_of(std::string_view list_type);
// Whether a caller's text names a list: "polish" or "english".
bool is_list_type(std::string_view list_type);

// One unassigned person with its suggestion.
struct PersonSuggestion {
    db::Uuid person_id;
    std::string full_name;
    std::optional<std::string> first_name;
    std::optional<std::string> email;  // the person's primary address
    std::optional<std::string> location;
    SuggestedList suggested_list = SuggestedList::ENGLISH;
    SuggestionConfidence confidence = SuggestionConfidence::LOW;
    std::string reason;
    std::vector<models::Tag> tags;
};

struct ListCount {
    long long total = 0;       // persons with the list's tag
    long long with_email = 0;  // of them, those with a primary address
};
struct ListCounts {
    ListCount polish;
    ListCount english;
};

// One page of the suggestions, in suggestion order, with the counts of all.
struct SuggestionPage {
    std::vector<PersonSuggestion> suggestions;
    long long high_count = 0, medium_count = 0, low_count = 0, total_count = 0;
    long long page = 1, per_page = 50, total_pages = 1;
    long long start_idx = 1, end_idx = 0;  // positions counted from 1
};

struct BulkAssigned {
    long long polish = 0;
    long long english = 0;
};

class ChristmasService {
public:
    explicit ChristmasService(db::Session& db) : db_(db) {}

    // Persons assigned per committed batch by bulk_assign_by_confidence.
    static constexpr std::size_t kBulkBatch = 500;

    // Finds each tag by its exact name and creates a missing one with its
    // colour and the category "People".
    std::pair<models::Tag, models::Tag> get_or_create_christmas_tags();
    ListCounts get_list_counts();
    // The members, by full name in the database's order.
    std::vector<ListMember> get_list_members(std::string_view list_type);
    // Every person on neither list (with a primary address when `email_only`),
    // with its suggestion, in suggestion order; the first `limit` when given
    // and not zero.
    std::vector<PersonSuggestion> get_unassigned_suggestions(bool email_only = true,
                                                             std::optional<long long> limit = std::nullopt);
    // The number of persons on neither list that have a primary address.
    long long count_unassigned_with_email();
    // One page of the suggestions for persons with an address: `page` is
    // clamped into the pages there are; `per_page` is at least 1.
    SuggestionPage suggestions_page(long long page, long long per_page);

    // Moves the person onto the list (the other list's tag goes); false when
    // no person has that id.
    bool assign_to_list(const db::Uuid& person_id, std::string_view list_type);
    // Takes the list's tag off the person if it has it; false when no person has that id.
    bool remove_from_list(const db::Uuid& person_id, std::string_view list_type);
    // Assigns every suggestion for a person with an address whose confidence
    // is at least `min_confidence` to its suggested list, committing every
    // `batch` persons; the numbers assigned to each list.
    BulkAssigned bulk_assign_by_confidence(SuggestionConfidence min_confidence, std::size_t batch = kBulkBatch);

    // The list as a CSV document (see christmas_csv).
    std::string export_list_csv(std::string_view list_type);

private:
    // One unassigned person with what the rules read, classified (the reason
    // is made only for the persons shown).
    struct Classified {
        db::Uuid id;
        std::string full_name;
        std::optional<std::string> last_name, location;
        std::vector<AddressFacts> addresses;
        ListSuggestion suggestion;
    };
    // Every person on neither list (with an e-mail address when email_only), in no order.
    std::vector<Classified> classify_unassigned(bool email_only);
    // Positions first … last - 1 of `all` in suggestion order, without
    // sorting the rest.
    static std::vector<const Classified*> in_order(const std::vector<Classified>& all, std::size_t first,
                                                   std::size_t last);
    std::vector<PersonSuggestion> complete(const std::vector<const Classified*>& chosen);
    models::Tag tag_of(SuggestedList list);

    db::Session& db_;
    std::optional<std::pair<models::Tag, models::Tag>> tags_;
};

ChristmasService get_christmas_service(db::Session& db);

}  // namespace qv::services
