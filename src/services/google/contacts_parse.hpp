#pragma once
// Google contacts as plain records, and the keys they are matched by: the
// parse of one People API person, name normalisation (credentials and
// generational suffixes dropped), phone and LinkedIn keys, the sorting of a
// contact's web addresses, and the name test of the pull's search. Pure.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/enums.hpp"
#include "db/timestamp.hpp"

namespace qv::services::google {

using Json = nlohmann::json;

// Lower-case words dropped from names before matching (compared after
// trailing dots and commas are cut from a word).
extern const std::vector<std::string_view> CREDENTIALS_TO_STRIP;
extern const std::vector<std::string_view> SUFFIXES_TO_STRIP;

struct GoogleContact {
    std::string resource_name;  // "people/…" (saved) or "otherContacts/…"
    std::optional<std::string> display_name, given_name, family_name;
    Json emails = Json::array();  // "emailAddresses" entries as sent
    Json phones = Json::array();  // "phoneNumbers" entries as sent
    std::optional<std::string> photo_url;
    std::optional<std::string> organization_title, organization_name;
    std::optional<db::Date> birthday;  // year 1900 when Google has none
    std::optional<std::string> notes;  // the biography as sent (plain text)
    Json addresses = Json::array();
    std::vector<std::string> labels;  // user contact-group names
    std::optional<std::string> etag;
    Json urls = Json::array();
    std::optional<std::string> nickname;

    // The resource name with every "people/" removed.
    std::string google_contact_id() const;
    // The first entry flagged primary, else the first one; nullopt without e-mails.
    std::optional<std::string> primary_email() const;
    // Of the first address: formattedValue, else its non-empty parts joined by ", ".
    std::optional<std::string> formatted_address() const;
    // Every non-empty e-mail value, lower-cased, in order, without repeats.
    std::vector<std::string> email_keys() const;
    // The digits of every phone value that keeps at least 7, in order, without repeats.
    std::vector<std::string> phone_keys() const;
    // The key of the first URL that names LinkedIn (later ones are not looked at).
    std::optional<std::string> linkedin_key() const;
};

// nullopt without a "resourceName". `groups` maps contact-group resource
// names to their names; memberships of groups it lacks give no label.
std::optional<GoogleContact> parse_contact(const Json& person, const std::map<std::string, std::string>& groups);

// (first, last): each lower-cased, trimmed, split at white space, listed
// tokens dropped, rejoined with single spaces; a missing part gives "".
std::pair<std::string, std::string> normalize_name_for_matching(const std::optional<std::string>& first_name,
                                                                const std::optional<std::string>& last_name);

// Every non-digit removed.
std::string normalize_phone(std::string_view text);
// A phone key worth matching on: the digits when at least 7 remain.
std::optional<std::string> phone_key(std::string_view text);
// The profile name after "linkedin.com/in/" (a–z, 0–9, "-", "_"), lower case; nullopt without one.
std::optional<std::string> normalize_linkedin_url(std::string_view url);
// The member id of a LinkedIn profile address: the whole trimmed text must be
// one ("http(s)://", "www." optional; letters, digits, "-", "_", "%"; an
// optional "/" and query). Lower-cased, "%20" becoming "-".
std::optional<std::string> extract_linkedin_id(std::string_view url);
// Whether the address's host is X or Twitter (x.com, twitter.com, with or without "www.").
bool is_twitter_url(std::string_view url);

struct ParsedUrls {
    std::optional<std::string> linkedin, twitter, website;
    Json other_urls = Json::array();  // [{"url", "label"}]
};
ParsedUrls parse_urls(const Json& urls);

core::EmailLabel map_email_type(std::string_view email_type);

// The pull's name test: the person's last name (whole, normalised) equals the
// contact's family name or one of its words (split at blanks and hyphens);
// first names, when both are present, must be equal or one a prefix of the other.
bool is_name_match(const std::optional<std::string>& first_name, const std::optional<std::string>& last_name,
                   const std::string& full_name, const GoogleContact& contact);

// Notes as the person pages keep them (HTML) from a plain-text biography, and back.
std::string biography_to_notes(std::string_view text);
std::string notes_to_plain_text(std::string_view html);

}  // namespace qv::services::google
