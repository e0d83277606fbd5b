/*
 * Reads CSV text into rows through libcsv's callbacks and appends rows to a caller's string. While
 * parsing, on_field fills the Collector's current row and on_row_end moves it to the finished
 * ones. csv_fini has to follow csv_parse, since it delivers a last row that has no line end.
 */
#include "core/csv.hpp"

#include <csv.h>

#include <fmt/format.h>

namespace qv::core {

namespace {

struct Collector {
    std::vector<CsvRow> rows;
    CsvRow current;
};

void on_field(void* data, std::size_t len, void* collector) {
    auto* c = static_cast<Collector*>(collector);
    // A null pointer becomes an empty field, as a string cannot be built from null.
    c->current.emplace_back(data ? static_cast<const char*>(data) : "", data ? len : 0);
}

void on_row_end(int, void* collector) {
    auto* c = static_cast<Collector*>(collector);
    c->rows.push_back(std::move(c->current));
    c->current.clear();
}

// The 1-based line of byte `offset`.
std::size_t line_of(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i)
        if (text[i] == '\n') ++line;
    return line;
}

}  // namespace

std::vector<CsvRow> parse_csv(std::string_view text) {
    csv_parser p;
    // CSV_STRICT_FINI makes a quoted field still open at the end an error in csv_fini.
    if (csv_init(&p, CSV_STRICT | CSV_STRICT_FINI | CSV_APPEND_NULL) != 0) throw CsvError("CSV reader could not start");
    Collector c;
    const std::size_t done = csv_parse(&p, text.data(), text.size(), on_field, on_row_end, &c);
    // csv_parse stops early at a malformed byte, so a short count signals the error and also
    // locates its line.
    if (done != text.size()) {
        const std::string why = csv_strerror(csv_error(&p));
        csv_free(&p);
        throw CsvError(fmt::format("Malformed CSV near line {}: {}", line_of(text, done), why));
    }
    if (csv_fini(&p, on_field, on_row_end, &c) != 0) {
        const std::string why = csv_strerror(csv_error(&p));
        csv_free(&p);
        throw CsvError(fmt::format("Malformed CSV at the end of the file: {}", why));
    }
    csv_free(&p);
    return std::move(c.rows);
}

void append_csv_row(std::string& out, const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out.push_back(',');
        const std::string& f = fields[i];
        if (f.find_first_of(",\"\r\n") == std::string::npos) {
            out += f;
            continue;
        }
        // csv_write quotes the field and doubles its quotes; it tells the size first.
        const std::size_t need = csv_write(nullptr, 0, f.data(), f.size());
        const std::size_t at = out.size();
        // The string must grow before csv_write fills it; a"b needs 6 bytes, with the outer quotes
        // and the doubled one.
        out.resize(at + need);
        csv_write(out.data() + at, need, f.data(), f.size());
    }
    out += "\r\n";
}

std::string spreadsheet_safe(std::string cell) {
    if (!cell.empty()) {
        const char c = cell.front();
        // Negative numbers are marked too: -5 becomes '-5.
        if (c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r') cell.insert(cell.begin(), '\'');
    }
    return cell;
}

}  // namespace qv::core
