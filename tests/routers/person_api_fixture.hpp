#pragma once
// The person sections and the person JSON API served together, in the
// application's order (/api before /api/people), on an application context
// of their own: uploads in a temporary data folder, a recording calendar.
#include <filesystem>
#include <memory>
#include <string>

#include "fakes/fake_calendar.hpp"
#include "routers/person_details.hpp"
#include "routers/person_sections.hpp"
#include "support/router_test.hpp"

namespace qv::testing {

class PersonApiRoutes : public RouterTest {
protected:
    void include_routers(web::Application& app) override {
        TestContext::Options options;
        options.engine = database->shared_engine();
        context = std::make_unique<TestContext>(options);
        calendar = std::make_shared<FakeCalendar>();
        context->ctx().use_calendar(calendar);
        app.set_context(&context->ctx());
        app.include(routers::person_details_router());
        app.include(routers::person_sections_router());
    }
    void TearDown() override {
        RouterTest::TearDown();
        context.reset();
    }

    // The address of a person under /api/people.
    static std::string base(const db::Uuid& id) { return "/api/people/" + id.str(); }
    db::Uuid person(const std::string& full_name, const std::function<void(models::Person&)>& fill = {}) {
        auto s = session();
        return make_person(s, full_name, fill);
    }
    std::optional<models::Person> find(const db::Uuid& id) {
        auto s = session();
        return models::Person::find(s, id);
    }
    // A url-encoded form with any method.
    httplib::Result form(const std::string& method, const std::string& path, const httplib::Params& fields,
                         const httplib::Headers& headers = {}) {
        std::string body;
        for (const auto& [k, v] : fields)
            body += (body.empty() ? "" : "&") + httplib::detail::encode_query_param(k) + "=" +
                    httplib::detail::encode_query_param(v);
        return send(method, path, body, "application/x-www-form-urlencoded", headers);
    }
    httplib::Result json_body(const std::string& method, const std::string& path, const nlohmann::json& body) {
        return send(method, path, body.dump(), "application/json");
    }
    // One file in the multipart field "file".
    httplib::Result upload(const std::string& path, const std::string& filename, const std::string& content,
                           const httplib::Headers& headers = {}) {
        httplib::MultipartFormDataItems items{{"file", content, filename, "application/octet-stream"}};
        return http().Post(path, headers, items);
    }
    std::filesystem::path pictures() const { return context->ctx().uploads().root() / "profile_pictures"; }

    std::unique_ptr<TestContext> context;
    std::shared_ptr<FakeCalendar> calendar;
};

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace qv::testing
