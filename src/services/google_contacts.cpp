/*
 * Brings Google contacts into the local persons, sends persons to Google, and deletes on either
 * side. A sync loads in-memory indexes of the stored persons, fetches the contacts, matches each
 * through the indexes, and fills or creates a person inside one transaction; new keys enter the
 * indexes at once, so later contacts of the run see them. Tag attachments are queued and have to
 * be flushed before the commit. Push, pull and delete handle one person and commit for themselves.
 * Failures carry a cause, from which the deletion messages are chosen.
 */
#include "services/google_contacts.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_set>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "db/savepoint.hpp"
#include "models/google_account.hpp"
#include "models/person.hpp"
#include "models/person_google_link.hpp"
#include "models/tag.hpp"
#include "services/app_context.hpp"
#include "services/encryption.hpp"
#include "services/google/errors.hpp"
#include "services/google/google_services.hpp"

namespace qv::services {

namespace {

using google::GoogleApiError;
using google::GoogleTokenRefreshError;
using models::GoogleAccount;
using models::Person;
using models::PersonGoogleLink;
using Json = nlohmann::json;

const std::shared_ptr<spdlog::logger>& log() {
    static const auto l = core::logger("services.google_contacts");
    return l;
}

constexpr const char* kConnectionFields =
    "names,nicknames,emailAddresses,phoneNumbers,photos,organizations,metadata,birthdays,biographies,addresses,"
    "memberships,urls";
constexpr const char* kOtherContactFields = "names,emailAddresses,phoneNumbers,photos,metadata";
constexpr const char* kPushFields =
    "names,nicknames,emailAddresses,phoneNumbers,organizations,birthdays,addresses,biographies,metadata,urls";
// Memberships are not asked for here, and fetch_and_update_person accordingly hands the parser an
// empty group map.
constexpr const char* kGetFields =
    "names,nicknames,emailAddresses,phoneNumbers,photos,organizations,metadata,birthdays,biographies,addresses,urls";
constexpr const char* kSearchFields =
    "names,emailAddresses,phoneNumbers,photos,organizations,birthdays,biographies,addresses,urls,metadata";

// Text as a column of `width` code points holds it.
std::string fit(std::string_view text, std::size_t width) { return core::utf8_truncate(text, width); }
std::string fit(const std::string& text, std::size_t width) { return core::utf8_truncate(text, width); }
// Keeps an absent value absent, so a missing field is not turned into an empty text.
std::optional<std::string> fit_opt(const std::optional<std::string>& text, std::size_t width) {
    if (!text) return std::nullopt;
    return fit(std::string_view(*text), width);
}
// Absent and empty count alike. The filling rules of update_person_from_contact rest on this: a
// column holding an empty text is still open to Google's value.
bool empty(const std::optional<std::string>& s) { return !s || s->empty(); }

// Accepts JSON of any shape. A value that is no object, a missing key and an entry that is no
// string all give nullopt, so callers can read Google's answers without checking types first.
std::optional<std::string> text_at(const Json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Only a JSON true under metadata.primary counts; a missing or differently typed flag reads as
// false.
bool primary_flag(const Json& entry) {
    if (!entry.is_object()) return false;
    auto m = entry.find("metadata");
    if (m == entry.end() || !m->is_object()) return false;
    auto p = m->find("primary");
    return p != m->end() && p->is_boolean() && p->get<bool>();
}

// The e-mail row for one entry of a contact, unless the address is empty, too
// long for the column or (lower-cased) among `have`.
std::optional<models::PersonEmail> email_row(const db::Uuid& person_id, const Json& entry,
                                             const std::vector<std::string>& have, std::string& lower) {
    // On success `lower` holds the comparison key. The caller adds it to `have` itself, and only
    // after the row has gone in, because the insert may still fail.
    auto value = text_at(entry, "value");
    // The length is counted in code points. A longer address is dropped and not cut, since a
    // shortened address would be a different one.
    if (empty(value) || core::utf8_length(*value) > 255) return std::nullopt;
    lower = core::to_lower_unicode(*value);
    if (std::find(have.begin(), have.end(), lower) != have.end()) return std::nullopt;
    models::PersonEmail row;
    row.person_id = person_id;
    row.email = *value;
    row.label = google::map_email_type(text_at(entry, "type").value_or(""));
    row.is_primary = false;
    return row;
}

// The separator keeps the two parts distinct: without it ("an", "nlee") and ("ann", "lee") would
// give the same key.
std::string name_key(const std::pair<std::string, std::string>& n) { return n.first + '\x1f' + n.second; }
// The account comes first and is closed by "|", so all links of one account share a prefix. The
// name-only step of match_contact_to_person depends on that layout.
std::string link_key(const db::Uuid& account, std::string_view resource) {
    return account.str() + '|' + std::string(resource);
}

// A resource name that may stand in an address: "people/" or
// "otherContacts/" followed by letters, digits, "-" or "_".
bool valid_resource_name(std::string_view name) {
    std::string_view id;
    if (name.rfind("people/", 0) == 0)
        id = name.substr(7);
    else if (name.rfind("otherContacts/", 0) == 0)
        id = name.substr(14);
    else
        return false;
    // The id must be non-empty and free of "/", ":" and "?", as the name is pasted into request
    // paths: "people/c12" passes, while "people/" and "people/c12/x" do not.
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Runs `f` so that a database failure undoes only what `f` wrote.
template <class F>
bool in_savepoint(db::Session& db, F&& f) {
    // Only a DatabaseError becomes false; any other exception travels on to the caller. On
    // databases that refuse further statements after an error, going back to the savepoint is what
    // lets the surrounding transaction continue.
    db::Savepoint step(db, "qv_contact_step");
    try {
        f();
        step.release();
        return true;
    } catch (const db::DatabaseError& e) {
        step.roll_back();
        log()->warn("contacts sync: a step was abandoned: {}", e.what());
        return false;
    }
}

ContactsFailure cause_of(const GoogleApiError& e) {
    switch (e.google_status()) {
    case 401: return ContactsFailure::unauthorized;
    case 403: return ContactsFailure::forbidden;
    case 404: return ContactsFailure::not_found;
    default: return ContactsFailure::other;
    }
}

std::optional<std::string> date_text(const std::optional<db::Date>& d) {
    if (!d) return std::nullopt;
    const std::chrono::year_month_day ymd{*d};
    char buf[16];
    // Zero padding gives each date one spelling, such as 1990-03-05, so two captures of the same
    // date compare equal.
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return std::string(buf);
}

// The reported fields of a person, as comparable texts.
std::vector<std::optional<std::string>> capture_person_fields(const Person& p) {
    // The order must match PULL_REPORTED_FIELDS entry by entry, since merge_found compares by
    // position and reports the name at that position. Index 5, for example, is the birthday in
    // both. A field added to one list has to be added at the same place in the other.
    return {p.first_name, p.last_name, p.phone,    p.profile_picture, p.title,   date_text(p.birthday),
            p.notes,      p.location,  p.nickname, p.linkedin,        p.twitter, p.website};
}

// The error of a Google step of push, pull or delete, by the kind of failure.
[[noreturn]] void raise_google(const std::exception& e, std::string_view fallback_prefix) {
    const std::string text = e.what();
    // The exception arrives as its base class, so the kind is found by dynamic type. A failed
    // token renewal gets a cause of its own; a 401 or 403 from the API is sorted next; everything
    // else keeps its text behind the caller's prefix.
    if (dynamic_cast<const GoogleTokenRefreshError*>(&e))
        throw ContactsAuthError("Authentication failed: " + text, ContactsFailure::token_expired);
    if (const auto* api = dynamic_cast<const GoogleApiError*>(&e)) {
        if (api->google_status() == 401) throw ContactsAuthError("Authentication failed: " + text);
        if (api->google_status() == 403)
            throw ContactsAPIError("Permission denied: " + text, ContactsFailure::forbidden);
    }
    throw ContactsServiceError(std::string(fallback_prefix) + text);
}

}  // namespace

const std::vector<std::string_view> PULL_REPORTED_FIELDS = {"first_name", "last_name", "phone",   "profile_picture",
                                                            "title",      "birthday",  "notes",   "location",
                                                            "nickname",   "linkedin",  "twitter", "website"};

// ---------------------------------------------------------------- small public helpers

std::optional<DeleteScope> parse_delete_scope(std::string_view text) {
    // The comparison is exact and case-sensitive, and unknown text gives nullopt instead of a
    // default scope. to_string returns the same three words, so the two functions have to change
    // together.
    if (text == "quorvella_only") return DeleteScope::quorvella_only;
    if (text == "google_only") return DeleteScope::google_only;
    if (text == "both") return DeleteScope::both;
    return std::nullopt;
}

std::string_view to_string(DeleteScope scope) {
    switch (scope) {
    case DeleteScope::quorvella_only: return "quorvella_only";
    case DeleteScope::google_only: return "google_only";
    case DeleteScope::both: break;
    }
    return "both";
}

std::string google_deletion_failed(std::string_view detail) {
    return "Google deletion failed: " + std::string(detail) + ". Try choosing 'Quorvella Only' to delete locally.";
}

std::string deletion_error_text(const ContactsServiceError& e) {
    // The cause alone picks the message. The first four causes have fixed texts that hide the
    // exception's own wording; not_found and other fall through to the general text, which quotes
    // it.
    switch (e.cause()) {
    case ContactsFailure::token_expired: return std::string(GOOGLE_AUTH_EXPIRED);
    case ContactsFailure::unauthorized: return std::string(GOOGLE_AUTH_FAILED);
    case ContactsFailure::forbidden: return std::string(GOOGLE_PERMISSION_DENIED);
    case ContactsFailure::no_account: return std::string(GOOGLE_NO_ACCOUNT);
    case ContactsFailure::not_found:
    case ContactsFailure::other: break;
    }
    return google_deletion_failed(e.what());
}

namespace {
// Absent text is written as JSON null, so the key is present in the answer either way.
db::Json opt_text(const std::optional<std::string>& s) { return s ? db::Json(*s) : db::Json(nullptr); }
}  // namespace

db::Json DeleteResult::to_json() const {
    return {{"success", success},
            {"person_id", person_id},
            {"person_name", person_name},
            {"quorvella_deleted", quorvella_deleted},
            {"google_deleted", google_deleted},
            {"google_resource_name", opt_text(google_resource_name)},
            {"error", opt_text(error)}};
}

db::Json BulkDeleteResult::to_json() const {
    db::Json list = db::Json::array();
    for (const auto& r : results) list.push_back(r.to_json());
    return {{"success", success},
            {"total_requested", total_requested},
            {"quorvella_deleted", quorvella_deleted},
            {"google_deleted", google_deleted},
            {"failed", failed},
            {"errors", errors},
            {"results", std::move(list)}};
}

// ---------------------------------------------------------------- indexes

// One person as the matcher sees it.
struct Keyed {
    db::Uuid id;
    std::string name;                             // name_key of the normalised first and last name
    std::string last;                             // normalised last name
    std::vector<std::string> emails;              // lower-cased: child rows, then legacy pieces with "@"
    std::vector<std::string> phones;              // digit keys: child rows and the legacy column
    std::optional<std::string> linkedin_url_key;  // from the `linkedin` address
    // Settles ties between persons of the same name in the last matching step; a person without a
    // time ranks behind one that has it.
    std::optional<db::Timestamp> created_at;
    std::vector<std::string> links;         // link_key of each of its Google links
    // Kept apart from `emails`, because an address that stands only in the legacy column still
    // needs a row of its own, which update_person_from_contact then adds.
    std::vector<std::string> child_emails;  // lower-cased addresses of its e-mail rows
};

// The maps hold positions in `people` and not pointers, because the vector grows while a run
// creates persons. Each list of positions keeps the order of insertion, and the single-identifier
// steps of the matcher take its first entry, so the order in which build_person_indexes reads the
// rows decides who wins a shared address or number.
struct ContactsService::Indexes {
    bool built = false;
    std::vector<Keyed> people;
    std::unordered_map<std::string, std::size_t> by_id, by_resource, by_link;
    std::unordered_map<std::string, db::Uuid> link_ids;  // link_key → link row
    std::unordered_map<std::string, std::vector<std::size_t>> by_name, by_email, by_phone, by_linkedin;

    static void add_unique(std::vector<std::size_t>& list, std::size_t i) {
        if (std::find(list.begin(), list.end(), i) == list.end()) list.push_back(i);
    }
    static void push_unique(std::vector<std::string>& list, std::string v) {
        if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(std::move(v));
    }
    std::size_t slot(const db::Uuid& id) {
        // emplace offers the present size as the position, which is right only because the new
        // entry is appended directly afterwards. For a known id the offer is ignored and the
        // existing position returned.
        auto [it, fresh] = by_id.emplace(id.str(), people.size());
        if (fresh) {
            people.push_back({});
            people.back().id = id;
        }
        return it->second;
    }
    void add_email(std::size_t i, const std::string& lower) {
        if (lower.empty()) return;
        push_unique(people[i].emails, lower);
        add_unique(by_email[lower], i);
    }
    void add_phone(std::size_t i, std::string_view text) {
        // Text from which no phone key can be made stays out of the index, so it cannot match
        // anything.
        auto key = google::phone_key(text);
        if (!key) return;
        push_unique(people[i].phones, *key);
        add_unique(by_phone[*key], i);
    }
    void add_link(std::size_t i, const std::string& key) {
        // A link has one owner. When it changes hands the key must leave the former owner's list,
        // or the name-only match would go on treating that person as tied to this contact.
        if (auto old = by_link.find(key); old != by_link.end() && old->second != i) {
            auto& l = people[old->second].links;
            l.erase(std::remove(l.begin(), l.end(), key), l.end());
        }
        by_link[key] = i;
        push_unique(people[i].links, key);
    }
    // Name, LinkedIn and resource name of one person.
    void add_basics(std::size_t i, const std::optional<std::string>& first, const std::optional<std::string>& last,
                    const std::optional<std::string>& linkedin, const std::optional<std::string>& linkedin_id,
                    const std::optional<std::string>& resource, std::optional<db::Timestamp> created) {
        auto& k = people[i];
        k.created_at = created;
        // If two persons carry the same resource name, the one added later is the one found by it.
        if (resource && !resource->empty()) by_resource[*resource] = i;
        auto n = google::normalize_name_for_matching(first, last);
        k.last = n.second;
        // A person without any name is left out of by_name; otherwise all nameless persons would
        // share one key and look like namesakes.
        if (!n.first.empty() || !n.second.empty()) {
            k.name = name_key(n);
            add_unique(by_name[k.name], i);
        }
        if (linkedin) k.linkedin_url_key = google::normalize_linkedin_url(*linkedin);
        // The stored LinkedIn id takes precedence over the key derived from the address.
        // linkedin_url_key is still set from the address alone, because the step that combines
        // name and identifier compares that one.
        std::optional<std::string> key;
        if (!empty(linkedin_id))
            key = core::to_lower_ascii(*linkedin_id);
        else
            key = k.linkedin_url_key;
        if (key) add_unique(by_linkedin[*key], i);
    }
};

// Lets a label be resolved to its tag once and gathers the person-tag rows for writing in bulk.
// Whoever owns the transaction must call flush_tag_links before committing, or the queued rows
// miss it.
struct ContactsService::Tags {
    std::unordered_map<std::string, db::Uuid> by_label;  // trimmed, lower-cased label → tag
    std::vector<std::pair<db::Uuid, db::Uuid>> pending;  // (person, tag) not yet written
};

// Without an AppContext the service can still match contacts and write persons, but client_for
// throws, so nothing that needs Google works.
ContactsService::ContactsService(db::Session& db)
    : db_(db), index_(std::make_unique<Indexes>()), tags_(std::make_unique<Tags>()) {}
ContactsService::ContactsService(AppContext& ctx, db::Session& db) : ContactsService(db) { ctx_ = &ctx; }
// Defined here because Indexes and Tags are complete only in this file, and unique_ptr needs the
// complete type to delete them.
ContactsService::~ContactsService() = default;
// The source object loses its indexes and tag queue, which the methods use without a null check,
// so after the move it may only be destroyed.
ContactsService::ContactsService(ContactsService&& o) noexcept
    : db_(o.db_), ctx_(o.ctx_), groups_(std::move(o.groups_)), index_(std::move(o.index_)), tags_(std::move(o.tags_)) {}

void ContactsService::build_person_indexes() {
    auto& ix = *index_;
    // The load happens once per object. Later calls return here until a failed sync clears
    // `built`, so changes made to the tables by others in the meantime are not noticed.
    if (ix.built) return;
    // Starts from empty maps, because a failed run leaves entries behind for persons that were
    // never stored.
    ix = Indexes{};
    // Reading the oldest persons first puts them at the front of the name and LinkedIn lists, so a
    // match by LinkedIn alone returns the oldest holder.
    for (const auto& r : db_.query("SELECT id, first_name, last_name, email, phone, linkedin, linkedin_id, "
                                   "google_resource_name, created_at FROM persons ORDER BY created_at, id")) {
        const auto i = ix.slot(r.get<db::Uuid>(0));
        ix.add_basics(i, r.opt<std::string>(1), r.opt<std::string>(2), r.opt<std::string>(5), r.opt<std::string>(6),
                      r.opt<std::string>(7), r.opt<db::Timestamp>(8));
    }
    // E-mail rows first, then the legacy column's pieces.
    for (const auto& r : db_.query("SELECT person_id, email FROM person_emails ORDER BY created_at, id")) {
        auto it = ix.by_id.find(r.get<db::Uuid>(0).str());
        // A person stored after the first query has no slot, and its rows are passed over here and
        // in the loops below.
        if (it == ix.by_id.end()) continue;
        auto lower = core::to_lower_unicode(r.get<std::string>(1));
        Indexes::push_unique(ix.people[it->second].child_emails, lower);
        ix.add_email(it->second, lower);
    }
    for (const auto& r :
         db_.query("SELECT id, email, phone FROM persons WHERE email IS NOT NULL OR phone IS NOT NULL")) {
        auto it = ix.by_id.find(r.get<db::Uuid>(0).str());
        if (it == ix.by_id.end()) continue;
        // The legacy column may hold several comma-separated pieces, and those without "@" are
        // ignored. These addresses serve matching only and do not enter child_emails.
        if (auto legacy = r.opt<std::string>(1))
            for (const auto& piece : core::split_trimmed(*legacy, ","))
                if (piece.find('@') != std::string::npos) ix.add_email(it->second, core::to_lower_unicode(piece));
        if (auto phone = r.opt<std::string>(2)) ix.add_phone(it->second, *phone);
    }
    // The numbers of the persons table were indexed just before. If two persons share a number,
    // the one holding it in that table is therefore found before one who has it only in a
    // person_phones row.
    for (const auto& r : db_.query("SELECT person_id, phone FROM person_phones ORDER BY created_at, id")) {
        auto it = ix.by_id.find(r.get<db::Uuid>(0).str());
        if (it != ix.by_id.end()) ix.add_phone(it->second, r.get<std::string>(1));
    }
    for (const auto& r :
         db_.query("SELECT person_id, google_account_id, google_resource_name, id FROM person_google_links")) {
        auto it = ix.by_id.find(r.get<db::Uuid>(0).str());
        if (it == ix.by_id.end()) continue;
        const auto key = link_key(r.get<db::Uuid>(1), r.get<std::string>(2));
        ix.add_link(it->second, key);
        // Remembering the row id lets record_link refresh a known link with one UPDATE and no
        // search.
        ix.link_ids[key] = r.get<db::Uuid>(3);
    }
    // Set last, so that a query which throws leaves the indexes unbuilt and the next call loads
    // them afresh.
    ix.built = true;
}

// Tries rules from the strongest evidence to the weakest and returns at the first hit. Without
// account_id the lookup by link row and the check for other linked contacts are left out; the
// remaining rules work the same.
std::optional<db::Uuid> ContactsService::match_contact_to_person(const GoogleContact& contact,
                                                                 const std::optional<db::Uuid>& account_id) {
    build_person_indexes();
    auto& ix = *index_;
    const auto emails = contact.email_keys();
    const auto phones = contact.phone_keys();
    const auto linkedin = contact.linkedin_key();
    const auto name = google::normalize_name_for_matching(contact.given_name, contact.family_name);
    const bool has_name = !name.first.empty() || !name.second.empty();
    auto person = [&](std::size_t i) { return std::optional<db::Uuid>(ix.people[i].id); };

    // 1. The contact itself: its link row in this account, else a person's resource name.
    if (account_id)
        if (auto it = ix.by_link.find(link_key(*account_id, contact.resource_name)); it != ix.by_link.end())
            return person(it->second);
    if (auto it = ix.by_resource.find(contact.resource_name); it != ix.by_resource.end()) return person(it->second);

    // Looked up once for the combined step and for the name-only step. The pointer stays valid
    // because the function does not change the maps.
    const std::vector<std::size_t>* same_name = nullptr;
    if (has_name)
        if (auto it = ix.by_name.find(name_key(name)); it != ix.by_name.end()) same_name = &it->second;

    // 2. The name and one identifier.
    if (same_name)
        for (auto i : *same_name) {
            // Example: of two persons called Ann Lee, the one whose phone key the contact carries
            // is returned, even when the other was created earlier.
            const auto& k = ix.people[i];
            auto shares = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
                return std::any_of(a.begin(), a.end(),
                                   [&](const auto& x) { return std::find(b.begin(), b.end(), x) != b.end(); });
            };
            if (shares(k.emails, emails) || shares(k.phones, phones) ||
                (linkedin && k.linkedin_url_key && *k.linkedin_url_key == *linkedin))
                return person(i);
        }
    // 3-5. One identifier alone.
    for (const auto& e : emails)
        if (auto it = ix.by_email.find(e); it != ix.by_email.end() && !it->second.empty()) return person(it->second[0]);
    // Numbers are tried only after every address has failed, so an e-mail match outranks a phone
    // match whatever the age of the persons.
    for (const auto& p : phones)
        if (auto it = ix.by_phone.find(p); it != ix.by_phone.end() && !it->second.empty()) return person(it->second[0]);
    if (linkedin)
        if (auto it = ix.by_linkedin.find(*linkedin); it != ix.by_linkedin.end() && !it->second.empty())
            return person(it->second[0]);
    // 6. The name alone: only with a last name, and never into a person that
    // is linked to another contact of this account (two people who share a
    // name are not one).
    if (same_name && !name.second.empty()) {
        std::optional<std::size_t> best;
        // Example: for account A the prefix is "A|". A namesake with the link "A|people/c1" is
        // passed over when the contact is people/c2, whereas a link that begins with "B|" does not
        // rule the person out.
        const std::string prefix = account_id ? account_id->str() + '|' : std::string();
        for (auto i : *same_name) {
            const auto& k = ix.people[i];
            if (account_id && std::any_of(k.links.begin(), k.links.end(), [&](const std::string& l) {
                    return l.rfind(prefix, 0) == 0 && l != prefix + contact.resource_name;
                }))
                continue;
            if (!best) {
                best = i;
                continue;
            }
            const auto& b = ix.people[*best];
            // The earliest creation time wins, a known time beats a missing one, and with neither
            // the smaller id text decides. Equal times keep the candidate found first.
            const bool earlier = k.created_at && b.created_at     ? *k.created_at < *b.created_at
                                 : (k.created_at || b.created_at) ? k.created_at.has_value()
                                                                  : k.id.str() < b.id.str();
            if (earlier) best = i;
        }
        if (best) return person(*best);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- Google

std::unique_ptr<google::GoogleApiClient> ContactsService::client_for(const GoogleAccount& account) {
    // Everything that can go wrong while the credential is rebuilt, from a missing key to
    // unreadable data, leaves here as ContactsAuthError, so callers need not know the errors of
    // the encryption layer.
    if (!ctx_) throw ContactsAuthError("Failed to get credentials: no Google access in this context");
    try {
        return google::authorized_client(*ctx_, account);
    } catch (const std::exception& e) {
        throw ContactsAuthError(std::string("Failed to get credentials: ") + e.what());
    }
}

std::map<std::string, std::string> ContactsService::fetch_contact_groups(google::GoogleApiClient& api) {
    std::map<std::string, std::string> out;
    const auto url = google::google_endpoints(*ctx_).people + "/contactGroups";
    std::string token;
    try {
        do {
            google::Query q{{"pageSize", "200"}};
            if (!token.empty()) q.emplace_back("pageToken", token);
            auto page = api.get(url, q);
            if (page.contains("contactGroups") && page["contactGroups"].is_array())
                for (const auto& g : page["contactGroups"]) {
                    auto type = text_at(g, "groupType"), name = text_at(g, "name"), rn = text_at(g, "resourceName");
                    // Groups that Google defines itself are left out, as are groups without a name
                    // or a resource name, so they do not end up as tags.
                    if (type == std::optional<std::string>("SYSTEM_CONTACT_GROUP") || empty(name) || !rn) continue;
                    out[*rn] = *name;
                }
            token = text_at(page, "nextPageToken").value_or("");
        } while (!token.empty());
    } catch (const google::GoogleError& e) {
        // A failed listing does not stop the sync: the groups read up to that page are returned
        // and the rest are missing for this run.
        log()->warn("contact groups: listing stopped: {}", e.what());
    }
    return out;
}

FetchedContacts ContactsService::fetch_contacts(const GoogleAccount& account, bool include_other_contacts) {
    std::unique_ptr<google::GoogleApiClient> api;
    // Handled apart from the requests below, so that a credential failure gets the same "Failed to
    // fetch contacts" prefix as theirs.
    try {
        api = client_for(account);
    } catch (const ContactsAuthError& e) {
        throw ContactsAuthError(std::string("Failed to fetch contacts: ") + e.what());
    }
    FetchedContacts out;
    const auto base = google::google_endpoints(*ctx_).people;
    // Walks all pages of one listing. The query is copied for each request, the first one carries
    // no token, and an answer without nextPageToken ends the loop. An exception leaves with the
    // entries of earlier pages already handed to `each`.
    auto pages = [&](const std::string& url, const google::Query& query, const char* list, auto&& each) {
        std::string token;
        do {
            auto q = query;
            if (!token.empty()) q.emplace_back("pageToken", token);
            auto page = api->get(url, q);
            if (page.contains(list) && page[list].is_array())
                for (const auto& p : page[list]) each(p);
            token = text_at(page, "nextPageToken").value_or("");
        } while (!token.empty());
    };
    try {
        // Must come before the listings, because the parser receives the groups along with each
        // contact.
        groups_ = fetch_contact_groups(*api);
        pages(base + "/people/me/connections", {{"pageSize", "1000"}, {"personFields", kConnectionFields}},
              "connections", [&](const Json& p) {
                  if (auto c = google::parse_contact(p, groups_)) {
                      // Counted only after parsing, so `saved` is the number of saved contacts
                      // kept and not the number Google sent.
                      out.contacts.push_back(std::move(*c));
                      ++out.saved;
                  }
              });
        if (include_other_contacts) {
            // Starts with the addresses of all saved contacts, so a contact from the second
            // listing is dropped when its primary address, lower-cased, belongs to a saved one.
            // Saved contacts themselves are never dropped by this.
            std::unordered_set<std::string> seen;
            for (const auto& c : out.contacts)
                for (const auto& e : c.email_keys()) seen.insert(e);
            try {
                pages(base + "/otherContacts", {{"pageSize", "1000"}, {"readMask", kOtherContactFields}},
                      "otherContacts", [&](const Json& p) {
                          auto c = google::parse_contact(p, groups_);
                          if (!c) return;
                          if (auto primary = c->primary_email()) {
                              auto key = core::to_lower_unicode(*primary);
                              // The insert both tests and remembers, so repeats among the other
                              // contacts are removed as well. A contact without a primary address
                              // cannot be compared and is kept.
                              if (!key.empty() && !seen.insert(key).second) return;
                          }
                          out.contacts.push_back(std::move(*c));
                          ++out.other;
                      });
            } catch (const GoogleApiError& e) {
                // The account did not grant the other-contacts scope: keep what was read.
                if (e.google_status() != 403) throw;
                log()->info("other contacts of {} not readable: {}", account.email, e.what());
            }
        }
    } catch (const GoogleTokenRefreshError& e) {
        throw ContactsAuthError(std::string("Failed to fetch contacts: ") + e.what(), ContactsFailure::token_expired);
    } catch (const GoogleApiError& e) {
        // A 401 means the account has to be connected again and becomes an authentication error;
        // other statuses stay API errors and keep their cause.
        if (e.google_status() == 401) throw ContactsAuthError(std::string("Failed to fetch contacts: ") + e.what());
        throw ContactsAPIError(std::string("Google Contacts API error: ") + e.what(), cause_of(e));
    } catch (const google::GoogleError& e) {
        throw ContactsAPIError(std::string("Failed to fetch contacts: ") + e.what());
    } catch (const nlohmann::json::exception& e) {
        // An answer whose JSON has an unexpected shape ends the fetch as an API error instead of a
        // raw library exception.
        throw ContactsAPIError(std::string("Failed to fetch contacts: ") + e.what());
    }
    return out;
}

// ---------------------------------------------------------------- sync

namespace {
db::Timestamp now_of(AppContext* ctx) {
    // With a context the application's clock is used, cut to the microseconds that the database
    // timestamps take; without one the database layer supplies the time.
    if (!ctx) return db::utc_now();
    return std::chrono::time_point_cast<std::chrono::microseconds>(ctx->clock().now());
}
}  // namespace

// Makes the link row of this account and contact point to the given person. With indexes loaded,
// the two frequent cases avoid a search: a known link of the same person is refreshed by its row
// id, and an unknown link is inserted. A link that belongs to somebody else falls through to the
// lookup below, which moves it.
void ContactsService::record_link(const db::Uuid& person_id, const db::Uuid& account_id, const GoogleContact& contact) {
    if (contact.resource_name.empty()) return;
    const auto now = now_of(ctx_);
    // The key is built from the cut text, because that is what the row stores and what
    // build_person_indexes reads back.
    const auto resource = fit(contact.resource_name, 255);
    const auto key = link_key(account_id, resource);
    auto& ix = *index_;
    // Records only the row id. The owner is entered by the callers through add_link, which also
    // takes the key away from a former owner.
    auto insert_new = [&] {
        PersonGoogleLink l;
        l.person_id = person_id;
        l.google_account_id = account_id;
        l.google_resource_name = resource;
        l.google_etag = fit_opt(contact.etag, 100);
        l.synced_at = now;
        l.insert(db_);
        if (ix.built) ix.link_ids[key] = l.id;
    };
    if (ix.built) {
        // Known link of this very person: refresh it in place.
        auto id = ix.link_ids.find(key);
        auto owner = ix.by_link.find(key);
        auto self = ix.by_id.find(person_id.str());
        if (id != ix.link_ids.end() && owner != ix.by_link.end() && self != ix.by_id.end() &&
            owner->second == self->second) {
            // Without a new etag the stored one is left alone and only the time moves.
            if (contact.etag)
                db_.exec("UPDATE person_google_links SET synced_at = ?, google_etag = ? WHERE id = ?",
                         db::Params{now, fit(*contact.etag, 100), id->second});
            else
                db_.exec("UPDATE person_google_links SET synced_at = ? WHERE id = ?", db::Params{now, id->second});
            return;
        }
        if (id == ix.link_ids.end()) {
            // Not stored yet (the indexes know every stored link).
            insert_new();
            if (self != ix.by_id.end()) ix.add_link(self->second, key);
            return;
        }
    }
    if (auto link = PersonGoogleLink::find(db_, account_id, resource)) {
        if (link->person_id != person_id) {
            // The contact now belongs to this person: the other person keeps
            // no pointer to it, so deleting that one cannot delete this contact.
            db_.exec(
                "UPDATE persons SET google_resource_name = NULL, google_etag = NULL "
                "WHERE id = ? AND google_resource_name = ?",
                db::Params{link->person_id, resource});
            link->person_id = person_id;
        }
        link->synced_at = now;
        if (contact.etag) link->google_etag = fit_opt(contact.etag, 100);
        link->update(db_);
    } else {
        insert_new();
    }
    if (ix.built) {
        // Brings the indexes in line with the moved or newly stored row, so that a later contact
        // with this key finds the new owner.
        auto it = ix.by_id.find(person_id.str());
        if (it != ix.by_id.end()) ix.add_link(it->second, key);
    }
}

// Returns true when at least one tag was queued. The rows may still be unwritten at that point.
bool ContactsService::assign_tags_to_person(const db::Uuid& person_id, const std::vector<std::string>& labels,
                                            bool new_person) {
    if (labels.empty()) return false;
    std::vector<std::string> unique;
    std::set<std::string> forms;
    for (const auto& l : labels) {
        // Labels that differ only in case or surrounding spaces count once: " Friends" and
        // "friends" lead to one tag, looked up by the spelling that came first. A blank label is
        // dropped.
        auto form = core::to_lower_unicode(core::trim(l));
        if (form.empty() || !forms.insert(form).second) continue;
        unique.push_back(l);
    }
    if (unique.empty()) return false;
    // A person created a moment ago has no tag rows, so its query is saved. Tags still waiting in
    // `pending` are not in this set; a repeat of one is absorbed by the ON CONFLICT clause of the
    // flush.
    std::set<std::string> has;
    if (!new_person)
        for (const auto& r : db_.query("SELECT tag_id FROM person_tags WHERE person_id = ?", {person_id}))
            has.insert(r.get<db::Uuid>(0).str());
    bool attached = false;
    for (const auto& label : unique) {
        const auto form = core::to_lower_unicode(core::trim(label));
        db::Uuid tag_id;
        if (auto it = tags_->by_label.find(form); it != tags_->by_label.end()) {
            tag_id = it->second;
        } else {
            // A label whose tag can be neither found nor created is skipped, and the other labels
            // still go ahead.
            bool ok =
                in_savepoint(db_, [&] { tag_id = models::Tag::for_google_label(db_, fit(core::trim(label), 100)).id; });
            if (!ok) continue;
            tags_->by_label[form] = tag_id;
        }
        // Also catches two different labels that resolve to the same tag.
        if (!has.insert(tag_id.str()).second) continue;
        // Written with the others of the run (flush_tag_links), several per statement.
        tags_->pending.emplace_back(person_id, tag_id);
        attached = true;
    }
    // Keeps the queue from growing with the size of the address book. The test comes after the
    // loop, so one person's labels can carry it somewhat past 500.
    if (tags_->pending.size() >= 500) flush_tag_links();
    return attached;
}

void ContactsService::flush_tag_links() {
    // Has to run inside the transaction that created the persons and tags, since the rows refer to
    // them.
    auto& pending = tags_->pending;
    constexpr std::size_t per_statement = 100;
    for (std::size_t at = 0; at < pending.size(); at += per_statement) {
        // Example: 250 queued pairs are written as statements of 100, 100 and 50 rows.
        const auto n = std::min(per_statement, pending.size() - at);
        std::string sql = "INSERT INTO person_tags (person_id, tag_id) VALUES ";
        db::Params params;
        for (std::size_t i = 0; i < n; ++i) {
            sql += i ? ", (?, ?)" : "(?, ?)";
            params.push_back(pending[at + i].first);
            params.push_back(pending[at + i].second);
        }
        sql += " ON CONFLICT (person_id, tag_id) DO NOTHING";
        // A failed statement has been undone as a whole by its savepoint, so none of its rows is
        // stored when the single inserts begin.
        if (in_savepoint(db_, [&] { db_.exec(sql, params); })) continue;
        // One of them cannot be written: each on its own, so only that one is abandoned.
        for (std::size_t i = 0; i < n; ++i)
            in_savepoint(db_, [&] { models::PersonTag::attach(db_, pending[at + i].first, pending[at + i].second); });
    }
    // Rows that could not be written go too; they are not tried again.
    pending.clear();
}

// Inserts the person first and then the e-mail rows, tags and link, all of which carry its id.
// There is no transaction of its own, so the caller's commit or rollback decides about all of them
// together.
db::Uuid ContactsService::create_person_from_contact(const GoogleContact& contact, const db::Uuid& account_id) {
    const auto now = now_of(ctx_);
    Person p;
    // sync_contacts skips contacts without a display name, so the empty fallback matters only to
    // other callers.
    p.full_name = fit(contact.display_name.value_or(""), 300);
    p.first_name = fit_opt(contact.given_name, 150);
    p.last_name = fit_opt(contact.family_name, 150);
    p.title = contact.organization_title;
    p.profile_picture = contact.photo_url;
    p.birthday = contact.birthday;
    if (contact.notes) p.notes = google::biography_to_notes(*contact.notes);
    p.location = contact.formatted_address();
    p.nickname = fit_opt(contact.nickname, 150);
    p.google_resource_name = fit(contact.resource_name, 255);
    p.google_etag = fit_opt(contact.etag, 100);
    p.google_synced_at = now;
    // The custom fields take what has no column in this table: the contact's and account's ids,
    // the structured addresses and the URLs that were not recognised as LinkedIn, Twitter or a
    // website.
    Json custom = Json::object();
    custom["google_contact_id"] = contact.google_contact_id();
    custom["google_account_id"] = account_id.str();
    custom["imported_from"] = "google_contacts";
    if (!contact.addresses.empty()) custom["addresses"] = contact.addresses;
    // Only the first number is taken over, and it goes into the persons table; no person_phones
    // row is written here.
    if (!contact.phones.empty())
        if (auto v = text_at(contact.phones.front(), "value")) p.phone = fit(*v, 100);
    if (!contact.urls.empty()) {
        auto urls = google::parse_urls(contact.urls);
        if (urls.linkedin) {
            p.linkedin = urls.linkedin;
            p.linkedin_id = fit_opt(google::extract_linkedin_id(*urls.linkedin), 100);
        }
        p.twitter = urls.twitter;
        p.website = urls.website;
        if (!urls.other_urls.empty()) custom["other_urls"] = urls.other_urls;
    }
    p.custom_fields = std::move(custom);
    p.insert(db_);

    // Lists the addresses actually inserted. It stops repeats within the contact and later feeds
    // the indexes, so an address the database refused does not become a matching key.
    std::vector<std::string> kept;
    bool primary_taken = false;
    for (const auto& e : contact.emails) {
        std::string lower;
        auto made = email_row(p.id, e, kept, lower);
        if (!made) continue;
        auto& row = *made;
        // At most one address becomes primary. The flag is taken only after a successful insert,
        // so if the first primary entry is refused, a later one marked primary can still have the
        // place.
        row.is_primary = primary_flag(e) && !primary_taken;
        // A new person's addresses differ in lower case; beyond ASCII the
        // database may fold two of them alike, so those go in on their own.
        const bool ascii = std::all_of(lower.begin(), lower.end(), [](char c) { return (c & 0x80) == 0; });
        // The comma expression lets a plain insert count as success; if it fails, the exception
        // ends the whole run. A failure inside the savepoint costs only that address.
        if (ascii ? (row.insert(db_), true) : in_savepoint(db_, [&] { row.insert(db_); })) {
            kept.push_back(lower);
            primary_taken = primary_taken || row.is_primary;
        }
    }
    if (!contact.labels.empty()) assign_tags_to_person(p.id, contact.labels, true);

    // Makes the new person visible to the matcher, so a second contact with the same address or
    // number in this run is matched instead of creating a duplicate. The LinkedIn key is derived
    // from the address here, because no id is passed.
    if (index_->built) {
        auto& ix = *index_;
        const auto i = ix.slot(p.id);
        ix.add_basics(i, p.first_name, p.last_name, p.linkedin, std::nullopt, p.google_resource_name, p.created_at);
        for (const auto& e : kept) {
            Indexes::push_unique(ix.people[i].child_emails, e);
            ix.add_email(i, e);
        }
        if (p.phone) ix.add_phone(i, *p.phone);
    }
    // Comes after the slot has been made, because record_link enters the owner in the indexes only
    // for a person it finds there.
    record_link(p.id, account_id, contact);
    return p.id;
}

// Fills gaps and does not overwrite: a field that already has text keeps it, so local edits win
// over Google. The resource name, the etag and the sync time are the exceptions and follow the
// contact. The return value says whether something that counts was changed; a new etag or sync
// time alone does not.
bool ContactsService::update_person_from_contact(Person& person, const GoogleContact& contact,
                                                 const std::optional<db::Uuid>& account_id) {
    // Only the columns that change are written: a full write would re-index
    // the person's search text for every contact of the run.
    bool changed = false;
    // The person object is changed together with this list, so it mirrors the row after the
    // update. merge_found relies on that when it compares the fields before and after.
    std::vector<std::pair<std::string_view, db::Value>> columns;
    auto value_of = [](const std::optional<std::string>& v) { return v ? db::Value(*v) : db::Value(nullptr); };
    auto set = [&](std::string_view column, db::Value v, bool counts = true) {
        columns.emplace_back(column, std::move(v));
        changed = changed || counts;
    };
    // A width of 0 means no cutting. Example: a stored title "CTO" stays when the contact says
    // "CEO", while an empty one becomes "CEO".
    auto fill = [&](std::string_view column, std::optional<std::string>& field, const std::optional<std::string>& value,
                    std::size_t width = 0) {
        if (empty(field) && !empty(value)) {
            field = width ? fit_opt(value, width) : value;
            set(column, value_of(field));
        }
    };
    fill("first_name", person.first_name, contact.given_name, 150);
    fill("last_name", person.last_name, contact.family_name, 150);
    if (empty(person.phone) && !contact.phones.empty())
        fill("phone", person.phone, text_at(contact.phones.front(), "value"), 100);
    fill("profile_picture", person.profile_picture, contact.photo_url);
    fill("title", person.title, contact.organization_title);
    if (!person.birthday && contact.birthday) {
        person.birthday = contact.birthday;
        set("birthday", db::Value(db::DateValue{*contact.birthday}));
    }
    if (contact.notes) fill("notes", person.notes, google::biography_to_notes(*contact.notes));
    fill("location", person.location, contact.formatted_address());
    fill("nickname", person.nickname, contact.nickname, 150);
    if (!contact.urls.empty()) {
        auto urls = google::parse_urls(contact.urls);
        // Address and id are written as a pair. If the person already has an address but no id,
        // the id is worked out from the stored address and not from the contact's, so the two
        // cannot describe different profiles.
        if (empty(person.linkedin) && urls.linkedin) {
            person.linkedin = urls.linkedin;
            person.linkedin_id = fit_opt(google::extract_linkedin_id(*urls.linkedin), 100);
            set("linkedin", value_of(person.linkedin));
            set("linkedin_id", value_of(person.linkedin_id));
        } else if (!empty(person.linkedin) && empty(person.linkedin_id)) {
            if (auto id = google::extract_linkedin_id(*person.linkedin)) {
                person.linkedin_id = fit(*id, 100);
                set("linkedin_id", value_of(person.linkedin_id));
            }
        }
        fill("twitter", person.twitter, urls.twitter);
        fill("website", person.website, urls.website);
    }
    // The person's own pointer names the contact merged last. Earlier contacts stay reachable
    // through their rows in person_google_links.
    if (!contact.resource_name.empty() && person.google_resource_name != contact.resource_name) {
        person.google_resource_name = fit(contact.resource_name, 255);
        set("google_resource_name", value_of(person.google_resource_name));
        if (index_->built)
            if (auto it = index_->by_id.find(person.id.str()); it != index_->by_id.end())
                index_->by_resource[contact.resource_name] = it->second;
    }
    // Compared in its cut form, because that is what the column holds; an etag of more than 100
    // characters would otherwise look new on each run.
    if (contact.etag && person.google_etag != fit(*contact.etag, 100)) {
        person.google_etag = fit(*contact.etag, 100);
        set("google_etag", value_of(person.google_etag), false);
    }
    // Set on each call, which also guarantees that `columns` has an entry and the UPDATE below has
    // something to assign.
    person.google_synced_at = now_of(ctx_);
    set("google_synced_at", db::Value(*person.google_synced_at), false);
    // A value that is missing or no object is replaced by an empty object. That object lacks
    // google_contact_id, so it is sure to be written further down.
    if (!person.custom_fields || !person.custom_fields->is_object()) person.custom_fields = Json::object();
    auto& custom = *person.custom_fields;
    bool custom_changed = false;
    if (!custom.contains("google_contact_id")) {
        custom["google_contact_id"] = contact.google_contact_id();
        custom_changed = true;
    }
    // Keys already present are kept, so the account that supplied the person first remains
    // recorded when a second account carries the same contact.
    if (account_id && !custom.contains("google_account_id")) {
        custom["google_account_id"] = account_id->str();
        custom_changed = true;
    }
    if (!custom.contains("addresses") && !contact.addresses.empty()) {
        custom["addresses"] = contact.addresses;
        custom_changed = true;
    }
    if (custom_changed) set("custom_fields", db::Value(db::JsonValue{custom}));
    {
        std::string sql = "UPDATE persons SET ";
        db::Params params;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            sql += (i ? ", " : "") + std::string(columns[i].first) + " = ?";  // names from the code above
            params.push_back(std::move(columns[i].second));
        }
        sql += " WHERE id = ?";
        params.push_back(person.id);
        db_.exec(sql, params);
    }

    // Addresses the person's e-mail rows lack.
    Keyed* keyed = nullptr;
    // The pointer leads into the `people` vector. It stays valid because nothing below adds a
    // person, and the subtraction further down turns it back into the position that add_email
    // wants.
    if (index_->built)
        if (auto it = index_->by_id.find(person.id.str()); it != index_->by_id.end())
            keyed = &index_->people[it->second];
    // Without indexes the same lower-cased set is read from the database, so the rest of the
    // function works alike in a single pull and in a sync.
    std::vector<std::string> have;
    if (keyed)
        have = keyed->child_emails;
    else
        for (const auto& r : db_.query("SELECT email FROM person_emails WHERE person_id = ?", {person.id}))
            have.push_back(core::to_lower_unicode(r.get<std::string>(0)));
    for (const auto& e : contact.emails) {
        std::string lower;
        auto made = email_row(person.id, e, have, lower);
        if (!made) continue;
        auto& row = *made;
        // A refused row is skipped and the update carries on. The rows go in as non-primary, as
        // email_row made them, so an existing primary address keeps its rank.
        if (!in_savepoint(db_, [&] { row.insert(db_); })) continue;
        have.push_back(lower);
        changed = true;
        if (keyed) {
            Indexes::push_unique(keyed->child_emails, lower);
            index_->add_email(static_cast<std::size_t>(keyed - index_->people.data()), lower);
        }
    }
    if (assign_tags_to_person(person.id, contact.labels)) changed = true;
    if (account_id) record_link(person.id, *account_id, contact);
    return changed;
}

ContactsSyncResult ContactsService::sync_contacts(const db::Uuid& account_id, bool include_other_contacts) {
    auto account = GoogleAccount::find(db_, account_id);
    if (!account) throw ContactsServiceError("Account not found: " + account_id.str());
    // The indexes and all of Google's answers are gathered before begin, so the transaction does
    // not stay open while requests are running.
    build_person_indexes();
    auto fetched = fetch_contacts(*account, include_other_contacts);

    ContactsSyncResult result;
    result.contacts_fetched = static_cast<long long>(fetched.contacts.size());
    result.saved_contacts_fetched = fetched.saved;
    result.other_contacts_fetched = fetched.other;
    try {
        db_.begin();
        for (const auto& contact : fetched.contacts) {
            if (empty(contact.display_name)) {
                ++result.contacts_skipped;
                continue;
            }
            std::optional<Person> person;
            // If the matched person has been deleted since the indexes were loaded, find returns
            // nothing and the contact is created as a new person.
            if (auto id = match_contact_to_person(contact, account->id)) person = Person::find(db_, *id);
            if (person) {
                if (update_person_from_contact(*person, contact, account->id)) ++result.contacts_updated;
                // Each fetched contact is either skipped, matched or created, and updated ones are
                // a part of the matched. Example: 10 fetched may be 1 skipped, 3 created and 6
                // matched, of which 2 were updated.
                ++result.contacts_matched;
            } else {
                create_person_from_contact(contact, account->id);
                ++result.contacts_created;
            }
        }
        // Writes what is left of the queue below the threshold of 500; after the commit it would
        // be outside the transaction.
        flush_tag_links();
        db_.exec("UPDATE google_accounts SET last_sync_at = ? WHERE id = ?", {now_of(ctx_), account->id});
        db_.commit();
    } catch (...) {
        // The guard is needed because begin itself may have thrown, or the transaction may already
        // have ended.
        if (db_.in_transaction()) db_.rollback();
        // What the indexes learnt of this run was not stored.
        index_->built = false;
        // The queued pairs name persons whose rows were just rolled back, so a later flush must
        // not see them.
        tags_->pending.clear();
        throw;
    }
    log()->info("contacts sync of {}: {} fetched, {} created, {} matched, {} updated, {} skipped", account->email,
                result.contacts_fetched, result.contacts_created, result.contacts_matched, result.contacts_updated,
                result.contacts_skipped);
    return result;
}

// The accounts run one after another on the same indexes, so a person created from one account's
// contact can be matched by the next account's. Each sync commits on its own. Authentication and
// API errors are noted for their account and the loop continues; any other exception ends it.
std::vector<AccountSyncOutcome> ContactsService::sync_all_accounts() {
    std::vector<AccountSyncOutcome> out;
    for (const auto& account : GoogleAccount::active(db_)) {
        AccountSyncOutcome o;
        o.email = account.email;
        try {
            o.result = sync_contacts(account.id);
        } catch (const ContactsAuthError& e) {
            o.error = e.what();
        } catch (const ContactsAPIError& e) {
            o.error = e.what();
        }
        out.push_back(std::move(o));
    }
    return out;
}

// ---------------------------------------------------------------- push

PushResult ContactsService::push_to_google(const db::Uuid& person_id, const db::Uuid& account_id) {
    models::Collections with;
    with.emails = true;
    with.organizations = true;
    auto person = Person::find(db_, person_id, with);
    if (!person) throw ContactsServiceError("Person not found: " + person_id.str());
    // This path only creates contacts, so a person that already has a resource name would end up
    // with a second one in Google.
    if (!empty(person->google_resource_name)) throw ContactsServiceError("Person is already linked to Google Contacts");
    auto account = GoogleAccount::find(db_, account_id);
    if (!account) throw ContactsServiceError("Google account not found: " + account_id.str());

    try {
        auto api = client_for(*account);
        Json body = Json::object();
        body["names"] = Json::array(
            {{{"givenName", person->first_name.value_or("")}, {"familyName", person->last_name.value_or("")}}});
        if (!person->emails.empty()) {
            Json emails = Json::array();
            for (const auto& e : person->emails)
                emails.push_back({{"value", e.email}, {"type", e.label ? e.label->str() : std::string("other")}});
            body["emailAddresses"] = std::move(emails);
        }
        if (!empty(person->phone))
            body["phoneNumbers"] = Json::array({{{"value", *person->phone}, {"type", "mobile"}}});
        // The first organization marked current supplies the name, and its role stands in for the
        // title only when the person has none. Example: with no title and the current role
        // "Engineer", Google receives the title "Engineer".
        const models::PersonOrganization* current = nullptr;
        for (const auto& o : person->organizations)
            if (o.is_current) {
                current = &o;
                break;
            }
        if (!empty(person->title) || current) {
            std::string title = !empty(person->title)        ? *person->title
                                : (current && current->role) ? *current->role
                                                             : std::string();
            body["organizations"] =
                Json::array({{{"title", title}, {"name", current ? current->organization_name : std::string()}}});
        }
        if (person->birthday) {
            const std::chrono::year_month_day ymd{*person->birthday};
            Json date = {{"month", static_cast<unsigned>(ymd.month())}, {"day", static_cast<unsigned>(ymd.day())}};
            // A birthday in 1900 is sent without its year: 1900-03-05 goes out as month 3, day 5
            // and a null year, while 1985-03-05 keeps 1985.
            date["year"] = static_cast<int>(ymd.year()) == 1900 ? Json(nullptr) : Json(static_cast<int>(ymd.year()));
            body["birthdays"] = Json::array({{{"date", std::move(date)}}});
        }
        if (!empty(person->location))
            body["addresses"] = Json::array({{{"formattedValue", *person->location}, {"type", "home"}}});
        if (!empty(person->notes))
            body["biographies"] =
                Json::array({{{"value", google::notes_to_plain_text(*person->notes)}, {"contentType", "TEXT_PLAIN"}}});

        auto answer = api->send("POST", google::google_endpoints(*ctx_).people + "/people:createContact", &body,
                                {{"personFields", kPushFields}});
        GoogleContact created;
        created.resource_name = text_at(answer, "resourceName").value_or("");
        // Without a resource name the new contact could not be linked to the person, so this
        // counts as a failure and nothing is stored locally.
        if (created.resource_name.empty()) throw ContactsServiceError("Failed to push contact: no resource name");
        created.etag = text_at(answer, "etag");
        // Only the link columns are written, so edits made to the person while Google was
        // answering are not overwritten by the copy read earlier.
        db_.exec("UPDATE persons SET google_resource_name = ?, google_etag = ?, google_synced_at = ? WHERE id = ?",
                 db::Params{fit(created.resource_name, 255), fit_opt(created.etag, 100), now_of(ctx_), person_id});
        // `created` holds just the resource name and etag, which is all that record_link reads
        // from a contact.
        record_link(person_id, account->id, created);
        db_.commit();
        PushResult r;
        r.resource_name = created.resource_name;
        r.message = "Successfully pushed " + person->full_name + " to Google Contacts";
        return r;
    } catch (const ContactsServiceError&) {
        // Errors of this service pass unchanged. The general handler below would send them through
        // raise_google and put a second prefix before their text.
        if (db_.in_transaction()) db_.rollback();
        throw;
    } catch (const std::exception& e) {
        if (db_.in_transaction()) db_.rollback();
        raise_google(e, "Failed to push contact: ");
    }
}

// ---------------------------------------------------------------- pull

std::vector<GoogleAccount> ContactsService::accounts_to_ask(const std::optional<db::Uuid>& account_id) {
    // The result holds at least one account, because an empty choice throws. The counting of 404
    // answers in the callers needs this: with no accounts, zero out of zero would read as "gone
    // everywhere".
    if (account_id) {
        auto a = GoogleAccount::find(db_, *account_id);
        if (!a || !a->is_active)
            throw ContactsServiceError("Google account not found or inactive: " + account_id->str());
        return {*a};
    }
    auto all = GoogleAccount::active(db_);
    if (all.empty()) throw ContactsServiceError("No active Google accounts configured", ContactsFailure::no_account);
    return all;
}

PullResult ContactsService::merge_found(Person& person, const GoogleContact& contact, const db::Uuid& account_id,
                                        std::string message, bool linked) {
    // The report is built by comparing the person before and after, so a field that Google
    // supplied but the person already had is not listed.
    const auto before = capture_person_fields(person);
    update_person_from_contact(person, contact, account_id);
    // Tags of this contact are still in the queue and have to be written before the commit below.
    flush_tag_links();
    const auto after = capture_person_fields(person);
    db_.commit();
    PullResult r;
    r.success = true;
    r.message = std::move(message);
    r.linked = linked;
    for (std::size_t i = 0; i < PULL_REPORTED_FIELDS.size(); ++i)
        if (before[i] != after[i] && after[i]) r.fields_updated.emplace_back(PULL_REPORTED_FIELDS[i]);
    return r;
}

std::optional<PullResult> ContactsService::fetch_and_update_person(Person& person, const std::string& resource_name,
                                                                   const std::vector<GoogleAccount>& accounts,
                                                                   bool accounts_hold_it) {
    // Asks the accounts in turn and merges the first contact that can be parsed. All paths return
    // a result or throw, which is why pull_from_google can dereference the optional without a
    // test.
    std::optional<std::string> last_error;
    // Counts 404 answers only. Example: if one of two accounts says 404 and the other 403, the
    // count is 1 of 2, so the link is kept and the error reported, unless the account asked is
    // known to hold the contact.
    std::size_t not_found = 0;
    if (!valid_resource_name(resource_name))
        throw ContactsAPIError("Failed to fetch from Google: invalid resource name " + resource_name);
    for (const auto& account : accounts) {
        try {
            auto api = client_for(account);
            auto data =
                api->get(google::google_endpoints(*ctx_).people + "/" + resource_name, {{"personFields", kGetFields}});
            auto contact = google::parse_contact(data, {});
            // An answer that cannot be parsed counts neither as found nor as gone, so it also
            // keeps the "not found everywhere" condition from being met.
            if (!contact) continue;
            return merge_found(person, *contact, account.id, "Updated " + person.full_name + " from Google Contacts",
                               false);
        } catch (const GoogleApiError& e) {
            if (db_.in_transaction()) db_.rollback();
            if (e.google_status() == 404) ++not_found;
            last_error = e.what();
        } catch (const ContactsServiceError& e) {
            if (db_.in_transaction()) db_.rollback();
            last_error = e.what();
        } catch (const google::GoogleError& e) {
            if (db_.in_transaction()) db_.rollback();
            last_error = e.what();
        }
    }
    // Gone only when the account that holds it (or every account asked) says so.
    if (not_found > 0 && (accounts_hold_it || not_found == accounts.size())) {
        if (!empty(person.google_resource_name)) {
            db_.exec("UPDATE persons SET google_resource_name = NULL, google_etag = NULL WHERE id = ?", {person.id});
            db_.commit();
        }
        PullResult r;
        r.message = "Contact no longer exists in Google. Link cleared.";
        return r;
    }
    // Carries the text of the account that failed last; earlier failures are not mentioned.
    throw ContactsAPIError("Failed to fetch from Google: " + last_error.value_or("Unknown error"));
}

PullResult ContactsService::search_and_link_person(Person& person, const std::vector<GoogleAccount>& accounts) {
    // Addresses from the e-mail rows come first and the legacy column last, and they are tried in
    // this order.
    std::vector<std::string> emails;
    for (const auto& e : person.emails) emails.push_back(e.email);
    if (!empty(person.email)) emails.push_back(*person.email);
    // The queries run from the most specific to the least. The last name alone finds the most
    // candidates, and is_name_match then decides which of them is accepted.
    std::vector<std::string> names;
    if (!person.full_name.empty()) names.push_back(person.full_name);
    if (!empty(person.first_name) && !empty(person.last_name)) {
        auto both = *person.first_name + " " + *person.last_name;
        if (both != person.full_name) names.push_back(both);
    }
    if (!empty(person.last_name)) names.push_back(*person.last_name);

    // Within an account all addresses are tried before any name, but the accounts are finished one
    // by one: a name match in the first account is taken before an e-mail match in the second is
    // looked for.
    for (const auto& account : accounts) {
        try {
            auto api = client_for(account);
            const auto url = google::google_endpoints(*ctx_).people + "/people:searchContacts";
            auto search = [&](const std::string& query) {
                std::vector<GoogleContact> found;
                auto answer = api->get(url, {{"query", query}, {"readMask", kSearchFields}});
                if (answer.contains("results") && answer["results"].is_array())
                    for (const auto& r : answer["results"])
                        if (r.is_object() && r.contains("person"))
                            if (auto c = google::parse_contact(r["person"], {})) found.push_back(std::move(*c));
                return found;
            };
            for (const auto& email : emails) {
                // Only a contact that carries this very address is this person.
                const auto wanted = core::to_lower_unicode(core::trim(email));
                for (const auto& c : search(email)) {
                    const auto keys = c.email_keys();
                    if (std::find(keys.begin(), keys.end(), wanted) == keys.end()) continue;
                    return merge_found(person, c, account.id,
                                       "Found and linked " + person.full_name +
                                           " in Google Contacts (matched by email: " + email + ")",
                                       true);
                }
            }
            for (const auto& query : names)
                for (const auto& c : search(query)) {
                    if (!google::is_name_match(person.first_name, person.last_name, person.full_name, c)) continue;
                    return merge_found(
                        person, c, account.id,
                        "Found and linked " + person.full_name + " in Google Contacts (matched by: " + query + ")",
                        true);
                }
        } catch (const std::exception& e) {
            // Undoes a merge that failed half-way and goes on with the next account. The failure
            // appears only in the log.
            if (db_.in_transaction()) db_.rollback();
            log()->warn("pull search in {}: {}", account.email, e.what());
        }
    }
    PullResult r;
    r.message = "No matching contact found in Google for " + person.full_name;
    return r;
}

PullResult ContactsService::pull_from_google(const db::Uuid& person_id, const std::optional<db::Uuid>& account_id) {
    models::Collections with;
    with.emails = true;
    auto person = Person::find(db_, person_id, with);
    if (!person) throw ContactsServiceError("Person not found: " + person_id.str());
    auto accounts = accounts_to_ask(account_id);

    std::string resource = person->google_resource_name.value_or("");
    bool holds = false;
    const auto links = PersonGoogleLink::of_person(db_, person_id);
    const PersonGoogleLink* link = nullptr;
    // A person without a resource name of its own is pulled through its first link row. With one,
    // the rows are searched only to learn which account holds that contact.
    if (resource.empty()) {
        if (!links.empty()) {
            link = &links.front();
            resource = link->google_resource_name;
        }
    } else {
        for (const auto& l : links)
            if (l.google_resource_name == resource) {
                link = &l;
                break;
            }
    }
    // The holding account replaces the list, even an account named by the caller, because a 404
    // from an account that never had the contact says nothing about it. If the holder is inactive,
    // the list stays as it was and all of its accounts must agree that the contact is gone.
    if (link) {
        auto held_by = GoogleAccount::find(db_, link->google_account_id);
        if (held_by && held_by->is_active) {
            accounts = {*held_by};
            holds = true;
        }
    }
    if (!resource.empty()) return *fetch_and_update_person(*person, resource, accounts, holds);
    return search_and_link_person(*person, accounts);
}

// ---------------------------------------------------------------- delete

bool ContactsService::delete_contact_from_google(const std::string& resource_name,
                                                 const std::optional<db::Uuid>& account_id) {
    if (resource_name.empty()) throw ContactsServiceError("No Google resource name provided");
    // Resolved before the name is examined, so a missing or inactive account is reported for other
    // contacts too.
    auto accounts = accounts_to_ask(account_id);
    if (resource_name.rfind("otherContacts/", 0) == 0) {
        // Other contacts cannot be deleted; nothing is sent.
        if (!valid_resource_name(resource_name))
            throw ContactsServiceError("Invalid Google resource name: " + resource_name);
        return true;
    }
    if (!valid_resource_name(resource_name))
        throw ContactsServiceError("Invalid Google resource name: " + resource_name);

    // The accounts whose link rows name this contact hold it.
    bool holds = false;
    {
        // Only holders among the accounts to be asked count. If none of them has a link row for
        // this name, the full list is tried.
        std::vector<GoogleAccount> holders;
        for (const auto& r : db_.query("SELECT DISTINCT google_account_id FROM person_google_links "
                                       "WHERE google_resource_name = ?",
                                       {resource_name}))
            for (const auto& a : accounts)
                if (a.id == r.get<db::Uuid>(0)) holders.push_back(a);
        if (!holders.empty()) {
            accounts = std::move(holders);
            holds = true;
        }
    }
    std::optional<ContactsServiceError> last;
    // A 404 from a holder means the contact is already gone and counts as done. From an account
    // that is merely being tried it is only counted, because the next one may have the contact.
    std::size_t not_found = 0;
    for (const auto& account : accounts) {
        try {
            auto api = client_for(account);
            api->send("DELETE", google::google_endpoints(*ctx_).people + "/" + resource_name + ":deleteContact");
            return true;
        } catch (const GoogleTokenRefreshError& e) {
            last.emplace(std::string("Authentication failed: ") + e.what(), ContactsFailure::token_expired);
        } catch (const GoogleApiError& e) {
            if (e.google_status() == 404) {
                if (holds) return true;
                ++not_found;
            }
            if (e.google_status() == 401)
                last.emplace(std::string("Authentication failed: ") + e.what(), ContactsFailure::unauthorized);
            else if (e.google_status() == 403)
                last.emplace(std::string("Permission denied: ") + e.what(), ContactsFailure::forbidden);
            else
                last.emplace(std::string("Failed to delete from Google: ") + e.what(), cause_of(e));
        } catch (const ContactsServiceError& e) {
            last.emplace(e.what(), e.cause());
        } catch (const google::GoogleError& e) {
            last.emplace(std::string("Failed to delete from Google: ") + e.what());
        }
    }
    if (not_found == accounts.size()) return true;  // no account holds it
    // Example: with three accounts answering 404, 404 and 403, the count is 2 of 3, so the 403
    // recorded last is thrown as an API error.
    if (last) {
        // `last` is stored as the base class, so the cause is used to choose the class to throw
        // again.
        if (last->cause() == ContactsFailure::token_expired || last->cause() == ContactsFailure::unauthorized)
            throw ContactsAuthError(last->what(), last->cause());
        throw ContactsAPIError(last->what(), last->cause());
    }
    throw ContactsAPIError("Failed to delete from Google: Unknown error");
}

GoogleDeleteOutcome ContactsService::delete_google_contact(const std::string& resource_name) {
    try {
        // Turns the exception into a value, so that delete_person_with_scope can report a Google
        // failure in its result and leave the local person untouched.
        return {delete_contact_from_google(resource_name), std::nullopt};
    } catch (const ContactsServiceError& e) {
        return {false, deletion_error_text(e)};
    }
}

DeleteResult ContactsService::delete_person_with_scope(std::string_view person_id, DeleteScope scope) {
    auto id = db::Uuid::parse(person_id);
    // Text that is no UUID is reported like an id that does not exist, so callers have one case to
    // handle.
    if (!id) throw ContactNotFoundError(person_id);
    return delete_person_with_scope(*id, scope);
}

DeleteResult ContactsService::delete_person_with_scope(const db::Uuid& person_id, DeleteScope scope) {
    // The Google step works from this first read and takes no lock: no
    // outside call is made while the database is held. The local writes then
    // lock the person and act on what is stored at that point.
    auto person = Person::find(db_, person_id);
    if (!person) throw ContactNotFoundError(person_id.str());

    DeleteResult result;
    result.success = true;
    result.person_id = person_id.str();
    result.person_name = person->full_name;
    result.google_resource_name = person->google_resource_name;

    const bool touches_google = scope != DeleteScope::quorvella_only;
    const bool touches_local = scope != DeleteScope::google_only;

    // Google goes first. If it refuses, the function returns before any local write, and the
    // person still holds the resource name needed to try again. A person without a resource name
    // skips this step: success stays true and google_deleted stays false.
    if (touches_google && !empty(person->google_resource_name)) {
        auto outcome = delete_google_contact(*person->google_resource_name);
        if (!outcome.deleted) {
            result.success = false;
            result.error = outcome.error ? *outcome.error : google_deletion_failed("unknown error");
            return result;
        }
        result.google_deleted = true;
        if (scope == DeleteScope::google_only) {
            // Only the link columns change: whatever else was edited meanwhile stays.
            if (!db_.lock_rows("persons", {person_id}).empty())
                db_.exec(
                    "UPDATE persons SET google_resource_name = NULL, google_etag = NULL, "
                    "google_synced_at = NULL WHERE id = ?",
                    {person_id});
            // Ends the transaction and releases the row lock, also when the person has vanished
            // meanwhile and nothing was written.
            db_.commit();
        }
    }

    if (touches_local) {
        // The person may have been deleted by someone else during the call to Google; an empty
        // lock result is how that is noticed.
        if (db_.lock_rows("persons", {person_id}).empty()) {
            db_.rollback();
            throw ContactNotFoundError(person_id.str());
        }
        try {
            Person::remove(db_, person_id);
            db_.commit();
            result.quorvella_deleted = true;
        } catch (const std::exception& e) {
            // google_deleted keeps its value here. With the scope "both" the result can therefore
            // say that the contact is gone in Google while the local person remains.
            db_.rollback();
            result.success = false;
            result.error = "Failed to delete from Quorvella: " + std::string(e.what());
        }
    }
    return result;
}

BulkDeleteResult ContactsService::delete_persons_bulk_with_scope(const std::vector<std::string>& person_ids,
                                                                 DeleteScope scope) {
    // Each id is deleted and committed on its own, so a failure does not undo the deletions before
    // it.
    BulkDeleteResult bulk;
    bulk.total_requested = static_cast<long long>(person_ids.size());
    for (const auto& id : person_ids) {
        try {
            auto r = delete_person_with_scope(std::string_view(id), scope);
            if (r.quorvella_deleted) ++bulk.quorvella_deleted;
            if (r.google_deleted) ++bulk.google_deleted;
            if (!r.success) {
                ++bulk.failed;
                if (r.error) bulk.errors.push_back(r.person_name + ": " + *r.error);
            }
            // Reached by successful and unsuccessful results alike, but not by ids that throw.
            // Three ids of which one is unknown give two results, one failure and one error text.
            bulk.results.push_back(std::move(r));
        } catch (const std::exception& e) {
            // Closes whatever transaction the failed id left open, so the next id does not start
            // inside it.
            if (db_.in_transaction()) db_.rollback();
            ++bulk.failed;
            bulk.errors.push_back("Person " + id + ": " + e.what());
        }
    }
    // An empty list of ids has no failures and therefore counts as success.
    bulk.success = bulk.failed == 0;
    return bulk;
}

ContactsService get_contacts_service(db::Session& db) { return ContactsService(db); }
ContactsService get_contacts_service(AppContext& ctx, db::Session& db) { return ContactsService(ctx, db); }

std::vector<std::pair<std::string, std::string>> google_account_emails(db::Session& db) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& a : GoogleAccount::by_email(db, false)) out.emplace_back(a.id.str(), a.email);
    return out;
}

}  // namespace qv::services
