#include "models/search_index.hpp"

#include <string>

namespace qv::models {

void create_trigram_search(db::Session& db, std::string_view search_table, std::string_view table,
                           std::initializer_list<std::string_view> columns) {
    const std::string search(search_table), name(table);
    // ", c1, c2" with each column prefixed by `row` and a dot when one is given.
    auto list = [&](std::string_view row) {
        std::string out;
        for (auto c : columns) out += ", " + (row.empty() ? "" : std::string(row) + ".") + std::string(c);
        return out;
    };
    const std::string cols = list("").substr(2);
    if (!db.query_one("SELECT 1 FROM sqlite_master WHERE name = ?", {search})) {
        db.exec("CREATE VIRTUAL TABLE " + search + " USING fts5(" + cols + ", content='" + name +
                "', content_rowid='rowid', tokenize='trigram')");
        db.exec("INSERT INTO " + search + "(" + search + ") VALUES ('rebuild')");
    }
    const std::string remove = "INSERT INTO " + search + "(" + search + ", rowid, " + cols +
                               ") VALUES ('delete', OLD.rowid" + list("OLD") + "); ";
    const std::string add = "INSERT INTO " + search + "(rowid, " + cols + ") VALUES (NEW.rowid" + list("NEW") + "); ";
    const std::string trigger = "CREATE TRIGGER IF NOT EXISTS trg_" + name + "_search_";
    db.exec(trigger + "insert AFTER INSERT ON " + name + " BEGIN " + add + "END");
    db.exec(trigger + "delete AFTER DELETE ON " + name + " BEGIN " + remove + "END");
    db.exec(trigger + "update AFTER UPDATE OF " + cols + " ON " + name + " BEGIN " + remove + add + "END");
}

}  // namespace qv::models
