#pragma once
// CSV on libcsv: reading a whole document in strict mode (malformed quoting
// is an error, not a guess) and writing rows that quote a field only when it
// needs it. Comma-separated, double-quote quoting, CR LF or LF line ends.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::core {

// A document libcsv refuses (a stray quote, an unterminated quoted field).
class CsvError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using CsvRow = std::vector<std::string>;

// Every row of `text` in order; completely empty lines are passed over.
// Unquoted fields lose the blanks and tabs around them; quoted fields keep
// what is inside the quotes, line breaks included. Throws CsvError.
std::vector<CsvRow> parse_csv(std::string_view text);

// One row: fields joined by commas, a field quoted (inner quotes doubled)
// only when it holds a comma, a double quote, CR or LF; ended by CR LF.
void append_csv_row(std::string& out, const std::vector<std::string>& fields);

// A cell a spreadsheet would run as a formula (it begins with "=", "+", "-",
// "@", a tab or CR) with a leading "'", so that it shows as text.
std::string spreadsheet_safe(std::string cell);

}  // namespace qv::core
