#pragma once
// The people list and the work of its page: the filtered, sorted and paged
// person query, the new-person form's creation, the batch tag add and what the
// batch dialogs and the merge page read.
//
// A list page costs a fixed number of statements whatever its size: one
// count (without any of the loads), one for the page of persons, and one each
// for their tags, organization links (with the organizations), e-mail
// addresses and interactions.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/session.hpp"
#include "models/person.hpp"
#include "models/person_relationship.hpp"
#include "models/tag.hpp"
#include "services/list_filters.hpp"

namespace qv::services {

inline constexpr long long PERSON_LIST_PAGE_SIZE = 20;
inline constexpr long long PERSON_LIST_MAX_PAGE_SIZE = 250;

namespace person_list {

// The columns the list sorts by, in the order its control offers them:
// "full_name", "first_name", "last_name", "title", "created_at", "updated_at".
std::span<const list_filters::SortOption> sort_options();
// The column a `sort_by` text sorts by: one of sort_options(); "full_name"
// for any other text.
std::string_view sort_column(std::string_view sort_by);
// The ORDER BY expression of a sort column of persons `t`: the names in the
// Unicode collation order their indexes are declared with.
std::string order_expression(std::string_view column);
// "and" in any letter case.
bool and_logic(std::string_view tag_logic);
// The shared pieces (list_filters.hpp): the sort order word, the tag filter
// and the letter filter.
using list_filters::descending;
using list_filters::letter_forms;
using list_filters::parse_tag_filter;

}  // namespace person_list

// The list query, parameters already checked for range.
struct PersonListQuery {
    long long page = 1;
    long long per_page = PERSON_LIST_PAGE_SIZE;
    std::string q;                  // as typed; empty: no search
    std::vector<db::Uuid> tag_ids;  // accepted tag ids
    bool tag_logic_and = false;
    std::string letter;  // as typed
    std::string sort_by = "full_name";
    bool descending = false;
};

struct PersonListPage {
    // With organizations, emails and interactions loaded.
    std::vector<models::Person> persons;
    // Each person's tags by name; persons without tags are absent.
    std::map<db::Uuid, std::vector<models::Tag>> tags;
    // The company of each person's current employment (the newest current
    // row: the linked organization's name, else the name as typed); persons
    // without one are absent.
    std::map<db::Uuid, std::string> current_companies;
    long long total_count = 0;
    long long total_pages = 0;
};

// The fields of the new-person form; empty values already absent.
// The new-person form as read: the person fields of the create form, the
// tag ids as sent and the company name.
struct PersonCreateForm {
    db::Input<models::Person> person{models::persons_table};
    std::vector<std::string> tag_ids;
    std::optional<std::string> company_name;
};

// What the batch delete dialog shows.
struct BatchDeleteCounts {
    long long total_count = 0;
    long long google_linked_count = 0;
};

class PersonListService {
public:
    explicit PersonListService(db::Session& db) : db_(db), reads_(models::session_query(db)) {}
    // The list reads (count, page and its collections) go through `reads`,
    // so that a caller can see how many statements a page takes.
    PersonListService(db::Session& db, models::QueryFn reads) : db_(db), reads_(std::move(reads)) {}

    long long count(const PersonListQuery& query);
    // The page asked for; a page beyond the last is empty, with the true counts.
    PersonListPage list(const PersonListQuery& query);

    // Tags without category (the people tags), by name, then id.
    std::vector<models::Tag> people_tags();
    // Every tag, by name, then id.
    std::vector<models::Tag> all_tags();

    // Stores the person, attaches the tags that parse and exist and, with a
    // company name, adds a current employment (affiliation type "Employee"
    // when it exists): one unit of work, committed by the caller. Returns the id.
    db::Uuid create(const PersonCreateForm& form);

    // Attaches each tag to each person, skipping malformed ids, persons and
    // tags that do not exist and pairs already stored. Returns the number of
    // pairs added. Does not commit.
    long long batch_add_tags(const std::vector<std::string>& person_ids, const std::vector<std::string>& tag_ids);

    // `total_count` counts every id given; `google_linked_count` those that
    // name a person linked to a Google contact.
    BatchDeleteCounts batch_delete_counts(const std::vector<std::string>& ids);

    // The persons the merge page shows, in the order given (an id twice is
    // there twice; malformed and unknown ids left out), with every collection
    // loaded; their tags beside them.
    std::vector<models::Person> merge_candidates(const std::vector<std::string>& ids,
                                                 std::map<db::Uuid, std::vector<models::Tag>>& tags);

private:
    db::Session& db_;
    models::QueryFn reads_;
};

PersonListService get_person_list_service(db::Session& db);

}  // namespace qv::services
