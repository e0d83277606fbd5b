/*
 * Builds and removes SQLite FTS5 trigram indexes that read their content from an ordinary table.
 * Creation fills the index once, then leaves triggers on the table to keep it in step. An index
 * that already exists is kept as it is, so a change of columns or folding needs
 * drop_trigram_search first.
 */
#include "models/search_index.hpp"

#include <string>

namespace qv::models {

void create_trigram_search(db::Session& db, std::string_view search_table, std::string_view table,
                           std::initializer_list<std::string_view> columns, SearchText text) {
    const std::string search(search_table), name(table);
    const bool folded = text == SearchText::folded;
    // ", c1, c2" with each column prefixed by `row` and a dot when one is
    // given, and folded when the index holds folded text.
    auto list = [&](std::string_view row, bool fold) {
        std::string out;
        for (auto c : columns) {
            std::string col = (row.empty() ? "" : std::string(row) + ".") + std::string(c);
            out += ", " + (fold ? "qv_search_fold(" + col + ")" : col);
        }
        return out;
    };
    // For columns a and b, list gives ", a, b" and substr(2) leaves "a, b". At least one column is
    // needed, as substr would throw on an empty list.
    const std::string cols = list("", false).substr(2);
    if (!db.query_one("SELECT 1 FROM sqlite_master WHERE name = ?", {search})) {
        db.exec("CREATE VIRTUAL TABLE " + search + " USING fts5(" + cols + ", content='" + name +
                "', content_rowid='rowid', tokenize='trigram')");
        // Folded text has to be inserted row by row, since 'rebuild' would read the unfolded
        // columns.
        if (folded)
            db.exec("INSERT INTO " + search + "(rowid, " + cols + ") SELECT rowid" + list("", true) + " FROM " + name);
        else
            db.exec("INSERT INTO " + search + "(" + search + ") VALUES ('rebuild')");
    }
    // FTS5 needs the exact text that was indexed to delete an entry, so OLD is folded the same
    // way.
    const std::string remove = "INSERT INTO " + search + "(" + search + ", rowid, " + cols +
                               ") VALUES ('delete', OLD.rowid" + list("OLD", folded) + "); ";
    const std::string add =
        "INSERT INTO " + search + "(rowid, " + cols + ") VALUES (NEW.rowid" + list("NEW", folded) + "); ";
    const std::string trigger = "CREATE TRIGGER IF NOT EXISTS trg_" + name + "_search_";
    db.exec(trigger + "insert AFTER INSERT ON " + name + " BEGIN " + add + "END");
    db.exec(trigger + "delete AFTER DELETE ON " + name + " BEGIN " + remove + "END");
    // The old entry goes before the new one is added under the same rowid.
    db.exec(trigger + "update AFTER UPDATE OF " + cols + " ON " + name + " BEGIN " + remove + add + "END");
}

void drop_trigram_search(db::Session& db, std::string_view search_table, std::string_view table) {
    const std::string name(table);
    for (auto kind : {"insert", "delete", "update"}) db.exec("DROP TRIGGER IF EXISTS trg_" + name + "_search_" + kind);
    db.exec("DROP TABLE IF EXISTS " + std::string(search_table));
}

}  // namespace qv::models
