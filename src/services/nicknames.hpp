#pragma once
// English given names and their usual short forms, for telling that *Bob* and
// *Robert* may be one person. The table is fixed in the program; the reverse
// map is derived from it once and never changes.
#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace qv::services {

struct NicknameRow {
    std::string_view canonical;  // lower case, unique in the table
    std::array<std::string_view, 9> names{};
    std::size_t count = 0;

    constexpr NicknameRow(std::string_view c, std::initializer_list<std::string_view> nicknames) : canonical(c) {
        for (auto n : nicknames) names[count++] = n;
    }
    constexpr std::span<const std::string_view> nicknames() const { return {names.data(), count}; }
};

// Canonical name → its nicknames, in table order.
extern const std::span<const NicknameRow> NICKNAME_MAP;

using NameSet = std::unordered_set<std::string>;
using NicknameReverseMap = std::unordered_map<std::string, NameSet>;

// Every canonical name and every nickname → the names it stands with: a
// nickname collects the canonical names of all its rows and every sibling
// nickname of those rows; a canonical name holds itself and its nicknames.
const NicknameReverseMap& nickname_reverse_map();

// Name comparison key: lower case (Unicode), surrounding blanks removed.
std::string normalize_name(std::string_view name);

// The lower-case names that count as forms of `first_name`: itself, its
// row's nicknames when it is a canonical name, and its reverse entry. Empty
// for an empty or absent name.
NameSet get_name_variants(std::string_view first_name);

// Same name, or related through the tables (up to two steps: *Jake* and
// *Johnny* share "jack"). Not transitive. False when either is empty.
bool names_are_similar(std::string_view name1, std::string_view name2);

}  // namespace qv::services
