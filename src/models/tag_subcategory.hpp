#pragma once
// Tag subcategories: named groups of people tags with a default colour and a
// display position. Ten of them are built in; a tag belongs to one when its
// `subcategory` text equals the row's name exactly (there is no foreign key).
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/schema.hpp"
#include "db/session.hpp"

namespace qv::models {

// The colour of an empty subcategory and of anything without a colour of its own.
inline constexpr std::string_view UNCATEGORIZED = "Uncategorized";
inline constexpr std::string_view UNCATEGORIZED_COLOR = "#6b7280";

struct BuiltinSubcategory {
    std::string_view name;
    std::string_view color;
};

// The ten built-in subcategories in display order (positions 0 to 9), each
// with its colour. DEFAULT_SUBCATEGORY_COLORS is made from this table.
inline constexpr std::array<BuiltinSubcategory, 10> SUBCATEGORY_ORDER{{
    {"Location", "#3b82f6"},
    {"Classmates", "#06b6d4"},
    {"Education", "#8b5cf6"},
    {"Holidays", "#f97316"},
    {"Personal", "#ec4899"},
    {"Social", "#22c55e"},
    {"Professional", "#a855f7"},
    {"Former Colleagues", "#14b8a6"},
    {"Investor Type", "#6366f1"},
    {"Relationship Origin", "#f43f5e"},
}};

// Name → colour of the ten built-ins, plus "Uncategorized".
extern const std::map<std::string, std::string, std::less<>> DEFAULT_SUBCATEGORY_COLORS;

struct LabelMapping {
    std::string_view label;
    std::string_view subcategory;  // one of SUBCATEGORY_ORDER
};

// Google contact-group label names and the built-in subcategory that the
// contacts sync files a tag made from such a label under.
extern const std::array<LabelMapping, 93> GOOGLE_LABEL_TO_SUBCATEGORY;

// The subcategory for a Google label: the exact key first, then the first key
// equal to the label lower-cased and trimmed; nullopt when none matches.
std::optional<std::string> get_subcategory_for_label(std::string_view label);

// The built-in colour of a subcategory (no database): "#6b7280" for an empty
// or unknown name.
std::string get_color_for_subcategory(std::string_view subcategory);

// Lower-cases ASCII letters (the comparison "without regard to case" used for
// labels and tag names, the same on both databases).
std::string ascii_lower(std::string_view s);
// Removes blanks (spaces, tabs, line breaks) from both ends.
std::string_view trim_blanks(std::string_view s);

extern const db::Table tag_subcategories_table;

struct TagSubcategory {
    db::Uuid id;
    std::string name;
    std::string default_color{UNCATEGORIZED_COLOR};
    int display_order = 0;
    db::Timestamp created_at{};
    db::Timestamp updated_at{};

    static TagSubcategory from_row(const db::Row& r);
    // {"id", "name", "default_color", "display_order"}.
    db::Json to_json() const;

    static std::optional<TagSubcategory> find(db::Session& db, const db::Uuid& id);
    static std::optional<TagSubcategory> find_by_name(db::Session& db, std::string_view name);
    // Inserts a row; id and times come from the column defaults.
    static TagSubcategory create(db::Session& db, std::string_view name, std::string_view default_color,
                                 int display_order);
    // Writes name, colour and display order back and sets updated_at.
    void save(db::Session& db);

    // The row's colour when a row has exactly this name, else the built-in one.
    static std::string get_color_for_subcategory(db::Session& db, std::string_view subcategory);
    // Every row, by display_order, ties by name.
    static std::vector<TagSubcategory> get_all_ordered(db::Session& db);
    // Adds each built-in subcategory whose exact name has no row, at its
    // built-in position and colour; commits, also when nothing was added. A
    // row another session stores at the same moment is kept (no error).
    static void ensure_subcategories_exist(db::Session& db);
};

}  // namespace qv::models
