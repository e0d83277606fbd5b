#include "core/errors.hpp"

namespace qv::core {

int http_status(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::invalid: return 400;
    case ErrorKind::unauthorized: return 401;
    case ErrorKind::forbidden: return 403;
    case ErrorKind::not_found: return 404;
    case ErrorKind::conflict: return 409;
    case ErrorKind::gone: return 410;
    case ErrorKind::too_large: return 413;
    case ErrorKind::unsupported_media: return 415;
    case ErrorKind::validation: return 422;
    case ErrorKind::upstream: return 502;
    case ErrorKind::unavailable: return 503;
    case ErrorKind::internal: return 500;
    }
    return 500;
}

std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::invalid: return "invalid";
    case ErrorKind::unauthorized: return "unauthorized";
    case ErrorKind::forbidden: return "forbidden";
    case ErrorKind::not_found: return "not_found";
    case ErrorKind::conflict: return "conflict";
    case ErrorKind::gone: return "gone";
    case ErrorKind::too_large: return "too_large";
    case ErrorKind::unsupported_media: return "unsupported_media";
    case ErrorKind::validation: return "validation";
    case ErrorKind::upstream: return "upstream";
    case ErrorKind::unavailable: return "unavailable";
    case ErrorKind::internal: return "internal";
    }
    return "internal";
}

namespace {
std::string summary(const std::vector<FieldError>& errors) {
    std::string s = "Validation failed";
    for (const auto& e : errors) {
        s += "; ";
        for (std::size_t i = 0; i < e.loc.size(); ++i) s += (i ? "." : "") + e.loc[i];
        s += ": " + e.msg;
    }
    return s;
}
}  // namespace

ValidationError::ValidationError(std::vector<FieldError> errors)
    : Error(ErrorKind::validation, summary(errors)), errors_(std::move(errors)) {}

ValidationError::ValidationError(std::vector<std::string> loc, std::string type, std::string msg,
                                 std::optional<nlohmann::ordered_json> input)
    : ValidationError(std::vector<FieldError>{FieldError{std::move(loc), std::move(msg), std::move(type), std::move(input)}}) {}

nlohmann::ordered_json ValidationError::detail_json() const {
    auto out = nlohmann::ordered_json::array();
    for (const auto& e : errors_) {
        nlohmann::ordered_json item;
        item["type"] = e.type;
        item["loc"] = e.loc;
        item["msg"] = e.msg;
        if (e.input) item["input"] = *e.input;
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace qv::core
