/*
 * Turns the bytes of an export into a LinkedInCsv, keeping no state between calls.
 * read_linkedin_csv drives the work: it decodes first, so that the header search and the CSV
 * parser see UTF-8 without a leading mark, then parses from the header line on and lets the
 * columns found there decide which cell fills which field. Text that cannot be read comes out as
 * LinkedInParseError. The importer skips rows whose full_name is absent and applies name_key to
 * stored and read names alike, so that the two compare equal.
 */
#include "services/linkedin_csv.hpp"

#include <map>

#include "core/csv.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"

namespace qv::services {

namespace {

// Header synonyms of each field, in the order they are tried.
struct FieldSynonyms {
    LinkedInField field;
    std::array<std::string_view, 3> synonyms;
};
// Synonyms must be lower case, as they are looked up among lower-cased headers. The order of the
// entries is free: the enum value of the field, not the position here, is the index into
// LinkedInCsv::columns.
constexpr std::array<FieldSynonyms, LINKEDIN_FIELD_COUNT> kSynonyms = {{
    {LinkedInField::first_name, {"first name", "firstname", "first"}},
    {LinkedInField::last_name, {"last name", "lastname", "last"}},
    {LinkedInField::email, {"email address", "email", "e-mail"}},
    {LinkedInField::company, {"company", "organization", "employer"}},
    {LinkedInField::position, {"position", "title", "job title"}},
    {LinkedInField::connected_on, {"connected on", "connection date", "date"}},
    {LinkedInField::linkedin_url, {"url", "profile url", "linkedin url"}},
}};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_header_line(std::string_view line) {
    // Letter case matters here. The second test catches a header that starts with another column,
    // such as "Last Name,First Name,Company".
    return core::trim_view(line).starts_with("First Name") || line.find("First Name,") != std::string_view::npos;
}

// Where the header line begins, and how many lines come before it; the
// whole text from its start when no line looks like the header.
std::pair<std::size_t, std::size_t> find_header(std::string_view text) {
    std::size_t start = 0;
    std::size_t lines_before = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        // For "Notes:\r\nx\r\n\r\nFirst Name,Last Name" this returns {13, 3}: blank lines count as
        // well.
        if (is_header_line(text.substr(start, end - start))) return {start, lines_before};
        // A line ends with LF, CR LF or a lone CR.
        start = end + (text.substr(end).starts_with("\r\n") ? 2 : 1);
        ++lines_before;
    }
    // The lines counted so far are dropped, since parsing from offset 0 skips none.
    return {0, 0};
}

}  // namespace

std::string_view field_name(LinkedInField f) {
    switch (f) {
    case LinkedInField::first_name: return "first_name";
    case LinkedInField::last_name: return "last_name";
    case LinkedInField::email: return "email";
    case LinkedInField::company: return "company";
    case LinkedInField::position: return "position";
    case LinkedInField::connected_on: return "connected_on";
    case LinkedInField::linkedin_url: break;
    }
    return "linkedin_url";
}

std::optional<std::string> LinkedInContact::full_name() const {
    const bool first = first_name && !first_name->empty();
    const bool last = last_name && !last_name->empty();
    if (first && last) return *first_name + " " + *last_name;
    if (first) return *first_name;
    if (last) return *last_name;
    return std::nullopt;
}

std::string decode_linkedin_bytes(std::string_view bytes) {
    std::string text;
    // A single invalid sequence makes the whole text Latin-1, where each byte is its own code
    // point: E9 becomes U+00E9, stored as C3 A9.
    if (core::is_valid_utf8(bytes)) {
        text.assign(bytes);
    } else {
        text.reserve(bytes.size() + bytes.size() / 8);
        // Read as unsigned, since a signed char would turn bytes from 0x80 up into negative
        // values.
        for (unsigned char c : bytes) core::append_utf8(text, c);
    }
    std::size_t skip = 0;
    while (std::string_view(text).substr(skip).starts_with(kBom)) skip += kBom.size();
    text.erase(0, skip);
    return text;
}

LinkedInCsv read_linkedin_csv(std::string_view bytes) {
    const std::string text = decode_linkedin_bytes(bytes);
    if (text.empty()) throw LinkedInParseError("CSV file is empty or has no headers");

    LinkedInCsv out;
    const auto [header_at, notes] = find_header(text);
    out.note_lines_skipped = notes;

    std::vector<core::CsvRow> rows;
    try {
        rows = core::parse_csv(std::string_view(text).substr(header_at));
    } catch (const core::CsvError& e) {
        throw LinkedInParseError(e.what());
    }
    // The code below needs a first row: front() requires one, and rows.size() - 1 would wrap
    // around at zero.
    if (rows.empty()) return out;

    out.headers = rows.front();
    std::map<std::string, std::size_t> by_header;  // a later equal header wins
    for (std::size_t i = 0; i < out.headers.size(); ++i)
        by_header[core::to_lower_unicode(core::trim(out.headers[i]))] = i;
    std::size_t needed = 0;  // a row must reach every mapped column
    for (const auto& f : kSynonyms) {
        for (auto synonym : f.synonyms) {
            auto it = by_header.find(std::string(synonym));
            if (it == by_header.end()) continue;
            out.columns[static_cast<std::size_t>(f.field)] = it->second;
            // Columns count from 0: with 0, 1 and 5 mapped, needed is 6 and a row of five cells is
            // dropped.
            needed = std::max(needed, it->second + 1);
            // The earliest synonym present wins, so "position" is taken over "title" wherever the
            // two stand in the header.
            break;
        }
    }

    out.contacts.reserve(rows.size() - 1);
    for (std::size_t r = 1; r < rows.size(); ++r) {
        const auto& row = rows[r];
        // Keeps row[*col] below within the row.
        if (row.size() < needed) continue;
        auto value = [&](LinkedInField f) -> std::optional<std::string> {
            const auto& col = out.columns[static_cast<std::size_t>(f)];
            if (!col) return std::nullopt;
            return core::trim_to_opt(row[*col]);
        };
        // Filled by position, so the order must follow the members of LinkedInContact; as all have
        // one type, a swap would still compile.
        out.contacts.push_back({value(LinkedInField::first_name), value(LinkedInField::last_name),
                                value(LinkedInField::email), value(LinkedInField::company),
                                value(LinkedInField::position), value(LinkedInField::connected_on),
                                value(LinkedInField::linkedin_url)});
    }
    return out;
}

std::string name_key(std::string_view name) {
    const std::string folded = core::to_lower_unicode(name);
    std::string out;
    out.reserve(folded.size());
    bool gap = false;
    for (std::size_t i = 0; i < folded.size(); ++i) {
        const char c = folded[i];
        // U+00A0 (no-break space) counts as a blank, as the other white space does.
        const bool nbsp = c == '\xC2' && i + 1 < folded.size() && folded[i + 1] == '\xA0';
        if (core::is_blank(c) || nbsp) {
            if (nbsp) ++i;
            gap = true;
            continue;
        }
        // A blank is written only once another character follows, which trims both ends: "  Ada
        // Lovelace " becomes "ada lovelace".
        if (gap && !out.empty()) out.push_back(' ');
        gap = false;
        out.push_back(c);
    }
    return out;
}

}  // namespace qv::services
