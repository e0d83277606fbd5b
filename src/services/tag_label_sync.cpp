/*
 * Keeps the persons of a tag and the members of a Google contact group in step, along links stored
 * per tag and account. The Google calls wrap the contactGroups requests, and sync_step is built on
 * them: it compares both member lists by Google resource name, adds or removes on one side, writes
 * a log row per change and stamps the link. The public sync methods choose its direction and
 * whether it may remove. Membership changes take a shorter path that sends one name to each
 * matching link. The service and its helpers share one database session, whose commits mark the
 * end of each operation.
 */
#include "services/tag_label_sync.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "models/google_account.hpp"
#include "models/tag.hpp"
#include "services/app_context.hpp"
#include "services/google/errors.hpp"
#include "services/google/google_services.hpp"

namespace qv::services {

namespace {

using models::GoogleAccount;
using models::TagGoogleLink;
using models::TagSyncLog;
using Json = nlohmann::json;

const std::shared_ptr<spdlog::logger>& log() {
    static const auto l = core::logger("services.tag_label_sync");
    return l;
}

// Serves both as the page size when reading members and as the batch size when changing them.
constexpr std::size_t kMembersPerCall = 1000;

// Gives nothing for a non-object, a missing key or a value that isn't a string, so callers can
// read an answer without checking its shape first.
std::optional<std::string> text_at(const Json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Entries that aren't strings are skipped, and any other shape gives an empty list.
std::vector<std::string> strings_at(const Json& obj, const char* key) {
    std::vector<std::string> out;
    if (!obj.is_object() || !obj.contains(key) || !obj[key].is_array()) return out;
    for (const auto& v : obj[key])
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// Callers run this first, so an unknown account is refused before any request goes out. The prefix
// lets create_link word the refusal differently.
GoogleAccount account_or_refuse(db::Session& db, const db::Uuid& id, const char* prefix = "Account not found: ") {
    auto a = GoogleAccount::find(db, id);
    if (!a) throw TagLabelSyncError(prefix + id.str());
    return *a;
}

void check_group(const std::string& resource_name) {
    if (!valid_group_resource_name(resource_name))
        throw TagLabelSyncError("Invalid contact group resource name: " + resource_name);
}

// Persons by resource name (the first one stored when several share it): id and full name.
struct PersonRef {
    // Key for attaching, detaching and logging; the resource name is only the map's key.
    db::Uuid id;
    std::string name;
};
// emplace doesn't overwrite, so together with the ORDER BY the oldest person wins where several
// share a resource name.
std::unordered_map<std::string, PersonRef> persons_by_resource(db::Session& db) {
    std::unordered_map<std::string, PersonRef> out;
    for (const auto& r : db.query("SELECT id, full_name, google_resource_name FROM persons "
                                  "WHERE google_resource_name IS NOT NULL ORDER BY created_at, id"))
        out.emplace(r.get<std::string>(2), PersonRef{r.get<db::Uuid>(0), r.get<std::string>(1)});
    return out;
}

// Tagged persons without a resource name are left out, as they can't be matched to a label member.
// DISTINCT keeps a name shared by two persons from being sent twice.
std::vector<std::string> tag_member_resources(db::Session& db, const db::Uuid& tag_id) {
    std::vector<std::string> out;
    for (const auto& r : db.query("SELECT DISTINCT p.google_resource_name FROM persons p "
                                  "JOIN person_tags pt ON pt.person_id = p.id WHERE pt.tag_id = ? "
                                  "AND p.google_resource_name IS NOT NULL AND p.google_resource_name <> ''",
                                  {tag_id}))
        out.push_back(r.get<std::string>(0));
    return out;
}

// Adds one log row but doesn't commit; the row becomes permanent with the caller's commit. Where
// the resource name matches no person, the name itself is logged in place of the full name. Status
// and message are set only for an error.
void audit(db::Session& db, const TagGoogleLink& link, std::string action, std::optional<std::string> direction,
           const std::optional<PersonRef>& person, const std::string& resource_name,
           std::optional<std::string> error = std::nullopt) {
    TagSyncLog row;
    row.tag_google_link_id = link.id;
    row.tag_id = link.tag_id;
    row.google_account_id = link.google_account_id;
    row.action = std::move(action);
    row.direction = std::move(direction);
    if (person) row.person_id = person->id;
    row.person_name = core::utf8_truncate(person ? person->name : resource_name, 255);
    if (error) {
        row.status = "error";
        row.error_message = std::move(error);
    }
    row.insert(db);
}

}  // namespace

// The name becomes part of a request path, so after the prefix only ASCII letters and digits are
// accepted; a further "/" or a "?" would change the address. The prefix alone is refused as well,
// because all_of would accept the empty rest.
bool valid_group_resource_name(std::string_view name) {
    constexpr std::string_view prefix = "contactGroups/";
    if (name.substr(0, prefix.size()) != prefix || name.size() == prefix.size()) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

bool valid_sync_direction(std::string_view d) { return d == "bidirectional" || d == "to_google" || d == "from_google"; }

// Share of common three-letter pieces among all distinct pieces of both names, from 0 to 1, after
// dropping case, spaces and punctuation. "Investors" has 7 pieces and "Investor" 6, all 6 of them
// common, so the result is 6 / (7 + 6 - 6), about 0.86.
double name_similarity(std::string_view a, std::string_view b) {
    auto normal = [](std::string_view s) {
        std::string out;
        for (char c : core::to_lower_ascii(s))
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
        return out;
    };
    const auto x = normal(a), y = normal(b);
    if (x.empty() && y.empty()) {
        // Nothing of either name is a–z or 0–9 (another script): equal texts only.
        auto fold = [](std::string_view s) { return core::to_lower_unicode(core::trim(s)); };
        return fold(a) == fold(b) && !core::trim(a).empty() ? 1.0 : 0.0;
    }
    // Names that differ only in case or punctuation end here: "V.I.P." and "vip" are both "vip".
    if (x == y) return 1.0;
    auto grams = [](const std::string& s) {
        std::set<std::string> out;
        // A text under three characters has no full piece and stands for itself, so "vc" and "vcs"
        // share nothing.
        if (s.size() < 3) {
            if (!s.empty()) out.insert(s);
        } else {
            for (std::size_t i = 0; i + 3 <= s.size(); ++i) out.insert(s.substr(i, 3));
        }
        return out;
    };
    const auto gx = grams(x), gy = grams(y);
    // Reached when just one of the two names has no letter a–z or digit.
    if (gx.empty() || gy.empty()) return 0.0;
    std::size_t common = 0;
    for (const auto& g : gx) common += gy.count(g);
    return static_cast<double>(common) / static_cast<double>(gx.size() + gy.size() - common);
}

// ---------------------------------------------------------------- Google calls

std::vector<GoogleLabel> TagLabelSyncService::list_google_labels(const db::Uuid& account_id) {
    auto account = account_or_refuse(db_, account_id);
    auto api = google::authorized_client(ctx_, account);
    std::vector<GoogleLabel> out;
    try {
        std::string token;
        do {
            google::Query q{{"pageSize", "200"}, {"groupFields", "name,memberCount,groupType,metadata"}};
            if (!token.empty()) q.emplace_back("pageToken", token);
            auto page = api->get(google::google_endpoints(ctx_).people + "/contactGroups", q);
            if (page.contains("contactGroups") && page["contactGroups"].is_array())
                for (const auto& g : page["contactGroups"]) {
                    // Leaves out Google's own system groups. It also skips entries that aren't
                    // objects, which matters because value() below would throw on them.
                    if (text_at(g, "groupType") != std::optional<std::string>("USER_CONTACT_GROUP")) continue;
                    GoogleLabel l;
                    l.resource_name = text_at(g, "resourceName").value_or("");
                    l.name = text_at(g, "name").value_or("");
                    l.member_count = g.value("memberCount", 0LL);
                    out.push_back(std::move(l));
                }
            token = text_at(page, "nextPageToken").value_or("");
        } while (!token.empty());
    } catch (const google::GoogleError& e) {
        throw TagLabelSyncError(std::string("Failed to list Google labels: ") + e.what());
    }
    return out;
}

// Creates the group and answers with the name Google returned, or the requested one where the
// answer has none.
GoogleLabel TagLabelSyncService::create_google_label(const db::Uuid& account_id, const std::string& label_name) {
    auto account = account_or_refuse(db_, account_id);
    auto api = google::authorized_client(ctx_, account);
    // The doubled braces make nested objects: {"contactGroup": {"name": ...}}.
    Json body = {{"contactGroup", {{"name", label_name}}}};
    try {
        auto answer = api->send("POST", google::google_endpoints(ctx_).people + "/contactGroups", &body);
        GoogleLabel l;
        l.resource_name = text_at(answer, "resourceName").value_or("");
        l.name = text_at(answer, "name").value_or(label_name);
        return l;
    } catch (const google::GoogleApiError& e) {
        // 409 is the HTTP status for a conflict, which here means the name is taken, and it gets a
        // message the user can act on.
        if (e.google_status() == 409)
            throw TagLabelSyncError("Label '" + label_name + "' already exists in this account");
        throw TagLabelSyncError(std::string("Failed to create Google label: ") + e.what());
    } catch (const google::GoogleError& e) {
        throw TagLabelSyncError(std::string("Failed to create Google label: ") + e.what());
    }
}

std::vector<std::string> TagLabelSyncService::get_label_members(const db::Uuid& account_id,
                                                                const std::string& resource_name) {
    auto account = account_or_refuse(db_, account_id);
    // Checked before the URL is built, since the name is appended to it unchanged.
    check_group(resource_name);
    auto api = google::authorized_client(ctx_, account);
    const auto url = google::google_endpoints(ctx_).people + "/" + resource_name;
    const std::string fields = "name,memberCount,memberResourceNames";
    try {
        // Every member: page by page where the answer pages, and asked again
        // for as many as the label counts where it cut the list short.
        std::vector<std::string> members;
        // The largest member count any page reported; it is what reveals a list that was cut
        // short.
        long long count = 0;
        std::string token;
        do {
            google::Query q{{"maxMembers", std::to_string(kMembersPerCall)}, {"groupFields", fields}};
            if (!token.empty()) q.emplace_back("pageToken", token);
            auto page = api->get(url, q);
            count = std::max(count, page.value("memberCount", 0LL));
            auto names = strings_at(page, "memberResourceNames");
            members.insert(members.end(), names.begin(), names.end());
            token = text_at(page, "nextPageToken").value_or("");
        } while (!token.empty());
        // If a label counts 2500 members and a single answer brings 1000 without a page token, one
        // more request asks for 2500. Its list replaces the first only when it is longer, so the
        // second request can't lose members.
        if (static_cast<long long>(members.size()) < count) {
            auto all = api->get(url, {{"maxMembers", std::to_string(count)}, {"groupFields", fields}});
            auto names = strings_at(all, "memberResourceNames");
            if (names.size() > members.size()) members = std::move(names);
        }
        return members;
    } catch (const google::GoogleError& e) {
        throw TagLabelSyncError(std::string("Failed to get label members: ") + e.what());
    }
}

namespace {
// One modify call per 1,000 names; the names Google reports back under `report_key`.
std::size_t modify_members(google::GoogleApiClient& api, const std::string& url, const char* list_key,
                           const char* report_key, const std::vector<std::string>& names, Json& reported) {
    // Counts the names Google accepted: those sent minus those it reported back.
    std::size_t done = 0;
    // 2300 names make three calls with 1000, 1000 and 300 names. If a later call throws, the
    // earlier ones have already taken effect at Google.
    for (std::size_t at = 0; at < names.size(); at += kMembersPerCall) {
        const auto end = std::min(names.size(), at + kMembersPerCall);
        Json body = {{list_key, std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(at),
                                                         names.begin() + static_cast<std::ptrdiff_t>(end))}};
        auto answer = api.send("POST", url, &body);
        auto back = strings_at(answer, report_key);
        for (auto& b : back) reported.push_back(b);
        // With 300 names sent and 2 reported, 298 are counted. The inner min caps the reported
        // number at the batch size, because the subtraction is unsigned and would wrap around.
        done += (end - at) - std::min(back.size(), end - at);
    }
    return done;
}
}  // namespace

db::Json TagLabelSyncService::add_members_to_label(const db::Uuid& account_id, const std::string& resource_name,
                                                   const std::vector<std::string>& names) {
    auto account = account_or_refuse(db_, account_id);
    // Nothing to add is a success without a request. The account has been checked by now, the
    // group name has not.
    if (names.empty()) return {{"success", true}, {"added", 0}, {"not_found", Json::array()}};
    check_group(resource_name);
    auto api = google::authorized_client(ctx_, account);
    try {
        Json not_found = Json::array();
        auto added =
            modify_members(*api, google::google_endpoints(ctx_).people + "/" + resource_name + "/members:modify",
                           "resourceNamesToAdd", "notFoundResourceNames", names, not_found);
        return {{"success", true}, {"added", added}, {"not_found", std::move(not_found)}};
    } catch (const google::GoogleError& e) {
        throw TagLabelSyncError(std::string("Failed to add members to label: ") + e.what());
    }
}

db::Json TagLabelSyncService::remove_members_from_label(const db::Uuid& account_id, const std::string& resource_name,
                                                        const std::vector<std::string>& names) {
    auto account = account_or_refuse(db_, account_id);
    // Mirrors add_members_to_label: an empty list succeeds without a request, once the account is
    // known to exist.
    if (names.empty()) return {{"success", true}, {"removed", 0}, {"cannot_remove", Json::array()}};
    check_group(resource_name);
    auto api = google::authorized_client(ctx_, account);
    try {
        // Collects the names Google declined to remove; they are left out of the "removed" count.
        Json cannot = Json::array();
        auto removed =
            modify_members(*api, google::google_endpoints(ctx_).people + "/" + resource_name + "/members:modify",
                           "resourceNamesToRemove", "canNotRemoveLastContactGroupResourceNames", names, cannot);
        return {{"success", true}, {"removed", removed}, {"cannot_remove", std::move(cannot)}};
    } catch (const google::GoogleError& e) {
        throw TagLabelSyncError(std::string("Failed to remove members from label: ") + e.what());
    }
}

// ---------------------------------------------------------------- links

TagGoogleLink TagLabelSyncService::create_link(const db::Uuid& tag_id, const db::Uuid& google_account_id,
                                               std::optional<std::string> resource_name, const std::string& group_name,
                                               const std::string& sync_direction, bool create_if_not_exists) {
    auto tag = models::Tag::find(db_, tag_id);
    if (!tag) throw TagLabelSyncError("Tag not found: " + tag_id.str());
    auto account = account_or_refuse(db_, google_account_id, "Google account not found: ");
    // One link per pair of tag and account. This and the checks below run before the label is
    // created, because a group made at Google isn't undone when a later check throws.
    if (TagGoogleLink::of_tag_and_account(db_, tag_id, google_account_id))
        throw TagLabelSyncError("Tag '" + tag->name + "' is already linked to account '" + account.email + "'");
    if (!valid_sync_direction(sync_direction)) throw TagLabelSyncError("Invalid sync direction");
    // An empty name is treated like a missing one, so it can lead to a new label instead of
    // failing check_group.
    if (resource_name && resource_name->empty()) resource_name.reset();
    if (resource_name) check_group(*resource_name);
    // Without a name and without this flag the link is stored with no label; sync_step then
    // reports "No Google label resource name" until one is set.
    if (!resource_name && create_if_not_exists)
        resource_name = create_google_label(google_account_id, group_name).resource_name;

    TagGoogleLink link;
    link.tag_id = tag_id;
    link.google_account_id = google_account_id;
    link.google_group_resource_name = resource_name;
    // Only the stored column is cut to 255; the new label and the log details get the full name.
    link.google_group_name = core::utf8_truncate(group_name, 255);
    link.sync_direction = sync_direction;
    link.insert(db_);
    // The log row refers to the link, so the link is inserted first. One commit covers both.
    TagSyncLog row;
    row.tag_google_link_id = link.id;
    row.tag_id = tag_id;
    row.google_account_id = google_account_id;
    row.action = "link_created";
    row.details = Json{{"tag_name", tag->name},
                       {"label_name", group_name},
                       {"account_email", account.email},
                       {"sync_direction", sync_direction}};
    row.insert(db_);
    db_.commit();
    return link;
}

// Removes the link only: no Google request is made, and neither the label nor the persons' tags
// change.
void TagLabelSyncService::delete_link(const db::Uuid& link_id) {
    auto link = TagGoogleLink::find(db_, link_id);
    if (!link) throw TagLabelSyncError("Link not found: " + link_id.str());
    // The link id is left unset, since the link is deleted in the same transaction; tag, account
    // and label name still tell what it was.
    TagSyncLog row;
    row.tag_id = link->tag_id;
    row.google_account_id = link->google_account_id;
    row.action = "link_deleted";
    row.details = Json{{"label_name", link->google_group_name}};
    row.insert(db_);
    TagGoogleLink::remove(db_, link_id);
    db_.commit();
}

std::vector<TagGoogleLink> TagLabelSyncService::get_links_for_tag(const db::Uuid& tag_id) {
    return TagGoogleLink::of_tag(db_, tag_id);
}
std::vector<TagGoogleLink> TagLabelSyncService::get_links_for_account(const db::Uuid& account_id) {
    return TagGoogleLink::of_account(db_, account_id);
}

// ---------------------------------------------------------------- syncs

LabelSyncResult TagLabelSyncService::sync_step(const db::Uuid& link_id, bool to_google, bool additive) {
    auto link = TagGoogleLink::find(db_, link_id);
    if (!link) throw TagLabelSyncError("Link not found: " + link_id.str());
    LabelSyncResult result;
    // A one-way link refuses the opposite step quietly: the result stays untouched, with no error
    // and no new sync time.
    if (link->sync_direction == (to_google ? "from_google" : "to_google")) return result;
    if (!link->google_group_resource_name || link->google_group_resource_name->empty()) {
        result.success = false;
        result.errors.push_back("No Google label resource name");
        return result;
    }
    const auto& rn = *link->google_group_resource_name;
    // Removals only on a bidirectional link that was compared before.
    const bool removes = link->sync_direction == "bidirectional" && !additive;
    try {
        // Both lists are read afresh in each step, so the second step of a two-way sync sees what
        // the first one changed.
        const auto label = get_label_members(link->google_account_id, rn);
        const auto tagged = tag_member_resources(db_, link->tag_id);
        const std::unordered_set<std::string> in_label(label.begin(), label.end()),
            in_tag(tagged.begin(), tagged.end());
        const auto persons = persons_by_resource(db_);
        auto person_of = [&](const std::string& r) -> std::optional<PersonRef> {
            auto it = persons.find(r);
            if (it == persons.end()) return std::nullopt;
            return it->second;
        };
        if (to_google) {
            // Two differences by resource name: with tag {a, b} and label {b, c}, a is added to
            // the label and c is a candidate for removal.
            std::vector<std::string> add, remove;
            for (const auto& r : tagged)
                if (!in_label.count(r)) add.push_back(r);
            for (const auto& r : label)
                if (!in_tag.count(r)) remove.push_back(r);
            if (!add.empty()) {
                auto answer = add_members_to_label(link->google_account_id, rn, add);
                result.added_to_google = answer["added"].get<long long>();
                for (const auto& r : add) audit(db_, *link, "member_added_to_google", "to_google", person_of(r), r);
            }
            if (removes && !remove.empty()) {
                auto answer = remove_members_from_label(link->google_account_id, rn, remove);
                result.removed_from_google = answer["removed"].get<long long>();
                for (const auto& r : remove)
                    audit(db_, *link, "member_removed_from_google", "to_google", person_of(r), r);
            }
        } else {
            // Label members that match no stored person are passed over; this step creates no
            // persons. A change is counted and logged only when attach reports one.
            for (const auto& r : label) {
                if (in_tag.count(r)) continue;
                auto p = person_of(r);
                if (!p) continue;
                if (!models::PersonTag::attach(db_, p->id, link->tag_id)) continue;
                ++result.added_to_quorvella;
                audit(db_, *link, "member_added_to_quorvella", "from_google", p, r);
            }
            if (removes)
                for (const auto& r : tagged) {
                    if (in_label.count(r)) continue;
                    auto p = person_of(r);
                    if (!p || !models::PersonTag::detach(db_, p->id, link->tag_id)) continue;
                    ++result.removed_from_quorvella;
                    audit(db_, *link, "member_removed_from_quorvella", "from_google", p, r);
                }
        }
        // Setting the sync time is what ends the additive phase: the next sync of a bidirectional
        // link may remove.
        link->last_synced_at = db::utc_now();
        link->last_sync_status = "success";
        link->last_sync_error.reset();
        link->update(db_);
        db_.commit();
    } catch (const std::exception& e) {
        // What was written before the failure is kept, with the failure on the link.
        if (dynamic_cast<const db::DatabaseError*>(&e) && db_.in_transaction()) db_.rollback();
        result.success = false;
        result.errors.push_back(e.what());
        // Only status and message are written. last_synced_at keeps its stored value, so a link
        // whose first sync failed is still treated as never compared.
        db_.exec("UPDATE tag_google_links SET last_sync_status = 'error', last_sync_error = ? WHERE id = ?",
                 db::Params{std::string(e.what()), link->id});
        db_.commit();
        log()->warn("label sync of {} failed: {}", link->describe(), e.what());
    }
    return result;
}

LabelSyncResult TagLabelSyncService::sync_tag_to_google(const db::Uuid& link_id) {
    auto link = TagGoogleLink::find(db_, link_id);
    if (!link) throw TagLabelSyncError("Link not found: " + link_id.str());
    // Without a sync time the step is additive, so the first run can't empty a label that was
    // filled by hand.
    return sync_step(link_id, true, !link->last_synced_at);
}

// As sync_tag_to_google, in the other direction: a first run only adds tags.
LabelSyncResult TagLabelSyncService::sync_google_to_tag(const db::Uuid& link_id) {
    auto link = TagGoogleLink::find(db_, link_id);
    if (!link) throw TagLabelSyncError("Link not found: " + link_id.str());
    return sync_step(link_id, false, !link->last_synced_at);
}

LabelSyncResult TagLabelSyncService::sync_link_bidirectional(const db::Uuid& link_id) {
    auto link = TagGoogleLink::find(db_, link_id);
    if (!link) throw TagLabelSyncError("Link not found: " + link_id.str());
    // The first step stamps last_synced_at. Were it read again for the second step, that step
    // would no longer count as the first and could remove label members that match no stored
    // person.
    const bool first = !link->last_synced_at;  // decided once for both steps
    // The label is read into the tag first, so a known person newly put in the label is tagged
    // before the second step compares. In the opposite order that step could remove them from the
    // label.
    auto from = sync_step(link_id, false, first);
    auto to = sync_step(link_id, true, first);
    LabelSyncResult r;
    // The counts never overlap, as each step fills only its own side; success needs both, and the
    // errors keep the order of the steps.
    r.success = from.success && to.success;
    r.added_to_google = to.added_to_google;
    r.removed_from_google = to.removed_from_google;
    r.added_to_quorvella = from.added_to_quorvella;
    r.removed_from_quorvella = from.removed_from_quorvella;
    r.errors = from.errors;
    r.errors.insert(r.errors.end(), to.errors.begin(), to.errors.end());
    return r;
}

// Syncs link after link and gives one result per link id, so a failing link doesn't stop those
// after it.
std::map<std::string, LabelSyncResult> TagLabelSyncService::sync_all_links() {
    std::map<std::string, LabelSyncResult> out;
    for (const auto& link : TagGoogleLink::all(db_, true)) {
        try {
            out[link.id.str()] = sync_link_bidirectional(link.id);
        } catch (const std::exception& e) {
            // sync_step handles its own failures, so this catches what escapes it, such as a link
            // deleted in the meantime. The rollback lets the next link begin without an open
            // transaction.
            if (db_.in_transaction()) db_.rollback();
            LabelSyncResult r;
            r.success = false;
            r.errors.push_back(e.what());
            out[link.id.str()] = std::move(r);
        }
    }
    return out;
}

// Passes one tag change straight on to the labels, without comparing lists. Failures are logged
// per link and not thrown, so one unreachable account doesn't hold up the others.
void TagLabelSyncService::on_membership_change(const db::Uuid& person_id, const db::Uuid& tag_id, bool added) {
    auto row = db_.query_one("SELECT full_name, google_resource_name FROM persons WHERE id = ?", {person_id});
    // An unknown person, or one without a Google resource name, has nothing to send. The null test
    // has to come before the text is read.
    if (!row || row->is_null(1) || row->get<std::string>(1).empty()) return;
    const PersonRef person{person_id, row->get<std::string>(0)};
    const auto rn = row->get<std::string>(1);
    for (const auto& link : TagGoogleLink::of_tag(db_, tag_id)) {
        if (!link.is_active || !link.google_group_resource_name) continue;
        // Links that only read from Google must not be written to.
        if (link.sync_direction != "bidirectional" && link.sync_direction != "to_google") continue;
        try {
            if (added)
                add_members_to_label(link.google_account_id, *link.google_group_resource_name, {rn});
            else
                remove_members_from_label(link.google_account_id, *link.google_group_resource_name, {rn});
            audit(db_, link, added ? "member_added_to_google" : "member_removed_from_google", "to_google", person, rn);
        } catch (const std::exception& e) {
            // The direction is left empty for an error; the status and message carry what
            // happened.
            audit(db_, link, "error", std::nullopt, person, rn, std::string(e.what()));
        }
    }
    // One commit for the log rows of all links, after the last request.
    db_.commit();
}

void TagLabelSyncService::on_person_added_to_tag(const db::Uuid& person_id, const db::Uuid& tag_id) {
    on_membership_change(person_id, tag_id, true);
}
void TagLabelSyncService::on_person_removed_from_tag(const db::Uuid& person_id, const db::Uuid& tag_id) {
    on_membership_change(person_id, tag_id, false);
}

// Finds labels of the account whose names resemble the tag's and counts how the members overlap.
// It reads only; an unknown tag or account gives an empty list instead of an error.
std::vector<LabelConflict> TagLabelSyncService::detect_conflicts(const db::Uuid& tag_id,
                                                                 const db::Uuid& google_account_id) {
    auto tag = models::Tag::find(db_, tag_id);
    auto account = GoogleAccount::find(db_, google_account_id);
    if (!tag || !account) return {};
    const auto labels = list_google_labels(google_account_id);
    // Counts each tagged person, also those without a resource name, so this number can be larger
    // than common_members plus only_in_tag.
    const auto tag_count =
        db_.scalar<long long>("SELECT COUNT(DISTINCT person_id) FROM person_tags WHERE tag_id = ?", {tag_id});
    std::vector<LabelConflict> out;
    for (const auto& l : labels) {
        // Must be above 0.7. "Friend" and "Friends" share 4 of 5 pieces, 0.8, and pass; "Team" and
        // "Teams" share 2 of 3, about 0.67, and are skipped. Members are fetched only for labels
        // that pass, which saves a request for each of the others.
        if (name_similarity(tag->name, l.name) <= 0.7) continue;
        const auto members = get_label_members(google_account_id, l.resource_name);
        const auto tagged = tag_member_resources(db_, tag_id);
        const std::unordered_set<std::string> in_label(members.begin(), members.end()),
            in_tag(tagged.begin(), tagged.end());
        LabelConflict c;
        c.tag_name = tag->name;
        c.label_name = l.name;
        c.label_resource_name = l.resource_name;
        c.tag_member_count = tag_count;
        c.label_member_count = l.member_count;
        // The conditional picks the counter itself, and the increment goes to the one chosen. With
        // tag {a, b} and label {b, c}, each of the three counters ends at 1.
        for (const auto& r : tagged) (in_label.count(r) ? c.common_members : c.only_in_tag) += 1;
        // Goes over the set and not the list, so a member that was listed twice counts once.
        for (const auto& r : in_label) c.only_in_label += in_tag.count(r) ? 0 : 1;
        c.google_account_email = account->email;
        out.push_back(std::move(c));
    }
    return out;
}

TagLabelSyncService get_tag_label_sync_service(AppContext& ctx, db::Session& db) { return {ctx, db}; }

}  // namespace qv::services
