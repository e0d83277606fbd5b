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
    In& required() { required_ = true; return *this; }
    // null is refused even where the member could hold it.
    In& not_null() { nullable_ = false; return *this; }
    In& nullable() { nullable_ = true; return *this; }
    In& max_chars(std::size_t n) { max_chars_ = n; return *this; }
    In& range(long long min, long long max) { min_ = min; max_ = max; return *this; }
    In& choices(std::vector<std::string> c) { choices_ = std::move(c); return *this; }
    In& trim() { trim_ = true; return *this; }

    const std::string& name() const { return name_; }

    template <class R>
    JsonRule<R> resolve(const Record<R>& record) const {
        const auto index = record.index_of(name_);
        if (index >= record.fields().size())
            throw std::logic_error("shape field " + name_ + " is no column of " + record.name);
        const auto& f = *record.fields()[index];
        JsonRule<R> rule{index, f.rules(), required_, nullable_.value_or(f.nullable())};
        if (max_chars_) rule.rules.max_chars = max_chars_;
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
    std::optional<std::size_t> max_chars_;
    std::optional<long long> min_, max_;
    std::optional<std::vector<std::string>> choices_;
    bool trim_ = false;
};

inline In in(std::string name) { return In(std::move(name)); }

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
    Input<R> read(const Json& body, std::string_view loc = "body") const { return record_->read_json(body, rules_, loc); }

    // The same fields (or only those named in `only`), none required, each
    // accepting null, with the same bounds; what an absent field or a null
    // does is the route's choice (Input::apply_to).
    RequestShape update(const std::string& name, std::initializer_list<std::string_view> only = {}) const {
        RequestShape out(*this);
        out.name_ = std::move(name);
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
                o.get = [f](const R& r) { return f->json(r); };
            }
            outs_.push_back(std::move(o));
        }
    }
    std::vector<Out> outs_;
};

}  // namespace qv::db
