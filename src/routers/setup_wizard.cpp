/*
 * Serves the first-run setup wizard: five step pages, the submit that configures the installation,
 * a completion page and a PostgreSQL connection test answered as JSON. The step pages hold no
 * state on the server; a submitted form arrives whole, is read into one SetupForm and handed to
 * services::configure. core::is_first_run decides which side of the wizard is reachable: the step
 * pages and the submit redirect home once setup is done, and the completion page redirects to the
 * wizard until then. A failed submit shows the last step again with the values typed so far.
 */
#include "routers/setup_wizard.hpp"

#include "core/config.hpp"
#include "core/first_run.hpp"
#include "core/logging.hpp"
#include "routers/context.hpp"
#include "services/setup.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

// The static local is created on the first call and reused afterwards, with initialisation that
// the language makes thread-safe.
const std::shared_ptr<spdlog::logger>& log() {
    static const auto l = core::logger("routers.setup_wizard");
    return l;
}

// Both ends are inclusive: they bound the step list in wizard_page and the check in setup_step.
constexpr int kFirstStep = 1;
constexpr int kLastStep = 5;

// Uses the fallback only when the field is absent from the form.
std::string field_or(const web::Request& req, std::string_view name, std::string fallback) {
    return req.form(name).value_or(std::move(fallback));
}

// A port field: a whole number from 1 to 65535 (422 otherwise).
int port_field(const web::Request& req, std::string_view name, int fallback) {
    // The range is checked on the long long, before narrowing. Cast first, 4294967297 would become
    // 1 with a 32-bit int and pass as a valid port.
    const long long port = req.form_int(name).value_or(fallback);
    if (port < 1)
        throw web::validation_error("body", name, "greater_than_equal", "Input should be greater than or equal to 1",
                                    port);
    if (port > 65535)
        throw web::validation_error("body", name, "less_than_equal", "Input should be less than or equal to 65535",
                                    port);
    return static_cast<int>(port);
}

// Where f's own member is passed as the fallback, an absent field keeps the default that SetupForm
// gives it. The directory, password, keys and Google fields fall back to empty text, and db_ssl to
// false.
services::SetupForm read_form(const web::Request& req) {
    services::SetupForm f;
    f.data_directory = field_or(req, "data_directory", "");
    f.database_type = field_or(req, "database_type", f.database_type);
    f.hosting_type = field_or(req, "hosting_type", f.hosting_type);
    f.db_host = field_or(req, "db_host", f.db_host);
    f.db_port = port_field(req, "db_port", f.db_port);
    f.db_name = field_or(req, "db_name", f.db_name);
    f.db_user = field_or(req, "db_user", f.db_user);
    f.db_password = field_or(req, "db_password", "");
    f.db_ssl = req.form_bool("db_ssl").value_or(false);
    f.google_client_id = field_or(req, "google_client_id", "");
    f.google_client_secret = field_or(req, "google_client_secret", "");
    f.ai_provider = field_or(req, "ai_provider", "");
    f.openai_key = field_or(req, "openai_key", "");
    f.anthropic_key = field_or(req, "anthropic_key", "");
    f.google_ai_key = field_or(req, "google_ai_key", "");
    f.brave_key = field_or(req, "brave_key", "");
    return f;
}

// What the form shows again after a failed attempt (secrets are typed again).
web::Json form_values(const services::SetupForm& f) {
    return {{"data_directory", f.data_directory},
            {"is_postgresql", f.database_type == "postgresql"},
            {"db_host", f.db_host},
            {"db_port", f.db_port},
            {"db_name", f.db_name},
            {"db_user", f.db_user},
            {"db_ssl", f.db_ssl},
            {"google_client_id", f.google_client_id},
            {"ai_provider", f.ai_provider}};
}

// Renders any step from the one template. For step 3 the steps list has five entries and only
// number 3 is marked current. The values are put back into the form, so a first visit passes a
// default SetupForm.
web::Response wizard_page(const web::Request& req, int step, const services::SetupForm& values,
                          const std::string& error = "", int status = 200) {
    web::Json steps = web::Json::array();
    for (int s = kFirstStep; s <= kLastStep; ++s) steps.push_back({{"number", s}, {"current", s == step}});
    web::Json ctx = {{"title", "Set up Quorvella"},
                     {"step", step},
                     {"steps", steps},
                     {"default_data_dir", core::get_default_data_dir().string()},
                     {"standalone_only", services::setup_standalone_only()},
                     {"values", form_values(values)}};
    // The key is always present, as null when there is no error, so the template can test it
    // directly.
    ctx["error"] = error.empty() ? web::Json(nullptr) : web::Json(error);
    return web::page(req, "setup/wizard.html", std::move(ctx), status);
}

web::Response setup_page(web::Request& req, db::Session&) {
    if (!core::is_first_run()) return web::redirect("/");
    return wizard_page(req, kFirstStep, {});
}

web::Response setup_step(web::Request& req, db::Session&) {
    if (!core::is_first_run()) return web::redirect("/");
    const long long step = req.path_int("step");
    // Compared as long long before the cast to int; /setup/step/6 goes back to the start of the
    // wizard.
    if (step < kFirstStep || step > kLastStep) return web::redirect("/setup");
    return wizard_page(req, static_cast<int>(step), {});
}

web::Response configure(web::Request& req, db::Session&) {
    if (!core::is_first_run()) return web::redirect("/");
    // Read outside the try, so a port refused by port_field leaves as its own 422 and does not
    // become the 500 page below.
    const services::SetupForm form = read_form(req);
    services::SetupResult result;
    try {
        result = services::configure(form);
    } catch (const services::AlreadyConfigured&) {
        // Handled ahead of the general handler, so an existing setup leads home like the guard
        // above instead of showing an error.
        return web::redirect("/");
    } catch (const std::exception& e) {
        // Nothing was kept: the installation is still on its first run and the wizard can be run again.
        log()->error("Setup failed: {}", e.what());
        return wizard_page(req, kLastStep, form, std::string("Setup failed: ") + e.what(), 500);
    }
    // The running application switches to the new installation at once; the
    // configuration is written either way, so a restart would also pick it up.
    try {
        app_context(req).apply_new_configuration(std::move(result.config), result.config_file);
    } catch (const std::exception& e) {
        // Logged only: the request still goes on to the completion page, because the setup itself
        // succeeded.
        log()->error("Setup: could not switch to the new database before a restart: {}", e.what());
    }
    return web::redirect("/setup/complete");
}

web::Response complete(web::Request& req, db::Session&) {
    if (core::is_first_run()) return web::redirect("/setup");
    web::Json ctx = services::completion_context();
    ctx["title"] = "Setup complete - Quorvella";
    return web::page(req, "setup/complete.html", std::move(ctx));
}

// Tries the submitted connection values and stores nothing. The outcome, good or bad, is told by
// success and message in the body; only db_port and db_ssl may be left out, giving 5432 and no
// SSL.
web::Response test_connection(web::Request& req, db::Session&) {
    services::PgConnectionParams p;
    p.host = req.form_required("db_host");
    p.port = port_field(req, "db_port", 5432);
    p.dbname = req.form_required("db_name");
    p.user = req.form_required("db_user");
    p.password = req.form_required("db_password");
    p.ssl = req.form_bool("db_ssl").value_or(false);
    const auto result = services::test_postgresql_connection(p);
    return web::json({{"success", result.success}, {"message", result.message}});
}

}  // namespace

web::Router setup_wizard_router() {
    web::Router r("/setup");
    r.get("", setup_page);
    r.get("/step/{step:int}", setup_step);
    r.post("/configure", configure);
    r.get("/complete", complete);
    r.post("/test-connection", test_connection);
    return r;
}

}  // namespace qv::routers
