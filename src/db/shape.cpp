/*
 * Checks a JSON body against a list of Extra descriptions and keeps the values that pass in an
 * Extras map for typed getters to read later. The four-argument read_extras walks the descriptions
 * in order, hands single values to read_one and handles identifier lists itself. Failures are
 * collected rather than thrown, so one pass reports them all. Identifiers and dates are stored as
 * text in one form and parsed again by the getters, which answer a missing name or another JSON
 * type with false, nullopt or an empty list.
 */
#include "db/shape.hpp"

#include "core/text.hpp"

namespace qv::db {

// ---------------------------------------------------------------- extras

const Json* Extras::find(std::string_view name) const {
    // The map's std::less<> lets a string_view be looked up without building a std::string. The
    // pointer returned refers into values_, so it must not outlive this object.
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second;
}

bool Extras::flag(std::string_view name) const {
    const auto* v = find(name);
    return v && v->is_boolean() && v->get<bool>();
}

std::optional<long long> Extras::integer(std::string_view name) const {
    const auto* v = find(name);
    if (!v || !v->is_number_integer()) return std::nullopt;
    return v->get<long long>();
}

std::optional<std::string> Extras::text(std::string_view name) const {
    const auto* v = find(name);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<Uuid> Extras::uuid(std::string_view name) const {
    auto t = text(name);
    if (!t) return std::nullopt;
    return Uuid::parse(*t);
}

std::vector<Uuid> Extras::uuids(std::string_view name) const {
    std::vector<Uuid> out;
    const auto* v = find(name);
    if (!v || !v->is_array()) return out;
    // Items must be strings, since get<std::string>() throws on other types; read_extras stores
    // lists only in that form.
    for (const auto& item : *v)
        if (auto u = Uuid::parse(item.get<std::string>())) out.push_back(*u);
    return out;
}

std::optional<Date> Extras::date(std::string_view name) const {
    auto t = text(name);
    if (!t) return std::nullopt;
    return parse_date(*t);
}

namespace {

using detail::Codec;

// Returns nullopt on success, with the converted value in `out`; on failure `out` is left
// untouched and the caller adds the field's location to the Problem.
std::optional<Problem> read_one(const Extra& e, const Json& v, Json& out) {
    switch (e.type) {
    case Extra::Type::boolean: {
        auto b = coerce::boolean(v);
        if (!b) return Codec<bool>::parse_problem();
        out = *b;
        return std::nullopt;
    }
    case Extra::Type::integer: {
        auto n = coerce::integer(v);
        if (!n) return Codec<long long>::parse_problem();
        // Both bounds are inclusive and optional: with min 1 and max 10, 0 fails here, 11 fails
        // below, and 1 and 10 pass.
        if (e.min && *n < *e.min)
            return Problem{"greater_than_equal", "Input should be greater than or equal to " + std::to_string(*e.min)};
        if (e.max && *n > *e.max)
            return Problem{"less_than_equal", "Input should be less than or equal to " + std::to_string(*e.max)};
        out = *n;
        return std::nullopt;
    }
    case Extra::Type::text:
        if (!v.is_string()) return Codec<std::string>::parse_problem();
        if (!core::is_clean_text(v.get_ref<const std::string&>()))
            return Problem{"string_unicode", "Input should be a valid string"};
        out = v;
        return std::nullopt;
    case Extra::Type::uuid: {
        auto u = Codec<Uuid>::from_json(v);
        if (!u) return Codec<Uuid>::parse_problem();
        out = u->str();
        return std::nullopt;
    }
    case Extra::Type::date: {
        auto d = Codec<Date>::from_json(v);
        if (!d) return Codec<Date>::parse_problem();
        out = format_date(*d);
        return std::nullopt;
    }
    // read_extras deals with lists before calling read_one, because each bad item needs its own
    // error location.
    case Extra::Type::uuid_list: break;
    }
    return Codec<StringList>::parse_problem();
}

}  // namespace

Extras read_extras(const Json& body, std::span<const Extra> extras, std::string_view loc,
                   std::vector<core::FieldError>& errors) {
    Extras out;
    // No error is added here for a non-object body, so the caller has to report it, as the
    // overload below does.
    if (!body.is_object()) return out;
    for (const auto& e : extras) {
        const auto it = body.find(e.name);
        if (it == body.end()) {
            if (e.required) errors.push_back({{std::string(loc), e.name}, "Field required", "missing", std::nullopt});
            continue;
        }
        // Nothing is stored for an accepted null, so has() is false just as for an absent key,
        // even when the extra is required.
        if (it->is_null() && e.nullable) continue;
        if (e.type == Extra::Type::uuid_list) {
            if (!it->is_array()) {
                auto p = Codec<StringList>::parse_problem();
                errors.push_back({{std::string(loc), e.name}, p.msg, p.type, std::nullopt});
                continue;
            }
            Json ids = Json::array();
            // One bad item keeps the whole list out of the result, but the loop goes on: if items
            // 0 and 2 of three fail, both are reported under their index and nothing is set.
            bool ok = true;
            for (std::size_t i = 0; i < it->size(); ++i) {
                auto u = Codec<Uuid>::from_json((*it)[i]);
                if (!u) {
                    auto p = Codec<Uuid>::parse_problem();
                    errors.push_back(
                        {{std::string(loc), e.name, std::to_string(i)}, p.msg, p.type, detail::echo((*it)[i])});
                    ok = false;
                    continue;
                }
                ids.push_back(u->str());
            }
            if (ok) out.set(e.name, std::move(ids));
            continue;
        }
        Json value;
        if (auto p = read_one(e, *it, value)) {
            errors.push_back({{std::string(loc), e.name}, p->msg, p->type, detail::echo(*it)});
            continue;
        }
        out.set(e.name, std::move(value));
    }
    return out;
}

Extras read_extras(const Json& body, std::span<const Extra> extras, std::string_view loc) {
    std::vector<core::FieldError> errors;
    if (!body.is_object()) {
        errors.push_back({{std::string(loc)},
                          "Input should be a valid dictionary or object to extract fields from",
                          "model_attributes_type",
                          std::nullopt});
    }
    // For a non-object body this returns at once, leaving the dictionary error as the only one
    // thrown.
    auto out = read_extras(body, extras, loc, errors);
    if (!errors.empty()) throw core::ValidationError(std::move(errors));
    return out;
}

}  // namespace qv::db
