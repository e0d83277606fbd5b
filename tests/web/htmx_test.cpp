// Events for the page in one HX-Trigger header: HTMX reads only one, so a
// second event joins the first in a JSON object instead of a second header.
#include <gtest/gtest.h>

#include "web/htmx.hpp"

using namespace qv;

namespace {

TEST(HxTrigger, LaterEventsJoinTheOneHeader) {
    using Step = std::pair<std::string, web::Json>;  // event, detail (null: none)
    struct Case {
        std::vector<Step> steps;
        web::Json expected;  // the header as JSON; a string for a plain name
    } cases[] = {
        {{{"tags-changed", nullptr}}, "tags-changed"},
        {{{"showMessage", "Saved"}}, {{"showMessage", "Saved"}}},
        {{{"a", nullptr}, {"b", nullptr}}, {{"a", nullptr}, {"b", nullptr}}},
        {{{"interactions-changed", nullptr}, {"showMessage", "Interaction deleted"}},
         {{"interactions-changed", nullptr}, {"showMessage", "Interaction deleted"}}},
        {{{"showMessage", {{"error", "No"}}}, {"tags-changed", nullptr}},
         {{"showMessage", {{"error", "No"}}}, {"tags-changed", nullptr}}},
        {{{"a", 1}, {"a", 2}}, {{"a", 2}}},  // the same event again: the later detail
    };
    for (const auto& c : cases) {
        web::Response r = web::json(web::Json::object());
        for (const auto& [event, detail] : c.steps) {
            if (detail.is_null())
                web::hx_trigger(r, event);
            else
                web::hx_trigger(r, event, detail);
        }
        std::vector<std::string> values;
        for (const auto& [name, value] : r.headers)
            if (name == "HX-Trigger") values.push_back(value);
        ASSERT_EQ(values.size(), 1u) << c.expected.dump();
        if (c.expected.is_string())
            EXPECT_EQ(values[0], c.expected.get<std::string>());
        else
            EXPECT_EQ(web::Json::parse(values[0]), c.expected) << values[0];
    }
}

}  // namespace
