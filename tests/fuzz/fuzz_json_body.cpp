// JSON bodies: any bytes either parse (within the nesting limit, as valid
// UTF-8 without NUL) or are refused with a 422 whose detail never echoes them;
// whatever parses can be answered again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "web/http.hpp"

namespace {
// Deepest nesting of a parsed value (iteratively: the value may be deep).
int depth_of(const qv::web::Json& root) {
    int deepest = 0;
    std::vector<std::pair<const qv::web::Json*, int>> todo{{&root, 1}};
    while (!todo.empty()) {
        auto [v, d] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) continue;
        if (d > deepest) deepest = d;
        for (const auto& child : *v) todo.emplace_back(&child, d + 1);
    }
    return deepest;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qv::web::Json body;
    try {
        body = qv::web::parse_json_body(text);
    } catch (const qv::core::ValidationError& e) {
        if (e.status() != 422) __builtin_trap();
        // The refusal is answered as JSON: it must dump, and it must not carry
        // the input back (only a short excerpt could be harmless; none is sent).
        const std::string answer = qv::web::json(e.detail_json(), e.status()).body;
        if (size > 64 && answer.find(text) != std::string::npos) {
            // The input may spell out part of the fixed answer itself; an echo
            // would follow a changed input too.
            std::string other(text);
            other.back() = other.back() == 'x' ? 'y' : 'x';
            try {
                (void)qv::web::parse_json_body(other);
            } catch (const qv::core::ValidationError& e2) {
                if (qv::web::json(e2.detail_json(), e2.status()).body.find(other) != std::string::npos)
                    __builtin_trap();
            }
        }
        return 0;
    }
    if (depth_of(body) > qv::web::kMaxJsonDepth) __builtin_trap();
    const std::string again = qv::web::json(qv::web::Json{{"echo", body}}).body;
    if (!qv::core::is_valid_utf8(again)) __builtin_trap();
    return 0;
}
