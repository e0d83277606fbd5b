/*
 * Serves the settings pages that show people recorded more than once, merge a group into one kept
 * record, or mark its members as different people. A handler validates its input, asks a duplicate
 * service bound to the request's session to read or change the data, and hands the result to a
 * template as JSON built by the view helpers. The two merge posts depend on one order: lock the
 * records, read the group again, check the input against it, read the picks, then merge. Posts
 * render a list page directly, so its groups are queried after the change and the outcome travels
 * in the template context.
 */
#include "routers/duplicate_settings.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/text.hpp"
#include "db/statements.hpp"
#include "routers/view_helpers.hpp"
#include "services/duplicate_service.hpp"
#include "services/person_merge.hpp"
#include "web/templates.hpp"

namespace qv::routers {

using services::DuplicateGroup;
using services::FuzzyDuplicateGroup;

namespace {

const std::string kDuplicatesTitle = "Duplicate Management";
const std::string kFuzzyTitle = "Similar Name Duplicates";

// Only exactly 1 takes the singular, so a count of 0 reads "0 pairs", in line with the default
// noun in outcome_keys.
std::string plural(long long n, std::string_view one, std::string_view many) {
    return std::string(n == 1 ? one : many);
}

// ---------------------------------------------------------------- views

// A member as the group lists show it (`full`: with its addresses, numbers
// and organizations, as the merge pages show it). The lists may hold
// thousands of members, so they carry only what they show.
web::Json person_view(const models::Person& p, const std::map<db::Uuid, std::vector<models::Tag>>& tags,
                      bool full = false, bool keep = false) {
    // The first entry of the phone list wins; the single phone field is shown only when that list
    // is empty.
    std::optional<std::string> phone = p.phone;
    if (!p.phones.empty()) phone = p.phones.front().phone;
    web::Json chips = web::Json::array();
    // A person without an entry in the map simply gets an empty array. The map is const, so the
    // lookup has to be a find; operator[] would insert.
    if (auto t = tags.find(p.id); t != tags.end())
        for (const auto& tag : t->second) chips.push_back({{"name", tag.name}, {"css_color", css_color(tag.color)}});
    web::Json v{
        {"id", p.id.str()},         {"full_name", p.full_name},
        {"title", opt(p.title)},    {"email", opt(p.primary_email())},
        {"phone", opt(phone)},      {"created_on", day_text(p.created_at)},
        {"tags", std::move(chips)},
    };
    // The short form ends here: emails, phones, organizations and keep are absent from it, not
    // empty, so a template fed by the list views can't count on them.
    if (!full) return v;
    web::Json emails = web::Json::array(), phones = web::Json::array(), orgs = web::Json::array();
    for (const auto& e : p.emails) emails.push_back(e.email);
    for (const auto& ph : p.phones) phones.push_back(ph.phone);
    for (const auto& o : p.organizations) orgs.push_back(o.organization_name);
    v["emails"] = std::move(emails);
    v["phones"] = std::move(phones);
    v["organizations"] = std::move(orgs);
    // Tells the merge page which member is proposed as the record to keep; merge_group_view sets
    // it for one member at most.
    v["keep"] = keep;
    return v;
}

// The ids in the order of the persons, separated by bare commas. This is the format that the merge
// links carry and that parse_id_list and the two merge page handlers split again.
std::string ids_text(const std::vector<models::Person>& persons) {
    std::vector<std::string> ids;
    for (const auto& p : persons) ids.push_back(p.id.str());
    return core::join(ids, ",");
}

// Whatever isn't one of the three named types is labelled as a name match, so a new match type
// needs its own branch here to be described correctly.
std::string_view match_label(const std::string& type) {
    if (type == "email") return "e-mail address";
    if (type == "phone") return "phone number";
    if (type == "linkedin") return "LinkedIn profile";
    return "name";
}

// Members whose full names are equal character for character can be opened
// on the exact merge page; any other group is merged on the similar-name
// merge page, which takes its members by id.
std::string exact_merge_url(const DuplicateGroup& g) {
    // A match type of "name" isn't enough by itself. exact_members drops everybody whose full name
    // differs from the one in the link, so "Ann Lee" and "ann lee" would leave one member and the
    // merge page would bounce back to the list. The group must have at least one person, since
    // persons[0] is read below.
    const bool same_name = std::all_of(g.persons.begin(), g.persons.end(),
                                       [&](const models::Person& p) { return p.full_name == g.persons[0].full_name; });
    if (g.match_type == "name" && same_name)
        return web::with_query("/settings/duplicates/merge",
                               {{"name", g.persons[0].full_name}, {"ids", ids_text(g.persons)}});
    return web::with_query("/settings/duplicates/fuzzy/merge", {{"ids", ids_text(g.persons)}});
}

// Members go in their short form. The merge link is worked out here, so the template needn't know
// which of the two merge pages suits the group.
web::Json group_view(const DuplicateGroup& g) {
    web::Json persons = web::Json::array();
    for (const auto& p : g.persons) persons.push_back(person_view(p, g.tags));
    return web::Json{
        {"full_name", g.full_name},          {"count", g.count},
        {"match_type", g.match_type},        {"match_label", match_label(g.match_type)},
        {"match_value", g.match_value},      {"first_name", g.first_name},
        {"last_name", g.last_name},          {"persons", std::move(persons)},
        {"member_ids", ids_text(g.persons)}, {"merge_url", exact_merge_url(g)},
    };
}

// The ids are joined once and serve both as a value of their own and inside the merge link, so the
// two name the same members in the same order. These groups go to the similar-name merge page
// whatever their names are.
web::Json fuzzy_view(const FuzzyDuplicateGroup& g) {
    web::Json persons = web::Json::array();
    for (const auto& p : g.persons) persons.push_back(person_view(p, g.tags));
    const auto ids = ids_text(g.persons);
    return web::Json{
        {"last_name", g.last_name},
        {"count", g.count},
        {"persons", std::move(persons)},
        {"match_reason", g.match_reason},
        {"confidence", g.confidence},
        {"has_shared_email_domain", g.has_shared_email_domain},
        {"has_shared_organization", g.has_shared_organization},
        {"ids", ids},
        {"merge_url", web::with_query("/settings/duplicates/fuzzy/merge", {{"ids", ids}})},
    };
}

// Ids become strings for JSON, and the noun is picked from the same count it stands beside: 1
// gives "record", 3 gives "records".
web::Json merge_result_view(const services::MergeResult& r) {
    web::Json merged = web::Json::array();
    for (const auto& id : r.merged_person_ids) merged.push_back(id.str());
    return web::Json{
        {"kept_person_id", r.kept_person_id.str()},
        {"merged_person_ids", std::move(merged)},
        {"merged_count", r.persons_merged},
        {"merged_noun", plural(r.persons_merged, "record", "records")},
        {"emails_transferred", r.emails_transferred},
        {"phones_transferred", r.phones_transferred},
        {"orgs_transferred", r.orgs_transferred},
        {"tags_transferred", r.tags_transferred},
        {"interactions_transferred", r.interactions_transferred},
    };
}

// Totals over a whole run, without person ids. Groups and records need a noun each because their
// counts differ: one group that lost three records reads "1 group" and "3 records".
web::Json merge_all_view(const services::MergeAllResult& r) {
    return web::Json{
        {"groups_merged", r.groups_merged},
        {"groups_noun", plural(r.groups_merged, "group", "groups")},
        {"total_persons_merged", r.total_persons_merged},
        {"persons_noun", plural(r.total_persons_merged, "record", "records")},
        {"emails_transferred", r.emails_transferred},
        {"phones_transferred", r.phones_transferred},
        {"orgs_transferred", r.orgs_transferred},
        {"tags_transferred", r.tags_transferred},
        {"interactions_transferred", r.interactions_transferred},
    };
}

// What every rendering of the two list pages carries (the outcome keys unset).
web::Json outcome_keys() {
    // Handlers start from this full set and overwrite what applies to them, so the templates find
    // each key whichever handler ran. A new outcome key belongs here first, with its unset value.
    return web::Json{
        {"merge_success", false},      {"merge_result", nullptr},         {"merge_all_success", false},
        {"merge_all_result", nullptr}, {"not_duplicates_success", false}, {"excluded_count", 0},
        {"excluded_noun", "pairs"},
    };
}

// Runs the search when called, so a handler that changes data has to finish the change before it
// comes here; otherwise the page would still show the old groups.
web::Response duplicates_page(const web::Request& req, services::DuplicateService& svc, web::Json outcome) {
    const auto all = svc.find_all_duplicates();
    const auto& groups = all.exact;
    const auto& fuzzy = all.similar;
    web::Json duplicate_groups = web::Json::array(), fuzzy_groups = web::Json::array();
    long long to_merge = 0;
    for (const auto& g : groups) {
        duplicate_groups.push_back(group_view(g));
        // One record of each group stays, so a group of n accounts for n - 1 merges: groups of 3
        // and 2 members add 2 + 1 = 3.
        to_merge += g.count - 1;
    }
    for (const auto& g : fuzzy) fuzzy_groups.push_back(fuzzy_view(g));
    web::Json ctx{
        {"title", kDuplicatesTitle},
        {"duplicate_groups", std::move(duplicate_groups)},
        {"fuzzy_groups", std::move(fuzzy_groups)},
        {"exclusion_count", svc.get_exclusion_count()},
        {"has_duplicate_groups", !groups.empty()},
        {"duplicate_group_count", static_cast<long long>(groups.size())},
        {"duplicate_merge_count", to_merge},
    };
    // Copied in last, so an outcome key with the same name as one above would replace it. The
    // names are distinct now and have to stay so.
    for (auto& [k, v] : outcome.items()) ctx[k] = v;
    return web::page(req, "settings/duplicates.html", std::move(ctx));
}

// The counterpart of duplicates_page for similar names only. It takes the same outcome keys, which
// lets merge_with_picks serve both pages, and it also searches anew on each call.
web::Response fuzzy_page(const web::Request& req, services::DuplicateService& svc, web::Json outcome) {
    web::Json fuzzy_groups = web::Json::array();
    for (const auto& g : svc.find_fuzzy_duplicates()) fuzzy_groups.push_back(fuzzy_view(g));
    web::Json ctx{
        {"title", kFuzzyTitle},
        {"fuzzy_groups", std::move(fuzzy_groups)},
        {"exclusion_count", svc.get_exclusion_count()},
    };
    for (auto& [k, v] : outcome.items()) ctx[k] = v;
    return web::page(req, "settings/fuzzy_duplicates.html", std::move(ctx));
}

// The rows of field picks: each member's value of the field, or a dash.
web::Json pick_fields_view(const std::vector<models::Person>& persons) {
    // The order here is the order of the rows on the page. Each field name has to have its branch
    // in the loop below; a name without one would produce a row in which nobody has a value.
    static const std::pair<std::string_view, std::string_view> labels[] = {{"title", "Title"},
                                                                           {"linkedin", "LinkedIn"},
                                                                           {"location", "Location"},
                                                                           {"profile_picture", "Profile picture"},
                                                                           {"birthday", "Birthday"}};
    web::Json rows = web::Json::array();
    for (const auto& [field, label] : labels) {
        web::Json choices = web::Json::array();
        for (const auto& p : persons) {
            // Stays unset unless a branch fills it. has_value keeps an absent value apart from a
            // stored empty text, since both reach the template as "" in value.
            std::optional<std::string> value;
            if (field == "title") value = p.title;
            if (field == "linkedin") value = p.linkedin;
            if (field == "location") value = p.location;
            if (field == "profile_picture") value = p.profile_picture;
            // The birthday is a date, not text, so it is formatted first; the test guards against
            // dereferencing an empty optional.
            if (field == "birthday" && p.birthday) value = db::format_date(*p.birthday);
            choices.push_back(
                {{"person_id", p.id.str()}, {"has_value", value.has_value()}, {"value", value.value_or("")}});
        }
        rows.push_back({{"field", field}, {"label", label}, {"choices", std::move(choices)}});
    }
    return rows;
}

// The view shared by both merge pages. The count comes from the vector passed in, not from the
// service's group, because exact_members may have dropped some members by then.
web::Json merge_group_view(const std::string& full_name, const std::vector<models::Person>& persons,
                           const std::map<db::Uuid, std::vector<models::Tag>>& tags) {
    web::Json people = web::Json::array();
    // The full form for each member, with the first one proposed as the record to keep. As the
    // members arrive oldest first, that is the oldest record.
    for (std::size_t i = 0; i < persons.size(); ++i) people.push_back(person_view(persons[i], tags, true, i == 0));
    return web::Json{
        {"full_name", full_name},
        {"count", static_cast<long long>(persons.size())},
        {"persons", std::move(people)},
        {"member_ids", ids_text(persons)},
        {"pick_fields", pick_fields_view(persons)},
    };
}

// ---------------------------------------------------------------- input

// Comma-separated identifiers (blanks skipped); a malformed one answers 400.
std::vector<db::Uuid> parse_id_list(std::string_view text) {
    // Keeps order and repeats, so callers that need a set pass the result through db::distinct. A
    // text such as "a, ,b" yields two entries, and an empty one yields an empty list without an
    // error.
    std::vector<db::Uuid> out;
    for (const auto& part : core::split_trimmed(text, ",")) {
        auto id = db::Uuid::parse(part);
        if (!id) throw core::Invalid("Invalid person ID: " + part);
        out.push_back(*id);
    }
    return out;
}

// Both merge posts call this before anything else, so a request without a kept record fails before
// any lock is taken.
db::Uuid required_keep_id(const web::Request& req) {
    auto keep = req.form_uuid("keep_id");
    if (!keep) throw web::validation_error("body", "keep_id", "missing", "Field required");
    return *keep;
}

// The posted value as sent, an empty text included; nothing when absent.
std::function<std::optional<std::string>(std::string_view)> raw_form(const web::Request& req) {
    // The function holds the request by reference, so it must not outlive it. The handlers hand it
    // straight to read_field_picks, which is done with it before they return.
    return [&req](std::string_view name) -> std::optional<std::string> {
        auto it = req.form_fields().find(std::string(name));
        if (it == req.form_fields().end()) return std::nullopt;
        return it->second;
    };
}

// The merge of either merge page: the picks (read from the members as they
// were) applied after the bulk merge; the outcome keys the page shows for it.
web::Json merge_with_picks(services::DuplicateService& svc, const db::Uuid& keep_id,
                           const std::vector<db::Uuid>& merge_ids, const services::MergePicks& picks) {
    // The picks have the last word on the kept record, over whatever the merge wrote there. The
    // caller must have read them beforehand, while the other members were still as the user saw
    // them.
    const auto result = svc.merge_persons(keep_id, merge_ids);
    svc.apply_picks(keep_id, picks);
    auto outcome = outcome_keys();
    outcome["merge_success"] = true;
    outcome["merge_result"] = merge_result_view(result);
    return outcome;
}

// The members of an exact group as the duplicates page shows them: the
// persons of that exact full name (the listed ones, when the page sent its
// list), oldest first, without any that form a stored pair with a member
// before them. `changed` is set when a listed person is gone, renamed or
// excluded from the others.
struct ExactMembers {
    std::vector<models::Person> persons;
    // May still hold tags of persons dropped below. That does no harm, because person_view looks
    // tags up by the id of the person it shows.
    std::map<db::Uuid, std::vector<models::Tag>> tags;
    bool changed = false;
};
ExactMembers exact_members(services::DuplicateService& svc, const std::string& full_name,
                           const std::optional<std::vector<db::Uuid>>& listed) {
    ExactMembers out;
    std::vector<models::Person> candidates;
    if (listed) {
        // The similar-name lookup serves here as a plain lookup by ids. No result leaves the
        // candidates empty, which the size check below turns into a change if anything was listed.
        auto group = svc.get_fuzzy_duplicate_group(*listed);  // the listed persons that exist, oldest first
        if (group) {
            candidates = std::move(group->persons);
            out.tags = std::move(group->tags);
        }
        // Repeats are removed before comparing, since an id listed twice finds one person. For
        // "a,a,b" two persons are expected: finding both is no change, finding only a is one.
        if (candidates.size() != db::distinct(*listed).size()) out.changed = true;
    } else if (auto group = svc.get_duplicate_group(full_name)) {
        candidates = std::move(group->persons);
        out.tags = std::move(group->tags);
    }
    // Fetched once for the whole loop, so all comparisons use the same set of pairs.
    const auto excluded = svc.get_excluded_pairs();
    for (auto& p : candidates) {
        // Applies to both sources: members found by name are also held to equality character for
        // character, which is what the link from exact_merge_url promises.
        if (p.full_name != full_name) {
            out.changed = true;
            continue;
        }
        // Compares only with members already kept, so the order decides who stays. With A, B, C
        // oldest first and the pairs A-B and B-C excluded, A stays, B is dropped because of A, and
        // C stays because B is no longer there to count against it.
        const bool apart = std::any_of(out.persons.begin(), out.persons.end(), [&](const models::Person& kept) {
            return services::DuplicateService::is_pair_excluded(kept.id, p.id, excluded);
        });
        if (apart) {
            out.changed = true;
            continue;
        }
        out.persons.push_back(std::move(p));
    }
    return out;
}

// ---------------------------------------------------------------- handlers

// GET /settings/duplicates
web::Response get_duplicates(web::Request& req, db::Session& db) {
    auto svc = services::get_duplicate_service(db);
    return duplicates_page(req, svc, outcome_keys());
}

// GET /settings/duplicates/merge?name=…[&ids=…]
web::Response get_exact_merge(web::Request& req, db::Session& db) {
    const auto name = req.query("name");
    // An empty name is refused like a missing one, as it can't identify a group.
    if (!name || name->empty()) throw web::validation_error("query", "name", "missing", "Field required");
    std::optional<std::vector<db::Uuid>> listed;
    // Blank ids count as absent, and the group is then looked up by name alone. That differs from
    // an empty list, which would mean that nobody is listed.
    if (auto ids = req.query("ids"); ids && !core::trim(*ids).empty()) {
        listed.emplace();
        for (const auto& part : core::split_trimmed(*ids, ",")) {
            auto id = db::Uuid::parse(part);
            // A malformed id in a link leads back to the list instead of to an error; the posts
            // answer 400 for the same input through parse_id_list.
            if (!id) return web::redirect("/settings/duplicates");
            listed->push_back(*id);
        }
    }
    auto svc = services::get_duplicate_service(db);
    auto members = exact_members(svc, *name, listed);
    // With fewer than two members left there is nothing to merge. The changed flag is not
    // consulted here: the page shows those who remain and lists just their ids, and the post
    // checks the flag against that list.
    if (members.persons.size() < 2) return web::redirect("/settings/duplicates");
    return web::page(req, "settings/merge.html",
                     {{"title", "Merge: " + *name}, {"group", merge_group_view(*name, members.persons, members.tags)}});
}

// POST /settings/duplicates/merge
web::Response post_exact_merge(web::Request& req, db::Session& db) {
    const auto keep_id = required_keep_id(req);
    const auto full_name = req.form_required("full_name");
    std::optional<std::vector<db::Uuid>> listed;
    // When present, this list pins the merge to the members the user was shown, and the stricter
    // check below applies.
    if (auto ids = req.form("member_ids")) listed = parse_id_list(*ids);

    auto svc = services::get_duplicate_service(db);
    // Noted now because the next block fills the list in either case, after which the two cases
    // could no longer be told apart.
    const bool page_sent_members = listed.has_value();
    if (!listed) {
        // Without the page's list the group is rebuilt as the page builds it.
        listed.emplace();
        // This first reading only supplies the ids to lock. If no group is found, the list stays
        // empty.
        if (auto group = svc.get_duplicate_group(full_name))
            for (const auto& p : group->persons) listed->push_back(p.id);
    }
    // Nothing of the group may change between the check below and the merge.
    services::lock_for_merge(db, *listed, keep_id);
    // Read again under the lock; the checks and the merge below rely on this reading and not on
    // the earlier one.
    auto members = exact_members(svc, full_name, listed);
    // Any difference from what the page showed is refused, even when enough members remain. If
    // three were shown and one has been renamed since, two could still be merged, but the user's
    // choice was made for three. Without a posted list only the minimum of two applies.
    if (page_sent_members && (members.changed || members.persons.size() < 2))
        throw core::Conflict("This duplicate group has changed since the page was shown; open it again");
    if (members.persons.size() < 2) throw core::NotFound("Duplicate group not found");
    // The kept id comes from the form and was locked before anyone knew whether it belongs to the
    // group, so membership is established here, before anything is written.
    const bool keep_is_member = std::any_of(members.persons.begin(), members.persons.end(),
                                            [&](const models::Person& p) { return p.id == keep_id; });
    if (!keep_is_member) throw core::Invalid("Primary record must be one of the group's records");
    std::vector<db::Uuid> merge_ids;
    // Built from the members just read, not from the form, so dropped persons can't slip into the
    // merge.
    for (const auto& p : members.persons)
        if (p.id != keep_id) merge_ids.push_back(p.id);
    if (merge_ids.empty()) throw core::Invalid("No records to merge");

    // Has to come before the merge, since the picks take their values from the members as they are
    // now.
    const auto picks = services::read_field_picks(members.persons, raw_form(req));
    // The merge runs while the arguments are evaluated, so it is complete before duplicates_page
    // searches for the remaining groups.
    return duplicates_page(req, svc, merge_with_picks(svc, keep_id, merge_ids, picks));
}

// POST /settings/duplicates/merge-all
web::Response post_merge_all(web::Request& req, db::Session& db) {
    auto svc = services::get_duplicate_service(db);
    // Takes nothing from the form: the service decides which groups are merged and which record of
    // each is kept, and no field picks apply.
    const auto result = svc.merge_all();
    auto outcome = outcome_keys();
    outcome["merge_all_success"] = true;
    outcome["merge_all_result"] = merge_all_view(result);
    return duplicates_page(req, svc, std::move(outcome));
}

// GET /settings/duplicates/fuzzy
web::Response get_fuzzy(web::Request& req, db::Session& db) {
    auto svc = services::get_duplicate_service(db);
    return fuzzy_page(req, svc, outcome_keys());
}

// GET /settings/duplicates/fuzzy/merge?ids=…
web::Response get_fuzzy_merge(web::Request& req, db::Session& db) {
    const auto ids_param = req.query("ids");
    // Only an absent parameter is an error. An empty one passes with no ids and is left to the
    // group lookup below.
    if (!ids_param) throw web::validation_error("query", "ids", "missing", "Field required");
    std::vector<db::Uuid> ids;
    for (const auto& part : core::split_trimmed(*ids_param, ",")) {
        auto id = db::Uuid::parse(part);
        if (!id) return web::redirect("/settings/duplicates/fuzzy");
        ids.push_back(*id);
    }
    auto svc = services::get_duplicate_service(db);
    auto group = svc.get_fuzzy_duplicate_group(ids);
    // Without a group there is no first person to name the page after, so this has to come before
    // the view is built.
    if (!group) return web::redirect("/settings/duplicates/fuzzy");
    // Similar names have no full name in common, so the first member's name stands for the group.
    auto view = merge_group_view(group->persons.front().full_name, group->persons, group->tags);
    view["last_name"] = group->last_name;
    view["match_reason"] = group->match_reason;
    view["confidence"] = group->confidence;
    // person_ids carries the link's text as it came, so it can still name persons who are no
    // longer in the group, unlike member_ids, which is built from the members found.
    return web::page(req, "settings/fuzzy_merge.html",
                     {{"title", "Merge Similar Names: " + group->last_name},
                      {"group", std::move(view)},
                      {"person_ids", *ids_param}});
}

// POST /settings/duplicates/fuzzy/merge
web::Response post_fuzzy_merge(web::Request& req, db::Session& db) {
    const auto keep_id = required_keep_id(req);
    // The form sends two lists: the records ticked for the merge, one value each, and
    // all_person_ids, the whole group as one comma-separated text. Only ticked records are merged;
    // the others stay as they are.
    const auto selected_values = req.form_all("selected_ids");
    if (selected_values.empty()) throw core::Invalid("No records selected for merge");
    std::vector<db::Uuid> selected;
    for (const auto& value : selected_values) {
        const auto text = core::trim(value);
        if (text.empty()) continue;
        auto id = db::Uuid::parse(text);
        if (!id) throw core::Invalid("Invalid person ID: " + text);
        // Repeats are dropped as they arrive, so the same id sent twice counts once and fails the
        // minimum of two below.
        if (std::find(selected.begin(), selected.end(), *id) == selected.end()) selected.push_back(*id);
    }
    if (selected.size() < 2) throw core::Invalid("Select at least 2 records to merge");
    // Compared with the ticked records, not the whole group: a member left unticked can't be the
    // one that is kept.
    if (std::find(selected.begin(), selected.end(), keep_id) == selected.end())
        throw core::Invalid("Primary record must be one of the selected records");

    const auto all_ids = parse_id_list(req.form("all_person_ids").value_or(""));
    auto svc = services::get_duplicate_service(db);
    // Unticked members are locked too, because the picks below are read from the whole group. With
    // a, b, c in the group and a, c ticked, the joined list a, b, c, a, c is reduced to a, b, c.
    std::vector<db::Uuid> touched = all_ids;
    touched.insert(touched.end(), selected.begin(), selected.end());
    services::lock_for_merge(db, db::distinct(touched), keep_id);
    // Read only once the locks are held, so the values picked from these persons can't change
    // before the merge.
    auto group = svc.get_fuzzy_duplicate_group(all_ids);
    if (!group) throw core::NotFound("Duplicate group not found");

    std::vector<db::Uuid> merge_ids;
    for (const auto& id : selected)
        if (id != keep_id) merge_ids.push_back(id);
    if (merge_ids.empty()) throw core::Invalid("No records to merge");

    // Receives the whole group, not just the ticked records.
    auto picks = services::read_field_picks(group->persons, raw_form(req));
    // The name is handled apart because this pick also needs the ticked ids and the kept one. The
    // exact merge has no such step, as its members share one full name.
    picks.name = services::read_name_pick(*group, selected, keep_id, req.form("field_full_name"));
    return fuzzy_page(req, svc, merge_with_picks(svc, keep_id, merge_ids, picks));
}

// POST /settings/duplicates/fuzzy/not-duplicates
web::Response post_not_duplicates(web::Request& req, db::Session& db) {
    const auto text = req.form("all_person_ids");
    if (!text || core::trim(*text).empty()) throw core::Invalid("No person IDs provided");
    // Repeats go first, so that one person listed twice doesn't pass as a pair.
    const auto ids = db::distinct(parse_id_list(*text));
    if (ids.size() < 2) throw core::Invalid("Need at least 2 persons to exclude");
    auto svc = services::get_duplicate_service(db);
    // The service returns the number of pairs it added, not of persons, and the noun below follows
    // that number.
    const auto added = svc.exclude_duplicates(ids);
    auto outcome = outcome_keys();
    outcome["not_duplicates_success"] = true;
    outcome["excluded_count"] = added;
    outcome["excluded_noun"] = plural(added, "pair", "pairs");
    return fuzzy_page(req, svc, std::move(outcome));
}

// Both names travel with a flag telling whether the person exists, so a row can be shown in either
// case. The creation time is given twice, as a full timestamp and as a day.
web::Json exclusions_view(const std::vector<services::ExclusionDetails>& rows) {
    web::Json out = web::Json::array();
    for (const auto& e : rows)
        out.push_back({
            {"id", e.id.str()},
            {"person1_id", e.person1_id.str()},
            {"person2_id", e.person2_id.str()},
            {"person1_name", e.person1_name},
            {"person2_name", e.person2_name},
            {"person1_title", opt(e.person1_title)},
            {"person2_title", opt(e.person2_title)},
            {"person1_exists", e.person1_exists},
            {"person2_exists", e.person2_exists},
            {"created_at", db::iso_timestamp(e.created_at)},
            {"created_on", day_text(e.created_at)},
        });
    return out;
}

// GET /settings/duplicates/exclusions
web::Response get_exclusions(web::Request& req, db::Session& db) {
    auto svc = services::get_duplicate_service(db);
    // The count on the page is taken from these rows instead of a separate query, so it agrees
    // with the list beneath it.
    const auto rows = svc.get_exclusions_with_details();
    return web::page(req, "settings/exclusions.html",
                     {{"title", "Excluded Pairs"},
                      {"exclusions", exclusions_view(rows)},
                      {"exclusion_count", static_cast<long long>(rows.size())}});
}

// GET /settings/duplicates/exclusions/list
web::Response get_exclusions_list(web::Request& req, db::Session& db) {
    auto svc = services::get_duplicate_service(db);
    // Uses the same template and context as the answer of delete_exclusion; a key added for one is
    // needed in the other.
    return web::page(req, "settings/_exclusions_list.html",
                     {{"exclusions", exclusions_view(svc.get_exclusions_with_details())}});
}

// DELETE /settings/duplicates/exclusions/{exclusion_id}
web::Response delete_exclusion(web::Request& req, db::Session& db) {
    auto svc = services::get_duplicate_service(db);
    // Nothing removed, for instance because the pair was already taken back, answers 404.
    // Otherwise the rows are queried again, so the fragment no longer holds the removed one.
    if (!svc.remove_exclusion_by_id(req.path_uuid("exclusion_id"))) throw core::NotFound("Exclusion not found");
    return web::page(req, "settings/_exclusions_list.html",
                     {{"exclusions", exclusions_view(svc.get_exclusions_with_details())}});
}

}  // namespace

// The paths are relative to the prefix /settings. The name in braces must match the one
// delete_exclusion passes to path_uuid.
void add_duplicate_settings_routes(web::Router& r) {
    r.get("/duplicates", get_duplicates);
    r.get("/duplicates/merge", get_exact_merge);
    r.post("/duplicates/merge", post_exact_merge);
    r.post("/duplicates/merge-all", post_merge_all);
    r.get("/duplicates/fuzzy", get_fuzzy);
    r.get("/duplicates/fuzzy/merge", get_fuzzy_merge);
    r.post("/duplicates/fuzzy/merge", post_fuzzy_merge);
    r.post("/duplicates/fuzzy/not-duplicates", post_not_duplicates);
    r.get("/duplicates/exclusions", get_exclusions);
    r.get("/duplicates/exclusions/list", get_exclusions_list);
    r.del("/duplicates/exclusions/{exclusion_id:uuid}", delete_exclusion);
}

}  // namespace qv::routers
