#pragma once
// Importing a LinkedIn "Connections" export: every row becomes a new person
// (with its e-mail address and a link to its company, created when no
// organization of that name exists) or fills the empty fields of the person
// it matches, by e-mail address first and by name second.
//
// The import is one unit: it takes the write lock on the persons before it
// reads them, matches against three in-memory maps built once, and commits
// once at the end. When anything fails, nothing it wrote stays.
#include <filesystem>
#include <string_view>

#include "db/session.hpp"
#include "services/linkedin_csv.hpp"

namespace qv::services {

struct ImportResult {
    long long contacts_parsed = 0;   // rows read from the file
    long long contacts_matched = 0;  // rows that met an existing person, filled or not
    long long contacts_created = 0;
    long long contacts_updated = 0;  // matched persons that received data
    long long contacts_skipped = 0;  // rows without a name
    long long organizations_created = 0;
};

class LinkedInImportService {
public:
    explicit LinkedInImportService(db::Session& db) : db_(db) {}

    // The file's bytes. LinkedInParseError for an empty or malformed file,
    // LinkedInImportError naming the row for a value that cannot be stored;
    // commits what it made, or rolls all of it back when it fails.
    ImportResult import_from_csv(std::string_view content);
    // The same for a file on disk.
    ImportResult import_from_file(const std::filesystem::path& path);

private:
    db::Session& db_;
};

LinkedInImportService get_linkedin_import_service(db::Session& db);

}  // namespace qv::services
