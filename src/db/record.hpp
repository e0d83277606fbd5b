#pragma once
// Record descriptions: every column of a table named once, beside its row
// struct, with its member, column type, nullability, default and input rules.
// Everything else about the table is derived from that one list:
//
//   - the table declaration (a Record is a db::Table: create_all builds it on
//     SQLite, the migration test compares it with PostgreSQL),
//   - row mapping (from_row), INSERT and UPDATE with every value bound,
//     the width checks before a write (text longer than its column and
//     integers outside the column type answer 422 on both databases),
//   - reading a form (a string multimap) into the record for a group of
//     fields, with the 422 error list,
//   - JSON output of every column, or of chosen keys in a given order.
//
// Request and response shapes for JSON bodies are built on top (db/shape.hpp).
// Queries stay hand-written SQL; from_row reads what they select by name.
//
//   enum PersonEmailInput : db::Groups { add_form = 1 };
//   const db::Record<PersonEmail> person_emails_table{"person_emails", {
//       db::field("id", &PersonEmail::id, db::GUID).primary_key().default_new_uuid(),
//       db::field("person_id", &PersonEmail::person_id, db::GUID).not_null()
//           .references("persons", "id", db::OnDelete::Cascade),
//       db::field("email", &PersonEmail::email, db::String(255)).not_null().trim().in(add_form),
//       db::field("label", &PersonEmail::label, db::EnumString()).default_value("work").in(add_form),
//       db::field("is_primary", &PersonEmail::is_primary, db::Boolean).not_null().default_value(false),
//       db::field("created_at", &PersonEmail::created_at, db::TimestampTz).created_stamp(),
//   }, {db::unique("uq_person_emails_person_email", {"person_id", "email"})}};
//
//   auto in = person_emails_table.read_form(req.form_fields(), add_form);  // 422 on bad input
//   PersonEmail e = in.values; e.person_id = id; person_emails_table.insert(db, e);
//
// Member types: std::string, bool, long long, double, Uuid, Timestamp, Date,
// Time, Json, StringList and core::EnumOrText<E>, each also as std::optional<…>
// (a nullable column). A StringList reads a stored null as the empty list and
// stores the empty list as null. The coercion of input text and JSON values is
// that of db/coerce.hpp.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/enums.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "db/coerce.hpp"
#include "db/json_text.hpp"
#include "db/schema.hpp"
#include "db/session.hpp"

namespace qv::db {

// Form fields as sent: name → value, a name may repeat (the first value counts).
using FormFields = std::multimap<std::string, std::string>;

// A set of input groups, one bit each; a record names its own (its create
// form, its edit form, …) and a field joins the groups that read it.
using Groups = unsigned;

// What input a field accepts, beyond its type. A request shape may override
// each rule for its own fields.
struct Rules {
    std::optional<std::size_t> max_chars;  // code points; a String(n) or EnumString(n) column gives n
    std::optional<std::size_t> min_chars;  // code points
    std::optional<long long> min, max;     // integers, inclusive; the column type's range applies too
    std::vector<std::string> choices;      // exact, case-sensitive texts
    bool trim = false;                     // blanks around a text are dropped before the checks
    bool empty_is_absent = true;           // a form value "" counts as not sent
    bool flag = false;                     // form text: true exactly for "true", anything else false
};

// What is wrong with one input value.
struct Problem {
    std::string type;
    std::string msg;
};

// Which time a timestamp field takes by itself.
enum class Stamp { none, created, updated };

template <class R>
class FieldBase {
public:
    FieldBase(Column column, Rules rules, Groups groups, bool read_only, Stamp stamp)
        : column_(std::move(column)), rules_(std::move(rules)), groups_(groups), read_only_(read_only), stamp_(stamp) {}
    virtual ~FieldBase() = default;

    const std::string& name() const { return column_.name(); }
    const Column& column() const { return column_; }
    const Rules& rules() const { return rules_; }
    Groups groups() const { return groups_; }
    bool read_only() const { return read_only_; }
    Stamp stamp() const { return stamp_; }
    // Input must give it: NOT NULL without a default (and no key or stamp).
    bool required() const {
        return column_.is_not_null() && !column_.has_default() && !column_.is_primary_key() && stamp_ == Stamp::none;
    }
    // The member can hold null (a StringList holds it as the empty list).
    virtual bool nullable() const = 0;
    // A text kind (text, enumeration): trimming and widths apply.
    virtual bool is_text() const = 0;

    virtual void read(R& r, const Row& row, std::size_t index) const = 0;
    virtual Value bind(const R& r) const = 0;
    virtual Json json(const R& r) const = 0;
    // The JSON text of json(r), appended to `out` without building the value.
    virtual void append_json(std::string& out, const R& r) const = 0;
    virtual bool is_null(const R& r) const = 0;
    // Null for a nullable member; false (and nothing changed) otherwise.
    virtual bool set_null(R& r) const = 0;
    // The value a default-constructed record holds.
    virtual void reset(R& r) const = 0;
    virtual void copy(R& to, const R& from) const = 0;
    virtual bool same(const R& a, const R& b) const = 0;
    // Reads one input value after `rules`; nothing is changed on a problem.
    virtual std::optional<Problem> from_text(R& r, std::string_view text, const Rules& rules) const = 0;
    virtual std::optional<Problem> from_json(R& r, const Json& value, const Rules& rules) const = 0;
    // What the column can store: its width, its integer range.
    virtual std::optional<Problem> check_storable(const R& r) const = 0;
    // Timestamps: whether unset, and setting them.
    virtual bool time_unset(const R&) const { return false; }
    virtual void set_time(R&, Timestamp) const {}
    // Integer keys the database numbers: the number it gave.
    virtual void set_integer(R&, long long) const {}
    // A UUID member that holds the nil identifier gets a fresh one.
    virtual void fill_new_uuid(R&) const {}

private:
    Column column_;
    Rules rules_;
    Groups groups_;
    bool read_only_;
    Stamp stamp_;
};

template <class R>
using FieldPtr = std::shared_ptr<const FieldBase<R>>;

namespace detail {

template <class T>
struct optional_of {
    static constexpr bool value = false;
    using type = T;
};
template <class T>
struct optional_of<std::optional<T>> {
    static constexpr bool value = true;
    using type = T;
};
template <class T>
struct is_enum_text : std::false_type {};
template <class E>
struct is_enum_text<core::EnumOrText<E>> : std::true_type {};

// The range an integer column type stores.
std::pair<long long, long long> integer_range(const ColumnType& type);
std::optional<Problem> text_problems(std::string_view text, const Rules& rules, const Column& column);
std::optional<Problem> integer_problems(long long v, const Rules& rules, const Column& column);
std::optional<Problem> width_problem(std::string_view text, const Column& column);
// The value echoed in an error: short, clean scalars only.
std::optional<Json> echo(const Json& input);
std::optional<Json> echo(std::string_view input);
[[noreturn]] void throw_problems(std::vector<core::FieldError> errors);
std::size_t column_index(const Row& row, std::string_view name, std::size_t hint);
StringList split_list(std::string_view text);
// Equal as JSON values, whatever the order of object members.
bool same_json(const Json& a, const Json& b);

// A JSON value that must be a string, read as text would be.
template <class Parse>
auto from_json_text(const Json& j, Parse parse) -> decltype(parse(std::string_view{})) {
    if (!j.is_string()) return std::nullopt;
    return parse(std::string_view(j.get_ref<const std::string&>()));
}

// Per stored type: reading a cell, binding, JSON (as a value, and as its text
// appended to a buffer), and parsing input.
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
    static std::string read(const Row& r, std::size_t i) { return r.get<std::string>(i); }
    static Value bind(const std::string& v) { return Value(v); }
    static Json json(const std::string& v) { return v; }
    static void append(std::string& out, const std::string& v) { append_json_text(out, v); }
    static std::optional<std::string> text(std::string_view s) { return std::string(s); }
    static std::optional<std::string> from_json(const Json& j) {
        if (!j.is_string()) return std::nullopt;
        return j.get<std::string>();
    }
    static Problem parse_problem() { return {"string_type", "Input should be a valid string"}; }
};

template <class E>
struct Codec<core::EnumOrText<E>> {
    using T = core::EnumOrText<E>;
    static T read(const Row& r, std::size_t i) { return T(r.get<std::string>(i)); }
    static Value bind(const T& v) { return Value(v.str()); }
    static Json json(const T& v) { return v.str(); }
    static void append(std::string& out, const T& v) { append_json_text(out, v.str()); }
    static std::optional<T> text(std::string_view s) { return T(std::string(s)); }
    static std::optional<T> from_json(const Json& j) {
        if (!j.is_string()) return std::nullopt;
        return T(j.get<std::string>());
    }
    static Problem parse_problem() { return {"string_type", "Input should be a valid string"}; }
};

template <>
struct Codec<bool> {
    static bool read(const Row& r, std::size_t i) { return r.get<bool>(i); }
    static Value bind(bool v) { return Value(v); }
    static Json json(bool v) { return v; }
    static void append(std::string& out, bool v) { append_json_bool(out, v); }
    static std::optional<bool> text(std::string_view s) { return coerce::boolean(s); }
    static std::optional<bool> from_json(const Json& j) { return coerce::boolean(j); }
    static Problem parse_problem() {
        return {"bool_parsing", "Input should be a valid boolean, unable to interpret input"};
    }
};

template <>
struct Codec<long long> {
    static long long read(const Row& r, std::size_t i) { return r.get<long long>(i); }
    static Value bind(long long v) { return Value(v); }
    static Json json(long long v) { return v; }
    static void append(std::string& out, long long v) { append_json_integer(out, v); }
    static std::optional<long long> text(std::string_view s) { return coerce::integer(s); }
    static std::optional<long long> from_json(const Json& j) { return coerce::integer(j); }
    static Problem parse_problem() {
        return {"int_parsing", "Input should be a valid integer, unable to parse string as an integer"};
    }
};

template <>
struct Codec<double> {
    static double read(const Row& r, std::size_t i) { return r.get<double>(i); }
    static Value bind(double v) { return Value(v); }
    static Json json(double v) { return v; }
    static void append(std::string& out, double v) { append_json_number(out, v); }
    static std::optional<double> text(std::string_view s);
    static std::optional<double> from_json(const Json& j);
    static Problem parse_problem() { return {"float_parsing", "Input should be a valid number"}; }
};

template <>
struct Codec<Uuid> {
    static Uuid read(const Row& r, std::size_t i) { return r.get<Uuid>(i); }
    static Value bind(const Uuid& v) { return Value(v); }
    static Json json(const Uuid& v) { return v.str(); }
    static void append(std::string& out, const Uuid& v) {
        out += '"';
        v.append_to(out);
        out += '"';
    }
    static std::optional<Uuid> text(std::string_view s) { return coerce::uuid(core::trim_view(s)); }
    static std::optional<Uuid> from_json(const Json& j) {
        return from_json_text(j, [](std::string_view t) { return coerce::uuid(t); });
    }
    static Problem parse_problem() { return {"uuid_parsing", "Input should be a valid UUID"}; }
};

template <>
struct Codec<Timestamp> {
    static Timestamp read(const Row& r, std::size_t i) { return r.get<Timestamp>(i); }
    static Value bind(Timestamp v) { return Value(v); }
    static Json json(Timestamp v) { return iso_timestamp(v); }
    static void append(std::string& out, Timestamp v) {
        out += '"';
        append_iso_timestamp(out, v);
        out += '"';
    }
    static std::optional<Timestamp> text(std::string_view s) { return coerce::timestamp(core::trim_view(s)); }
    static std::optional<Timestamp> from_json(const Json& j) {
        return from_json_text(j, [](std::string_view t) { return coerce::timestamp(t); });
    }
    static Problem parse_problem() { return {"datetime_parsing", "Input should be a valid datetime"}; }
};

template <>
struct Codec<Date> {
    static Date read(const Row& r, std::size_t i) { return r.get<Date>(i); }
    static Value bind(Date v) { return Value(v); }
    static Json json(Date v) { return format_date(v); }
    static void append(std::string& out, Date v) {
        out += '"';
        append_date(out, v);
        out += '"';
    }
    static std::optional<Date> text(std::string_view s) { return coerce::date(core::trim_view(s)); }
    static std::optional<Date> from_json(const Json& j) {
        return from_json_text(j, [](std::string_view t) { return coerce::date(t); });
    }
    static Problem parse_problem() {
        return {"date_from_datetime_parsing", "Input should be a valid date in the format YYYY-MM-DD"};
    }
};

template <>
struct Codec<Time> {
    static Time read(const Row& r, std::size_t i);
    static Value bind(Time v) { return Value(format_time(v)); }
    static Json json(Time v) { return format_time(v); }
    static void append(std::string& out, Time v) { append_json_text(out, format_time(v)); }
    static std::optional<Time> text(std::string_view s) { return coerce::time(core::trim_view(s)); }
    static std::optional<Time> from_json(const Json& j) {
        return from_json_text(j, [](std::string_view t) { return coerce::time(t); });
    }
    static Problem parse_problem() { return {"time_parsing", "Input should be in a valid time format"}; }
};

template <>
struct Codec<Json> {
    static Json read(const Row& r, std::size_t i) { return r.get<Json>(i); }
    static Value bind(const Json& v) { return Value(json_value(v)); }
    static Json json(const Json& v) { return v; }
    static void append(std::string& out, const Json& v) { db::append_json(out, v); }
    static std::optional<Json> text(std::string_view s);
    static std::optional<Json> from_json(const Json& j) { return j; }
    static Problem parse_problem() { return {"json_invalid", "Invalid JSON"}; }
};

template <>
struct Codec<StringList> {
    static StringList read(const Row& r, std::size_t i) { return r.get<StringList>(i); }
    static Value bind(const StringList& v) { return v.empty() ? Value() : Value(v); }
    static Json json(const StringList& v) { return v; }
    static void append(std::string& out, const StringList& v) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            append_json_text(out, v[i]);
        }
        out += ']';
    }
    // A form sends a list as one text of comma-separated items.
    static std::optional<StringList> text(std::string_view s) { return split_list(s); }
    static std::optional<StringList> from_json(const Json& j);
    static Problem parse_problem() { return {"list_type", "Input should be a valid list"}; }
};

template <class R, class M>
class Field final : public FieldBase<R> {
    using Opt = optional_of<M>;
    using T = typename Opt::type;
    using C = Codec<T>;
    static constexpr bool kText = std::is_same_v<T, std::string> || is_enum_text<T>::value;
    static constexpr bool kList = std::is_same_v<T, StringList>;

public:
    Field(M R::*member, Column column, Rules rules, Groups groups, bool read_only, Stamp stamp)
        : FieldBase<R>(std::move(column), std::move(rules), groups, read_only, stamp), member_(member) {}

    bool nullable() const override { return Opt::value || kList; }
    bool is_text() const override { return kText; }

    void read(R& r, const Row& row, std::size_t i) const override {
        if constexpr (Opt::value) {
            if (row.is_null(i))
                r.*member_ = std::nullopt;
            else
                r.*member_ = C::read(row, i);
        } else if (row.is_null(i)) {
            // A stored null in a member that cannot hold it: the row struct's own default.
            reset(r);
        } else {
            r.*member_ = C::read(row, i);
        }
    }
    Value bind(const R& r) const override {
        if constexpr (Opt::value) {
            const auto& v = r.*member_;
            return v ? C::bind(*v) : Value();
        } else {
            return C::bind(r.*member_);
        }
    }
    Json json(const R& r) const override {
        if constexpr (Opt::value) {
            const auto& v = r.*member_;
            return v ? C::json(*v) : Json(nullptr);
        } else {
            return C::json(r.*member_);
        }
    }
    void append_json(std::string& out, const R& r) const override {
        if constexpr (Opt::value) {
            const auto& v = r.*member_;
            if (v)
                C::append(out, *v);
            else
                append_json_null(out);
        } else {
            C::append(out, r.*member_);
        }
    }
    bool is_null(const R& r) const override {
        if constexpr (Opt::value)
            return !(r.*member_).has_value();
        else if constexpr (kList)
            return (r.*member_).empty();
        else
            return false;
    }
    bool set_null(R& r) const override {
        if constexpr (Opt::value) {
            r.*member_ = std::nullopt;
            return true;
        } else if constexpr (kList) {
            (r.*member_).clear();
            return true;
        } else {
            return false;
        }
    }
    void reset(R& r) const override { r.*member_ = R{}.*member_; }
    void copy(R& to, const R& from) const override { to.*member_ = from.*member_; }
    bool same(const R& a, const R& b) const override {
        if constexpr (std::is_same_v<T, Json>) {
            // A JSONB column keeps the members, not their order.
            if constexpr (Opt::value) {
                const auto &x = a.*member_, &y = b.*member_;
                return x.has_value() == y.has_value() && (!x || same_json(*x, *y));
            } else {
                return same_json(a.*member_, b.*member_);
            }
        } else {
            return a.*member_ == b.*member_;
        }
    }

    std::optional<Problem> from_text(R& r, std::string_view text, const Rules& rules) const override {
        std::optional<T> v;
        if constexpr (kText) {
            const std::string_view t = rules.trim ? core::trim_view(text) : text;
            if (auto p = text_problems(t, rules, this->column())) return p;
            v = C::text(t);
        } else if constexpr (std::is_same_v<T, bool>) {
            v = rules.flag ? std::optional<bool>(coerce::flag(text)) : C::text(text);
        } else {
            v = C::text(text);
        }
        if (!v) return C::parse_problem();
        return assign(r, std::move(*v), rules);
    }
    std::optional<Problem> from_json(R& r, const Json& value, const Rules& rules) const override {
        std::optional<T> v;
        if constexpr (kText) {
            if (!value.is_string()) return C::parse_problem();
            const std::string& s = value.get_ref<const std::string&>();
            const std::string_view t = rules.trim ? core::trim_view(s) : std::string_view(s);
            if (auto p = text_problems(t, rules, this->column())) return p;
            v = C::text(t);
        } else {
            v = C::from_json(value);
        }
        if (!v) return C::parse_problem();
        return assign(r, std::move(*v), rules);
    }
    std::optional<Problem> check_storable(const R& r) const override {
        if constexpr (Opt::value) {
            const auto& v = r.*member_;
            return v ? storable(*v) : std::nullopt;
        } else {
            return storable(r.*member_);
        }
    }
    bool time_unset(const R& r) const override {
        if constexpr (std::is_same_v<T, Timestamp>) {
            if constexpr (Opt::value)
                return !(r.*member_) || *(r.*member_) == Timestamp{};
            else
                return r.*member_ == Timestamp{};
        }
        return false;
    }
    void set_time(R& r, Timestamp t) const override {
        if constexpr (std::is_same_v<T, Timestamp>) r.*member_ = t;
    }
    void set_integer(R& r, long long v) const override {
        if constexpr (std::is_same_v<T, long long>) r.*member_ = v;
    }
    void fill_new_uuid(R& r) const override {
        if constexpr (std::is_same_v<M, Uuid>)
            if ((r.*member_).is_nil()) r.*member_ = Uuid::new_v4();
    }

private:
    std::optional<Problem> assign(R& r, T v, const Rules& rules) const {
        if constexpr (std::is_same_v<T, long long>) {
            if (auto p = integer_problems(v, rules, this->column())) return p;
        }
        r.*member_ = std::move(v);
        return std::nullopt;
    }
    std::optional<Problem> storable(const T& v) const {
        if constexpr (std::is_same_v<T, std::string>)
            return width_problem(v, this->column());
        else if constexpr (is_enum_text<T>::value)
            return width_problem(v.str(), this->column());
        else if constexpr (std::is_same_v<T, long long>)
            return integer_problems(v, Rules{}, this->column());
        else
            return std::nullopt;
    }

    M R::*member_;
};

}  // namespace detail

// One field as written in a description; turns into the field itself.
template <class R, class M>
class FieldSpec {
public:
    FieldSpec(std::string name, M R::*member, ColumnType type) : member_(member), column_(std::move(name), type) {}

    // Column.
    FieldSpec& primary_key() {
        column_.primary_key();
        read_only_ = true;
        return *this;
    }
    FieldSpec& autoincrement() {
        column_.autoincrement();
        return *this;
    }
    FieldSpec& not_null() {
        column_.not_null();
        return *this;
    }
    FieldSpec& unique() {
        column_.unique();
        return *this;
    }
    template <class V>
    FieldSpec& default_value(V v) {
        column_.default_value(v);
        return *this;
    }
    FieldSpec& default_now() {
        column_.default_now();
        return *this;
    }
    FieldSpec& default_new_uuid() {
        column_.default_new_uuid();
        return *this;
    }
    FieldSpec& default_json(std::string text) {
        column_.default_json(std::move(text));
        return *this;
    }
    FieldSpec& references(std::string table, std::string column, OnDelete on_delete = OnDelete::NoAction) {
        column_.references(std::move(table), std::move(column), on_delete);
        return *this;
    }
    // NOT NULL, now by default, set when the row is written first, never read from input.
    FieldSpec& created_stamp() { return stamp(Stamp::created); }
    // The same, and set again whenever the row is updated.
    FieldSpec& updated_stamp() { return stamp(Stamp::updated); }

    // Input.
    FieldSpec& in(Groups groups) {
        groups_ |= groups;
        return *this;
    }
    FieldSpec& read_only() {
        read_only_ = true;
        return *this;
    }
    FieldSpec& max_chars(std::size_t n) {
        rules_.max_chars = n;
        return *this;
    }
    FieldSpec& min_chars(std::size_t n) {
        rules_.min_chars = n;
        return *this;
    }
    FieldSpec& range(long long min, long long max) {
        rules_.min = min;
        rules_.max = max;
        return *this;
    }
    FieldSpec& choices(std::vector<std::string> c) {
        rules_.choices = std::move(c);
        return *this;
    }
    FieldSpec& trim() {
        rules_.trim = true;
        return *this;
    }
    FieldSpec& keep_empty() {
        rules_.empty_is_absent = false;
        return *this;
    }
    FieldSpec& flag() {
        rules_.flag = true;
        return *this;
    }

    operator FieldPtr<R>() const {
        return std::make_shared<detail::Field<R, M>>(member_, column_, rules_, groups_, read_only_, stamp_);
    }

private:
    FieldSpec& stamp(Stamp s) {
        column_.not_null().default_now();
        read_only_ = true;
        stamp_ = s;
        return *this;
    }

    M R::*member_;
    Column column_;
    Rules rules_;
    Groups groups_ = 0;
    bool read_only_ = false;
    Stamp stamp_ = Stamp::none;
};

template <class R, class M>
FieldSpec<R, M> field(std::string name, M R::*member, ColumnType type) {
    return FieldSpec<R, M>(std::move(name), member, type);
}

template <class R>
class Record;

// What an input gave: the values read (the rest as in a default-constructed
// record) and, per field, whether it was given and whether as null.
template <class R>
class Input {
public:
    enum class Nulls { store, skip };

    R values{};

    bool has(std::string_view field) const { return flag(given_, field); }
    bool is_null(std::string_view field) const { return flag(null_, field); }
    // The names of the given fields, in description order.
    std::vector<std::string> given() const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < given_.size(); ++i)
            if (given_[i]) out.push_back(record_->fields()[i]->name());
        return out;
    }
    // Copies every given field onto `target`. A field given as null becomes
    // null with Nulls::store (a member that cannot hold null keeps its
    // value) and is left alone with Nulls::skip.
    void apply_to(R& target, Nulls nulls = Nulls::store) const {
        const auto& fs = record_->fields();
        for (std::size_t i = 0; i < fs.size(); ++i) {
            if (!given_[i]) continue;
            if (null_[i]) {
                if (nulls == Nulls::store) fs[i]->set_null(target);
            } else {
                fs[i]->copy(target, values);
            }
        }
    }
    const Record<R>& record() const { return *record_; }

    // For the readers.
    explicit Input(const Record<R>& record)
        : record_(&record), given_(record.fields().size(), 0), null_(record.fields().size(), 0) {}
    void mark(std::size_t index, bool null) {
        given_[index] = 1;
        null_[index] = null ? 1 : 0;
    }

private:
    bool flag(const std::vector<char>& v, std::string_view field) const {
        const auto i = record_->index_of(field);
        return i < v.size() && v[i];
    }
    const Record<R>* record_;
    std::vector<char> given_, null_;
};

// How a JSON reader treats one field (used by records and request shapes).
template <class R>
struct JsonRule {
    std::size_t index;  // of the field in its record
    Rules rules;
    bool required = false;  // must be present (and not null unless nullable)
    bool nullable = true;   // null is accepted
};

template <class R>
class Record : public Table {
public:
    Record(std::string name, std::vector<FieldPtr<R>> fields, std::vector<Constraint> constraints = {})
        : Table(std::move(name), columns_of(fields), std::move(constraints)), fields_(std::move(fields)) {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            const auto& c = fields_[i]->column();
            if (c.is_primary_key() && !key_) key_ = i;
        }
        if (!key_) throw std::logic_error("record " + this->name + " has no key");
        build_statements();
    }

    const std::vector<FieldPtr<R>>& fields() const { return fields_; }
    // The position of a field, or fields().size() when there is none.
    std::size_t index_of(std::string_view name) const {
        for (std::size_t i = 0; i < fields_.size(); ++i)
            if (fields_[i]->name() == name) return i;
        return fields_.size();
    }
    const FieldBase<R>* field(std::string_view name) const {
        const auto i = index_of(name);
        return i < fields_.size() ? fields_[i].get() : nullptr;
    }
    // Throws std::logic_error for a name the description does not have.
    const FieldBase<R>& at(std::string_view name) const {
        if (auto* f = field(name)) return *f;
        throw std::logic_error("record " + this->name + " has no field " + std::string(name));
    }
    const FieldBase<R>& key() const { return *fields_[*key_]; }

    // ---- rows

    // Every described column of the row by name; other selected columns are left to the caller.
    R from_row(const Row& row) const {
        R r{};
        read_row(r, row);
        return r;
    }
    void read_row(R& r, const Row& row) const {
        for (std::size_t i = 0; i < fields_.size(); ++i)
            fields_[i]->read(r, row, detail::column_index(row, fields_[i]->name(), i));
    }

    // ---- writes

    // "INSERT INTO t (…) VALUES (?, …)" over every column (an autoincrement key left out).
    const std::string& insert_sql() const { return insert_sql_; }
    // "UPDATE t SET … = ?, … WHERE key = ?" over every column but the key and the creation stamp.
    const std::string& update_sql() const { return update_sql_; }
    Params insert_params(const R& r) const {
        Params p;
        for (std::size_t i : insert_columns_) p.push_back(fields_[i]->bind(r));
        return p;
    }
    Params update_params(const R& r) const {
        Params p;
        for (std::size_t i : update_columns_) p.push_back(fields_[i]->bind(r));
        p.push_back(key().bind(r));
        return p;
    }

    // 422 (ValidationError, loc ["body", column]) when a value does not fit its column.
    void check(const R& r) const {
        std::vector<core::FieldError> errors;
        for (const auto& f : fields_)
            if (auto p = f->check_storable(r)) errors.push_back({{"body", f->name()}, p->msg, p->type, std::nullopt});
        if (!errors.empty()) detail::throw_problems(std::move(errors));
    }

    // Gives a nil UUID key a new identifier and unset stamps one time (strictly
    // later than any before it in this process), checks the widths and writes
    // the row. An autoincrement key takes the number the database gave. Does not commit.
    void insert(Session& db, R& r) const {
        const auto& k = key();
        k.fill_new_uuid(r);
        std::optional<Timestamp> now;
        for (const auto& f : fields_)
            if (f->stamp() != Stamp::none && f->time_unset(r)) {
                if (!now) now = next_timestamp();
                f->set_time(r, *now);
            }
        check(r);
        if (k.column().is_autoincrement()) {
            auto row = db.query_one(insert_sql_ + " RETURNING " + k.name(), insert_params(r));
            if (row) k.set_integer(r, row->template get<long long>(0));
        } else {
            db.exec(insert_sql_, insert_params(r));
        }
    }
    // insert() for many rows, several rows per statement (a batch costs a few
    // round trips instead of one per row): every row is prepared and checked
    // first, so a row that does not fit writes nothing. Not for autoincrement
    // keys. Does not commit.
    void insert_all(Session& db, std::vector<R>& rows) const {
        const auto& k = key();
        if (k.column().is_autoincrement()) throw std::logic_error("insert_all: " + this->name + " numbers its keys");
        for (auto& r : rows) {
            k.fill_new_uuid(r);
            std::optional<Timestamp> now;
            for (const auto& f : fields_)
                if (f->stamp() != Stamp::none && f->time_unset(r)) {
                    if (!now) now = next_timestamp();
                    f->set_time(r, *now);
                }
            check(r);
        }
        // SQLite binds parameters by name, one lookup each through a list as
        // long as the statement's: its statements stay small, at most 16 rows
        // and about 240 values (4 rows of a wide table).
        const std::size_t per_statement =
            db.dialect().is_sqlite() ? std::clamp<std::size_t>(240 / insert_columns_.size(), 1, 16) : 100;
        const auto values = insert_sql_.rfind(" VALUES ");
        const std::string head = insert_sql_.substr(0, values + 8), group = insert_sql_.substr(values + 8);
        for (std::size_t at = 0; at < rows.size(); at += per_statement) {
            const std::size_t n = std::min(per_statement, rows.size() - at);
            std::string sql = head;
            Params params;
            params.reserve(n * insert_columns_.size());
            for (std::size_t i = 0; i < n; ++i) {
                sql += (i ? ", " : "") + group;
                for (std::size_t c : insert_columns_) params.push_back(fields_[c]->bind(rows[at + i]));
            }
            db.exec(sql, params);
        }
    }
    // Sets the update stamps to now, checks the widths and writes every
    // column but the key and the creation stamp back. False when no row has the key.
    bool update(Session& db, R& r) const {
        std::optional<Timestamp> now;
        for (const auto& f : fields_)
            if (f->stamp() == Stamp::updated) {
                if (!now) now = next_timestamp();
                f->set_time(r, *now);
            }
        check(r);
        return db.exec(update_sql_, update_params(r)) > 0;
    }

    // update() of the named columns only, with the update stamps: the other
    // columns keep what the database holds, and triggers that watch only them
    // do not fire. Checks the widths of the named columns. False when no row
    // has the key. Does not commit.
    bool update_columns(Session& db, R& r, const std::vector<std::string>& names) const {
        std::string sets;
        Params params;
        auto set = [&](const FieldBase<R>& f) {
            sets += (sets.empty() ? "" : ", ") + f.column().name() + " = ?";
            params.push_back(f.bind(r));
        };
        std::vector<core::FieldError> errors;
        for (const auto& name : names) {
            const auto& f = at(name);
            if (&f == &key() || f.stamp() != Stamp::none)
                throw std::logic_error("update_columns: " + name + " is the key or a stamp");
            if (auto p = f.check_storable(r)) errors.push_back({{"body", f.name()}, p->msg, p->type, std::nullopt});
            set(f);
        }
        if (!errors.empty()) detail::throw_problems(std::move(errors));
        std::optional<Timestamp> now;
        for (const auto& f : fields_)
            if (f->stamp() == Stamp::updated) {
                if (!now) now = next_timestamp();
                f->set_time(r, *now);
                set(*f);
            }
        if (sets.empty()) throw std::logic_error("update_columns: no column to write in " + this->name);
        params.push_back(key().bind(r));
        return db.exec("UPDATE " + this->name + " SET " + sets + " WHERE " + key().column().name() + " = ?", params) >
               0;
    }

    // ---- input

    // Reads the fields of `group` from a form. Each of them is set: to the
    // value sent; when not sent (or sent empty, unless the field keeps empty
    // values) to null, or to a default-constructed record's value when it
    // cannot be null; a required field not sent answers 422 "Field required".
    // Every problem is collected: ValidationError with one error per field.
    Input<R> read_form(const FormFields& form, Groups group, std::string_view loc = "body") const {
        Input<R> in(*this);
        std::vector<core::FieldError> errors;
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            const auto& f = *fields_[i];
            if (!(f.groups() & group) || f.read_only()) continue;
            const auto it = form.lower_bound(f.name());  // the first value sent under the name
            std::optional<std::string_view> sent;
            if (it != form.end() && it->first == f.name()) sent = it->second;
            const Rules& rules = f.rules();
            const bool bool_flag = rules.flag;
            if (sent && !bool_flag && rules.empty_is_absent &&
                (rules.trim && f.is_text() ? core::trim_view(*sent) : *sent).empty())
                sent.reset();
            if (!sent && !bool_flag) {
                if (f.required()) {
                    errors.push_back({{std::string(loc), f.name()}, "Field required", "missing", std::nullopt});
                    continue;
                }
                if (!f.set_null(in.values)) f.reset(in.values);
                in.mark(i, f.nullable());
                continue;
            }
            if (auto p = f.from_text(in.values, sent.value_or(std::string_view{}), rules)) {
                errors.push_back({{std::string(loc), f.name()}, p->msg, p->type, detail::echo(*sent)});
                continue;
            }
            in.mark(i, false);
        }
        if (!errors.empty()) detail::throw_problems(std::move(errors));
        return in;
    }

    // Reads the fields of `group` from a JSON object with the fields' own
    // rules: a key left out is not given, null is given as null (refused for
    // a member that cannot hold it), a value is checked and taken; keys the
    // group does not have are ignored.
    Input<R> read_json(const Json& body, Groups group, std::string_view loc = "body") const {
        std::vector<JsonRule<R>> rules;
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            const auto& f = *fields_[i];
            if ((f.groups() & group) && !f.read_only()) rules.push_back({i, f.rules(), false, f.nullable()});
        }
        return read_json(body, rules, loc);
    }
    Input<R> read_json(const Json& body, const std::vector<JsonRule<R>>& rules, std::string_view loc = "body") const {
        if (!body.is_object())
            detail::throw_problems({{{std::string(loc)},
                                     "Input should be a valid dictionary or object to extract fields from",
                                     "model_attributes_type",
                                     std::nullopt}});
        Input<R> in(*this);
        std::vector<core::FieldError> errors;
        for (const auto& rule : rules) {
            const auto& f = *fields_.at(rule.index);
            const auto it = body.find(f.name());
            if (it == body.end()) {
                if (rule.required)
                    errors.push_back({{std::string(loc), f.name()}, "Field required", "missing", std::nullopt});
                continue;
            }
            if (it->is_null()) {
                if (!rule.nullable) {
                    auto p = f.from_json(in.values, *it, rule.rules);  // the type's own message for null
                    errors.push_back({{std::string(loc), f.name()},
                                      p ? p->msg : "Input should not be None",
                                      p ? p->type : "none_not_allowed",
                                      std::nullopt});
                    continue;
                }
                f.set_null(in.values);
                in.mark(rule.index, true);
                continue;
            }
            if (auto p = f.from_json(in.values, *it, rule.rules)) {
                errors.push_back({{std::string(loc), f.name()}, p->msg, p->type, detail::echo(*it)});
                continue;
            }
            in.mark(rule.index, false);
        }
        if (!errors.empty()) detail::throw_problems(std::move(errors));
        return in;
    }

    // ---- output

    // Every column in description order, as stored (never validated).
    Json to_json(const R& r) const {
        Json out = Json::object();
        for (const auto& f : fields_) out[f->name()] = f->json(r);
        return out;
    }
    // The named columns in the order given.
    Json to_json(const R& r, std::initializer_list<std::string_view> keys) const {
        Json out = Json::object();
        for (auto k : keys) out[std::string(k)] = at(k).json(r);
        return out;
    }

    // The fields whose values differ (the round-trip tests use it).
    std::vector<std::string> differences(const R& a, const R& b) const {
        std::vector<std::string> out;
        for (const auto& f : fields_)
            if (!f->same(a, b)) out.push_back(f->name() + ": " + f->json(a).dump() + " vs " + f->json(b).dump());
        return out;
    }

private:
    static std::vector<Column> columns_of(const std::vector<FieldPtr<R>>& fields) {
        std::vector<Column> out;
        for (const auto& f : fields) out.push_back(f->column());
        return out;
    }
    void build_statements() {
        std::string cols, marks, sets;
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            const auto& c = fields_[i]->column();
            if (!c.is_autoincrement()) {
                cols += (cols.empty() ? "" : ", ") + c.name();
                marks += marks.empty() ? "?" : ", ?";
                insert_columns_.push_back(i);
            }
            if (i != *key_ && fields_[i]->stamp() != Stamp::created) {
                sets += (sets.empty() ? "" : ", ") + c.name() + " = ?";
                update_columns_.push_back(i);
            }
        }
        insert_sql_ = "INSERT INTO " + this->name + " (" + cols + ") VALUES (" + marks + ")";
        update_sql_ = "UPDATE " + this->name + " SET " + sets + " WHERE " + key().name() + " = ?";
    }

    std::vector<FieldPtr<R>> fields_;
    std::optional<std::size_t> key_;
    std::vector<std::size_t> insert_columns_, update_columns_;
    std::string insert_sql_, update_sql_;
};

}  // namespace qv::db
