/*
 * Converts Google credentials between the GoogleCredentials struct and the JSON object that is
 * stored, and holds the list of scopes. to_json writes the object and rebuild_credentials reads it
 * back, filling gaps from the given defaults. The round trip is not complete: the expiry is
 * written but left out on rebuilding, and stored_expiry reads it separately.
 */
#include "services/google/credentials.hpp"

#include <cstdio>
#include <stdexcept>

#include <date/date.h>

namespace qv::services::google {

namespace {
std::vector<std::string> scope_list() {
    const char* paths[] = {
        "gmail.readonly",
        "gmail.send",
        "gmail.compose",
        "gmail.labels",
        "gmail.settings.basic",
        "calendar.readonly",
        "calendar.events",
        "calendar.events.readonly",
        "calendar.events.freebusy",
        "calendar.calendarlist",
        "calendar.calendarlist.readonly",
        "calendar.calendars",
        "contacts",
        "contacts.readonly",
        "contacts.other.readonly",
        "userinfo.email",
        "userinfo.profile",
        "user.organization.read",
        "user.phonenumbers.read",
        "user.emails.read",
        "user.birthday.read",
        "profile.emails.read",
        "tasks",
    };
    std::vector<std::string> out;
    for (const char* p : paths) out.push_back(std::string("https://www.googleapis.com/auth/") + p);
    return out;
}

std::optional<std::string> text_at(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

nlohmann::ordered_json opt_json(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

// Built during static initialisation, so static objects in other source files must not rely on it
// while they are being initialised.
const std::vector<std::string> ALL_SCOPES = scope_list();
// This and the next three are references to the one list, so each feature asks for the full set
// and a scope added above reaches all of them.
const std::vector<std::string>& GMAIL_SCOPES = ALL_SCOPES;
const std::vector<std::string>& CALENDAR_SCOPES = ALL_SCOPES;
const std::vector<std::string>& CONTACTS_SCOPES = ALL_SCOPES;
const std::vector<std::string>& TASKS_SCOPES = ALL_SCOPES;

std::string expiry_text(db::Timestamp t) {
    // floor rounds down before 1970 as well, so the remainder stays between 0 and 999999 and never
    // turns negative.
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    auto text = date::format("%FT%T", secs);
    const auto micros = (t - secs).count();
    if (micros != 0) {
        // Exactly large enough: a dot, six digits and the closing zero. 250000 microseconds give
        // ".250000"; whole seconds get no fraction.
        char frac[8];
        std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
        text += frac;
    }
    return text;
}

std::optional<db::Timestamp> stored_expiry(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    auto text = text_at(object, "expiry");
    if (!text) return std::nullopt;
    return db::parse_timestamp(*text);
}

// The ordered type keeps the keys in the order they are assigned here. A missing value is written
// as null, so the object has all seven keys every time.
nlohmann::ordered_json GoogleCredentials::to_json() const {
    nlohmann::ordered_json j;
    j["token"] = opt_json(token);
    j["refresh_token"] = opt_json(refresh_token);
    j["token_uri"] = token_uri;
    j["client_id"] = opt_json(client_id);
    j["client_secret"] = opt_json(client_secret);
    j["scopes"] = scopes;
    j["expiry"] = expiry ? nlohmann::ordered_json(expiry_text(*expiry)) : nlohmann::ordered_json(nullptr);
    return j;
}

// The expiry stays empty even when the object has one; a caller that needs it uses stored_expiry.
// An object of another JSON type is refused, not treated as empty.
GoogleCredentials rebuild_credentials(const nlohmann::json& object, const CredentialDefaults& defaults) {
    if (!object.is_object()) throw std::invalid_argument("The stored credential is not a JSON object");
    GoogleCredentials c;
    c.token = text_at(object, "token");
    c.refresh_token = text_at(object, "refresh_token");
    c.token_uri = text_at(object, "token_uri").value_or(defaults.token_uri);
    c.client_id = text_at(object, "client_id");
    // The default steps in only when the stored value is absent or not text; a stored empty string
    // is kept.
    if (!c.client_id) c.client_id = defaults.client_id;
    c.client_secret = text_at(object, "client_secret");
    if (!c.client_secret) c.client_secret = defaults.client_secret;
    auto it = object.find("scopes");
    // A stored list is taken as it is, without its non-text entries, and an empty one stays empty.
    // Only a missing or wrongly typed list brings in the defaults, or ALL_SCOPES when these name
    // none.
    if (it == object.end() || !it->is_array()) {
        c.scopes = defaults.scopes ? *defaults.scopes : ALL_SCOPES;
    } else {
        for (const auto& s : *it)
            if (s.is_string()) c.scopes.push_back(s.get<std::string>());
    }
    return c;
}

}  // namespace qv::services::google
