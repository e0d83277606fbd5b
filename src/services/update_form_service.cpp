/*
 * Takes a contact update from the request for it to the merge of the answer into the person's
 * record. create_request stores a request that is later found by its token, fold_public_answer
 * cuts a posted form down to known fields, and submit_form stores an answer with the differences
 * found by detect_changes, leaving the person as it was. A reviewer then ends the submission with
 * merge_submission or reject_submission. A merge works from the stored differences and passes the
 * chosen ones to apply_change, which sets plain columns on the person in memory but writes email,
 * address and phone rows directly. detect_changes and apply_change must therefore agree on field
 * names and value shapes.
 */
#include "services/update_form_service.hpp"

#include <algorithm>
#include <set>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/coerce.hpp"
#include "db/statements.hpp"
#include "models/setting.hpp"
#include "services/person_sections.hpp"
#include "services/update_form_templates.hpp"

namespace qv::services {

namespace {

const auto& log() {
    static const auto l = core::logger("services.update_form_service");
    return l;
}

using OptText = std::optional<std::string> models::Person::*;

// The simple fields and the person column each lives in.
const std::vector<std::pair<std::string, OptText>>& simple_fields() {
    // Pointers to members let current_values, detect_changes and apply_change share one table. A
    // field added here is read and applied at once, but detect_changes has its own list of names.
    static const std::vector<std::pair<std::string, OptText>> fields = {
        {"first_name", &models::Person::first_name}, {"last_name", &models::Person::last_name},
        {"nickname", &models::Person::nickname},     {"title", &models::Person::title},
        {"email", &models::Person::email},           {"phone", &models::Person::phone},
        {"linkedin", &models::Person::linkedin},     {"twitter", &models::Person::twitter},
        {"website", &models::Person::website},       {"location", &models::Person::location},
    };
    return fields;
}

// Null for a name outside the table; current_values and apply_change use that to go on to the
// birthday, address and phone cases.
OptText simple_member(const std::string& field) {
    for (const auto& [name, member] : simple_fields())
        if (name == field) return member;
    return nullptr;
}

// Empty text becomes null, so a cleared field and one that was never filled compare as equal.
db::Json text_or_null(const std::optional<std::string>& s) { return s && !s->empty() ? db::Json(*s) : db::Json(); }

// An answer value as text: strings as they are, null (and anything else) as none.
std::optional<std::string> answer_text(const db::Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
}

// Empty and missing parts compare alike.
db::Json normalized_address(const db::Json& map) {
    // Gives an object with exactly the known parts, missing ones as null and other keys dropped. A
    // map with only a city thus equals one with the same city and an empty street.
    db::Json out = db::Json::object();
    for (const auto& part : ADDRESS_PARTS()) {
        const auto v = map.is_object() && map.contains(part) ? answer_text(map.at(part)) : std::nullopt;
        out[part] = text_or_null(v);
    }
    return out;
}

// Tells a filled-in address from a block of inputs that was left blank.
bool has_any_part(const db::Json& map) {
    if (!map.is_object()) return false;
    for (const auto& part : ADDRESS_PARTS())
        if (map.contains(part) && map.at(part).is_string() && !map.at(part).get<std::string>().empty()) return true;
    return false;
}

// The pointer leads into the person's own list and lasts only while that list is unchanged. The
// person must be loaded with addresses, or none is found.
const models::PersonAddress* address_of(const models::Person& p, std::string_view type) {
    for (const auto& a : p.addresses)
        if (a.address_type == type) return &a;
    return nullptr;
}

// The column zip appears under the name postal_code here; apply_change maps it back the same way.
db::Json address_map(const models::PersonAddress& a) {
    auto opt = [](const std::optional<std::string>& s) { return s ? db::Json(*s) : db::Json(); };
    return {{"street", opt(a.street)},
            {"city", opt(a.city)},
            {"state", opt(a.state)},
            {"postal_code", opt(a.zip)},
            {"country", opt(a.country)}};
}

// Phones without a label are passed over, and the first match wins. The person must have been
// loaded with phones.
const models::PersonPhone* phone_of(const models::Person& p, std::string_view label) {
    for (const auto& ph : p.phones)
        if (ph.label && ph.label->str() == label) return &ph;
    return nullptr;
}

// The name must end with the suffix, as the subtraction would wrap around for a shorter one.
// home_address without _address gives home. The result points into the name and must not outlive
// it.
std::string_view before_suffix(std::string_view name, std::string_view suffix) {
    return name.substr(0, name.size() - suffix.size());
}

// Width limits of what a public answer may hold, beyond the catalogue's own:
// fields without one are bounded by what their columns or reason allow.
std::size_t answer_limit(const std::string& field) {
    // A length in the catalogue goes before the fixed limits below.
    if (const auto* m = get_field_metadata(field); m && m->max_length) return static_cast<std::size_t>(*m->max_length);
    // Ten characters hold a date written like 2025-01-05.
    if (field == "birthday") return 10;
    return 2000;  // web addresses
}

std::size_t address_part_limit(const std::string& part) {
    if (part == "street") return 255;
    if (part == "postal_code") return 20;
    return 100;
}

}  // namespace

db::Json fold_public_answer(const std::multimap<std::string, std::string>& form) {
    // One value per key is settled first, so the folding below does not depend on how often a key
    // was posted.
    std::map<std::string, std::string> last;
    for (const auto& [k, v] : form) last[k] = v;  // multimap keeps insertion order per key: the last one wins
    db::Json out = db::Json::object();
    for (const auto& [key, value] : last) {
        bool folded = false;
        for (const auto& field : ADDRESS_FIELDS()) {
            // Splits a flat key at the field name: with a field home_address, the key
            // home_address_street sets the part street.
            if (!key.starts_with(field + "_")) continue;
            folded = true;
            const std::string part = key.substr(field.size() + 1);
            // An unknown part is dropped. The key already counts as folded, so it is not tried as
            // a plain field afterwards.
            if (std::find(ADDRESS_PARTS().begin(), ADDRESS_PARTS().end(), part) == ADDRESS_PARTS().end()) break;
            if (!out.contains(field)) out[field] = db::Json::object();
            out[field][part] = core::utf8_truncate(value, address_part_limit(part));
            break;
        }
        if (folded) continue;
        const auto* meta = get_field_metadata(key);
        // Drops names that are not in the catalogue, and an address field posted as one plain
        // text, since detect_changes expects an object for addresses.
        if (!meta || meta->type == "address") continue;
        out[key] = core::utf8_truncate(value, answer_limit(key));
    }
    return out;
}

std::string UpdateFormService::get_requester_name() {
    const auto v = models::Setting::get(db_, "update_form_requester_name");
    // A name stored as empty text counts as not set and gives the default.
    if (v && !v->empty()) return *v;
    return std::string(models::DEFAULT_REQUESTER_NAME);
}

void UpdateFormService::set_requester_name(const std::string& name) {
    models::Setting::set(db_, "update_form_requester_name", name);
}

long long UpdateFormService::get_default_expiry_days() {
    const auto v = models::Setting::get(db_, "update_form_expiry_days");
    if (!v) return 30;
    // Stored text that is not an integer gives 30, the same as a missing setting.
    const auto n = db::coerce::integer(std::string_view(*v));
    return n ? *n : 30;
}

std::optional<models::Person> UpdateFormService::load_person(const db::Uuid& id) {
    // These lists are what the address, phone and company lookups read. Without them a merge would
    // find no existing row and insert a new one where it should update.
    models::Collections with;
    with.organizations = with.phones = with.addresses = with.emails = true;
    return models::Person::find(db_, id, with);
}

models::ContactUpdateRequest UpdateFormService::create_request(const db::Uuid& person_id,
                                                               const std::string& template_type,
                                                               std::optional<std::vector<std::string>> fields,
                                                               std::optional<std::string> custom_message,
                                                               std::optional<long long> expires_in_days) {
    // Checked up front so that an unknown person gives a readable error and no request is stored.
    if (!db::exists_by_id(db_, models::persons_table, person_id))
        throw core::Invalid("Person " + person_id.str() + " not found");
    const auto* built_in = get_template(template_type);
    // Fields from the caller win over the template's, even when the list is empty. A template type
    // that is not known and comes without fields leaves the request with none.
    if (!fields) fields = built_in ? built_in->fields : std::vector<std::string>{};
    // The template's message only fills in for a missing one; an empty message from the caller is
    // kept.
    if (!custom_message && built_in) custom_message = built_in->default_message;
    const long long days = expires_in_days ? *expires_in_days : get_default_expiry_days();
    auto r = models::ContactUpdateRequest::create(clock_, person_id, template_type, std::move(*fields),
                                                  std::move(custom_message), get_requester_name(), days);
    r.insert(db_);
    log()->info("Created update request {} for person {} (template: {}, expires in {} days)", r.id.str(),
                person_id.str(), template_type, days);
    return r;
}

std::optional<models::ContactUpdateRequest> UpdateFormService::get_request_by_token(const std::string& token) {
    return models::ContactUpdateRequest::find_by_token(db_, token);
}

std::optional<models::ContactUpdateRequest> UpdateFormService::get_request_by_id(const db::Uuid& id) {
    return models::ContactUpdateRequest::find(db_, id);
}

std::vector<models::ContactUpdateRequest> UpdateFormService::get_requests_for_person(const db::Uuid& person_id,
                                                                                     bool include_expired) {
    std::string sql = std::string(models::ContactUpdateRequest::select_sql) + " WHERE t.person_id = ?";
    db::Params params{person_id};
    // Goes by the stored status, not by expires_at: a request past its date is listed until
    // something has marked it as expired.
    if (!include_expired) {
        sql += " AND t.status <> ?";
        params.emplace_back(std::string("expired"));
    }
    // The id settles the order of requests created at the same instant.
    sql += " ORDER BY t.created_at DESC, t.id DESC";
    std::vector<models::ContactUpdateRequest> out;
    for (const auto& r : db_.query(sql, params)) out.push_back(models::ContactUpdateRequest::from_row(r));
    return out;
}

// The gate for mark_viewed and submit_form. A request found past its time has its status changed
// to expired before the error is thrown, so neither caller goes on with it.
models::ContactUpdateRequest UpdateFormService::require_open(const std::string& token) {
    auto r = get_request_by_token(token);
    if (!r) throw RequestNotFoundError();
    if (r->is_expired(clock_)) {
        r->mark_expired();
        r->update(db_);
        throw RequestExpiredError();
    }
    return *r;
}

models::ContactUpdateRequest UpdateFormService::mark_viewed(const std::string& token) {
    auto r = require_open(token);
    r.mark_viewed(clock_);
    r.update(db_);
    log()->info("Request {} marked as viewed", r.id.str());
    return r;
}

// Looks the token up directly and not through require_open, so the expiry is not checked here.
models::ContactUpdateRequest UpdateFormService::mark_completed(const std::string& token) {
    auto r = get_request_by_token(token);
    if (!r) throw RequestNotFoundError();
    r->mark_completed(clock_);
    r->update(db_);
    log()->info("Request {} marked as completed", r->id.str());
    return *r;
}

long long UpdateFormService::expire_old_requests() {
    // Only pending and viewed requests change; a completed one keeps its status however old it is.
    // The result is the number of rows changed.
    const long long n = db_.exec(
        "UPDATE contact_update_requests SET status = ? WHERE expires_at < ? AND status IN (?, ?)",
        {std::string("expired"), models::to_timestamp(clock_.now()), std::string("pending"), std::string("viewed")});
    if (n > 0) log()->info("Marked {} requests as expired", n);
    return n;
}

db::Json UpdateFormService::current_values(const models::Person& person, const std::vector<std::string>& fields) {
    db::Json out = db::Json::object();
    for (const auto& name : fields) {
        // A simple field or birthday without a value is given as null, whereas a company, address
        // or phone that the person lacks is left out of the result.
        if (const auto member = simple_member(name)) {
            const auto& v = person.*member;
            out[name] = v ? db::Json(*v) : db::Json();
        } else if (name == "birthday") {
            out[name] = person.birthday ? db::Json(db::format_date(*person.birthday)) : db::Json();
        } else if (name == "company") {
            // The first current organization with a name is taken; past ones are not used.
            for (const auto& link : person.organizations)
                if (link.is_current && !link.organization_name.empty()) {
                    out[name] = link.organization_name;
                    break;
                }
        } else if (name.ends_with("_address")) {
            if (const auto* a = address_of(person, before_suffix(name, "_address"))) out[name] = address_map(*a);
        } else if (name.ends_with("_phone")) {
            if (const auto* ph = phone_of(person, before_suffix(name, "_phone"))) out[name] = ph->phone;
        }
    }
    return out;
}

db::Json UpdateFormService::detect_changes(const models::Person& person, const db::Json& submitted) {
    db::Json changes = db::Json::object();
    if (!submitted.is_object()) return changes;
    // Apart from birthday, each name here must also be in simple_fields, because the member
    // pointer is used below without a test for null.
    const std::vector<std::string> simple_order = {"first_name", "last_name", "nickname", "title",
                                                   "email",      "phone",     "linkedin", "twitter",
                                                   "website",    "birthday",  "location"};
    for (const auto& name : simple_order) {
        // A field that was not posted is no change; one posted empty can be.
        if (!submitted.contains(name)) continue;
        const auto answer = answer_text(submitted.at(name));
        db::Json old_value, new_value = text_or_null(answer);
        if (name == "birthday") {
            // Written in the same form as a parsed answer below, so an unchanged date does not
            // show up as a change.
            old_value = person.birthday ? db::Json(db::format_date(*person.birthday)) : db::Json();
            // A real date is compared in its canonical form; other text stays as posted.
            if (answer && !answer->empty())
                if (const auto d = db::parse_date(*answer)) new_value = db::format_date(*d);
        } else {
            old_value = text_or_null(person.*simple_member(name));
        }
        // Clearing counts as a change here: a stored nickname Bo with an empty answer gives old Bo
        // and new null, and a merge then removes it.
        if (old_value != new_value) changes[name] = {{"old", old_value}, {"new", new_value}};
    }
    for (const auto& name : ADDRESS_FIELDS()) {
        // An address left wholly blank is skipped and not taken as a wish to delete the stored
        // one. As soon as one part is filled, the whole block is compared.
        if (!submitted.contains(name) || !has_any_part(submitted.at(name))) continue;
        const auto* a = address_of(person, before_suffix(name, "_address"));
        const db::Json old_map = a ? address_map(*a) : db::Json();
        // The normalized maps serve only the comparison; the change keeps the stored and the
        // posted values as they are, for the reviewer and the history.
        const db::Json old_normal = a ? normalized_address(old_map) : normalized_address(db::Json::object());
        if (old_normal != normalized_address(submitted.at(name)))
            changes[name] = {{"old", old_map}, {"new", submitted.at(name)}};
    }
    for (const std::string name : {"mobile_phone", "work_phone"}) {
        if (!submitted.contains(name)) continue;
        const auto answer = answer_text(submitted.at(name));
        // A blank phone answer leaves the stored number alone, unlike a blank simple field.
        if (!answer || answer->empty()) continue;
        const auto* ph = phone_of(person, before_suffix(name, "_phone"));
        // Compared character by character, so the same number with other spacing counts as a
        // change.
        if (!ph || ph->phone != *answer)
            changes[name] = {{"old", ph ? db::Json(ph->phone) : db::Json()}, {"new", *answer}};
    }
    return changes;
}

models::ContactUpdateSubmission UpdateFormService::submit_form(const std::string& token, const db::Json& submitted,
                                                               std::optional<std::string> ip_address,
                                                               std::optional<std::string> user_agent) {
    // Throws for an unknown or expired token before anything of the answer is stored.
    auto request = require_open(token);
    const auto person = load_person(request.person_id);
    models::ContactUpdateSubmission s;
    s.request_id = request.id;
    s.submitted_data = submitted;
    // Worked out against the person as it is now and stored with the answer; a merge later uses
    // this result and does not compare again. If the person is gone, the answer is kept with no
    // changes.
    s.changes_detected = person ? detect_changes(*person, submitted) : db::Json::object();
    s.ip_address = std::move(ip_address);
    s.user_agent = std::move(user_agent);
    s.insert(db_);
    // Completed only after the submission has been inserted, so a failed insert does not leave a
    // completed request without its answer.
    request.mark_completed(clock_);
    request.update(db_);
    log()->info("Form submitted for request {}: {} changes detected", request.id.str(), s.change_count());
    return s;
}

namespace {

std::vector<SubmissionWithContext> with_context(db::Session& db, std::vector<models::ContactUpdateSubmission> subs) {
    std::vector<db::Uuid> request_ids;
    // Requests and then persons are fetched in bulk, so a page of submissions does not need two
    // queries for each of them.
    for (const auto& s : subs) request_ids.push_back(s.request_id);
    std::map<db::Uuid, models::ContactUpdateRequest> requests;
    for (const auto& r : db::select_in(db, models::ContactUpdateRequest::select_sql, "t.id", request_ids))
        requests.emplace(r.get<db::Uuid>("id"), models::ContactUpdateRequest::from_row(r));
    std::vector<db::Uuid> person_ids;
    for (const auto& [id, r] : requests) person_ids.push_back(r.person_id);
    std::map<db::Uuid, models::Person> persons;
    for (auto& p : models::Person::find_many(db, person_ids)) persons.emplace(p.id, p);
    std::vector<SubmissionWithContext> out;
    for (auto& s : subs) {
        const auto r = requests.find(s.request_id);
        // A submission whose request or person is not found is left out, so the result may be
        // shorter than the input. The order of the rest is kept.
        if (r == requests.end()) continue;
        const auto p = persons.find(r->second.person_id);
        if (p == persons.end()) continue;
        // The submission is moved because it is used once; request and person are copied, as
        // several submissions may share them.
        out.push_back({std::move(s), r->second, p->second});
    }
    return out;
}

}  // namespace

std::vector<SubmissionWithContext> UpdateFormService::get_pending_submissions(long long limit, long long offset) {
    std::vector<models::ContactUpdateSubmission> subs;
    // The id as second key gives submissions of the same instant a fixed order, so that pages do
    // not overlap or skip rows because of ties.
    for (const auto& r :
         db_.query(std::string(models::ContactUpdateSubmission::select_sql) +
                       " WHERE t.reviewed_at IS NULL ORDER BY t.submitted_at DESC, t.id DESC LIMIT ? OFFSET ?",
                   {limit, offset}))
        subs.push_back(models::ContactUpdateSubmission::from_row(r));
    return with_context(db_, std::move(subs));
}

long long UpdateFormService::get_pending_count() {
    return db_.scalar<long long>("SELECT COUNT(*) FROM contact_update_submissions WHERE reviewed_at IS NULL");
}

std::optional<SubmissionWithContext> UpdateFormService::get_submission_by_id(const db::Uuid& id) {
    auto s = models::ContactUpdateSubmission::find(db_, id);
    if (!s) return std::nullopt;
    // Goes through the same path as the list, so a submission without its request or person counts
    // as not found here too.
    auto all = with_context(db_, {*s});
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
}

// True means that the value was taken over and belongs in the history; false means that it was
// refused and nothing was changed. Simple columns, birthday and full_name are only set in memory,
// so the caller must save the person afterwards.
bool UpdateFormService::apply_change(models::Person& person, const std::string& field, const db::Json& new_value) {
    const auto text = answer_text(new_value);
    if (field == "email") {
        // The legacy column may list several addresses: only its first (the
        // primary one) is replaced. The address rows get the new one as primary.
        auto parts = core::split_trimmed(person.email.value_or(""), ",");
        // The first address goes, and the new one takes its place without appearing twice: from
        // "a, b, c" the answer b gives "b, c", and an empty answer also gives "b, c".
        if (!parts.empty()) parts.erase(parts.begin());
        if (text && !text->empty()) {
            std::erase_if(parts, [&](const std::string& p) { return core::iequals_ascii(p, *text); });
            parts.insert(parts.begin(), core::trim(*text));
        }
        person.email = parts.empty() ? std::nullopt : std::optional(core::join(parts, ", "));
        if (text && !core::trim(*text).empty()) {
            const std::string address = core::trim(*text);
            // Takes the mark off the old primary row first, so that the row raised or inserted
            // below is the only one left with it.
            db_.exec("UPDATE person_emails SET is_primary = ? WHERE person_id = ? AND is_primary = ?",
                     {false, person.id, true});
            // Looks for the address without regard to case, so another spelling of a known address
            // raises the existing row and adds no second one.
            const auto found = db_.query_one(
                "SELECT id FROM person_emails WHERE person_id = ? AND " + db_.dialect().ci_equals("email"),
                {person.id, address});
            if (found) {
                db_.exec("UPDATE person_emails SET is_primary = ? WHERE id = ?", {true, found->get<db::Uuid>(0)});
            } else {
                models::PersonEmail e;
                e.person_id = person.id;
                e.email = address;
                e.is_primary = true;
                e.insert(db_);
            }
        }
        return true;
    }
    if (const auto member = simple_member(field)) {
        // An empty or null answer clears the column, which is how a removal found by
        // detect_changes is carried out.
        person.*member = text && !text->empty() ? text : std::nullopt;
        // full_name is derived from the name parts and would go stale without this. The middle
        // name is not part of the form and comes from the person.
        if (field == "first_name" || field == "last_name")
            person.full_name = join_full_name({person.first_name, person.middle_name, person.last_name});
        return true;
    }
    if (field == "birthday") {
        // A birthday can be replaced but not cleared through the form.
        if (!text || text->empty()) return false;
        const auto d = db::parse_date(*text);
        // detect_changes keeps text that is no date as it was posted, so it can reach this point
        // and is refused here.
        if (!d) {
            log()->warn("Could not parse birthday: {}", *text);
            return false;
        }
        person.birthday = *d;
        return true;
    }
    if (field.ends_with("_address")) {
        if (!new_value.is_object()) return false;
        const std::string type(before_suffix(field, "_address"));
        auto part = [&](const char* key) -> std::optional<std::string> {
            // A missing key, a value that is no text and an empty text all come out as no value.
            const auto v = new_value.contains(key) ? answer_text(new_value.at(key)) : std::nullopt;
            return v && !v->empty() ? v : std::nullopt;
        };
        models::PersonAddress a;
        // Starts from the stored row so that its id and the columns not set here survive the
        // update.
        if (const auto* existing = address_of(person, type)) a = *existing;
        a.person_id = person.id;
        a.address_type = type;
        // All five parts are replaced together: a part missing from the answer is cleared, not
        // kept from the old address.
        a.street = part("street");
        a.city = part("city");
        a.state = part("state");
        a.zip = part("postal_code");
        a.country = part("country");
        if (address_of(person, type))
            a.update(db_);
        else
            a.insert(db_);
        return true;
    }
    if (field == "mobile_phone" || field == "work_phone") {
        if (!text || text->empty()) return false;
        const std::string label(before_suffix(field, "_phone"));
        // One row per number: a number the person already has takes the label.
        const auto same = std::find_if(person.phones.begin(), person.phones.end(),
                                       [&](const models::PersonPhone& p) { return p.phone == *text; });
        // Tried before the label: if the number is already there as work and is answered as
        // mobile, that row is relabelled and no second one is inserted.
        if (same != person.phones.end()) {
            models::PersonPhone p = *same;
            p.label = core::EnumOrText<core::PhoneLabel>(label);
            p.update(db_);
        } else if (const auto* existing = phone_of(person, label)) {
            // The label exists with another number, so its row gets the new number and keeps its
            // other columns.
            models::PersonPhone p = *existing;
            p.phone = *text;
            p.update(db_);
        } else {
            models::PersonPhone p;
            p.person_id = person.id;
            p.phone = *text;
            p.label = core::EnumOrText<core::PhoneLabel>(label);
            p.is_primary = person.phones.empty();
            p.insert(db_);
        }
        return true;
    }
    return false;
}

bool UpdateFormService::merge_submission(const db::Uuid& submission_id, std::optional<std::vector<std::string>> fields,
                                         const std::string& reviewer, std::optional<std::string> notes, int* written) {
    // Set to 0 at once, so the caller also reads 0 when the merge is refused or throws.
    if (written) *written = 0;
    auto sub = models::ContactUpdateSubmission::find(db_, submission_id);
    if (!sub) throw SubmissionNotFoundError(submission_id);
    // A submission is decided once; a second merge or a merge after a rejection returns false and
    // leaves the person alone.
    if (sub->is_reviewed()) {
        log()->warn("Submission {} already reviewed", submission_id.str());
        return false;
    }
    const auto request = models::ContactUpdateRequest::find(db_, sub->request_id);
    // Missing changes, or ones that are not an object, count as none: no field is applied, but the
    // submission is still marked as merged below.
    const db::Json changes =
        sub->changes_detected && sub->changes_detected->is_object() ? *sub->changes_detected : db::Json::object();
    // Without a choice by the reviewer, all detected changes are taken.
    const std::vector<std::string> list = fields ? *fields : sub->change_keys();
    std::vector<FieldChange> applied;
    std::optional<models::Person> person = request ? load_person(request->person_id) : std::nullopt;
    if (person) {
        std::set<std::string> done;
        for (const auto& name : list) {
            // Skips chosen names that were not detected as changes, and repeated names, so that a
            // field is applied and recorded at most once.
            if (!changes.contains(name) || !done.insert(name).second) continue;
            const auto& entry = changes.at(name);
            const db::Json old_value = entry.contains("old") ? entry.at("old") : db::Json();
            const db::Json new_value = entry.contains("new") ? entry.at("new") : db::Json();
            // A refused value, such as a birthday that cannot be parsed, stays out of the history
            // and out of the written count.
            if (apply_change(*person, name, new_value)) applied.push_back({name, old_value, new_value});
        }
        // A person is only loaded when the request was found, so the request's token can be read
        // here.
        if (!applied.empty())
            history_.record_changes_bulk("person", person->id, applied, core::DataSourceType::update_form,
                                         request->token, std::nullopt, "self");
        // Saves the columns that apply_change set in memory; the email, address and phone rows
        // have been written by then.
        person->update(db_);
    }
    // Closes the whole submission, even if only some fields were chosen or none could be applied.
    // Fields left out cannot be merged from it later, because is_reviewed then stops a second try.
    sub->mark_merged(clock_, fields, reviewer, std::move(notes));
    sub->update(db_);
    log()->info("Merged {} fields from submission {} into person {}", applied.size(), submission_id.str(),
                person ? person->id.str() : std::string("(none)"));
    if (written) *written = static_cast<int>(applied.size());
    return true;
}

bool UpdateFormService::reject_submission(const db::Uuid& submission_id, const std::string& reviewer,
                                          std::optional<std::string> notes) {
    auto sub = models::ContactUpdateSubmission::find(db_, submission_id);
    if (!sub) throw SubmissionNotFoundError(submission_id);
    // The same rule as for a merge: a submission that was already decided keeps its first
    // decision.
    if (sub->is_reviewed()) {
        log()->warn("Submission {} already reviewed", submission_id.str());
        return false;
    }
    sub->mark_rejected(clock_, reviewer, std::move(notes));
    sub->update(db_);
    log()->info("Rejected submission {}", submission_id.str());
    return true;
}

db::Json UpdateFormService::get_request_stats() {
    db::Json out = db::Json::object();
    long long total = 0;
    // The total is the sum of these four counts, so a request with another status would not be in
    // it. A status without requests is listed with 0.
    for (const char* status : {"pending", "viewed", "completed", "expired"}) {
        const auto n = db_.scalar<long long>("SELECT COUNT(*) FROM contact_update_requests WHERE status = ?",
                                             {std::string(status)});
        out[status] = n;
        total += n;
    }
    out["total"] = total;
    out["pending_submissions"] = get_pending_count();
    return out;
}

}  // namespace qv::services
