#pragma once
// The task API served over an application context with a fake clock (on
// both databases): JSON helpers and builders for lists and tasks.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "db/timestamp.hpp"
#include "routers/local_tasks.hpp"
#include "routers/person_detail.hpp"
#include "support/router_test.hpp"

namespace qv::testing {

class TaskRoutes : public RouterTest {
protected:
    using json = nlohmann::json;

    void include_routers(web::Application& app) override {
        // Noon UTC keeps the server's local date on 2025-01-15 in the zones tests run in.
        clock = std::make_shared<core::FakeClock>(*core::parse_utc("2025-01-15T12:00:00Z"));
        ctx = std::make_unique<TestContext>(TestContext::Options{.engine = database->shared_engine(), .clock = clock});
        app.set_context(&ctx->ctx());
        app.include(routers::local_tasks_router());
        app.include(routers::local_tasks_pages_router());
        app.include(routers::person_detail_router());  // the person page that shows the reminders
    }
    void TearDown() override {
        RouterTest::TearDown();
        ctx.reset();
    }

    db::Date today() const { return db::Date{core::local_today(*clock)}; }
    // Today plus `days`, as "YYYY-MM-DD".
    std::string day(int days = 0) const { return db::format_date(today() + std::chrono::days{days}); }
    void advance(std::chrono::system_clock::duration d) { clock->advance(d); }

    httplib::Result post(const std::string& path, const json& body) {
        return send("POST", path, body.dump(), "application/json");
    }
    httplib::Result post(const std::string& path) { return send("POST", path); }
    httplib::Result patch(const std::string& path, const json& body) {
        return send("PATCH", path, body.dump(), "application/json");
    }
    httplib::Result get(const std::string& path) { return http().Get(path); }
    httplib::Result del(const std::string& path) { return send("DELETE", path); }

    // The answer's JSON after checking its status.
    json expect(const httplib::Result& res, int status) {
        EXPECT_TRUE(res);
        if (!res) return nullptr;
        EXPECT_EQ(res->status, status) << res->body;
        return json_of(res);
    }
    json ok(const httplib::Result& res) { return expect(res, 200); }

    std::string create_list(const std::string& name) {
        return expect(post("/api/v2/task-lists", {{"name", name}}), 201)["id"].get<std::string>();
    }
    // A task with `fields` (a title is given when none is).
    json create_task(json fields = json::object()) {
        if (!fields.contains("title")) fields["title"] = "Task";
        return expect(post("/api/v2/tasks", fields), 201);
    }
    std::string task_id(json fields = json::object()) {
        return create_task(std::move(fields))["id"].get<std::string>();
    }
    // The titles of a JSON array of tasks, in order.
    static std::vector<std::string> titles(const json& tasks) {
        std::vector<std::string> out;
        for (const auto& t : tasks) out.push_back(t["title"].get<std::string>());
        return out;
    }
    // The keys of the JSON object an answer holds, in the order sent.
    static std::vector<std::string> keys_of(const httplib::Result& res) {
        std::vector<std::string> out;
        if (!res) return out;
        const auto j = nlohmann::ordered_json::parse(res->body, nullptr, false);
        const auto& obj = j.is_array() && !j.empty() ? j[0] : j;
        if (obj.is_object())
            for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
        return out;
    }
    // Runs SQL on the test database.
    void sql(const std::string& statement, const db::Params& params = {}) {
        auto s = session();
        s.exec(statement, params);
        s.commit();
    }

    std::shared_ptr<core::FakeClock> clock;
    std::unique_ptr<TestContext> ctx;
};

}  // namespace qv::testing
