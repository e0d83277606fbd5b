#pragma once
// The inline-edit sections of the person page: the rules of each section's
// save, kept apart from the service that applies them so that they can be
// read (and tested) on their own.
#include <optional>
#include <string>
#include <string_view>

#include "db/timestamp.hpp"

namespace qv::services {

// How many rows of each kind a person may have through the sections.
struct PersonCaps {
    static constexpr int emails = 5;
    static constexpr int phones = 5;
    static constexpr int websites = 3;
    static constexpr int addresses = 2;
    static constexpr int employment = 10;
    static constexpr int education = 6;
};

// The non-empty parts joined by single blanks, "Unknown" when none is left.
std::string join_full_name(std::initializer_list<std::optional<std::string>> parts);

// The header section as stored: every name trimmed (a name of blanks only
// becomes empty text, an absent optional one stays none) and the full name
// made of the trimmed first, middle and last names.
struct HeaderNames {
    std::string first_name;
    std::optional<std::string> middle_name;
    std::string last_name;
    std::optional<std::string> nickname;
    std::optional<std::string> title;
    std::string full_name;
};
HeaderNames header_names(std::string_view first_name, const std::optional<std::string>& middle_name,
                         std::string_view last_name, const std::optional<std::string>& nickname,
                         const std::optional<std::string>& title);

// What a birthday sent by the contact section does: none or empty clears it,
// a "YYYY-MM-DD" day sets it, any other text leaves the stored one.
struct BirthdayChange {
    enum class Kind { clear, set, keep } kind;
    std::optional<db::Date> date;
};
BirthdayChange birthday_change(const std::optional<std::string>& text);

// A graduation year as the education form reads it: a whole number (blanks
// around and a sign allowed), else none.
std::optional<long long> graduation_year(const std::optional<std::string>& text);

// A name typed into a quick-create box, trimmed and split at its first run of
// blanks: the first word, and the rest with its inner spacing kept (none for
// a single word). Empty first word when the name is blank.
struct SplitName {
    std::string first;
    std::optional<std::string> rest;
};
SplitName split_quick_name(std::string_view name);

}  // namespace qv::services
