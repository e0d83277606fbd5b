/*
 * JSON endpoints under /api/tag-labels that tie tags to the labels of Google accounts, synchronise
 * them and report on past runs, plus the link and log data for the settings page. Label access,
 * link creation and deletion, synchronising and conflict detection go through TagLabelSyncService,
 * made for the request on the handler's own session; updates and the plain listings work on the
 * models or on SQL directly. Small helpers turn links, labels, counters and log entries into JSON,
 * so the API and the settings page give the same field names. Links refer to tags and accounts by
 * id, and a name or address that cannot be found is given as null.
 */
#include "routers/tag_labels.hpp"

#include <map>
#include <set>

#include "core/errors.hpp"
#include "db/timestamp.hpp"
#include "models/google_account.hpp"
#include "models/tag.hpp"
#include "routers/context.hpp"
#include "services/tag_label_sync.hpp"

namespace qv::routers {

namespace {

using models::TagGoogleLink;
using web::Json;

// Each call returns a service object bound to the session passed in, so its work and the handler's
// own queries share that session.
services::TagLabelSyncService service(web::Request& req, db::Session& db) {
    return services::get_tag_label_sync_service(app_context(req), db);
}

// Absent values become JSON null rather than a missing key, so the fields of an object do not vary
// from row to row.
Json opt_time(const std::optional<db::Timestamp>& t) { return t ? Json(db::iso_timestamp(*t)) : Json(nullptr); }
Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Does one lookup per call. Where a list spans many accounts, account_emails with email_of reads
// them all in one go instead.
std::optional<std::string> account_email(db::Session& db, const db::Uuid& id) {
    auto a = models::GoogleAccount::find(db, id);
    return a ? std::optional<std::string>(a->email) : std::nullopt;
}

// Shared by sync_link and sync_tag, which add their own keys to these. A new counter must not be
// named success, errors, link_id or account_email, or one value would overwrite the other.
Json counters(const services::LabelSyncResult& r) {
    return {{"added_to_google", r.added_to_google},
            {"removed_from_google", r.removed_from_google},
            {"added_to_quorvella", r.added_to_quorvella},
            {"removed_from_quorvella", r.removed_from_quorvella}};
}

Json label_json(const services::GoogleLabel& l) {
    return {{"resource_name", l.resource_name}, {"name", l.name}, {"member_count", l.member_count}};
}

// The fields both link objects carry, after `first` (the link's own id and what names its other end).
Json link_json(const TagGoogleLink& l, Json first) {
    // The caller's object is taken by value and extended, so a shared field replaces a key of the
    // same name in first.
    first["google_group_name"] = l.google_group_name;
    first["google_group_resource_name"] = opt_text(l.google_group_resource_name);
    first["sync_direction"] = l.sync_direction;
    first["is_active"] = l.is_active;
    first["last_synced_at"] = opt_time(l.last_synced_at);
    first["last_sync_status"] = opt_text(l.last_sync_status);
    return first;
}

// GET /accounts/{account_id}/labels
web::Response list_labels(web::Request& req, db::Session& db) {
    Json labels = Json::array();
    // The temporary service may be destroyed before the loop's first pass, so the returned list
    // must own its labels and not refer into the service.
    for (const auto& l : service(req, db).list_google_labels(req.path_uuid("account_id")))
        labels.push_back(label_json(l));
    return web::json({{"success", true}, {"labels", std::move(labels)}});
}

// POST /accounts/{account_id}/labels
web::Response create_label(web::Request& req, db::Session& db) {
    // Read before the service call, so a request without a name fails before any label is created.
    const auto name = req.form_required("name");
    auto l = service(req, db).create_google_label(req.path_uuid("account_id"), name);
    return web::json({{"success", true}, {"label", label_json(l)}});
}

// GET /tags/{tag_id}/links
web::Response tag_links(web::Request& req, db::Session& db) {
    Json links = Json::array();
    for (const auto& l : service(req, db).get_links_for_tag(req.path_uuid("tag_id")))
        links.push_back(link_json(l, {{"id", l.id.str()},
                                      {"google_account_id", l.google_account_id.str()},
                                      {"google_account_email", opt_text(account_email(db, l.google_account_id))}}));
    return web::json({{"success", true}, {"links", std::move(links)}});
}

// GET /accounts/{account_id}/links
web::Response account_links(web::Request& req, db::Session& db) {
    Json links = Json::array();
    for (const auto& l : service(req, db).get_links_for_account(req.path_uuid("account_id"))) {
        // One lookup per link; tag_name is null when the tag is not found, and the link is still
        // listed.
        auto tag = models::Tag::find(db, l.tag_id);
        links.push_back(link_json(
            l, {{"id", l.id.str()}, {"tag_id", l.tag_id.str()}, {"tag_name", tag ? Json(tag->name) : Json(nullptr)}}));
    }
    return web::json({{"success", true}, {"links", std::move(links)}});
}

// POST /tags/{tag_id}/links
web::Response create_link(web::Request& req, db::Session& db) {
    const auto tag_id = req.path_uuid("tag_id");
    // Called for its check alone: a missing field is refused here, because the next line
    // dereferences the optional without testing it.
    req.form_required("google_account_id");
    const auto account_id = *req.form_uuid("google_account_id");
    const auto name = req.form_required("google_group_name");
    // An absent direction means syncing both ways. The text goes to the service as sent.
    const auto direction = req.form("sync_direction").value_or("bidirectional");
    const bool create = req.form_bool("create_label").value_or(false);
    // The resource name is handed over as an optional, so the service can tell an absent one from
    // a given one; create says whether the label is to be made.
    auto link = service(req, db).create_link(tag_id, account_id, req.form("google_group_resource_name"), name,
                                             direction, create);
    return web::json({{"success", true}, {"link_id", link.id.str()}, {"message", "Tag linked to '" + name + "'"}});
}

// DELETE /links/{link_id}
web::Response delete_link(web::Request& req, db::Session& db) {
    service(req, db).delete_link(req.path_uuid("link_id"));
    return web::json({{"success", true}, {"message", "Link removed"}});
}

// PUT /links/{link_id}
web::Response update_link(web::Request& req, db::Session& db) {
    // A partial update: sync_direction and is_active change only when sent, and a field left out
    // keeps its stored value.
    auto link = TagGoogleLink::find(db, req.path_uuid("link_id"));
    if (!link) throw core::NotFound("Link not found");
    const auto direction = req.form("sync_direction");
    const auto active = req.form_bool("is_active");
    if (direction) {
        // Checked before anything is written, so a request with a bad direction and a valid
        // is_active changes neither.
        if (!services::valid_sync_direction(*direction)) throw core::Invalid("Invalid sync direction");
        link->sync_direction = *direction;
    }
    if (active) link->is_active = *active;
    link->update(db);
    db.commit();
    // Read back after the commit, so the answer shows the stored row rather than the object edited
    // here.
    link = TagGoogleLink::find(db, link->id);
    return web::json(
        {{"success", true},
         {"link", {{"id", link->id.str()}, {"sync_direction", link->sync_direction}, {"is_active", link->is_active}}}});
}

// POST /links/{link_id}/sync
web::Response sync_link(web::Request& req, db::Session& db) {
    // A sync that ran but failed is told through success and errors in the body; an exception from
    // the service is not caught here, unlike in sync_tag.
    auto r = service(req, db).sync_link_bidirectional(req.path_uuid("link_id"));
    Json body = counters(r);
    body["success"] = r.success;
    body["errors"] = r.errors;
    return web::json(body);
}

// POST /tags/{tag_id}/sync
web::Response sync_tag(web::Request& req, db::Session& db) {
    // Syncs a tag's active links one after another and reports on each. A link that fails does not
    // stop the ones after it.
    auto svc = service(req, db);
    const auto links = svc.get_links_for_tag(req.path_uuid("tag_id"));
    // This short answer applies only when the tag has no links at all, and it carries neither
    // success_count nor results.
    if (links.empty()) return web::json({{"success", true}, {"message", "No links to sync"}, {"synced_count", 0}});
    Json results = Json::array();
    long long ok = 0;
    for (const auto& l : links) {
        // Inactive links are left out of the results and the counts. If all of them are inactive,
        // the answer has synced_count 0 and success true, since 0 equals 0.
        if (!l.is_active) continue;
        Json entry = {{"link_id", l.id.str()}, {"account_email", opt_text(account_email(db, l.google_account_id))}};
        try {
            auto r = svc.sync_link_bidirectional(l.id);
            entry["success"] = r.success;
            for (auto& [k, v] : counters(r).items()) entry[k] = v;
            if (r.success) ++ok;
        } catch (const std::exception& e) {
            // Ends the failed link's transaction before the next link is tried; PostgreSQL refuses
            // further statements in a failed transaction until it is rolled back.
            if (db.in_transaction()) db.rollback();
            entry["success"] = false;
            entry["error"] = e.what();
        }
        results.push_back(std::move(entry));
    }
    // Counted before results is moved into the answer. With three active links of which one fails,
    // synced_count is 3, success_count 2 and success false.
    const auto n = static_cast<long long>(results.size());
    return web::json(
        {{"success", ok == n}, {"synced_count", n}, {"success_count", ok}, {"results", std::move(results)}});
}

// POST /sync-all
web::Response sync_all(web::Request& req, db::Session& db) {
    auto all = service(req, db).sync_all_links();
    long long ok = 0;
    // The first part of each pair is not needed here; only the result's success flag is counted.
    for (const auto& [_, r] : all) ok += r.success ? 1 : 0;
    // With five results and four successes, error_count is 1 and success false. With no results,
    // success is true.
    const auto n = static_cast<long long>(all.size());
    return web::json({{"success", ok == n}, {"total_links", n}, {"success_count", ok}, {"error_count", n - ok}});
}

// GET /tags/{tag_id}/conflicts
web::Response conflicts(web::Request& req, db::Session& db) {
    // The account is required although it is read as an optional; without it the request gets a
    // validation error before the service is called.
    const auto account = req.query_uuid("google_account_id");
    if (!account) throw web::validation_error("query", "google_account_id", "missing", "Field required", nullptr);
    Json out = Json::array();
    for (const auto& c : service(req, db).detect_conflicts(req.path_uuid("tag_id"), *account))
        out.push_back({{"conflict_type", c.conflict_type},
                       {"tag_name", c.tag_name},
                       {"label_name", c.label_name},
                       {"label_resource_name", c.label_resource_name},
                       {"tag_member_count", c.tag_member_count},
                       {"label_member_count", c.label_member_count},
                       {"common_members", c.common_members},
                       {"only_in_tag", c.only_in_tag},
                       {"only_in_label", c.only_in_label},
                       {"google_account_email", c.google_account_email}});
    return web::json({{"success", true}, {"conflicts", std::move(out)}});
}

// Used by the API's log list and by the settings page, so a changed key shows in both.
Json log_entry_json(const models::TagSyncLog& e) {
    return {{"id", e.id.str()},
            {"action", e.action},
            {"person_name", opt_text(e.person_name)},
            {"direction", opt_text(e.direction)},
            {"status", e.status},
            {"error_message", opt_text(e.error_message)},
            {"details", e.details ? Json(*e.details) : Json(nullptr)},
            {"created_at", db::iso_timestamp(e.created_at)}};
}

// Every account's address by id text, for the lists that name accounts.
std::map<std::string, std::string> account_emails(db::Session& db) {
    // A single read of the accounts replaces a lookup per link. The id's text is the key, which
    // email_of must use as well.
    std::map<std::string, std::string> out;
    for (const auto& a : models::GoogleAccount::all_newest_first(db)) out[a.id.str()] = a.email;
    return out;
}

// An account that is not in the map gives null instead of failing the whole list.
Json email_of(const std::map<std::string, std::string>& emails, const db::Uuid& id) {
    auto it = emails.find(id.str());
    return it == emails.end() ? Json(nullptr) : Json(it->second);
}

// GET /sync-log
web::Response sync_log(web::Request& req, db::Session& db) {
    // Defaults to 50 entries, with 1 and 200 as the bounds; the offset starts at 0.
    const auto limit = req.query_int("limit", 50, 1, 200);
    const auto offset = req.query_int("offset", 0, 0);
    // The condition that is always true lets each filter simply append its AND. The text is used
    // in two queries, and the count has no t alias, so the filter columns are written without one.
    std::string where = " WHERE 1 = 1";
    db::Params params;
    // Column names from this fixed list only.
    for (const auto& [param, column] : {std::pair<const char*, const char*>{"tag_id", "tag_id"},
                                        {"google_account_id", "google_account_id"},
                                        {"link_id", "tag_google_link_id"}})
        if (auto id = req.query_uuid(param)) {
            where += std::string(" AND ") + column + " = ?";
            // Pushed together with its placeholder, so values and question marks stay in the same
            // order. With tag_id and link_id sent, the text ends in AND tag_id = ? AND
            // tag_google_link_id = ? and params holds those two ids.
            params.push_back(*id);
        }
    // Counts all entries that match the filters, regardless of limit and offset, so a caller can
    // work out the number of pages.
    const auto total = db.scalar<long long>("SELECT COUNT(*) FROM tag_sync_log" + where, params);
    // Limit and offset go last because their placeholders end the statement. The id in the
    // ordering settles ties between equal times; without it, entries could repeat or go missing
    // between pages.
    auto page = params;
    page.push_back(limit);
    page.push_back(offset);
    Json entries = Json::array();
    for (const auto& r : db.query(
             std::string(models::TagSyncLog::select_sql) + where + " ORDER BY t.created_at DESC, t.id LIMIT ? OFFSET ?",
             page)) {
        entries.push_back(log_entry_json(models::TagSyncLog::from_row(r)));
    }
    return web::json({{"success", true}, {"total", total}, {"entries", std::move(entries)}});
}

// GET /tags-with-links
web::Response tags_with_links(web::Request&, db::Session& db) {
    // EXISTS yields a tag once however many links it has, where a join would repeat it. The links
    // are then read per tag, inactive ones included.
    Json tags = Json::array();
    for (const auto& r :
         db.query("SELECT id, name, color FROM tags WHERE EXISTS "
                  "(SELECT 1 FROM tag_google_links l WHERE l.tag_id = tags.id) ORDER BY created_at, id")) {
        Json links = Json::array();
        for (const auto& l : TagGoogleLink::of_tag(db, r.get<db::Uuid>(0)))
            links.push_back({{"id", l.id.str()},
                             {"google_account_email", opt_text(account_email(db, l.google_account_id))},
                             {"google_group_name", l.google_group_name},
                             {"sync_direction", l.sync_direction},
                             {"is_active", l.is_active},
                             {"last_sync_status", opt_text(l.last_sync_status)}});
        tags.push_back({{"id", r.get<db::Uuid>(0).str()},
                        {"name", r.get<std::string>(1)},
                        {"color", r.is_null(2) ? Json(nullptr) : Json(r.get<std::string>(2))},
                        {"links", std::move(links)}});
    }
    return web::json({{"success", true}, {"tags", std::move(tags)}});
}

// GET /accounts-summary
web::Response accounts_summary(web::Request&, db::Session& db) {
    // Lists active accounts only, but total_links also counts links that are switched off: four
    // links with one inactive give total_links 4 and active_links 3.
    Json accounts = Json::array();
    for (const auto& a : models::GoogleAccount::active(db)) {
        const auto links = TagGoogleLink::of_account(db, a.id);
        const auto active = std::count_if(links.begin(), links.end(), [](const auto& l) { return l.is_active; });
        accounts.push_back({{"id", a.id.str()},
                            {"email", a.email},
                            {"display_name", opt_text(a.display_name)},
                            {"total_links", static_cast<long long>(links.size())},
                            {"active_links", static_cast<long long>(active)}});
    }
    return web::json({{"success", true}, {"accounts", std::move(accounts)}});
}

}  // namespace

// Fills three members of the page's sources with functions that capture nothing; each works on the
// session it is given when called, so no request state is kept between calls.
void add_label_sync_settings_sources(SettingsPageSources& page) {
    page.tag_label_links = [](services::AppContext&, db::Session& db) {
        // Read once before the loop, so naming the account costs no query per link. The tag is
        // still looked up for each one.
        const auto emails = account_emails(db);
        auto all = TagGoogleLink::all(db, /*active_only=*/false);  // oldest first
        Json out = Json::array();
        // Walks the list backwards to show the newest link first.
        for (auto l = all.rbegin(); l != all.rend(); ++l) {
            auto tag = models::Tag::find(db, l->tag_id);
            out.push_back(link_json(*l, {{"id", l->id.str()},
                                         {"tag_id", l->tag_id.str()},
                                         {"tag_name", tag ? Json(tag->name) : Json(nullptr)},
                                         {"google_account_id", l->google_account_id.str()},
                                         {"account_email", email_of(emails, l->google_account_id)}}));
        }
        return out;
    };
    // The ten latest entries over all tags and accounts, in the same order as the sync-log
    // endpoint.
    page.tag_label_sync_log = [](services::AppContext&, db::Session& db) {
        Json out = Json::array();
        for (const auto& r :
             db.query(std::string(models::TagSyncLog::select_sql) + " ORDER BY t.created_at DESC, t.id LIMIT 10"))
            out.push_back(log_entry_json(models::TagSyncLog::from_row(r)));
        return out;
    };
    // Groups links by the text of their tag's id, for the listed tags only. A tag without links
    // gets no key, so the caller must expect it to be missing.
    page.tag_google_links = [](services::AppContext&, db::Session& db, const std::vector<db::Uuid>& tag_ids) {
        std::map<std::string, Json> out;
        // With no tags to show, returns before any query is made.
        if (tag_ids.empty()) return out;
        const std::set<db::Uuid> wanted(tag_ids.begin(), tag_ids.end());
        std::optional<std::map<std::string, std::string>> emails;  // read once, when a listed tag has a link
        // Reads every link once and filters in memory, instead of running a query per tag.
        // Inactive links are included.
        for (const auto& l : TagGoogleLink::all(db, /*active_only=*/false)) {
            if (!wanted.count(l.tag_id)) continue;
            if (!emails) emails = account_emails(db);
            auto& list = out[l.tag_id.str()];
            // Indexing the map creates a null value for a new tag, which becomes an array on its
            // first link. Two links of one tag therefore end up in one list, in the order they
            // were read.
            if (list.is_null()) list = Json::array();
            list.push_back(link_json(l, {{"id", l.id.str()},
                                         {"google_account_id", l.google_account_id.str()},
                                         {"google_account_email", email_of(*emails, l.google_account_id)}}));
        }
        return out;
    };
}

// The names in braces must match what the handlers pass to path_uuid; renaming one here means
// changing its handler too.
web::Router tag_labels_router() {
    web::Router r("/api/tag-labels");
    r.get("/accounts/{account_id:uuid}/labels", list_labels);
    r.post("/accounts/{account_id:uuid}/labels", create_label);
    r.get("/tags/{tag_id:uuid}/links", tag_links);
    r.get("/accounts/{account_id:uuid}/links", account_links);
    r.post("/tags/{tag_id:uuid}/links", create_link);
    r.del("/links/{link_id:uuid}", delete_link);
    r.put("/links/{link_id:uuid}", update_link);
    r.post("/links/{link_id:uuid}/sync", sync_link);
    r.post("/tags/{tag_id:uuid}/sync", sync_tag);
    r.post("/sync-all", sync_all);
    r.get("/tags/{tag_id:uuid}/conflicts", conflicts);
    r.get("/sync-log", sync_log);
    r.get("/tags-with-links", tags_with_links);
    r.get("/accounts-summary", accounts_summary);
    return r;
}

}  // namespace qv::routers
