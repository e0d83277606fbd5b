// The pure rules of the inline-edit sections: web addresses, uploads, the
// header names, birthdays, graduation years, quick-create names, and the
// notes entry and calendar event of a logged interaction.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "services/interaction_logging.hpp"
#include "services/person_sections.hpp"
#include "services/picture_uploads.hpp"
#include "services/section_rules.hpp"

using namespace qv;
using namespace qv::services;

namespace {

// Arguments go in the order year, month, day. The parts are not checked, so callers have to pass a
// real calendar day.
db::Date day(int y, unsigned m, unsigned d) {
    return db::Date{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
}

TEST(SectionRules, WebsiteAddresses) {
    struct Case {
        const char* typed;
        const char* stored;
    } cases[] = {
        {"example.com", "https://example.com"},
        {"  example.com/a b  ", "https://example.com/a b"},
        {"http://example.com", "http://example.com"},
        {"https://example.com", "https://example.com"},
        {"HTTPS://example.com", "HTTPS://example.com"},  // the scheme in capitals is a scheme
        {"Http://example.com", "Http://example.com"},
        {"ftp://example.com", "https://ftp://example.com"},
        {"https:/example.com", "https://https:/example.com"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_website_url(c.typed), c.stored) << c.typed;
}

// Removal comes before trimming: "<p> </p>" leaves a space, which is then cut away to nothing.
// Inner spaces stay, so "a < b and c > d" keeps the two around the removed part. Entities such as
// &amp; are not decoded.
TEST(SectionRules, TagsStrippedFromNotes) {
    struct Case {
        const char* html;
        const char* text;
    } cases[] = {
        {"<p>Met at <strong>the</strong> fair</p>", "Met at the fair"},
        {"  <p> </p>  ", ""},
        {"a < b and c > d", "a  d"},  // a "<" up to the next ">" is a tag
        {"1 < 2", "1 < 2"},           // no ">" after it: kept
        {"Tom &amp; Jerry<br>", "Tom &amp; Jerry"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_tags(c.html), c.text) << c.html;
}

// The type is checked before the size, so a huge .svg gets the type message. The limit is 5 * 1024
// * 1024 = 5242880 bytes, inclusive, and an empty file passes. The extension comes back in lower
// case, and only the last one counts, which is why "a.png.exe" is refused.
TEST(SectionRules, UploadExtensionsAndSizes) {
    const auto& rules = profile_picture_rules();
    struct Case {
        const char* name;
        std::size_t size;
        const char* result;  // the extension, or the 400 text
    } cases[] = {
        {"me.JPG", 10, ".jpg"},
        {"holiday.photo.PNG", 10, ".png"},
        {"a.webp", 5242880, ".webp"},  // the limit itself is accepted
        {"a.webp", 5242881, "File too large. Maximum size: 5MB"},
        {"a.jpeg", 0, ".jpeg"},
        {"C:\\Users\\me\\a.gif", 1, ".gif"},
        {"../../etc/passwd.png", 1, ".png"},  // only the extension reaches the file system
        {".png", 1, "Invalid file type. Allowed: .gif, .jpg, .jpeg, .png, .webp"},
        {"..png", 1, "Invalid file type. Allowed: .gif, .jpg, .jpeg, .png, .webp"},
        {"png", 1, "Invalid file type. Allowed: .gif, .jpg, .jpeg, .png, .webp"},
        {"a.", 1, "Invalid file type. Allowed: .gif, .jpg, .jpeg, .png, .webp"},
        {"", 1, "Invalid file type. Allowed: .gif, .jpg, .jpeg, .png, .webp"},
        {"a.svg", 1, "Invalid file type. Allowed: .gif, .jpg, .jpeg, .png, .webp"},
        {"a.png.exe", 1, "Invalid file type. Allowed: .gif, .jpg, .jpeg, .png, .webp"},
        {"a.svg", 99999999, "Invalid file type. Allowed: .gif, .jpg, .jpeg, .png, .webp"},  // type first
    };
    for (const auto& c : cases) {
        // One string holds either outcome, so a case that should throw but does not, or the
        // reverse, fails in the same comparison. An exception other than core::Invalid is not
        // caught here and fails the test.
        std::string got;
        try {
            got = check_image_upload(rules, c.name, c.size);
        } catch (const core::Invalid& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.result) << c.name << " " << c.size;
    }
    // Dots at the very start do not begin an extension, which is why ".png" and "..png" are
    // refused above. Here the second dot does begin one.
    EXPECT_EQ(upload_extension(".hidden.JPEG"), ".jpeg");

    const auto temp = temp_picture_name(".png");
    // The parts are "temp_" with 5 characters, 32 hexadecimal digits and ".png" with 4, together
    // 41.
    EXPECT_EQ(temp.size(), 5 + 32 + 4);
    EXPECT_TRUE(temp.starts_with("temp_") && temp.ends_with(".png"));
    EXPECT_TRUE(is_temp_picture_name(temp));
    // Two calls with the same extension must differ, or simultaneous uploads would share a file.
    EXPECT_NE(temp, temp_picture_name(".png"));
    // The prefix and extension fit, but the middle has 29 characters and letters beyond f, so the
    // prefix alone does not make a temporary name.
    EXPECT_FALSE(is_temp_picture_name("temp_notahexnameatallnotahexname00.png"));
    const auto id = db::Uuid::new_v4();
    EXPECT_EQ(owned_picture_name(id, ".jpg"), id.str() + ".jpg");
    // An owned name starts with the owner's identifier instead of "temp_", so code that picks out
    // temporary files by name passes it over.
    EXPECT_FALSE(is_temp_picture_name(owned_picture_name(id, ".jpg")));
}

// Each part is trimmed on its own, and the full name joins the non-empty ones with single spaces.
// A missing middle name stays missing while a blank one becomes an empty string; both vanish from
// the full name. "Unknown" appears only when all three parts are empty, so a lone middle name is
// enough to avoid it.
TEST(SectionRules, HeaderNames) {
    using O = std::optional<std::string>;
    struct Case {
        const char* first;
        O middle;
        const char* last;
        const char* first_stored;
        O middle_stored;
        const char* last_stored;
        const char* full_name;
    } cases[] = {
        {"  Ada ", std::nullopt, "Lovelace", "Ada", std::nullopt, "Lovelace", "Ada Lovelace"},
        {"Ada", O(" King "), "Lovelace", "Ada", O("King"), "Lovelace", "Ada King Lovelace"},
        {"Ada", O("   "), "Lovelace", "Ada", O(""), "Lovelace", "Ada Lovelace"},
        {"   ", std::nullopt, " ", "", std::nullopt, "", "Unknown"},
        {"   ", O("Mid"), " ", "", O("Mid"), "", "Mid"},
        {"Jean Luc", std::nullopt, "Picard", "Jean Luc", std::nullopt, "Picard", "Jean Luc Picard"},
    };
    for (const auto& c : cases) {
        // Nickname and title are the same padded values in each case, so the loop also checks that
        // they are trimmed whatever the other names are.
        const auto h = header_names(c.first, c.middle, c.last, O(" Ace "), O(" CTO  "));
        EXPECT_EQ(h.first_name, c.first_stored) << c.first;
        EXPECT_EQ(h.middle_name, c.middle_stored) << c.first;
        EXPECT_EQ(h.last_name, c.last_stored) << c.first;
        EXPECT_EQ(h.full_name, c.full_name) << c.first;
        EXPECT_EQ(h.nickname, O("Ace"));  // neither nickname nor title enter the full name
        EXPECT_EQ(h.title, O("CTO"));
    }
    // A nickname that was not given stays missing; it does not turn into an empty string.
    EXPECT_EQ(header_names("A", std::nullopt, "B", std::nullopt, std::nullopt).nickname, std::nullopt);
}

// A birthday field has three outcomes: missing or empty clears the date, a real day in
// year-month-day form sets it, and anything unreadable keeps the old one. That way a typing
// mistake cannot wipe a stored birthday. 1990-02-30 has the right form but is no calendar day, and
// a leading space is already enough for keep.
TEST(SectionRules, BirthdaysAndGraduationYears) {
    using K = BirthdayChange::Kind;
    struct Birthday {
        std::optional<std::string> text;
        K kind;
    } birthdays[] = {
        {std::nullopt, K::clear}, {"", K::clear},          {"1990-04-12", K::set},  {"1990-13-01", K::keep},
        {"1990-02-30", K::keep},  {"12/04/1990", K::keep}, {"0000-01-01", K::keep}, {" 1990-04-12", K::keep},
    };
    for (const auto& b : birthdays) EXPECT_EQ(birthday_change(b.text).kind, b.kind) << b.text.value_or("(none)");
    EXPECT_EQ(birthday_change("1990-04-12").date, day(1990, 4, 12));

    // Unlike birthdays, years are trimmed before reading, and a sign is allowed. The whole text
    // must be one integer: "2010.0" and "20 10" give no year instead of the digits at their start.
    struct Year {
        std::optional<std::string> text;
        std::optional<long long> year;
    } years[] = {
        {" 2010 ", 2010},
        {"+2010", 2010},
        {"-44", -44},
        {"twenty ten", std::nullopt},
        {"2010.0", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
        {"20 10", std::nullopt},
    };
    for (const auto& y : years) EXPECT_EQ(graduation_year(y.text), y.year) << y.text.value_or("(none)");
}

// The split is at the first run of white space, a tab included. The rest loses its outer spaces
// but keeps inner ones, so "Ada  King   Lovelace " gives "Ada" and "King   Lovelace". A single
// word leaves the rest missing, not empty.
TEST(SectionRules, QuickCreateNames) {
    struct Case {
        const char* typed;
        const char* first;
        std::optional<std::string> rest;
    } cases[] = {
        {"  Ada  ", "Ada", std::nullopt},
        {"Ada Lovelace", "Ada", "Lovelace"},
        {"Ada  King   Lovelace ", "Ada", "King   Lovelace"},
        {"Ada\tKing", "Ada", "King"},
        {"   ", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto n = split_quick_name(c.typed);
        EXPECT_EQ(n.first, c.first) << c.typed;
        EXPECT_EQ(n.rest, c.rest) << c.typed;
    }
    // A missing part adds no extra space, and spaces inside a part are passed through as they are.
    EXPECT_EQ(join_full_name({"Ada", std::nullopt, "King   Lovelace"}), "Ada King   Lovelace");
}

// The medium has its underscores turned into spaces and its words capitalised. The time is copied
// as typed but escaped for HTML, while the notes go in unescaped because they already are HTML. An
// empty time drops the " at " part just as a missing one does. Days are padded to two digits and
// years to four, so the year 987 reads 0987.
TEST(InteractionLogging, NotesEntryIsByteExact) {
    using O = std::optional<std::string>;
    struct Case {
        const char* medium;
        std::optional<db::Date> date;
        O time;
        const char* notes;
        const char* entry;
    } cases[] = {
        {"video_call", day(2025, 3, 5), O("14:30"), "<p>Agenda</p>",
         "<p><strong>Video Call</strong> - Mar 05, 2025 at 14:30</p><p>Agenda</p>"},
        {"linkedin", day(2024, 12, 31), std::nullopt, "Hi", "<p><strong>Linkedin</strong> - Dec 31, 2024</p>Hi"},
        {"call", std::nullopt, O("9:00"), "x", "<p><strong>Call</strong> - No date at 9:00</p>x"},
        {"coffee", day(987, 1, 9), O("<b>&\"'"), "y",
         "<p><strong>Coffee</strong> - Jan 09, 0987 at &lt;b&gt;&amp;&quot;&#39;</p>y"},
        {"email", day(2023, 9, 1), O(""), "z", "<p><strong>Email</strong> - Sep 01, 2023</p>z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(interaction_notes_entry(c.medium, c.date, c.time, c.notes), c.entry) << c.medium;

    EXPECT_EQ(append_notes_entry(std::nullopt, "E"), "E");
    EXPECT_EQ(append_notes_entry(O(""), "E"), "E");
    // The blank paragraph is a separator, so it appears only when there are old notes to separate
    // from; missing and empty notes give the bare entry.
    EXPECT_EQ(append_notes_entry(O("<p>old</p>"), "E"), "<p>old</p><p><br></p>E");
    const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Months count from 1 and the array from 0, so March, m = 3, is read from months[2].
    for (unsigned m = 1; m <= 12; ++m)
        EXPECT_EQ(english_date(day(2000, m, 1)), std::string(months[m - 1]) + " 01, 2000");
}

// No time, or an empty one, means nine in the morning. Hours and minutes may have one digit, so
// "9:5" is 09:05. Out-of-range values, seconds or a missing colon give no start at all, and the
// default does not step in for them.
TEST(InteractionLogging, EventStartsAndCardOrder) {
    using O = std::optional<std::string>;
    struct Case {
        O time;
        const char* start;  // iso_local, or "" when the time does not read
    } cases[] = {
        {std::nullopt, "2025-03-05T09:00:00"},
        {O(""), "2025-03-05T09:00:00"},
        {O("14:30"), "2025-03-05T14:30:00"},
        {O("9:5"), "2025-03-05T09:05:00"},
        {O("23:59"), "2025-03-05T23:59:00"},
        {O("24:00"), ""},
        {O("12:60"), ""},
        {O("noon"), ""},
        {O("12:30:00"), ""},
        {O("1230"), ""},
    };
    for (const auto& c : cases) {
        const auto s = event_start(day(2025, 3, 5), c.time);
        // An empty result is mapped to "" so that it can stand in the same column as the formatted
        // times.
        EXPECT_EQ(s ? iso_local(*s) : std::string(), c.start) << c.time.value_or("(none)");
    }
    // This form has a space where iso_local has a T. The result is dereferenced without a check
    // because "8:07" is a time that reads.
    EXPECT_EQ(log_local(*event_start(day(2025, 3, 5), O("8:07"))), "2025-03-05 08:07:00");
    EXPECT_EQ(event_title("video_call", "Ada Lovelace"), "Video Call with Ada Lovelace");

    auto interaction = [](const char* notes, std::optional<db::Date> d) {
        models::Interaction it;
        it.notes = notes;
        it.interaction_date = d;
        return it;
    };
    // Dated and undated entries alternate, and the dated ones are out of order, so neither leaving
    // the list alone nor reversing it would give the expected result.
    std::vector<models::Interaction> card{interaction("old", day(2020, 1, 1)), interaction("undated 1", std::nullopt),
                                          interaction("new", day(2024, 1, 1)), interaction("undated 2", std::nullopt),
                                          interaction("mid", day(2022, 1, 1))};
    order_logged_card(card);
    std::vector<std::string> order;
    for (const auto& it : card) order.push_back(*it.notes);
    // Undated entries come first and keep their order among themselves; dated ones follow with the
    // newest first.
    EXPECT_EQ(order, (std::vector<std::string>{"undated 1", "undated 2", "new", "mid", "old"}));
}

}  // namespace
