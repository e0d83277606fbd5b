/*
 * Checks how outside values become typed row structs and how those structs travel to JSON and to
 * the database. The coercion tests cover single values; the description tests then use one record,
 * samples, which ties the members of a struct to columns and from which the table, the SQL, the
 * form and JSON readers and the request and response shapes are derived. The database tests create
 * that table on each backend and write and read rows through the same record. A change to a field
 * in samples therefore reaches nearly every test below it.
 */
#include <gtest/gtest.h>

#include <limits>

#include "db/coerce.hpp"
#include "db/record.hpp"
#include "db/shape.hpp"
#include "db/statements.hpp"
#include "support/test_env.hpp"

using namespace qv;
using qv::testing::BothDatabases;

namespace {

// ---------------------------------------------------------------- coercion

TEST(Coercion, TextIntoTypedValues) {
    // A nullopt means that the text is refused for that type. The two readings are independent:
    // "1" is both 1 and true, "2" is an integer but no boolean, and "off" is a boolean but no
    // integer.
    struct Row {
        const char* text;
        std::optional<long long> integer;
        std::optional<bool> boolean;
    };
    // The largest long long, 9223372036854775807, is accepted and the next number is refused, not
    // wrapped or clamped. Blanks around a number and a single sign are allowed; a fraction or an
    // exponent is not, even when the value is whole, as in "3.0" and "1e3".
    const Row rows[] = {
        {"12", 12, std::nullopt},
        {"+12", 12, std::nullopt},
        {" -3 ", -3, std::nullopt},
        {"0", 0, false},
        {"1", 1, true},
        {"9223372036854775807", std::numeric_limits<long long>::max(), std::nullopt},
        {"9223372036854775808", std::nullopt, std::nullopt},
        {"12abc", std::nullopt, std::nullopt},
        {"3.7", std::nullopt, std::nullopt},
        {"3.0", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"+-3", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"TRUE", std::nullopt, true},
        {" Yes", std::nullopt, true},
        {"y", std::nullopt, true},
        {"On", std::nullopt, true},
        {"t", std::nullopt, true},
        {"false", std::nullopt, false},
        {"NO", std::nullopt, false},
        {"off", std::nullopt, false},
        {"maybe", std::nullopt, std::nullopt},
        {"2", 2, std::nullopt},
    };
    for (const auto& r : rows) {
        // The string_view is spelled out because a plain const char* would convert to a Json just
        // as well, and the JSON reading follows other rules.
        EXPECT_EQ(db::coerce::integer(std::string_view(r.text)), r.integer) << "'" << r.text << "'";
        EXPECT_EQ(db::coerce::boolean(std::string_view(r.text)), r.boolean) << "'" << r.text << "'";
    }
    // A flag is the exact text "true".
    EXPECT_TRUE(db::coerce::flag("true"));
    for (const char* other : {"TRUE", "yes", "1", "on", ""}) EXPECT_FALSE(db::coerce::flag(other)) << other;
}

TEST(Coercion, JsonValuesIntoIntegersAndBooleans) {
    using db::Json;
    struct Row {
        Json value;
        std::optional<long long> integer;
        std::optional<bool> boolean;
    };
    // A JSON number counts as an integer when its value is whole, so 2010.0 is taken although the
    // text "3.0" is not. The numbers 1 and 0 become booleans, but true and false never become
    // integers. Both 1e19 and 18446744073709551615 lie above the long long maximum of about
    // 9.22e18 and are refused.
    const Row rows[] = {
        {Json(2010), 2010, std::nullopt},
        {Json(2010.0), 2010, std::nullopt},
        {Json("2010"), 2010, std::nullopt},
        {Json(3.7), std::nullopt, std::nullopt},
        {Json("3.7"), std::nullopt, std::nullopt},
        {Json("12abc"), std::nullopt, std::nullopt},
        {Json(1e19), std::nullopt, std::nullopt},
        {Json(18446744073709551615ULL), std::nullopt, std::nullopt},
        {Json(true), std::nullopt, true},
        {Json(false), std::nullopt, false},
        {Json(1), 1, true},
        {Json(0), 0, false},
        {Json(2), 2, std::nullopt},
        {Json("yes"), std::nullopt, true},
        {Json("off"), std::nullopt, false},
        {Json(nullptr), std::nullopt, std::nullopt},
        {Json::array({1}), std::nullopt, std::nullopt},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(db::coerce::integer(r.value), r.integer) << r.value.dump();
        EXPECT_EQ(db::coerce::boolean(r.value), r.boolean) << r.value.dump();
    }
}

TEST(Coercion, DatesAreRealDaysWithAYear) {
    EXPECT_TRUE(db::coerce::date("2024-02-29"));
    EXPECT_TRUE(db::coerce::date("0001-01-01"));
    // The year 0 would be a leap year by the Gregorian rule, so "0000-02-29" can fail only because
    // of its year. 2023 has no 29 February, "2024-1-01" lacks the padding zero, and a date
    // followed by a time is no date.
    for (const char* bad :
         {"2023-02-29", "0000-01-01", "0000-02-29", "2024-1-01", "2024-13-01", "20240101", "", "2024-01-01T00:00"})
        EXPECT_FALSE(db::coerce::date(bad)) << bad;
    EXPECT_FALSE(db::coerce::timestamp("0000-01-01 10:00:00"));
    EXPECT_TRUE(db::coerce::timestamp("2024-01-01T10:00:00Z"));
}

// ---------------------------------------------------------------- a described record

struct Sample {
    // An optional member can hold null and a plain one cannot: a JSON null is stored in note but
    // is an error for name and active. The initial values matter too, since a read leaves them in
    // place for fields that were not sent, such as active = true.
    db::Uuid id{};
    std::string name{};
    std::optional<std::string> note{};
    std::optional<std::string> code{};
    std::optional<long long> count{};
    long long rank = 0;
    std::optional<long long> big{};
    bool active = true;
    bool flagged = false;
    std::optional<db::Date> born{};
    std::optional<db::Uuid> parent_id{};
    // Starts as an empty object, the same as the column default "{}"; null has to be asked for
    // with reset().
    std::optional<db::Json> doc = db::Json::object();
    db::StringList items{};
    // Holds either a member of the enumeration or any other text as it was stored, so reading a
    // row does not fail on an unknown label.
    core::EnumOrText<core::EmailLabel> label{core::EmailLabel::work};
    std::optional<db::Timestamp> seen_at{};
    db::Timestamp created_at{};
    db::Timestamp updated_at{};
};

// A read names one group and takes only the fields marked for it with in(). With sample_form,
// parent_id is left alone because it belongs to other_form, and id, doc and the stamps belong to
// neither.
enum SampleForm : db::Groups { sample_form = 1, other_form = 2 };

// The order of this list is the order of the columns in the table and in the INSERT, and the
// parameter counts tested below follow from its 17 entries. Widths and ranges given here are
// applied both when a request is read and again when a row is written.
const db::Record<Sample> samples{
    "t_samples",
    {
        db::field("id", &Sample::id, db::GUID).primary_key().default_new_uuid(),
        db::field("name", &Sample::name, db::String(10)).not_null().trim().in(sample_form),
        db::field("note", &Sample::note, db::Text).in(sample_form),
        db::field("code", &Sample::code, db::String(5)).keep_empty().in(sample_form),
        db::field("count", &Sample::count, db::Integer).range(0, 100).in(sample_form),
        db::field("rank", &Sample::rank, db::Integer).not_null().default_value(0).in(sample_form),
        db::field("big", &Sample::big, db::BigInteger).in(sample_form),
        db::field("active", &Sample::active, db::Boolean).not_null().default_value(true).in(sample_form),
        db::field("flagged", &Sample::flagged, db::Boolean).not_null().default_value(false).flag().in(sample_form),
        db::field("born", &Sample::born, db::DateOnly).in(sample_form),
        db::field("parent_id", &Sample::parent_id, db::GUID).in(other_form),
        db::field("doc", &Sample::doc, db::JSONType).default_json("{}"),
        db::field("items", &Sample::items, db::ArrayType),
        db::field("label", &Sample::label, db::EnumString(20)).not_null().default_value("work").in(sample_form),
        db::field("seen_at", &Sample::seen_at, db::TimestampTz),
        db::field("created_at", &Sample::created_at, db::TimestampTz).created_stamp(),
        db::field("updated_at", &Sample::updated_at, db::TimestampTz).updated_stamp(),
    }};

// A Record is itself a Table, so its address can go straight into the list that create_all takes.
const std::vector<const db::Table*> sample_tables{&samples};

db::FormFields form(std::initializer_list<std::pair<const std::string, std::string>> pairs) {
    return db::FormFields(pairs);
}

// The field errors of a failed read, as "field:type".
template <class Fn>
std::vector<std::string> errors_of(Fn&& fn) {
    // Keeps only the last part of each location, so an error at body, name of type string_too_long
    // becomes "name:string_too_long". An empty result means that nothing was thrown. Exceptions of
    // another type are not caught and fail the test that called this.
    try {
        fn();
    } catch (const core::ValidationError& e) {
        std::vector<std::string> out;
        for (const auto& f : e.errors()) out.push_back(f.loc.back() + ":" + f.type);
        // Checked here so that each expected failure below is also tested for its status.
        EXPECT_EQ(e.status(), 422);
        return out;
    }
    return {};
}

TEST(RecordDescription, DerivesTheTableAndTheStatements) {
    const db::Table& t = samples;
    EXPECT_EQ(t.name, "t_samples");
    ASSERT_EQ(t.columns.size(), 17u);
    EXPECT_TRUE(t.find("name")->is_not_null());
    EXPECT_TRUE(t.find("created_at")->has_default());
    // The 36 characters reach three letters into the third column, enough to show that the columns
    // keep the order of the description.
    EXPECT_EQ(samples.insert_sql().substr(0, 36), "INSERT INTO t_samples (id, name, not");
    // The creation stamp is never written back; the key is the condition.
    EXPECT_EQ(samples.update_sql().find("created_at"), std::string::npos);
    EXPECT_NE(samples.update_sql().find("updated_at = ?"), std::string::npos);
    EXPECT_TRUE(samples.update_sql().ends_with(" WHERE id = ?"));
    EXPECT_EQ(samples.insert_params(Sample{}).size(), 17u);
    // One fewer than the insert: created_at is left out, and id moves from the column list to the
    // condition. That makes 15 assigned columns and the key, 16 in all.
    EXPECT_EQ(samples.update_params(Sample{}).size(), 16u);
    // An unknown field name is a mistake in the program, not in a request, so it is a logic_error
    // and no ValidationError.
    EXPECT_THROW(samples.at("nope"), std::logic_error);
}

TEST(RecordDescription, FormReadingTable) {
    struct Case {
        const char* what;
        db::FormFields sent;
        std::vector<std::string> errors;
        // Left empty in the cases that expect errors, as there is no input to look at then.
        std::function<void(const db::Input<Sample>&)> check;
    };
    // The width case sends ten characters in twenty bytes as name, which fits String(10), while
    // the six letters of "abcdef" exceed the 5 of code. In the bounds case 101 breaks the field's
    // own range of 0 to 100, and 2147483648 is one more than a 32-bit Integer column holds; the
    // largest long long still fits the BigInteger column. The text with a NUL needs its explicit
    // length 3, or it would end after "a".
    const std::vector<Case> cases = {
        {"required field missing", form({}), {"name:missing"}, {}},
        {"required field sent empty", form({{"name", ""}}), {"name:missing"}, {}},
        {"blanks only, trimmed", form({{"name", "   "}}), {"name:missing"}, {}},
        {"empty is absent: null and defaults",
         form({{"name", " Ann "}, {"note", ""}, {"born", ""}, {"count", ""}}),
         {},
         [](const db::Input<Sample>& in) {
             EXPECT_EQ(in.values.name, "Ann");  // trimmed
             EXPECT_FALSE(in.values.note);
             // An empty field counts as sent and as null. has() and is_null() are separate
             // questions, so a caller can tell "cleared" from "not on the form".
             EXPECT_TRUE(in.has("note"));
             EXPECT_TRUE(in.is_null("note"));
             EXPECT_FALSE(in.values.born);
             EXPECT_TRUE(in.values.active);      // not sent: the record's default
             EXPECT_FALSE(in.has("parent_id"));  // another group's field
         }},
        {"a field that keeps empty values",
         form({{"name", "A"}, {"code", ""}}),
         {},
         [](const db::Input<Sample>& in) { EXPECT_EQ(in.values.code, std::optional<std::string>("")); }},
        {"typed values",
         form({{"name", "A"},
               {"count", "42"},
               {"big", "5000000000"},
               {"active", "off"},
               {"flagged", "true"},
               {"born", "2024-02-29"},
               {"label", "personal"}}),
         {},
         [](const db::Input<Sample>& in) {
             EXPECT_EQ(in.values.count, 42);
             // Above 2147483647, so it would not fit a column declared as Integer.
             EXPECT_EQ(in.values.big, 5'000'000'000LL);
             EXPECT_FALSE(in.values.active);
             EXPECT_TRUE(in.values.flagged);
             EXPECT_EQ(in.values.born, db::parse_date("2024-02-29"));
             EXPECT_EQ(in.values.label, core::EmailLabel::personal);
         }},
        {"the first of repeated values counts",
         form({{"name", "First"}, {"name", "Second"}}),
         {},
         [](const db::Input<Sample>& in) { EXPECT_EQ(in.values.name, "First"); }},
        {"a flag is true only for the text true",
         form({{"name", "A"}, {"flagged", "yes"}}),
         {},
         [](const db::Input<Sample>& in) { EXPECT_FALSE(in.values.flagged); }},
        {"every bad value is listed",
         form({{"name", "A"}, {"count", "12abc"}, {"rank", "3.7"}, {"active", "maybe"}, {"born", "0000-01-01"}}),
         {"count:int_parsing", "rank:int_parsing", "active:bool_parsing", "born:date_from_datetime_parsing"},
         {}},
        {"bounds of the field and of the column",
         form({{"name", "A"}, {"count", "101"}, {"rank", "2147483648"}, {"big", "9223372036854775807"}}),
         {"count:less_than_equal", "rank:less_than_equal"},
         {}},
        {"width counted in characters",
         form({{"name", "ééééééééé\xc3\xa9"}, {"code", "abcdef"}}),
         {"code:string_too_long"},
         {}},
        {"eleven characters are too many", form({{"name", "ééééééééééé"}}), {"name:string_too_long"}, {}},
        {"invalid UTF-8 and NUL are refused",
         form({{"name", "a\xff"}, {"note", std::string("a\0b", 3)}}),
         {"name:string_unicode", "note:string_unicode"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<db::Input<Sample>> in;
        // The input is assigned inside the call, so it stays empty when the read throws. The check
        // below needs that to avoid looking at a value that was never produced.
        auto errors = errors_of([&] { in = samples.read_form(c.sent, sample_form); });
        EXPECT_EQ(errors, c.errors);
        if (c.check && in) c.check(*in);
    }
}

TEST(RecordDescription, JsonReadingKeepsAbsentNullAndValueApart) {
    using db::Json;
    // Although name is not null, leaving it out is no error here, unlike in read_form. In JSON a
    // missing key means "leave as it is"; a shape has to add required() to insist on one. Unknown
    // keys are dropped without an error.
    auto in = samples.read_json(Json{{"note", nullptr}, {"count", 7}, {"unknown", "ignored"}}, sample_form);
    EXPECT_FALSE(in.has("name"));
    EXPECT_TRUE(in.has("note"));
    EXPECT_TRUE(in.is_null("note"));
    EXPECT_TRUE(in.has("count"));
    EXPECT_FALSE(in.is_null("count"));

    Sample stored;
    stored.name = "Kept";
    stored.note = "old";
    stored.count = 1;
    auto skip = stored;
    // With Nulls::skip a null that was sent is treated like an absent key: note keeps "old", while
    // count still changes from 1 to 7. The plain apply_to below stores the null instead.
    in.apply_to(skip, db::Input<Sample>::Nulls::skip);
    EXPECT_EQ(skip.name, "Kept");
    EXPECT_EQ(skip.note, std::optional<std::string>("old"));
    EXPECT_EQ(skip.count, 7);
    auto store = stored;
    in.apply_to(store);
    EXPECT_FALSE(store.note);

    struct Case {
        Json body;
        std::vector<std::string> errors;
    };
    // The type of a JSON value matters for text but less so for numbers: the number 12 is refused
    // for name, while the text "12" is accepted for count. A null is reported with the error of
    // the expected type, not as a missing field.
    const std::vector<Case> cases = {
        {Json{{"name", 12}}, {"name:string_type"}},
        {Json{{"name", nullptr}}, {"name:string_type"}},  // the member cannot hold null
        {Json{{"active", nullptr}}, {"active:bool_parsing"}},
        {Json{{"count", "12"}}, {}},
        {Json{{"count", 3.5}, {"active", "perhaps"}}, {"count:int_parsing", "active:bool_parsing"}},
        {Json{{"born", "2024-02-30"}}, {"born:date_from_datetime_parsing"}},
        {Json{{"name", "elevenchars"}}, {"name:string_too_long"}},
        {Json{{"name", "  ten chars "}}, {}},  // trimmed before its width is checked
    };
    // Twelve characters as sent and nine after trimming, against a width of 10.
    EXPECT_EQ(samples.read_json(Json{{"name", "  ten chars "}}, sample_form).values.name, "ten chars");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        EXPECT_EQ(errors_of([&] { samples.read_json(c.body, sample_form); }), c.errors);
    }
    // A body that is no object has no field to blame, so the error is placed on the body itself.
    EXPECT_EQ(errors_of([&] { samples.read_json(Json::array(), sample_form); }),
              (std::vector<std::string>{"body:model_attributes_type"}));
}

TEST(RecordDescription, ShapesAddRulesAndKeepKeyOrder) {
    using db::Json;
    // The rules narrow those of the record for this shape only. A count of 9 is within the
    // record's range of 0 to 100 but below the 10 asked for here, and note may be null in the
    // record but not in this shape.
    const db::RequestShape<Sample> create{
        samples,
        "SampleCreate",
        {db::in("name").required(), db::in("label").choices({"work", "home"}), db::in("count").range(10, 20),
         db::in("note").not_null(), db::in("parent_id")}};
    EXPECT_EQ(errors_of([&] { create.read(Json::object()); }), (std::vector<std::string>{"name:missing"}));
    // Choices are compared exactly, so "Work" is not "work". The four errors come in one answer,
    // in the order of the shape's keys.
    EXPECT_EQ(errors_of([&] {
                  create.read(Json{
                      {"name", "A"}, {"label", "Work"}, {"count", 9}, {"note", nullptr}, {"parent_id", "not-a-uuid"}});
              }),
              (std::vector<std::string>{"label:literal_error", "count:greater_than_equal", "note:string_type",
                                        "parent_id:uuid_parsing"}));
    auto ok = create.read(Json{{"name", "A"}, {"parent_id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"}});
    EXPECT_EQ(ok.values.label, core::EmailLabel::work);  // left out: the row struct's default
    // The upper-case identifier that was sent comes back in lower case.
    EXPECT_EQ(ok.values.parent_id->str(), "6f9619ff-8b86-d011-b42d-00c04fc964ff");

    // The update shape takes its keys in the order of create, not in the order given: {"note",
    // "count"} becomes count, note. It keeps the range, so 30 exceeds 20, but it lets note be
    // null, which create refuses, and no longer asks for name.
    const auto update = create.update("SampleUpdate", {"note", "count"});
    EXPECT_EQ(update.field_names(), (std::vector<std::string>{"count", "note"}));
    auto patch = update.read(Json{{"note", nullptr}, {"name", "ignored"}});
    EXPECT_TRUE(patch.is_null("note"));
    EXPECT_FALSE(patch.has("name"));
    EXPECT_EQ(errors_of([&] {
                  update.read(Json{{"count", 30}});
              }),
              (std::vector<std::string>{"count:less_than_equal"}));

    // The keys of create come first and the added ones after them. An added key is either a field
    // of the record or a name with a function that computes its value from the row.
    const db::ResponseShape<Sample> response{
        create, {"id", {"shout", [](const Sample& s) { return Json(s.name + "!"); }}, "created_at"}};
    EXPECT_EQ(response.keys(),
              (std::vector<std::string>{"name", "label", "count", "note", "parent_id", "id", "shout", "created_at"}));
    Sample s;
    s.name = "Hi";
    s.label = "not a label";  // stored text outside the choices answers as stored
    auto out = response.to_json(s);
    EXPECT_EQ(out["label"], "not a label");
    EXPECT_EQ(out["shout"], "Hi!");
    // A null column is written as null; its key is not left out.
    EXPECT_TRUE(out["count"].is_null());
    EXPECT_EQ(out.begin().key(), "name");

    // A list written straight out is the text of its tree, keys in order;
    // invalid UTF-8 in a stored text is replaced, never sent as it is.
    Sample odd;
    // Quotes, a backslash, a line break and a control character each need escaping in JSON, while
    // the two-byte character stays as it is.
    odd.name = "Zoë \"q\" \\ \n\x01";
    odd.note = std::string("bad \xff byte");
    odd.count = -7;
    const std::vector<Sample> rows{s, odd};
    // The arguments ask nlohmann for compact text, with characters beyond ASCII left unescaped and
    // bad bytes replaced. The direct writer has to match that byte for byte, so a change of format
    // must be made on both sides.
    EXPECT_EQ(response.dump(rows), response.to_json(rows).dump(-1, ' ', false, Json::error_handler_t::replace));
    EXPECT_NE(response.dump(rows).find("bad \xef\xbf\xbd byte"), std::string::npos);
    EXPECT_EQ(response.dump(std::vector<Sample>{}), "[]");
}

TEST(RecordDescription, ListTextIsTheTreeDumpForEveryColumnType) {
    using db::Json;
    std::vector<db::ResponseShape<Sample>::Out> keys;
    // Takes the names from the description, so a field added to samples joins the comparison by
    // itself.
    for (const auto& f : samples.fields()) keys.emplace_back(f->name().c_str());
    keys.emplace_back("computed", [](const Sample& s) { return Json{{"n", s.rank}, {"t", s.name}}; });
    const db::ResponseShape<Sample> every{samples, keys};

    // Row 0 keeps the struct's defaults, row 1 holds the extreme values, row 2 turns the booleans
    // over and has a null doc, and row 3 has an empty array as doc.
    std::vector<Sample> rows(4);
    rows[1].name = "tab\there \"q\" \x7f \xe2\x80\xa8 日本";
    // Two kinds of broken UTF-8: a lead byte followed by an ordinary character, and a three-byte
    // sequence cut off after two bytes at the end of the text. The writer must place as many
    // replacement characters as nlohmann does.
    rows[1].note = "bad \xc3\x28 and cut \xe2\x82";
    rows[1].code = "";
    // The smallest long long has no positive counterpart, so code that prints the sign and then
    // the negated value would overflow here.
    rows[1].count = std::numeric_limits<long long>::min();
    rows[1].rank = std::numeric_limits<long long>::max();
    rows[1].born = db::parse_date("0001-01-01");
    rows[1].parent_id = db::Uuid::from_string("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    rows[1].doc = Json{{"z", 1.5}, {"a", {nullptr, true, -0.0, 1e300}}, {"s", "\x01"}};
    rows[1].items = {"a", "b,\"c\"", "", "\xff"};
    rows[1].label = "not a label";
    // This is 999,999 microseconds before 1970. Splitting it needs rounding down, to second -1
    // plus 1 microsecond; rounding toward zero would give second 0 and a negative fraction.
    rows[1].seen_at = *db::parse_timestamp("1969-12-31 23:59:59.000001");
    rows[1].created_at = *db::parse_timestamp("2026-03-04 05:06:07.123456");
    rows[2].doc.reset();
    rows[2].active = false;
    rows[2].flagged = true;
    rows[2].born = db::parse_date("2024-02-29");
    rows[3].doc = Json::array();
    rows[3].items = {"only"};
    for (const auto& r : rows) {
        std::string one;
        // Rows are compared one by one first, so a mismatch points to a row before the whole list
        // is compared with its brackets and commas.
        every.dump_to(one, r);
        EXPECT_EQ(one, every.to_json(r).dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    EXPECT_EQ(every.dump(rows), every.to_json(rows).dump(-1, ' ', false, Json::error_handler_t::replace));
}

// ---------------------------------------------------------------- on both databases

class RecordOnDatabase : public BothDatabases {
protected:
    void SetUp() override {
        BothDatabases::SetUp();
        // A skip in the base class returns only from the base SetUp, so this one has to ask before
        // it uses the database.
        if (IsSkipped()) return;
        auto s = database->session();
        db::create_all(s, &sample_tables);
    }
    // Gives a row with a value in each column that a caller would fill, except parent_id, which
    // stays null. The values are ones that tend to get lost on the way: an empty text that must
    // not turn into null, the smallest 32-bit number, quotes of both kinds and a comma inside a
    // list item. The id is left nil for insert to fill.
    Sample full() {
        Sample x;
        x.name = "Zoë";
        x.note = "n'ote \"quoted\"";
        x.code = "";
        x.count = 99;
        x.rank = -2147483648LL;
        x.big = 9'000'000'000'000LL;
        x.active = false;
        x.flagged = true;
        x.born = db::parse_date("1815-12-10");
        x.doc = db::Json{{"z", 1}, {"a", {1, 2}}};
        x.items = {"a", "b,c"};
        x.label = "custom";
        x.seen_at = *db::parse_timestamp("2026-03-04 05:06:07.123456");
        return x;
    }
};
QV_BOTH_DATABASES(RecordOnDatabase);

TEST_P(RecordOnDatabase, InsertReadUpdateRoundTrip) {
    auto s = database->session();
    auto x = full();
    // insert writes the new id and both stamps back into x. The comparison with the row read from
    // the database depends on that.
    samples.insert(s, x);
    s.commit();
    EXPECT_FALSE(x.id.is_nil());
    EXPECT_NE(x.created_at, db::Timestamp{});
    EXPECT_EQ(x.created_at, x.updated_at);
    auto row = s.query_one("SELECT t.* FROM t_samples t WHERE t.id = ?", {x.id});
    ASSERT_TRUE(row);
    auto back = samples.from_row(*row);
    EXPECT_TRUE(samples.differences(x, back).empty()) << ::testing::PrintToString(samples.differences(x, back));

    back.note.reset();
    back.items.clear();
    back.doc.reset();
    const auto created = back.created_at;
    // update puts the new updated_at into back as well, so the row read afterwards shows no
    // difference from it.
    EXPECT_TRUE(samples.update(s, back));
    s.commit();
    auto again = samples.from_row(*s.query_one("SELECT * FROM t_samples WHERE id = ?", {x.id}));
    EXPECT_TRUE(samples.differences(back, again).empty());
    EXPECT_EQ(again.created_at, created);
    EXPECT_GT(again.updated_at, created);
    EXPECT_TRUE(s.query_one("SELECT 1 FROM t_samples WHERE items IS NULL"));  // the empty list is stored as null
}

TEST_P(RecordOnDatabase, WritesCheckWidthsAndRangesFirst) {
    auto s = database->session();
    auto x = full();
    // Three faults in one row, to show that a write reports them together as a read does, with
    // "body" as the first part of each location.
    x.name = std::string(11, 'x');
    x.code = "toolong";
    x.count = 3'000'000'000LL;
    try {
        samples.insert(s, x);
        FAIL() << "stored";
    } catch (const core::ValidationError& e) {
        std::vector<std::string> got;
        for (const auto& f : e.errors()) got.push_back(f.loc[0] + "." + f.loc[1] + ":" + f.type);
        EXPECT_EQ(got, (std::vector<std::string>{"body.name:string_too_long", "body.code:string_too_long",
                                                 "body.count:less_than_equal"}));
    }
    s.rollback();
    // The count stays 0, so the values were refused before a row was left in the transaction or
    // the table.
    EXPECT_EQ(s.scalar<long long>("SELECT COUNT(*) FROM t_samples"), 0);
    // Ten characters of two bytes each fit.
    x = full();
    x.name = "éééééééééé";
    EXPECT_NO_THROW(samples.insert(s, x));
}

TEST_P(RecordOnDatabase, InsertAllWritesManyRowsPerStatement) {
    auto s = database->session();
    std::vector<Sample> rows;
    for (int i = 0; i < 205; ++i) {  // more than one statement's worth on both databases
        auto x = full();
        x.name = "row" + std::to_string(i);
        x.rank = i;
        // One null in the middle of a statement that writes many rows, to show that the parameters
        // of the rows after it do not shift.
        if (i == 7) x.note.reset();
        rows.push_back(std::move(x));
    }
    samples.insert_all(s, rows);
    s.commit();
    EXPECT_EQ(s.scalar<long long>("SELECT COUNT(*) FROM t_samples"), 205);
    // Includes both ends, 0 and 204, and row 7 with its null note.
    for (std::size_t i : {0u, 7u, 16u, 99u, 100u, 204u}) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(rows[i].id.is_nil());
        auto back = samples.from_row(*s.query_one("SELECT t.* FROM t_samples t WHERE t.id = ?", {rows[i].id}));
        EXPECT_TRUE(samples.differences(rows[i], back).empty())
            << ::testing::PrintToString(samples.differences(rows[i], back));
    }
    EXPECT_LT(rows[0].created_at, rows[204].created_at);  // stamps in the order of the rows

    // One row that does not fit writes none of them.
    std::vector<Sample> more(3, full());
    more[2].name = std::string(11, 'x');
    EXPECT_THROW(samples.insert_all(s, more), core::ValidationError);
    s.rollback();
    EXPECT_EQ(s.scalar<long long>("SELECT COUNT(*) FROM t_samples"), 205);
    std::vector<Sample> none;
    EXPECT_NO_THROW(samples.insert_all(s, none));
}

TEST_P(RecordOnDatabase, UpdateColumnsWritesOnlyTheNamedOnes) {
    auto s = database->session();
    auto x = full();
    samples.insert(s, x);
    s.commit();
    const auto stamped = x.updated_at;

    // The copy in hand differs in three columns; only two are written.
    auto y = x;
    y.name = "Ada";
    y.note = std::nullopt;
    y.rank = 7;
    // The null in note is written like any other value, since the column is named. rank is not
    // named, so the database keeps the -2147483648 from full() although y holds 7. updated_at is
    // written without being named and is set in y too.
    EXPECT_TRUE(samples.update_columns(s, y, {"name", "note"}));
    s.commit();
    auto back = samples.from_row(*s.query_one("SELECT t.* FROM t_samples t WHERE t.id = ?", {x.id}));
    EXPECT_EQ(back.name, "Ada");
    EXPECT_EQ(back.note, std::nullopt);
    EXPECT_EQ(back.rank, x.rank);
    EXPECT_EQ(back.created_at, x.created_at);
    EXPECT_GT(back.updated_at, stamped);
    EXPECT_EQ(back.updated_at, y.updated_at);

    // Widths are checked for the named columns; nothing is written then.
    y.name = std::string(11, 'x');
    EXPECT_THROW(samples.update_columns(s, y, {"name"}), core::ValidationError);
    // The key picks the row and cannot be among the columns to write, so naming it is a mistake in
    // the program.
    EXPECT_THROW(samples.update_columns(s, y, {"id"}), std::logic_error);
    auto missing = full();
    missing.id = db::Uuid::new_v4();
    // No row has this id, and the result tells so without an exception.
    EXPECT_FALSE(samples.update_columns(s, missing, {"rank"}));
    s.rollback();
    EXPECT_EQ(s.scalar<std::string>("SELECT name FROM t_samples WHERE id = ?", {x.id}), "Ada");
}

TEST_P(RecordOnDatabase, StatementHelpers) {
    auto s = database->session();
    std::vector<db::Uuid> ids;
    for (int i = 0; i < 3; ++i) {
        auto x = full();
        x.name = "n" + std::to_string(i);
        samples.insert(s, x);
        ids.push_back(x.id);
    }
    s.commit();
    // 1,201 keys: three statements of at most 500.
    std::vector<db::Uuid> many(1198);
    for (auto& id : many) id = db::Uuid::new_v4();
    many.insert(many.end(), ids.begin(), ids.end());
    int statements = 0;
    // Stands between select_in and the session to count the statements and to check that none
    // carries more keys than kChunkSize.
    db::QueryFn counting = [&](std::string_view sql, const db::Params& p) {
        ++statements;
        EXPECT_LE(p.size(), db::kChunkSize);
        return s.query(sql, p);
    };
    auto rows = db::select_in(counting, "SELECT t.id FROM t_samples t", "t.id", many, "ORDER BY t.id");
    EXPECT_EQ(statements, 3);
    EXPECT_EQ(rows.size(), 3u);
    // The value for rank goes ahead of the keys in each statement, and the result is the number of
    // changed rows summed over the statements.
    EXPECT_EQ(db::exec_in(s, "UPDATE t_samples SET rank = ? WHERE id IN ", {5}, many), 3);
    // The rows have rank 5 by now, so the first condition alone would count 3. An empty list must
    // still give valid SQL, and that SQL must match nothing.
    db::Params params{0};
    EXPECT_EQ(s.scalar<long long>("SELECT COUNT(*) FROM t_samples WHERE rank > ? AND id IN " +
                                      db::in_list(std::vector<db::Uuid>{}, params),
                                  params),
              0);
    EXPECT_TRUE(db::exists_by_id(s, samples, ids[0]));
    EXPECT_TRUE(db::delete_by_id(s, samples, ids[0]));
    EXPECT_FALSE(db::exists_by_id(s, samples, ids[0]));
    // Deleting a row that is already gone is no error; the result is false.
    EXPECT_FALSE(db::delete_by_id(s, samples, ids[0]));
    // Keeps the first occurrence of each value and the order in which they came; nothing is
    // sorted.
    EXPECT_EQ(db::distinct(std::vector<int>{3, 1, 3, 2, 1}), (std::vector<int>{3, 1, 2}));
}

}  // namespace
