#pragma once
// Addresses and display names from the From, To, Cc and Bcc header values of
// a message, as Gmail hands them over.
//
//   parse_email_address("\"Doe, Jane\" <Jane@Example.com>") → {"jane@example.com", "Doe, Jane"}
//   parse_email_address("write to john+x@ex.com today")     → {"john+x@ex.com", no name}
//   parse_email_list("\"Doe, Jane\" <jane@ex.com>, bob@ex.com") → two recipients
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::services::google {

struct ParsedAddress {
    std::optional<std::string> email;  // lower case
    std::optional<std::string> name;
};

// One header value to one address and name:
// 1. a display part (optionally in double quotes) and an address in angle
//    brackets that ends the value: the bracketed text trimmed and lower-cased,
//    the display part trimmed (no name when empty);
// 2. otherwise the first bare address in the text (letters and digits of any
//    script, "_", "." and "-" on both sides of the "@", "+" also before it,
//    and a domain ending in a dot and word characters), lower-cased, no name;
// 3. otherwise nothing.
ParsedAddress parse_email_address(std::string_view value);

// Every bare address in a text (rule 2 above), lower-cased, left to right.
std::vector<std::string> find_email_addresses(std::string_view text);

struct Recipient {
    std::string email;
    std::optional<std::string> name;
    // {"email": …, "name": … or null}
    nlohmann::ordered_json to_json() const;
};

// The value split at every comma outside double quotes; each piece through
// parse_email_address, keeping those that give an address, in order.
std::vector<Recipient> parse_email_list(std::string_view value);

// [{"email", "name"}, …]
nlohmann::ordered_json recipients_json(const std::vector<Recipient>& recipients);

}  // namespace qv::services::google
