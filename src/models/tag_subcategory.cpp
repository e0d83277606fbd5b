/*
 * Decides which subcategory a Google label files under and which colour a subcategory has, and
 * stores the editable list of subcategories. Labels are matched against a built-in table, first as
 * written, then trimmed and without regard to ASCII case. Colours come from the stored row where
 * there is one, otherwise from the built-in map. ensure_subcategories_exist fills the table from
 * the built-in order and is the only function here that commits.
 */
#include "models/tag_subcategory.hpp"

#include <algorithm>
#include <set>

namespace qv::models {

// Built once at program start from SUBCATEGORY_ORDER, so a colour is changed there and not here.
// Initializers of globals in other source files must not read it, as it may not be filled yet. The
// transparent std::less<> lets find take a string_view without making a string first.
const std::map<std::string, std::string, std::less<>> DEFAULT_SUBCATEGORY_COLORS = [] {
    std::map<std::string, std::string, std::less<>> m;
    for (const auto& s : SUBCATEGORY_ORDER) m.emplace(s.name, s.color);
    // emplace leaves an existing key alone, so this adds the fallback colour only if the loop has
    // not stored that name.
    m.emplace(UNCATEGORIZED, UNCATEGORIZED_COLOR);
    return m;
}();

// The owner's own label names, grouped by the subcategory they file under.
const std::array<LabelMapping, 93> GOOGLE_LABEL_TO_SUBCATEGORY{{
    // Professional roles
    {"Founders", "Professional"},
    {"CEOs", "Professional"},
    {"CTOs", "Professional"},
    {"CFOs", "Professional"},
    {"Engineers", "Professional"},
    {"Product Managers", "Professional"},
    {"Designers", "Professional"},
    {"Lawyers", "Professional"},
    {"Accountants", "Professional"},
    {"Bankers", "Professional"},
    {"Consultants", "Professional"},
    {"Recruiters", "Professional"},
    {"Journalists", "Professional"},
    {"Advisors", "Professional"},
    {"Mentors", "Professional"},
    {"Board Members", "Professional"},
    {"Operators", "Professional"},
    {"Marketing", "Professional"},
    {"Sales", "Professional"},
    {"Developers", "Professional"},
    {"Data Scientists", "Professional"},
    {"Researchers", "Professional"},
    {"Doctors", "Professional"},
    {"Entrepreneurs", "Professional"},
    {"Executives", "Professional"},
    {"Speakers", "Professional"},
    {"Coaches", "Professional"},
    // Investor kinds
    {"VCs", "Investor Type"},
    {"Angels", "Investor Type"},
    {"Angel Investors", "Investor Type"},
    {"Seed Investors", "Investor Type"},
    {"Pre-Seed Investors", "Investor Type"},
    {"Series A Investors", "Investor Type"},
    {"Growth Investors", "Investor Type"},
    {"Private Equity", "Investor Type"},
    {"Family Offices", "Investor Type"},
    {"LPs", "Investor Type"},
    {"Limited Partners", "Investor Type"},
    {"Corporate VC", "Investor Type"},
    {"Hedge Funds", "Investor Type"},
    {"Crowdfunding", "Investor Type"},
    {"Syndicate Leads", "Investor Type"},
    {"Fund Managers", "Investor Type"},
    {"Impact Investors", "Investor Type"},
    {"Micro VCs", "Investor Type"},
    {"Accelerators", "Investor Type"},
    {"Incubators", "Investor Type"},
    {"Sovereign Funds", "Investor Type"},
    {"Debt Investors", "Investor Type"},
    {"Scouts", "Investor Type"},
    // Places
    {"Berlin", "Location"},
    {"London", "Location"},
    {"Paris", "Location"},
    {"New York", "Location"},
    {"San Francisco", "Location"},
    {"Zurich", "Location"},
    {"Amsterdam", "Location"},
    {"Singapore", "Location"},
    {"Tel Aviv", "Location"},
    {"Lisbon", "Location"},
    // How a contact was met
    {"Met at Conference", "Relationship Origin"},
    {"Met at Event", "Relationship Origin"},
    {"Met at Meetup", "Relationship Origin"},
    {"Met Online", "Relationship Origin"},
    {"Introduced by Friend", "Relationship Origin"},
    {"Referral", "Relationship Origin"},
    {"Cold Outreach", "Relationship Origin"},
    {"Inbound", "Relationship Origin"},
    {"Twitter", "Relationship Origin"},
    {"LinkedIn Connection", "Relationship Origin"},
    // Schools
    {"University", "Education"},
    {"MBA", "Education"},
    {"Alumni", "Education"},
    {"Professors", "Education"},
    {"Business School", "Education"},
    // Holiday mailing lists
    {"Christmas Cards", "Holidays"},
    {"Holiday Cards", "Holidays"},
    {"New Year Greetings", "Holidays"},
    {"Season's Greetings", "Holidays"},
    {"Easter Wishes", "Holidays"},
    // Private groups
    {"Family", "Personal"},
    {"Friends", "Personal"},
    {"Close Friends", "Personal"},
    {"Neighbors", "Personal"},
    {"Godparents", "Personal"},
    // Former employers
    {"Ex-Google", "Former Colleagues"},
    {"Ex-McKinsey", "Former Colleagues"},
    {"Ex-Deutsche Bank", "Former Colleagues"},
    {"Ex-Rocket", "Former Colleagues"},
    {"Former Team", "Former Colleagues"},
    // Clubs
    {"Sports Club", "Social"},
    {"Book Club", "Social"},
    {"Classmates", "Classmates"},
}};

// Only the bytes A to Z change, whatever the locale, so the bytes of a UTF-8 letter such as "É"
// pass through unharmed and unfolded. "É" and "é" therefore stay different.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The result is a view into `s` and must not outlive the text behind it; callers that keep it copy
// it into a string.
std::string_view trim_blanks(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    auto b = s.find_first_not_of(blanks);
    // Text made of blanks alone, or no text, ends here. Past this point a character that is not
    // blank exists, so the search from the end cannot fail.
    if (b == std::string_view::npos) return {};
    // For two spaces, "Book Club" and a newline, the first kept character is at 2 and the last at
    // 10, so the length is 10 - 2 + 1 = 9.
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// An exact spelling is answered by the first loop without lower-casing any entry. Both loops take
// the first entry that fits, so the table's order would decide between labels that differ only in
// case. Adding an entry means raising the array size with it.
std::optional<std::string> get_subcategory_for_label(std::string_view label) {
    for (const auto& m : GOOGLE_LABEL_TO_SUBCATEGORY)
        if (m.label == label) return std::string(m.subcategory);
    // " ceos " becomes "ceos" and meets the entry "CEOs", which gives "Professional". Accents are
    // not folded, so "Zürich" does not find "Zurich" and yields nothing, as does an empty label.
    const std::string wanted = ascii_lower(trim_blanks(label));
    for (const auto& m : GOOGLE_LABEL_TO_SUBCATEGORY)
        if (ascii_lower(m.label) == wanted) return std::string(m.subcategory);
    return std::nullopt;
}

// The name must match exactly, case included; an unknown one gets the same colour as an empty one,
// so the result alone does not tell them apart.
std::string get_color_for_subcategory(std::string_view subcategory) {
    if (subcategory.empty()) return std::string(UNCATEGORIZED_COLOR);
    auto it = DEFAULT_SUBCATEGORY_COLORS.find(subcategory);
    return it != DEFAULT_SUBCATEGORY_COLORS.end() ? it->second : std::string(UNCATEGORIZED_COLOR);
}

// ON CONFLICT (name) in ensure_subcategories_exist depends on the unique name. Several rows may
// share a display_order.
const db::Table tag_subcategories_table{
    "tag_subcategories",
    {
        db::col("id", db::GUID).primary_key().default_new_uuid(),
        db::col("name", db::String(100)).not_null().unique(),
        db::col("default_color", db::String(20)).not_null().default_value(std::string(UNCATEGORIZED_COLOR)),
        db::col("display_order", db::Integer).not_null().default_value(0),
        db::col("created_at", db::TimestampTz).not_null().default_now(),
        db::col("updated_at", db::TimestampTz).not_null().default_now(),
    }};

namespace {
// Shared by the selects and by the insert's RETURNING, so that from_row finds each column it asks
// for. A column added to from_row has to be added here too.
constexpr std::string_view kColumns = "id, name, default_color, display_order, created_at, updated_at";

std::string select_where(std::string_view condition) {
    return "SELECT " + std::string(kColumns) + " FROM tag_subcategories WHERE " + std::string(condition);
}
}  // namespace

TagSubcategory TagSubcategory::from_row(const db::Row& r) {
    return {r.get<db::Uuid>("id"),       r.get<std::string>("name"),         r.get<std::string>("default_color"),
            r.get<int>("display_order"), r.get<db::Timestamp>("created_at"), r.get<db::Timestamp>("updated_at")};
}

// Both timestamps are left out of the JSON.
db::Json TagSubcategory::to_json() const {
    return {{"id", id.str()}, {"name", name}, {"default_color", default_color}, {"display_order", display_order}};
}

std::optional<TagSubcategory> TagSubcategory::find(db::Session& db, const db::Uuid& id) {
    auto r = db.query_one(select_where("id = ?"), {id});
    return r ? std::optional(from_row(*r)) : std::nullopt;
}

std::optional<TagSubcategory> TagSubcategory::find_by_name(db::Session& db, std::string_view name) {
    auto r = db.query_one(select_where("name = ?"), {name});
    return r ? std::optional(from_row(*r)) : std::nullopt;
}

// A name stored already raises the unique violation, since this insert has no conflict clause.
TagSubcategory TagSubcategory::create(db::Session& db, std::string_view name, std::string_view default_color,
                                      int display_order) {
    auto rows = db.query(
        "INSERT INTO tag_subcategories (name, default_color, display_order) VALUES (?, ?, ?) "
        "RETURNING " +
            std::string(kColumns),
        {name, default_color, display_order});
    return from_row(rows.at(0));
}

void TagSubcategory::save(db::Session& db) {
    // The stamp is set in the object before the statement binds it, so object and row carry the
    // same time. It comes from the program's clock, while a fresh row takes its times from the
    // column defaults.
    updated_at = db::utc_now();
    // created_at is not written. The number of changed rows is not looked at, so saving an object
    // whose row is gone goes unnoticed.
    db.exec("UPDATE tag_subcategories SET name = ?, default_color = ?, display_order = ?, updated_at = ? WHERE id = ?",
            {name, default_color, display_order, updated_at, id});
}

// A colour edited in the table wins over the built-in one; the built-in map answers only for names
// without a row.
std::string TagSubcategory::get_color_for_subcategory(db::Session& db, std::string_view subcategory) {
    if (subcategory.empty()) return std::string(UNCATEGORIZED_COLOR);
    if (auto r = db.query_one("SELECT default_color FROM tag_subcategories WHERE name = ?", {subcategory}))
        return r->get<std::string>(0);
    // The models:: prefix is needed: inside this member the bare name means the member itself,
    // which takes two arguments.
    return models::get_color_for_subcategory(subcategory);
}

std::vector<TagSubcategory> TagSubcategory::get_all_ordered(db::Session& db) {
    std::vector<TagSubcategory> out;
    for (const auto& r : db.query("SELECT " + std::string(kColumns) + " FROM tag_subcategories"))
        out.push_back(from_row(r));
    // Sorted here rather than in SQL so that names compare by their bytes on
    // both databases, whatever collation the PostgreSQL database was made with.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        // Equal positions fall back to the name: (1, "b"), (0, "z"), (1, "a") come out as z, a, b.
        // Names are unique, so no two rows tie.
        return a.display_order != b.display_order ? a.display_order < b.display_order : a.name < b.name;
    });
    return out;
}

// Rows present already keep their colour and position, so edits survive repeated calls. Matching
// is by name: once a built-in subcategory has been renamed, the next call adds the built-in name
// again as a new row.
void TagSubcategory::ensure_subcategories_exist(db::Session& db) {
    std::set<std::string, std::less<>> existing;
    for (const auto& r : db.query("SELECT name FROM tag_subcategories")) existing.insert(r.get<std::string>(0));
    // The index doubles as the display_order, so the first built-in entry gets 0 and a gap is
    // filled at its own place, whichever rows exist.
    for (std::size_t pos = 0; pos < SUBCATEGORY_ORDER.size(); ++pos) {
        const auto& s = SUBCATEGORY_ORDER[pos];
        if (existing.contains(s.name)) continue;
        // Another request may be storing the same rows right now (two pages
        // opened at once): its row is kept and this insert does nothing.
        db.exec(
            "INSERT INTO tag_subcategories (name, default_color, display_order) VALUES (?, ?, ?) "
            "ON CONFLICT (name) DO NOTHING",
            {s.name, models::get_color_for_subcategory(s.name), static_cast<int>(pos)});
    }
    // This commits the whole session, including changes the caller made before the call, and it
    // runs even when nothing was inserted. Do not call it in the middle of work that may still
    // have to be rolled back.
    db.commit();
}

}  // namespace qv::models
