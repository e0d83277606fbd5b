/*
 * Serves the stored Gmail messages as pages and fragments and starts their synchronisation. A list
 * request is read by list_params and turned into template data by list_context; the full page and
 * the table fragment share that path, so both show the same rows. message_view is the one shape in
 * which a message reaches a template, whether in the list, in a thread or after a link.
 * Synchronisations do not run inside a handler: they are attached to the finished response and
 * work from the application context. No state is kept between requests, so the filters travel in
 * the query string.
 */
#include "routers/emails_inbox.hpp"

#include "core/errors.hpp"
#include "core/text.hpp"
#include "db/statements.hpp"
#include "models/email_message.hpp"
#include "models/google_account.hpp"
#include "models/person.hpp"
#include "routers/context.hpp"
#include "services/google/email_inbox.hpp"
#include "web/sanitize.hpp"
#include "web/templates.hpp"

namespace qv::routers {

namespace {

namespace google = services::google;
using models::EmailMessage;
using web::Json;

const std::vector<std::pair<std::string, std::string>> kFolders{{"inbox", "Inbox"},   {"sent", "Sent"},
                                                                {"drafts", "Drafts"}, {"spam", "Spam"},
                                                                {"trash", "Trash"},   {"all", "All mail"}};

// The filter for the query, plus the account id as it stood in the address. Links and the selected
// account are built from that text, while the filter holds only the parsed id.
struct ListParams {
    google::InboxFilter filter;
    std::string account_id_text;
};

ListParams list_params(const web::Request& req) {
    ListParams p;
    auto& f = p.filter;
    f.page = static_cast<int>(req.query_int("page", 1, 1, 1'000'000));
    f.per_page = static_cast<int>(req.query_int("per_page", google::DEFAULT_PAGE_SIZE, 1, 100));
    p.account_id_text = req.query("account_id").value_or("");
    // Parsing gives an optional, so malformed text leaves the filter's account unset instead of
    // failing the request.
    if (!p.account_id_text.empty()) f.account_id = db::Uuid::parse(p.account_id_text);
    f.q = req.query("q").value_or("");
    f.folder = req.query("folder").value_or("inbox");
    f.label = req.query("label").value_or("");
    f.unread_only = req.query_bool("unread_only").value_or(false);
    return p;
}

// Sixteen characters are the length of a date with hours and minutes, such as 2025-03-04 09:30;
// the rest is cut. A missing date gives an empty text, not null.
std::string short_date(const std::optional<db::Timestamp>& t) {
    return t ? db::format_timestamp(*t).substr(0, 16) : std::string();
}

Json message_view(const EmailMessage& m, const std::vector<google::LinkedPerson>& links) {
    Json linked = Json::array();
    for (const auto& l : links)
        linked.push_back({{"person_id", l.person_id.str()},
                          {"full_name", l.full_name},
                          {"link_type", l.link_type},
                          {"linked_by", l.linked_by}});
    // Decoding turns a stored "Q&amp;A" into "Q&A". The result may hold < or &, so whatever writes
    // it into HTML has to escape it. The test for emptiness comes after decoding and catches a
    // null subject as well.
    const auto subject = web::decode_html_entities(m.subject.value_or(""));
    return {{"id", m.id.str()},
            {"google_account_id", m.google_account_id.str()},
            {"gmail_thread_id", m.gmail_thread_id},
            {"subject", subject.empty() ? "(No subject)" : subject},
            {"snippet", web::decode_html_entities(m.snippet.value_or(""))},
            {"display_from", web::decode_html_entities(m.display_from())},
            {"from_email", m.from_email.value_or("")},
            {"recipients", m.all_recipients()},
            {"date", short_date(m.internal_date)},
            {"is_unread", !m.is_read},
            {"is_starred", m.is_starred},
            {"has_attachments", m.has_attachments},
            {"attachment_count", m.attachment_count},
            {"labels", m.labels.value_or(db::Json::array())},
            {"gmail_web_url", m.gmail_web_url()},
            {"person_links", linked}};
}

// Carries the whole filter over to another page, so that paging keeps search, label, account and
// page size. A parameter added to list_params must be added here too, or the first click loses it.
std::string page_link(const ListParams& p, long long page) {
    return web::with_query("/emails", {{"folder", p.filter.folder},
                                       {"label", p.filter.label},
                                       {"q", p.filter.q},
                                       {"account_id", p.account_id_text},
                                       {"unread_only", p.filter.unread_only ? "true" : "false"},
                                       {"page", std::to_string(page)},
                                       {"per_page", std::to_string(p.filter.per_page)}});
}

// What the page and the table fragment share.
Json list_context(db::Session& db, const ListParams& p) {
    const auto& f = p.filter;
    const auto page = google::list_emails(db, f);
    Json emails = Json::array();
    // page.emails and page.links run in parallel: the links at index i belong to the message at
    // index i.
    for (std::size_t i = 0; i < page.emails.size(); ++i) emails.push_back(message_view(page.emails[i], page.links[i]));
    const auto today = std::chrono::floor<std::chrono::days>(db::utc_now());
    Json groups = Json::array();
    for (const auto& g : google::group_by_date(page.emails, today)) {
        Json members = Json::array();
        // A group holds positions in page.emails, and emails was filled in that same order, so the
        // index finds the finished view. Skipping an entry while filling emails would put messages
        // under the wrong day.
        for (auto i : g.indexes) members.push_back(emails[i]);
        groups.push_back({{"label", g.label}, {"emails", members}});
    }
    Json accounts = Json::array();
    for (const auto& a : models::GoogleAccount::active(db))
        accounts.push_back({{"id", a.id.str()},
                            {"email", a.email},
                            {"display_name", a.display_name ? Json(*a.display_name) : Json(nullptr)},
                            {"selected", a.id.str() == p.account_id_text}});
    Json folders = Json::array();
    // A folder is active only while no label is chosen, since the label then takes the highlight.
    // The link keeps the account but drops search, label, unread filter and page.
    for (const auto& [name, title] : kFolders)
        folders.push_back(
            {{"name", name},
             {"title", title},
             {"active", f.label.empty() && name == f.folder},
             {"href", web::with_query("/emails", {{"folder", name}, {"account_id", p.account_id_text}})}});
    // Both neighbour links are built even where there is no such page: on page 1 of 3, prev_href
    // names page 0. The template has to go by has_prev and has_next, here false and true.
    return {{"emails", emails},
            {"email_groups", groups},
            {"accounts", accounts},
            {"page", f.page},
            {"per_page", f.per_page},
            {"total_count", page.total_count},
            {"total_pages", page.total_pages},
            {"has_pages", page.total_pages > 0},
            {"account_id", p.account_id_text},
            {"q", f.q},
            {"label", f.label},
            {"folder", f.folder},
            {"folders", folders},
            {"unread_only", f.unread_only},
            {"has_prev", f.page > 1},
            {"prev_href", page_link(p, f.page - 1)},
            {"has_next", f.page < page.total_pages},
            {"next_href", page_link(p, f.page + 1)}};
}

// Gives the state of each active account twice, as a map by id and as rows in the order of the
// accounts. Both hold the same view, which is null when the account has no stored state.
Json sync_view(db::Session& db) {
    Json states = Json::object();
    Json rows = Json::array();
    for (const auto& a : models::GoogleAccount::active(db)) {
        const auto st = models::EmailSyncState::of_account(db, a.id);
        Json view = nullptr;
        if (st) {
            const auto last = st->last_sync_at();
            view = {{"sync_status", st->sync_status.str()},
                    {"error_message", st->error_message ? Json(*st->error_message) : Json(nullptr)},
                    {"messages_synced", st->messages_synced},
                    {"last_sync_at", last ? Json(short_date(last) + " UTC") : Json(nullptr)}};
        }
        states[a.id.str()] = view;
        rows.push_back({{"id", a.id.str()}, {"email", a.email}, {"state", view}});
    }
    return {{"sync_states", states}, {"sync_rows", rows}};
}

// GET /emails
web::Response inbox(web::Request& req, db::Session& db) {
    const auto p = list_params(req);
    auto context = list_context(db, p);
    context["title"] = "Email";
    const auto sync = sync_view(db);
    for (const auto& [k, v] : sync.items()) context[k] = v;
    context["unread_inbox"] = google::unread_inbox_count(db);
    context["has_unread"] = context["unread_inbox"].get<long long>() > 0;
    const auto account = req.query("account_id");
    context["gmail_labels"] =
        google::label_tree(app_context(req), db, account && !account->empty() ? account : std::nullopt);
    context["has_labels"] = !context["gmail_labels"].empty();
    // Marks the tree in place, hence the references, and covers two levels: parents and their
    // children. A parent with a null name is never active itself, though one of its children may
    // be.
    for (auto& l : context["gmail_labels"]) {
        l["has_children"] = !l["children"].empty();
        l["active"] = !l["name"].is_null() && l["name"] == p.filter.label;
        for (auto& c : l["children"]) c["active"] = c["name"] == p.filter.label;
    }
    return web::page(req, "emails/inbox.html", context);
}

// GET /emails/table
web::Response table(web::Request& req, db::Session& db) {
    return web::page(req, "emails/_email_list.html", list_context(db, list_params(req)));
}

EmailMessage email_or_404(db::Session& db, const db::Uuid& id) {
    auto m = EmailMessage::find(db, id);
    if (!m) throw core::NotFound("Email not found");
    return *m;
}

// Reads the links of a single message afresh. linked_persons answers with a map keyed by the id's
// text, and a message without an entry there gets an empty list.
Json linked_context(db::Session& db, const EmailMessage& m) {
    const auto links = google::linked_persons(db, {m.id});
    auto it = links.find(m.id.str());
    return message_view(m, it == links.end() ? std::vector<google::LinkedPerson>{} : it->second);
}

// GET /emails/{email_id}
web::Response detail(web::Request& req, db::Session& db) {
    const auto m = email_or_404(db, req.path_uuid("email_id"));
    auto view = linked_context(db, m);
    if (auto account = models::GoogleAccount::find(db, m.google_account_id)) view["account_email"] = account->email;
    Json thread = Json::array();
    std::vector<EmailMessage> others;
    // The rest of the thread, oldest first. Databases differ in where they sort nulls, so the CASE
    // puts undated messages last on each of them; the id settles equal dates.
    for (const auto& r : db.query(std::string(EmailMessage::select_sql) +
                                      " WHERE t.gmail_thread_id = ? AND t.id <> ? ORDER BY CASE WHEN t.internal_date "
                                      "IS NULL THEN 1 ELSE 0 END, t.internal_date, t.id",
                                  {m.gmail_thread_id, m.id}))
        others.push_back(EmailMessage::from_row(r));
    std::vector<db::Uuid> ids;
    for (const auto& o : others) ids.push_back(o.id);
    // One call fetches the links for the whole thread instead of one call per message. The map is
    // not const because links[...] adds an empty list where a message has no entry.
    auto links = google::linked_persons(db, ids);
    for (const auto& o : others) thread.push_back(message_view(o, links[o.id.str()]));
    const auto subject = web::decode_html_entities(m.subject.value_or(""));
    return web::page(
        req, "emails/detail.html",
        {{"title", subject.empty() ? "(No subject)" : subject}, {"email", view}, {"thread_emails", thread}});
}

// The accounts a synchronisation names: one by id (any state), none for a
// malformed or unknown one, or every active account.
std::vector<db::Uuid> sync_targets(db::Session& db, const std::optional<std::string>& account_id) {
    std::vector<db::Uuid> out;
    if (account_id) {
        if (auto id = db::Uuid::parse(*account_id))
            if (models::GoogleAccount::find(db, *id)) out.push_back(*id);
        // Returns even when nothing was found, so that a mistyped id syncs no account instead of
        // falling through to all the active ones.
        return out;
    }
    for (const auto& a : models::GoogleAccount::active(db)) out.push_back(a.id);
    return out;
}

// Treats an empty parameter like a missing one. This matters for account_id: sync_targets takes
// none as every active account, but would read an empty text as a malformed id and sync nothing.
std::optional<std::string> given(const web::Request& req, std::string_view name) {
    auto v = req.query(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

// Attaches one job per target to the response. The jobs run later, so they copy the id and refer
// only to the application context, which must outlive them; a job must not capture the request or
// the session.
web::Response queue_manual(web::Request& req, db::Session& db, web::Response res) {
    auto& ctx = app_context(req);
    for (const auto& id : sync_targets(db, given(req, "account_id")))
        res.after([&ctx, id] { google::run_manual_sync(ctx, id); });
    return res;
}

// POST /emails/sync
web::Response sync(web::Request& req, db::Session& db) {
    auto context = sync_view(db);
    Json accounts = Json::array();
    for (const auto& a : models::GoogleAccount::active(db))
        accounts.push_back({{"id", a.id.str()}, {"email", a.email}});
    context["account_count"] = accounts.size();
    context["accounts"] = accounts;
    context["sync_triggered"] = true;
    return queue_manual(req, db, web::page(req, "emails/_sync_status.html", context));
}

// POST /emails/sync-folder
web::Response sync_folder(web::Request& req, db::Session& db) {
    const auto folder = req.query("folder");
    if (!folder) throw web::validation_error("query", "folder", "missing", "Field required");
    const auto label = given(req, "label");
    const auto account_id = given(req, "account_id");
    // A given label wins over the folder. Where the folder has no label id either, the request
    // becomes a manual sync below.
    const auto label_id = label ? label : google::folder_label_id(*folder);
    const auto target = web::with_query(
        "/emails/table", {{"folder", *folder}, {"account_id", account_id.value_or("")}, {"label", label.value_or("")}});
    // The target holds & between its parameters, so it is escaped for the attribute. The fragment
    // fetches it after three seconds and puts the table into #email-list.
    auto res = web::html(
        "<div class=\"text-sm text-blue-600 flex items-center\" hx-get=\"" + web::html_escape(target) +
        "\" hx-target=\"#email-list\" hx-trigger=\"load delay:3s\" hx-swap=\"innerHTML\">"
        "<span class=\"spin\" aria-hidden=\"true\">&#x21bb;</span> Syncing... (will refresh in 3s)</div>"
        "<script>setTimeout(function () { var s = document.querySelector('#sync-status'); if (s) s.innerHTML = "
        "'<span class=\"ok\" aria-hidden=\"true\">&#x2714;</span> Sync complete'; }, 3500);</script>");
    if (!label_id) return queue_manual(req, db, std::move(res));
    auto& ctx = app_context(req);
    for (const auto& id : sync_targets(db, account_id))
        res.after([&ctx, id, l = *label_id] { google::run_folder_sync(ctx, id, l); });
    return res;
}

// POST /emails/{email_id}/link-person
web::Response link_person(web::Request& req, db::Session& db) {
    const auto email_id = req.path_uuid("email_id");
    const auto person_id = req.query_uuid("person_id");
    if (!person_id) throw web::validation_error("query", "person_id", "missing", "Field required");
    const auto link_type = req.query("link_type").value_or("mentioned");
    // The parameters are checked before the message and the person are looked up, so a bad link
    // type is a validation error even for an unknown message.
    if (!core::EnumOrText<core::EmailLinkType>(link_type).is_member())
        throw web::validation_error("query", "link_type", "enum",
                                    "Input should be 'from', 'to', 'cc', 'bcc' or 'mentioned'", Json(link_type));
    email_or_404(db, email_id);
    if (!models::Person::find(db, *person_id)) throw core::NotFound("Person not found");
    google::link_person(db, email_id, *person_id, link_type);
    // The links are read again after the new one was written, so the fragment includes it.
    return web::page(req, "emails/_linked_contacts.html", {{"email", linked_context(db, email_or_404(db, email_id))}});
}

// GET /emails/{email_id}/person-search?q=: persons to link, by name or address (ten at most).
web::Response person_search(web::Request& req, db::Session& db) {
    const auto email_id = req.path_uuid("email_id");
    const auto q = core::trim(req.query("q").value_or(""));
    Json persons = Json::array();
    // A blank search skips the query and offers nobody; a pattern made from empty text would match
    // every name.
    if (!q.empty()) {
        const auto pattern = db::Dialect::like_contains(q);
        // EXISTS instead of a join keeps a person with two matching addresses to one row, so the
        // limit of ten counts persons. The pattern is passed twice, for the name and for the
        // address.
        for (const auto& r :
             db.query("SELECT t.id, t.full_name FROM persons t WHERE " + db.dialect().ci_like("t.full_name") +
                          " OR EXISTS (SELECT 1 FROM person_emails e WHERE e.person_id = t.id AND " +
                          db.dialect().ci_like("e.email") + ") ORDER BY t.full_name, t.id LIMIT 10",
                      {pattern, pattern}))
            persons.push_back({{"id", r.get<db::Uuid>(0).str()}, {"full_name", r.get<std::string>(1)}});
    }
    return web::page(req, "emails/_person_choices.html",
                     {{"email_id", email_id.str()}, {"persons", persons}, {"q", q}});
}

}  // namespace

// The uuid type on email_id keeps words such as table from being taken for a message id.
web::Router emails_inbox_router() {
    web::Router r("/emails");
    r.get("", inbox);
    r.get("/table", table);
    r.post("/sync", sync);
    r.post("/sync-folder", sync_folder);
    r.get("/{email_id:uuid}", detail);
    r.post("/{email_id:uuid}/link-person", link_person);
    r.get("/{email_id:uuid}/person-search", person_search);
    return r;
}

}  // namespace qv::routers
