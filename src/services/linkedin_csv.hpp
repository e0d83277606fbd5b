#pragma once
// Reading a LinkedIn "Connections" export: the bytes decoded (UTF-8, else
// Latin-1; byte-order marks dropped), the note lines LinkedIn writes before
// the header passed over, the columns found by header synonyms, and one
// contact per row. Plain functions; the import over the database is
// linkedin_import.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace qv::services {

// The base of the import's errors.
class LinkedInImportError : public core::Error {
public:
    explicit LinkedInImportError(const std::string& detail, core::ErrorKind kind = core::ErrorKind::internal)
        : core::Error(kind, detail) {}
};
// A file that cannot be read as CSV with a header.
class LinkedInParseError : public LinkedInImportError {
public:
    explicit LinkedInParseError(const std::string& detail) : LinkedInImportError(detail, core::ErrorKind::invalid) {}
};

// One read row; every value trimmed, empty ones absent. The connection date
// stays the text the file holds.
struct LinkedInContact {
    std::optional<std::string> first_name;
    std::optional<std::string> last_name;
    std::optional<std::string> email;
    std::optional<std::string> company;
    std::optional<std::string> position;
    std::optional<std::string> connected_on;
    std::optional<std::string> linkedin_url;

    // First and last name joined by one blank, an empty one left out; absent when both are.
    std::optional<std::string> full_name() const;
};

// The header the import is made for; a file's header is not checked against it.
inline constexpr std::array<std::string_view, 6> EXPECTED_HEADERS = {"First Name", "Last Name", "Email Address",
                                                                     "Company",    "Position",  "Connected On"};

enum class LinkedInField { first_name, last_name, email, company, position, connected_on, linkedin_url };
inline constexpr std::size_t LINKEDIN_FIELD_COUNT = 7;
std::string_view field_name(LinkedInField f);

struct LinkedInCsv {
    std::vector<std::string> headers;                                        // as the file writes them
    std::array<std::optional<std::size_t>, LINKEDIN_FIELD_COUNT> columns{};  // column of each field, if any
    std::size_t note_lines_skipped = 0;
    std::vector<LinkedInContact> contacts;
};

// UTF-8 as it is, other bytes read as Latin-1; leading U+FEFF removed.
std::string decode_linkedin_bytes(std::string_view bytes);

// Reads a whole export. An empty text (nothing after the byte-order marks)
// and malformed quoting raise LinkedInParseError; blank lines only give no
// contacts. Rows that end before a mapped column are dropped.
LinkedInCsv read_linkedin_csv(std::string_view bytes);

// A name as a matching key: lower case in every alphabet, runs of blanks
// made one blank, trimmed.
std::string name_key(std::string_view name);

}  // namespace qv::services
