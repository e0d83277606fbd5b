/*
 * Prepares a test by writing rows straight to the database, then sends requests to the running
 * server and reads the rows back. The builders work in short sessions of their own, so nothing is
 * shared between a test and the server except the database and the upload folder. Most builders
 * return ids as text, ready to be put into paths and form fields. The context is created while the
 * routers are registered, so uploads() can be used only after that.
 */
#pragma once
// The organization areas served on a real server (pages, sections, JSON API
// and the name searches, in the application's order, strict templates) over a
// fresh database of either kind, with an application context whose data
// directory (and so its uploads) is a temporary folder; and builders for the
// rows the tests start from.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "models/interaction.hpp"
#include "models/organization.hpp"
#include "models/person.hpp"
#include "models/tag.hpp"
#include "routers/organization_details.hpp"
#include "routers/organization_sections.hpp"
#include "routers/organizations.hpp"
#include "routers/person_details.hpp"
#include "support/builders.hpp"
#include "support/router_test.hpp"

namespace qv::testing {

using Json = nlohmann::ordered_json;

class OrganizationSite : public RouterTest {
protected:
    // The context uses the fixture's own database engine, so the server and the test's sessions
    // see the same rows. The application receives a plain pointer to it, which is why the fixture
    // keeps the owner in ctx.
    void include_routers(web::Application& app) override {
        ctx = std::make_unique<TestContext>(TestContext::Options{.engine = database->shared_engine()});
        app.set_context(&ctx->ctx());
        app.include(routers::organizations_router());
        app.include(routers::person_details_router());
        app.include(routers::organization_sections_router());
        app.include(routers::organization_details_router());
    }
    std::filesystem::path uploads() const { return ctx->data_dir() / "uploads"; }

    // ---- rows
    models::Organization org(const std::string& name, const std::function<void(models::Organization&)>& fill = {}) {
        // The row is read back after it was written, so the returned object holds the stored
        // values, including the id. Through fill a test sets further columns.
        auto s = session();
        return *models::Organization::find(s, make_organization(s, name, fill));
    }
    std::string person(const std::string& full_name) {
        auto s = session();
        return make_person(s, full_name).str();
    }
    // The category decides where a tag is offered: the organization pages offer "Firm Category"
    // and "Company Category" tags.
    std::string tag(const std::string& name, std::optional<std::string> category = std::nullopt) {
        auto s = session();
        return make_tag(s, name, std::nullopt, std::move(category)).str();
    }
    void tag_org(const db::Uuid& org_id, const std::string& tag_id) {
        auto s = session();
        models::OrganizationTag::attach(s, org_id, db::Uuid::from_string(tag_id));
        // Without the commit the row would end with this session and the server would not see it.
        s.commit();
    }
    std::string affiliate(const db::Uuid& org_id, const std::optional<std::string>& person_id, const std::string& kind,
                          const std::optional<std::string>& name = std::nullopt) {
        // An affiliation either links a person or carries just a name. The builder does not
        // enforce this, so the caller passes one of the two.
        auto s = session();
        models::PersonOrganization a;
        a.organization_id = org_id;
        if (person_id) a.person_id = db::Uuid::from_string(*person_id);
        a.person_name = name;
        a.relationship = kind;
        a.insert(s);
        s.commit();
        return a.id.str();
    }
    std::string employ(const std::string& person_id, const db::Uuid& org_id) {
        auto s = session();
        models::PersonEmployment e;
        e.person_id = db::Uuid::from_string(person_id);
        e.organization_id = org_id;
        e.is_current = true;
        e.insert(s);
        s.commit();
        return e.id.str();
    }
    std::string interaction(const std::string& person_id, std::optional<std::string> day,
                            const std::string& notes = "met") {
        auto s = session();
        const auto id = make_interaction(s, db::Uuid::from_string(person_id), "call", std::move(day));
        // The notes are written by a second statement in the same session, before the commit, so
        // an interaction without its notes is not visible in between. An absent day gives an
        // undated row.
        s.exec("UPDATE interactions SET notes = ? WHERE id = ?", {notes, id});
        s.commit();
        return id.str();
    }
    std::string office(const db::Uuid& org_id, const std::string& city, bool hq = false) {
        auto s = session();
        models::OrganizationOffice o;
        o.organization_id = org_id;
        o.city = city;
        // The flag is stored as given and no other office is touched, so a test can set up several
        // headquarters.
        o.is_headquarters = hq;
        o.insert(s);
        s.commit();
        return o.id.str();
    }
    std::string link(const db::Uuid& from, const db::Uuid& to, const std::string& kind) {
        auto s = session();
        models::OrganizationRelationship l;
        // The link has a direction: the first organization is its source.
        l.from_organization_id = from;
        l.to_organization_id = to;
        l.relationship_type = kind;
        l.insert(s);
        s.commit();
        return l.id.str();
    }
    models::Organization reload(const db::Uuid& id) {
        auto s = session();
        // A new session reads the committed row. The row must exist, since the result is
        // dereferenced unchecked.
        return *models::Organization::find(s, id);
    }

    // ---- requests
    httplib::Result get(const std::string& path) { return http().Get(path); }
    httplib::Result post(const std::string& path, const httplib::Params& form = {}) { return http().Post(path, form); }
    httplib::Result put(const std::string& path, const httplib::Params& form = {}) { return http().Put(path, form); }
    httplib::Result del(const std::string& path) { return http().Delete(path); }
    httplib::Result post_json(const std::string& path, const Json& body) {
        return http().Post(path, body.dump(), "application/json");
    }
    httplib::Result put_json(const std::string& path, const Json& body) {
        return http().Put(path, body.dump(), "application/json");
    }
    httplib::Result upload(const std::string& path, const std::string& filename, const std::string& content) {
        // The content type is the same for each upload, so tests vary just the file name and the
        // content.
        httplib::MultipartFormDataItems items = {{"file", content, filename, "application/octet-stream"}};
        return http().Post(path, items);
    }
    static std::string detail(const httplib::Result& res) { return detail_of(res); }

    std::unique_ptr<TestContext> ctx;
};

// An empty part is found at position 0, so it counts as contained.
inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The organization ids of the rows a list page or table fragment shows, in order.
inline std::vector<std::string> org_row_ids(const std::string& html) {
    // The pattern is compiled once and captures the 36 characters of a lower-case UUID.
    static const std::regex row_re(R"re(<tr id="org-([0-9a-f-]{36})")re");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), row_re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str());
    return out;
}

}  // namespace qv::testing
