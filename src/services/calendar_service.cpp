/*
 * Copies Google events into the local table, answers questions about periods from that table, and
 * turns attendees into interactions and pending contacts. A fetch runs from refresh or a sync
 * method through fetch_swallowing to fetch_events, which gathers the pages and passes them to
 * store_events; matching then works on the resulting rows. The methods share one database session
 * and one memory of looked-up addresses, so a person added later goes unnoticed by the same object
 * for an address it has already asked about. Addresses have to be lower-cased before they reach
 * that memory.
 */
#include "services/calendar_service.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "db/statements.hpp"
#include "models/google_account.hpp"
#include "models/interaction.hpp"
#include "models/pending_contact.hpp"
#include "services/app_context.hpp"
#include "services/google/errors.hpp"
#include "services/google/google_services.hpp"

namespace qv::services {

namespace {

namespace chr = std::chrono;
using models::CalendarEvent;
using models::GoogleAccount;

const std::shared_ptr<spdlog::logger>& log() {
    static const auto l = core::logger("services.calendar");
    return l;
}

// A missing key, a null and a value of another type all come out as an empty string, so callers
// have one case to test.
std::string text_of(const db::Json& j, const char* key) {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Empty and missing both become none, which keeps same_values from seeing a difference between
// them.
std::optional<std::string> opt_text(const db::Json& j, const char* key) {
    auto t = text_of(j, key);
    if (t.empty()) return std::nullopt;
    return t;
}
// A missing or non-boolean flag counts as false.
bool flag_of(const db::Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

// A "start" or "end" of Google: a dateTime with its offset, or a date (midnight UTC).
std::optional<models::OffsetInstant> google_time(const db::Json& j) {
    if (!j.is_object()) return std::nullopt;
    // A dateTime wins over a date when both are present.
    if (auto dt = text_of(j, "dateTime"); !dt.empty()) return models::parse_offset_instant(dt);
    if (auto d = text_of(j, "date"); !d.empty()) {
        auto day = db::parse_date(d);
        if (!day) return std::nullopt;
        // An all-day event of {"date": "2024-03-05"} starts at 2024-03-05 00:00 UTC with offset 0.
        return models::OffsetInstant{db::Timestamp(*day), 0};
    }
    return std::nullopt;
}

}  // namespace

// Searched in both directions, with exact, case-sensitive names: "sage" gives "2" and "2" gives
// "sage". Names and ids both have to stay unique, or the first entry would hide the later one.
const std::vector<std::pair<std::string, std::string>> GOOGLE_CALENDAR_COLORS = {
    {"tomato", "11"}, {"flamingo", "4"},  {"tangerine", "6"}, {"banana", "5"}, {"sage", "2"},     {"basil", "10"},
    {"peacock", "7"}, {"blueberry", "9"}, {"lavender", "1"},  {"grape", "3"},  {"graphite", "8"},
};

std::optional<std::string> color_id_of(std::string_view name) {
    for (const auto& [n, id] : GOOGLE_CALENDAR_COLORS)
        if (n == name) return id;
    return std::nullopt;
}
std::optional<std::string> color_name_of(std::string_view id) {
    for (const auto& [n, i] : GOOGLE_CALENDAR_COLORS)
        if (i == id) return n;
    return std::nullopt;
}

// An unknown person is written as null, so the five keys are present in each record.
db::Json AttendeeRecord::to_json() const {
    return db::Json{{"email", email},
                    {"name", name},
                    {"response_status", response_status},
                    {"person_id", person_id ? db::Json(person_id->str()) : db::Json(nullptr)},
                    {"person_name", person_name ? db::Json(*person_name) : db::Json(nullptr)}};
}

// Plain arithmetic on digits, with no zone and no range check: hour 24 gives midnight of the
// following day.
core::LocalTime wall_time(db::Date day, int hour, int minute) {
    return core::LocalTime(day.time_since_epoch()) + chr::hours(hour) + chr::minutes(minute);
}

// Addresses looked up so far: lower-cased address → person (none: no person).
struct CalendarService::Lookup {
    // A key without a value means "asked, nobody found" and saves a second query; a key that is
    // absent has not been asked about yet.
    std::unordered_map<std::string, std::optional<db::Uuid>> persons;
};

CalendarService::CalendarService(AppContext& ctx, db::Session& db)
    : ctx_(ctx), db_(db), lookup_(std::make_unique<Lookup>()) {}
// Destructor and move constructor are defined here because Lookup is complete only in this file,
// and unique_ptr needs the complete type to delete it.
CalendarService::~CalendarService() = default;
CalendarService::CalendarService(CalendarService&&) noexcept = default;

CalendarService get_calendar_service(AppContext& ctx, db::Session& db) { return CalendarService(ctx, db); }

// Cut down to whole microseconds. The periods below that are relative to the present are measured
// from this clock.
db::Timestamp CalendarService::now() const { return chr::floor<chr::microseconds>(ctx_.clock().now()); }

// "primary" is Google's alias for the account's main calendar, so the account's other calendars
// are neither read nor written.
std::string CalendarService::events_url() const {
    return google::google_endpoints(ctx_).calendar + "/calendars/primary/events";
}

// Whatever standard exception building the client raises becomes a CalendarAuthError with the
// cause in its text, so callers need not know the reasons credentials can fail.
std::unique_ptr<google::GoogleApiClient> CalendarService::client_for(const GoogleAccount& account) {
    try {
        return google::authorized_client(ctx_, account);
    } catch (const std::exception& e) {
        throw CalendarAuthError(std::string("Failed to get credentials: ") + e.what());
    }
}

// ---------------------------------------------------------------- fetch and cache

namespace {

// A Google event as a row of `account_id` (no id yet); none without an id or readable times.
std::optional<CalendarEvent> event_from_google(const db::Uuid& account_id, const db::Json& item) {
    // The id is what store_events matches rows by, so an item without one is useless. Leaving here
    // also covers items that are not objects, on which value() below would throw.
    const auto google_id = text_of(item, "id");
    if (google_id.empty()) return std::nullopt;
    const auto start = google_time(item.value("start", db::Json()));
    const auto end = google_time(item.value("end", db::Json()));
    if (!start || !end) return std::nullopt;
    CalendarEvent e;
    // An empty attendee list leaves the field unset, the same as no list at all.
    if (auto it = item.find("attendees"); it != item.end() && it->is_array() && !it->empty()) {
        // Google's displayName and responseStatus are stored as name and response_status; code
        // that reads stored attendees has to use the stored keys.
        e.attendees = db::Json::array();
        for (const auto& a : *it)
            e.attendees->push_back(db::Json{{"email", text_of(a, "email")},
                                            {"name", text_of(a, "displayName")},
                                            {"response_status", text_of(a, "responseStatus")},
                                            {"self", a.is_object() && flag_of(a, "self")},
                                            {"organizer", a.is_object() && flag_of(a, "organizer")}});
    }
    e.google_account_id = account_id;
    e.google_event_id = google_id;
    e.summary = opt_text(item, "summary");
    e.description = opt_text(item, "description");
    // The UTC instant and the event's own offset are kept side by side: 23:30 at -05:00 on March 5
    // is 04:30 UTC on March 6, and the offset is needed to get back to March 5.
    e.start_time = start->utc;
    e.start_offset_minutes = start->offset_minutes;
    e.end_time = end->utc;
    e.end_offset_minutes = end->offset_minutes;
    e.location = opt_text(item, "location");
    e.recurring_event_id = opt_text(item, "recurringEventId");
    // An event counts as recurring when it names the series it belongs to.
    e.is_recurring = e.recurring_event_id.has_value();
    e.organizer_email = opt_text(item.value("organizer", db::Json::object()), "email");
    e.html_link = opt_text(item, "htmlLink");
    const auto color = text_of(item, "colorId");
    // A colour id missing from the table is stored as no colour.
    e.calendar_color = color.empty() ? std::nullopt : color_name_of(color);
    return e;
}

// The values Google gives: equal ones need no write.
bool same_values(const CalendarEvent& a, const CalendarEvent& b) {
    // Ids and the row's own timestamps are left out, as Google does not supply them. A new field
    // filled by event_from_google has to be added here too, or a change in that field alone would
    // not be written.
    return a.summary == b.summary && a.description == b.description && a.start_time == b.start_time &&
           a.start_offset_minutes == b.start_offset_minutes && a.end_time == b.end_time &&
           a.end_offset_minutes == b.end_offset_minutes && a.location == b.location && a.attendees == b.attendees &&
           a.is_recurring == b.is_recurring && a.recurring_event_id == b.recurring_event_id &&
           a.organizer_email == b.organizer_email && a.html_link == b.html_link && a.calendar_color == b.calendar_color;
}

}  // namespace

// Turns the items into rows, compares them with those stored for the account, updates the changed
// ones and inserts the new ones together. The rows come back in item order with their database
// ids; unreadable items are dropped, so there may be fewer rows than items. Nothing is committed
// here.
std::vector<CalendarEvent> CalendarService::store_events(const db::Uuid& account_id, const db::Json& items) {
    std::vector<CalendarEvent> rows;
    if (!items.is_array()) return rows;
    for (const auto& item : items)
        if (auto e = event_from_google(account_id, item)) rows.push_back(std::move(*e));
    // The rows stored before, read in one go per chunk of ids.
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.google_event_id);
    // The account id goes in front of the parameters select_in supplies, because its placeholder
    // stands before the id list in the statement.
    const db::QueryFn of_account = [&](std::string_view sql, const db::Params& p) {
        db::Params all{account_id};
        all.insert(all.end(), p.begin(), p.end());
        return db_.query(std::string(sql), all);
    };
    std::unordered_map<std::string, CalendarEvent> stored;
    for (const auto& r :
         db::select_in(of_account, std::string(CalendarEvent::select_sql) + " WHERE t.google_account_id = ?",
                       "t.google_event_id", db::distinct(ids), {}, true)) {
        auto e = CalendarEvent::from_row(r);
        stored.emplace(e.google_event_id, std::move(e));
    }
    std::vector<CalendarEvent> fresh;
    std::unordered_map<std::string, std::size_t> fresh_at;  // an id twice in one page: the later values
    for (auto& r : rows) {
        if (auto it = stored.find(r.google_event_id); it != stored.end()) {
            // A known event keeps its database id and creation time, so references to the row stay
            // valid when Google's values change.
            r.id = it->second.id;
            r.created_at = it->second.created_at;
            if (!same_values(r, it->second)) {
                r.update(db_);
                // The map follows the write, so a second copy of this id later in the batch is
                // compared with the newest values.
                it->second = r;
            } else {
                // No write took place, so the returned row shows the stored update time.
                r.updated_at = it->second.updated_at;
            }
        } else if (auto f = fresh_at.find(r.google_event_id); f != fresh_at.end()) {
            // The later values take the place of the earlier ones under the id already given. For
            // new events A, B, A two rows are inserted, A with the third item's values, while all
            // three returned rows carry ids that exist.
            const auto id = fresh[f->second].id;
            fresh[f->second] = r;
            fresh[f->second].id = id;
            r.id = id;
        } else {
            r.id = db::Uuid::new_v4();
            fresh_at.emplace(r.google_event_id, fresh.size());
            fresh.push_back(r);
        }
    }
    // Inserting waits until the loop is done, when repeated ids have been merged; inserting inside
    // it would write the first copy too early.
    models::calendar_events_table.insert_all(db_, fresh);
    for (const auto& f : fresh) stored.emplace(f.google_event_id, f);
    return rows;
}

// Sends a single event through the same path as a fetched page. None means the item had no id or
// no readable times; the commit is left to the caller.
std::optional<CalendarEvent> CalendarService::cache_event(const db::Uuid& account_id, const db::Json& item) {
    auto rows = store_events(account_id, db::Json::array({item}));
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

// Reads the period page by page, stores what came and commits. An inactive account is not turned
// away here; refresh and the sync methods choose active ones before calling.
std::vector<CalendarEvent> CalendarService::fetch_events(const db::Uuid& account_id, std::optional<db::Timestamp> start,
                                                         std::optional<db::Timestamp> end, int max_results) {
    auto account = GoogleAccount::find(db_, account_id);
    if (!account) throw CalendarServiceError("Account not found: " + account_id.str());
    const auto from = start.value_or(now());
    // The default end counts from the chosen start, not from the present: a start of March 1 alone
    // gives March 1 to March 8.
    const auto to = end.value_or(from + chr::days(7));
    auto google = client_for(*account);

    // Every page from Google first, then the writes: no write lock is held
    // while Google answers. Pages read before a refusal are still stored
    // (not committed), as the caller's commit would have saved them.
    db::Json items = db::Json::array();
    long long total = 0;
    std::string page_token;
    // A refusal is held back here, so the pages already read can be stored before it is thrown.
    std::optional<CalendarAPIError> refused;
    try {
        for (;;) {
            // singleEvents makes Google send each occurrence of a series as an event of its own,
            // and ordering by startTime is accepted only together with it. A page size above 2500
            // is cut to that limit.
            google::Query query{{"timeMin", models::format_offset_instant(from, 0)},
                                {"timeMax", models::format_offset_instant(to, 0)},
                                {"maxResults", std::to_string(std::min(max_results, 2500))},
                                {"singleEvents", "true"},
                                {"orderBy", "startTime"}};
            if (!page_token.empty()) query.emplace_back("pageToken", page_token);
            const auto page = google->get(events_url(), query);
            if (auto it = page.find("items"); it != page.end() && it->is_array()) {
                // Counts what Google sent, including items store_events will drop, so the number
                // in the log can exceed the rows returned.
                total += static_cast<long long>(it->size());
                for (const auto& item : *it) items.push_back(db::Json(item));
            }
            // A missing token gives an empty string, which marks the last page.
            page_token = text_of(page, "nextPageToken");
            if (page_token.empty()) break;
            // Tested after the page has been added and only if another would follow, so the total
            // can pass the cap by less than one page.
            if (total >= kCalendarFetchCap) {
                log()->warn("Calendar sync hit 10k event limit for account {}", account->email);
                break;
            }
        }
    } catch (const google::GoogleApiError& e) {
        refused.emplace(std::string("Calendar API error: ") + e.what());
    }
    // Only a GoogleApiError gets this far with its pages; another exception leaves the loop
    // directly, and the pages collected up to then are not stored.
    auto out = store_events(account->id, items);
    if (refused) throw *refused;
    db_.commit();
    log()->info("Fetched {} calendar events from {}", total, account->email);
    return out;
}

// Keeps a failure of one account from stopping the others. On failure `out` stays as it was; it
// may be null when the caller reads the stored rows instead. `warn` governs only the first kind of
// error, as the second is logged in either case.
void CalendarService::fetch_swallowing(const GoogleAccount& account, db::Timestamp start, db::Timestamp end, int page,
                                       std::vector<CalendarEvent>* out, bool warn) {
    try {
        auto rows = fetch_events(account.id, start, end, page);
        if (out) out->insert(out->end(), rows.begin(), rows.end());
    } catch (const CalendarServiceError& e) {
        if (warn) log()->warn("Failed to sync calendar from {}: {}", account.email, e.what());
    } catch (const google::GoogleError& e) {
        // Google unreachable or the renewal refused: the stored rows answer.
        log()->warn("Failed to sync calendar from {}: {}", account.email, e.what());
        // Entries add up over accounts and calls, one text per failure with the account's address
        // in front.
        fetch_failures_.push_back(account.email + ": " + e.what());
    }
}

// Brings the stored rows up to date for one account or for the active ones. A named account that
// is unknown or inactive is passed over without an error.
void CalendarService::refresh(db::Timestamp start, db::Timestamp end, const std::optional<db::Uuid>& account_id,
                              int page_size) {
    if (account_id) {
        auto account = GoogleAccount::find(db_, *account_id);
        if (account && account->is_active) fetch_swallowing(*account, start, end, page_size, nullptr, false);
        return;
    }
    for (const auto& account : GoogleAccount::active(db_))
        fetch_swallowing(account, start, end, page_size, nullptr, false);
}

// Finds the limits of the current day in the given zone, or in UTC without one, and returns that
// day's events after a refresh.
std::vector<CalendarEvent> CalendarService::get_todays_events(const std::optional<std::string>& zone,
                                                              const std::optional<db::Uuid>& account_id) {
    const auto t = now();
    db::Timestamp start, end;
    if (zone) {
        // The day is taken in local time: 02:00 UTC on March 5 is 21:00 on March 4 in New York, so
        // the range runs from March 4 05:00 UTC to March 5 05:00 UTC.
        const auto local_day = chr::floor<chr::days>(core::to_zone_time(t, *zone));
        start = chr::floor<chr::microseconds>(core::from_zone_time(local_day, *zone));
        // The end is converted from the next local midnight instead of adding 24 hours to the
        // start, because a day on which the clocks change has 23 or 25 hours.
        end = chr::floor<chr::microseconds>(core::from_zone_time(local_day + chr::days(1), *zone));
    } else {
        start = chr::floor<chr::days>(t);
        end = start + chr::days(1);
    }
    return get_events_for_range(start, end, account_id, true);
}

std::vector<CalendarEvent> CalendarService::get_events_for_range(db::Timestamp start, db::Timestamp end,
                                                                 const std::optional<db::Uuid>& account_id,
                                                                 bool fetch_fresh) {
    // The answer comes from the table either way. The failures fetch_swallowing handles therefore
    // leave older rows as the answer, and without fetch_fresh Google is not asked at all.
    if (fetch_fresh) refresh(start, end, account_id, 100);
    return CalendarEvent::starting_in(db_, start, end, account_id);
}

std::vector<CalendarEvent> CalendarService::get_upcoming_events(long long days, long long offset,
                                                                const std::optional<db::Uuid>& account_id) {
    // The offset shifts the window from the present moment, not from midnight: 7 days with offset
    // 1 runs from 24 hours ahead to 8 days ahead. A negative offset starts in the past.
    const auto start = now() + chr::days(offset);
    return get_events_for_range(start, start + chr::days(days), account_id, true);
}

// ---------------------------------------------------------------- persons by address

void CalendarService::resolve(const std::vector<std::string>& addresses) {
    // Entering an address in the map both marks it as asked and filters repeats, so only new,
    // non-empty addresses are left to query. Those nobody is found for keep their empty value.
    std::vector<std::string> asked;
    for (const auto& a : addresses)
        if (!a.empty() && lookup_->persons.emplace(a, std::nullopt).second) asked.push_back(a);
    if (asked.empty()) return;
    // person_emails first (rows in the order written: the later one keeps an
    // address two persons carry), then the legacy column where still unknown.
    for (const char* sql : {"SELECT person_id, email FROM person_emails WHERE lower(email) IN ",
                            "SELECT id, email FROM persons WHERE lower(email) IN "}) {
        // Tells the second statement from the first by its text; "FROM person_emails" does not
        // contain "FROM persons".
        const bool legacy = std::string_view(sql).find("FROM persons") != std::string_view::npos;
        db::for_each_chunk(std::span<const std::string>(asked), [&](std::span<const std::string> chunk) {
            db::Params params;
            // The order holds only within one chunk, which is enough: `asked` has no repeats, so
            // the rows of one address come from a single chunk.
            const auto q = std::string(sql) + db::in_list(chunk, params) + " ORDER BY created_at, id";
            for (const auto& r : db_.query(q, params)) {
                // The row may hold the address with capitals, while the map has lower-case keys.
                auto it = lookup_->persons.find(core::to_lower_unicode(r.get<std::string>(1)));
                // In the first statement a later row overwrites an earlier one. In the legacy
                // statement a person already found stays, so it neither overrides person_emails
                // nor replaces its own earlier row.
                if (it == lookup_->persons.end() || (legacy && it->second)) continue;
                it->second = r.get<db::Uuid>(0);
            }
        });
    }
}

// Answers from memory when it can. Loops pass their addresses to resolve first, so that this call
// does not cost queries for each attendee.
std::optional<db::Uuid> CalendarService::person_of(const std::string& address) {
    if (!lookup_->persons.count(address)) resolve({address});
    // resolve skips an empty address, which therefore comes out here as no person.
    return lookup_->persons[address];
}

// Gives one record per attendee in the event's order, with the person fields unset where nobody
// matches.
std::vector<AttendeeRecord> CalendarService::match_attendees_to_persons(const CalendarEvent& event) {
    const auto list = event.attendee_list();
    std::vector<std::string> addresses;
    // Attendees without an address get an empty entry too, so addresses[i] goes on belonging to
    // list[i] in the loop below.
    for (const auto& a : list) addresses.push_back(core::to_lower_unicode(text_of(a, "email")));
    resolve(addresses);
    std::vector<AttendeeRecord> out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        AttendeeRecord r;
        r.email = addresses[i];
        // Accepts Google's own key first, then the one event_from_google stores.
        r.name = text_of(list[i], "displayName");
        if (r.name.empty()) r.name = text_of(list[i], "name");
        r.response_status = text_of(list[i], "response_status");
        if (!r.email.empty()) r.person_id = person_of(r.email);
        if (r.person_id)
            if (auto row = db_.query_one("SELECT full_name FROM persons WHERE id = ?", {*r.person_id}))
                r.person_name = row->get<std::string>(0);
        out.push_back(std::move(r));
    }
    return out;
}

// ---------------------------------------------------------------- pending contacts and interactions

db::Json CalendarService::sync_past_events(long long days) {
    // Fetches the past days for the active accounts, gathers attendees who match no person, and
    // only then writes the pending contacts, so an address seen in several accounts is written
    // once.
    const auto end = now();
    const auto start = end - chr::days(days);
    long long synced = 0;
    // Every sighting of an unknown address, in order: the first one names the
    // contact and its event; the others raise its count.
    struct Sighting {
        std::string name;
        db::Uuid event_id;
        long long count = 0;
    };
    std::vector<std::string> order;
    std::unordered_map<std::string, Sighting> seen;
    for (const auto& account : GoogleAccount::active(db_)) {
        std::vector<CalendarEvent> rows;
        // After a failed fetch `rows` stays empty, and the account adds nothing to the counts.
        fetch_swallowing(account, start, end, 250, &rows, false);
        synced += static_cast<long long>(rows.size());
        std::vector<std::string> addresses;
        for (const auto& event : rows)
            for (const auto& a : event.attendee_list())
                addresses.push_back(core::to_lower_unicode(text_of(a, "email")));
        // The account's addresses are looked up together; person_of below then finds them in
        // memory.
        resolve(addresses);
        for (const auto& event : rows)
            for (const auto& a : event.attendee_list()) {
                const auto address = core::to_lower_unicode(text_of(a, "email"));
                // The user's own entry and people already on file are no pending contacts.
                if (address.empty() || flag_of(a, "self") || person_of(address)) continue;
                // try_emplace leaves an existing entry alone, so the name and event of the first
                // sighting stay. The count starts at 0 because the line below counts the first
                // sighting as well: an address in three events ends with 3.
                auto [it, fresh] = seen.try_emplace(address, Sighting{text_of(a, "name"), event.id, 0});
                if (fresh) order.push_back(address);
                ++it->second.count;
            }
    }
    // The contacts known before (whatever their status) count the sightings; the others are added.
    std::unordered_map<std::string, db::Uuid> known;
    for (const auto& r : db::select_in(db_, "SELECT id, email FROM pending_contacts", "email", order))
        known.emplace(r.get<std::string>(1), r.get<db::Uuid>(0));
    long long created = 0;
    for (const auto& address : order) {
        const auto& s = seen.at(address);
        if (auto it = known.find(address); it != known.end()) {
            // The addition happens in the statement, on the value in the database: a stored 4 and
            // 3 sightings give 7.
            db_.exec("UPDATE pending_contacts SET occurrence_count = occurrence_count + ?, updated_at = ? WHERE id = ?",
                     {s.count, db::next_timestamp(), it->second});
            continue;
        }
        models::PendingContact p;
        p.email = address;
        if (!s.name.empty()) p.name = s.name;
        p.source_event_id = s.event_id;
        p.occurrence_count = s.count;
        p.insert(db_);
        ++created;
    }
    // Saves the contacts together; fetch_events has already committed the events of the accounts
    // it read successfully.
    db_.commit();
    return db::Json{{"events_synced", synced}, {"pending_contacts_created", created}};
}

// Runs on the same session as add_interaction, so it also finds interactions inserted a moment ago
// and not yet committed.
bool CalendarService::interaction_exists(const db::Uuid& person_id, const std::string& google_event_id) {
    return db_
        .query_one("SELECT 1 FROM interactions WHERE person_id = ? AND calendar_event_id = ?",
                   {person_id, google_event_id})
        .has_value();
}

// Neither looks for an existing interaction nor commits. Callers have to do the first before and
// the second after.
void CalendarService::add_interaction(const db::Uuid& person_id, const CalendarEvent& event,
                                      const std::optional<std::string>& person_name, const std::string& notes) {
    models::Interaction it;
    it.person_id = person_id;
    if (person_name) it.person_name = *person_name;
    it.medium = event.is_video_call() ? core::InteractionMedium::video_call : core::InteractionMedium::meeting;
    // The day is taken in the event's own offset: a meeting at 23:30 -05:00 on March 5 is dated
    // March 5, though it is March 6 in UTC.
    it.interaction_date = db::Date(chr::floor<chr::days>(event.start_in_own_offset()).time_since_epoch());
    it.notes = notes;
    // Together with the person this id is what the duplicate checks look for; without it the next
    // run would log the meeting again.
    it.calendar_event_id = event.google_event_id;
    it.source = core::InteractionSource::calendar;
    it.insert(db_);
}

namespace {
// An event without a title becomes "Calendar: Meeting".
std::string automatic_notes(const CalendarEvent& event) { return "Calendar: " + event.summary.value_or("Meeting"); }

std::optional<std::string> full_name_of(db::Session& db, const db::Uuid& person_id) {
    auto row = db.query_one("SELECT full_name FROM persons WHERE id = ?", {person_id});
    if (!row) return std::nullopt;
    return row->get<std::string>(0);
}
}  // namespace

// Works on stored events alone and does not ask Google. With only_past the period ends now;
// otherwise it has no upper limit.
db::Json CalendarService::auto_create_interactions(long long days, bool only_past) {
    const auto t = now();
    const auto events = CalendarEvent::with_attendees_since(db_, t - chr::days(days),
                                                            only_past ? std::optional<db::Timestamp>(t) : std::nullopt);
    std::vector<std::string> addresses, event_ids;
    for (const auto& event : events) {
        event_ids.push_back(event.google_event_id);
        for (const auto& a : event.attendee_list()) addresses.push_back(core::to_lower_unicode(text_of(a, "email")));
    }
    resolve(addresses);
    // The interactions these meetings have already: "person|event id".
    std::unordered_set<std::string> logged;
    // Existing pairs are read in advance, which spares a query for each attendee.
    for (const auto& r : db::select_in(db_, "SELECT person_id, calendar_event_id FROM interactions",
                                       "calendar_event_id", db::distinct(event_ids), "AND person_id IS NOT NULL"))
        logged.insert(r.get<db::Uuid>(0).str() + "|" + r.get<std::string>(1));
    // Names are read at the first interaction of a person and reused, including the result that
    // there is none.
    std::unordered_map<std::string, std::optional<std::string>> names;
    long long created = 0;
    for (const auto& event : events) {
        for (const auto& a : event.attendee_list()) {
            const auto address = core::to_lower_unicode(text_of(a, "email"));
            if (address.empty() || flag_of(a, "self")) continue;
            const auto person = person_of(address);
            // The insert tests and marks in one step. A person invited under two addresses yields
            // the same pair twice, and the second is passed over.
            if (!person || !logged.insert(person->str() + "|" + event.google_event_id).second) continue;
            auto name = names.find(person->str());
            if (name == names.end()) name = names.emplace(person->str(), full_name_of(db_, *person)).first;
            add_interaction(*person, event, name->second, automatic_notes(event));
            ++created;
        }
    }
    db_.commit();
    return db::Json{{"events_processed", static_cast<long long>(events.size())}, {"interactions_created", created}};
}

// The fetch has to come first, since the second step sees only stored events. The two results
// share no key, so merging them overwrites nothing.
db::Json CalendarService::full_sync(long long days) {
    auto out = sync_past_events(days);
    const auto logged = auto_create_interactions(days);
    for (const auto& [k, v] : logged.items()) out[k] = v;
    return out;
}

// Fetches the past days from the active accounts, then logs the stored meetings that have one of
// the person's addresses. An unknown person, no address and no account are reported in the result,
// not thrown.
db::Json CalendarService::sync_meetings_for_person(const db::Uuid& person_id, long long days) {
    db::Json out{{"person_id", person_id.str()},
                 {"person_name", nullptr},
                 {"events_found", 0},
                 {"interactions_created", 0},
                 {"interactions_skipped", 0}};
    // Returns a copy of the result as filled so far, so the counts are present as zeros, and the
    // name too once the person has been found.
    auto fail = [&](const std::string& message) {
        out["message"] = message;
        out["error"] = true;
        return out;
    };
    const auto person = db_.query_one("SELECT full_name, email FROM persons WHERE id = ?", {person_id});
    if (!person) return fail("Person not found");
    const auto full_name = person->get<std::string>(0);
    out["person_name"] = full_name;

    // Joins the legacy column and person_emails. The set removes repeats, and lower case is needed
    // because the comparison with the attendees is exact.
    std::unordered_set<std::string> addresses;
    if (auto legacy = person->opt<std::string>(1); legacy && !legacy->empty())
        addresses.insert(core::to_lower_unicode(*legacy));
    for (const auto& r : db_.query("SELECT email FROM person_emails WHERE person_id = ?", {person_id}))
        addresses.insert(core::to_lower_unicode(r.get<std::string>(0)));
    if (addresses.empty())
        return fail("No email addresses found for this person. Add an email to match calendar events.");
    const auto accounts = GoogleAccount::active(db_);
    if (accounts.empty()) return fail("No Google accounts connected. Connect Google in Settings to sync calendar.");

    const auto end = now();
    const auto start = end - chr::days(days);
    // A failed account is only logged here; the meetings stored earlier are still matched below.
    for (const auto& account : accounts) fetch_swallowing(account, start, end, 500, nullptr, true);

    long long found = 0, created = 0, skipped = 0;
    for (const auto& event : CalendarEvent::with_attendees_since(db_, start)) {
        const auto emails = event.attendee_emails();
        // One matching address is enough, and an event counts once even if it lists several of the
        // person's addresses.
        if (std::none_of(emails.begin(), emails.end(), [&](const std::string& e) { return addresses.count(e) > 0; }))
            continue;
        ++found;
        if (interaction_exists(person_id, event.google_event_id)) {
            ++skipped;
            continue;
        }
        add_interaction(person_id, event, full_name, automatic_notes(event));
        ++created;
    }
    db_.commit();
    out["events_found"] = found;
    out["interactions_created"] = created;
    out["interactions_skipped"] = skipped;
    // Three outcomes: something new, everything logged before, or no meeting at all. In the last
    // one the whole-number division picks the wording: 730 days read "2 years", while 729 give 1
    // and stay "729 days".
    if (created > 0)
        out["message"] = fmt::format("Found {} calendar meetings, created {} new interactions", found, created);
    else if (found > 0)
        out["message"] = fmt::format("Found {} calendar meetings, but all were already logged", found);
    else
        out["message"] =
            fmt::format("No calendar meetings found with {} in the past {}", full_name,
                        days / 365 > 1 ? fmt::format("{} years", days / 365) : fmt::format("{} days", days));
    return out;
}

// Logs one meeting for its matched attendees and returns how many interactions were added. The
// notes are the bare title, without the prefix of the automatic ones.
long long CalendarService::log_meeting(const CalendarEvent& event) {
    long long created = 0;
    for (const auto& a : match_attendees_to_persons(event)) {
        // The check also sees inserts from earlier rounds of this loop, so a person listed twice
        // gets one interaction.
        if (!a.person_id || interaction_exists(*a.person_id, event.google_event_id)) continue;
        add_interaction(*a.person_id, event, a.person_name, event.summary.value_or("Calendar meeting"));
        ++created;
    }
    db_.commit();
    return created;
}

// ---------------------------------------------------------------- the contact pages' calendar

std::string GoogleCalendar::get_timezone(db::Session& db) { return models::CalendarSettings::get_timezone(db); }

// Translates the request into a NewEvent and leaves the rest to CalendarService::create_event. No
// end is set, which gives the one-hour length. That method commits or rolls back on `db`, so
// changes the caller has pending there share that outcome.
std::optional<std::string> GoogleCalendar::create_event(db::Session& db, const CalendarEventRequest& event) {
    NewEvent e;
    e.summary = event.summary;
    // These are bare digits; the zone in timezone_str gives them their meaning.
    e.start = wall_time(event.start.date, event.start.hour, event.start.minute);
    e.description = event.description;
    e.attendee_email = event.attendee_email;
    e.account_id = event.account_id;
    e.timezone_str = event.timezone;
    auto calendar = get_calendar_service(ctx_, db);
    return calendar.create_event(e);
}

}  // namespace qv::services
