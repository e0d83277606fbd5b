#pragma once
// Request and response shapes of the JSON APIs, on the record descriptions.
//
// A request shape names the fields of a record that a body may carry; each
// takes its type, width and rules from the record and may add its own:
// required, refusing null, bounds, a choice list. Reading a body gives an
// Input (the values, which fields were given, which as null) or throws one
// ValidationError (422) listing every field that failed; keys the shape does
// not list are ignored. A field left out keeps the value of a
// default-constructed record, so the row struct's initial values are the
// create shape's defaults.
//
// A response shape lists the keys of an answer in their order: columns of the
// record, or computed values (display properties, nested rows the route
// loaded). Responses serialise what is stored and are never validated.
//
//   const db::RequestShape<PersonEducation> create{person_education_table, "PersonEducationCreate", {
//       db::in("school_name").required(),
//       db::in("degree_type").choices({"BA", "BS", "MBA"}),
//       db::in("graduation_year").range(1900, 2100),
//   }};
//   const auto update = create.update("PersonEducationUpdate");  // all optional, null allowed, no defaults
//   const db::ResponseShape<PersonEducation> response{create, {"id", "person_id",
//       {"display_text", [](const PersonEducation& e) { return db::Json(e.display_text()); }}}};
//
//   auto in = create.read(req.json());   // 422 with the list of field errors
//   PersonEducation row = in.values;      // route sets the parent key from the path
//   return web::json(response.to_json(row));
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/record.hpp"

namespace qv::db {

// One field of a request shape.
class In {
public:
    explicit In(std::string name) : name_(std::move(name)) {}
    // Must be present (and, unless nullable, not null).
    In& required() {
        required_ = true;
        return *this;
    }
    // null is refused even where the member could hold it.
    In& not_null() {
        nullable_ = false;
        return *this;
    }
    In& nullable() {
        nullable_ = true;
        return *this;
    }
    In& max_chars(std::size_t n) {
        max_chars_ = n;
        return *this;
    }
    In& min_chars(std::size_t n) {
        min_chars_ = n;
        return *this;
    }
    In& range(long long min, long long max) {
        min_ = min;
        max_ = max;
        return *this;
    }
    In& choices(std::vector<std::string> c) {
        choices_ = std::move(c);
        return *this;
    }
    In& trim() {
        trim_ = true;
        return *this;
    }

    const std::string& name() const { return name_; }

    template <class R>
    JsonRule<R> resolve(const Record<R>& record) const {
        const auto index = record.index_of(name_);
        if (index >= record.fields().size())
            throw std::logic_error("shape field " + name_ + " is no column of " + record.name);
        const auto& f = *record.fields()[index];
        JsonRule<R> rule{index, f.rules(), required_, nullable_.value_or(f.nullable())};
        if (max_chars_) rule.rules.max_chars = max_chars_;
        if (min_chars_) rule.rules.min_chars = min_chars_;
        if (min_) rule.rules.min = min_;
        if (max_) rule.rules.max = max_;
        if (choices_) rule.rules.choices = *choices_;
        if (trim_) rule.rules.trim = true;
        return rule;
    }

private:
    std::string name_;
    bool required_ = false;
    std::optional<bool> nullable_;
    std::optional<std::size_t> max_chars_, min_chars_;
    std::optional<long long> min_, max_;
    std::optional<std::vector<std::string>> choices_;
    bool trim_ = false;
};

inline In in(std::string name) { return In(std::move(name)); }

// A body field that is no column of the shape's record: a flag, a target
// identifier, a list of identifiers, a number the route turns into a column.
struct Extra {
    enum class Type { boolean, integer, text, uuid, uuid_list, date };
    std::string name;
    Type type;
    bool required = false;                  // must be present
    bool nullable = false;                  // null is accepted (and reads as not given)
    std::optional<long long> min{}, max{};  // integers, inclusive
};

// The extras a body gave, typed.
class Extras {
public:
    bool has(std::string_view name) const { return values_.count(std::string(name)) > 0; }
    // A boolean extra: false when not given.
    bool flag(std::string_view name) const;
    std::optional<long long> integer(std::string_view name) const;
    std::optional<std::string> text(std::string_view name) const;
    std::optional<Uuid> uuid(std::string_view name) const;
    std::vector<Uuid> uuids(std::string_view name) const;
    std::optional<Date> date(std::string_view name) const;

    // For the reader: the value given (null kept out).
    void set(std::string name, Json value) { values_[std::move(name)] = std::move(value); }

private:
    const Json* find(std::string_view name) const;
    std::map<std::string, Json, std::less<>> values_;
};

// Reads `extras` from a JSON object, appending a FieldError per failed field.
Extras read_extras(const Json& body, std::span<const Extra> extras, std::string_view loc,
                   std::vector<core::FieldError>& errors);
// A body made of extras only; throws core::ValidationError (422) for what fails.
Extras read_extras(const Json& body, std::span<const Extra> extras, std::string_view loc = "body");

template <class R>
class RequestShape {
public:
    RequestShape(const Record<R>& record, std::string name, const std::vector<In>& fields)
        : record_(&record), name_(std::move(name)) {
        for (const auto& f : fields) rules_.push_back(f.resolve(record));
    }

    const std::string& name() const { return name_; }
    const Record<R>& record() const { return *record_; }
    const std::vector<JsonRule<R>>& rules() const { return rules_; }
    std::vector<std::string> field_names() const {
        std::vector<std::string> out;
        for (const auto& r : rules_) out.push_back(record_->fields()[r.index]->name());
        return out;
    }

    // Throws core::ValidationError (422) listing every field that failed.
    Input<R> read(const Json& body, std::string_view loc = "body") const {
        return record_->read_json(body, rules_, loc);
    }

    // The shape's fields and `extras` of one body; one ValidationError lists
    // the failures of both.
    std::pair<Input<R>, Extras> read(const Json& body, std::span<const Extra> extras,
                                     std::string_view loc = "body") const {
        std::vector<core::FieldError> errors;
        std::optional<Input<R>> in;
        try {
            in.emplace(read(body, loc));
        } catch (const core::ValidationError& e) {
            errors = e.errors();
            if (!body.is_object()) throw;
        }
        Extras more = read_extras(body, extras, loc, errors);
        if (!errors.empty()) throw core::ValidationError(std::move(errors));
        return {std::move(*in), std::move(more)};
    }

    // The same fields (or only those named in `only`), none required, each
    // accepting null, with the same bounds; what an absent field or a null
    // does is the route's choice (Input::apply_to).
    RequestShape update(const std::string& name, std::initializer_list<std::string_view> only = {}) const {
        RequestShape out(*this);
        out.name_ = name;
        out.rules_.clear();
        for (auto r : rules_) {
            if (only.size()) {
                bool keep = false;
                for (auto n : only) keep = keep || record_->fields()[r.index]->name() == n;
                if (!keep) continue;
            }
            r.required = false;
            r.nullable = true;
            out.rules_.push_back(r);
        }
        return out;
    }

private:
    const Record<R>* record_;
    std::string name_;
    std::vector<JsonRule<R>> rules_;
};

template <class R>
class ResponseShape {
public:
    using Getter = std::function<Json(const R&)>;
    // A key: a column of the record, or a computed value.
    struct Out {
        Out(const char* column) : key(column) {}
        Out(std::string k, Getter g) : key(std::move(k)), get(std::move(g)) {}
        std::string key;
        Getter get;
        // Filled in by the shape: the column (none for a computed value) and
        // the key's JSON text with its ':'.
        const FieldBase<R>* field = nullptr;
        std::string head;
    };

    ResponseShape(const Record<R>& record, std::vector<Out> keys) { add(record, std::move(keys)); }
    // The request shape's fields first, in its order, then `more`.
    ResponseShape(const RequestShape<R>& base, std::vector<Out> more) {
        std::vector<Out> keys;
        for (const auto& name : base.field_names()) keys.emplace_back(name.c_str());
        for (auto& o : more) keys.push_back(std::move(o));
        add(base.record(), std::move(keys));
    }

    Json to_json(const R& r) const {
        Json out = Json::object();
        for (const auto& o : outs_) out[o.key] = o.get(r);
        return out;
    }
    Json to_json(std::span<const R> rows) const {
        Json out = Json::array();
        for (const auto& r : rows) out.push_back(to_json(r));
        return out;
    }
    Json to_json(const std::vector<R>& rows) const { return to_json(std::span<const R>(rows)); }

    // The JSON text of to_json, byte for byte, written straight out: columns
    // without a JSON value in between, no tree per row (long lists).
    void dump_to(std::string& out, const R& r) const {
        out += '{';
        for (std::size_t i = 0; i < outs_.size(); ++i) {
            const auto& o = outs_[i];
            if (i) out += ',';
            out += o.head;
            if (o.field)
                o.field->append_json(out, r);
            else
                append_json(out, o.get(r));
        }
        out += '}';
    }
    std::string dump(std::span<const R> rows) const {
        std::string out = "[";
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i) out += ',';
            dump_to(out, rows[i]);
            // Room for the rest, from the first row's size and a margin.
            if (i == 0) out.reserve(out.size() + (out.size() + out.size() / 4) * (rows.size() - 1) + 1);
        }
        out += ']';
        return out;
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& o : outs_) out.push_back(o.key);
        return out;
    }

private:
    void add(const Record<R>& record, std::vector<Out> keys) {
        for (auto& o : keys) {
            if (!o.get) {
                const auto* f = &record.at(o.key);
                o.field = f;
                o.get = [f](const R& r) { return f->json(r); };
            }
            append_json_text(o.head, o.key);
            o.head += ':';
            outs_.push_back(std::move(o));
        }
    }
    std::vector<Out> outs_;
};

}  // namespace qv::db
