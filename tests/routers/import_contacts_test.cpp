/*
 * Drives the LinkedIn import and status routes over HTTP and then checks three places that must
 * agree: the answer, the database rows and the copies kept under the data directory. The fixture
 * gives the application a test context built on the same database engine the tests read from, so
 * what a route commits can be queried at once. An upload that gets as far as being read leaves a
 * history row and a stored copy even if its import fails, while one refused earlier leaves
 * neither. The download tests then follow a history row back to its copy.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "models/google_account.hpp"
#include "models/import_history.hpp"
#include "routers/import_contacts.hpp"
#include "support/raw_http.hpp"
#include "support/router_test.hpp"

using namespace qv;
namespace fs = std::filesystem;
using models::ImportHistory;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Three data rows follow a notes preamble and the header. Anna has a URL and an address, Jan has
// neither, and the last row has an address but no name, so one upload covers two creations and one
// skip. Anna and Jan share Acme, which is why the tests expect a single new organization.
const std::string kFile =
    "Notes:\n\"When exporting your connection data, you may notice that some of the email addresses are missing.\"\n\n"
    "First Name,Last Name,URL,Email Address,Company,Position,Connected On\n"
    "Anna,Nowak,https://www.linkedin.com/in/anna,anna@example.pl,Acme,CEO,01 Jan 2024\n"
    "Jan,Kowalski,,,Acme,CTO,02 Feb 2023\n"
    ",,,nobody@example.com,,,\n";

class ImportRoutes : public qv::testing::RouterTest {
protected:
    // The context has to exist before set_context takes its address. It shares the fixture's
    // engine, otherwise the routes and the checks would look at different databases.
    void include_routers(web::Application& app) override {
        ctx = std::make_unique<qv::testing::TestContext>(
            qv::testing::TestContext::Options{.engine = database->shared_engine()});
        app.set_context(&ctx->ctx());
        app.include(routers::import_contacts_router());
    }
    // The base goes first because the application still holds the address of the context.
    // Resetting ctx earlier would leave that pointer dangling while the application is alive.
    void TearDown() override {
        RouterTest::TearDown();
        ctx.reset();
    }

    // Sends one multipart part named "file" with a fixed content type, so the cases that use this
    // helper differ only in content and file name.
    httplib::Result upload(const std::string& content, const std::string& filename) {
        return http().Post("/import/linkedin",
                           httplib::MultipartFormDataItems{{"file", content, filename, "text/csv"}});
    }
    // Opens a fresh session for each call and returns the latest upload first, so index 0 or
    // front() is the one just made.
    std::vector<ImportHistory> history() {
        auto s = session();
        return ImportHistory::newest_first(s);
    }
    fs::path imports() const { return ctx->data_dir() / "imports"; }

    std::unique_ptr<qv::testing::TestContext> ctx;
};
QV_BOTH_DATABASES(ImportRoutes);

TEST_P(ImportRoutes, UploadImportsRecordsHistoryAndKeepsACopyForDownload) {
    // The name mixes a non-ASCII letter, an apostrophe, spaces and double quotes, because HTML and
    // the download header each need their own escaping for them.
    const std::string name = "Zoë's \"Connections\".csv";
    auto res = upload(kFile, name);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(contains(res->body, "Imported contacts from Zoë&apos;s &quot;Connections&quot;.csv")) << res->body;
    // The nameless row still counts as parsed: 3 parsed is 2 created plus 1 skipped.
    EXPECT_TRUE(contains(res->body, "Parsed: 3, Created: 2, Updated: 0, Matched: 0, Organizations: 1")) << res->body;
    // HTMX fires an event with the name in this header, which lets a page reload its history list
    // after an upload.
    EXPECT_EQ(res->get_header_value("HX-Trigger"), "importHistoryChanged");
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 2);

    const auto rows = history();
    // Stops the test here on a mismatch, since rows[0] below would read past the end of an empty
    // list.
    ASSERT_EQ(rows.size(), 1u);
    const auto& h = rows[0];
    EXPECT_EQ(h.source, core::ImportSource::linkedin);
    EXPECT_EQ(h.status, core::ImportStatus::success);
    EXPECT_EQ(h.original_filename, name);
    EXPECT_EQ(h.file_size_bytes, static_cast<long long>(kFile.size()));
    EXPECT_EQ(h.records_parsed, 3);
    EXPECT_EQ(h.records_created, 2);
    EXPECT_EQ(h.records_updated, 0);
    EXPECT_EQ(h.records_skipped, 1);  // the row without a name
    EXPECT_EQ(h.organizations_created, 1);
    EXPECT_EQ(h.error_message, std::nullopt);
    ASSERT_TRUE(h.stored_filename);
    EXPECT_TRUE(h.stored_filename->ends_with(".csv"));
    // The copy is the upload byte for byte, preamble included, not just the part the parser used.
    EXPECT_EQ(qv::testing::read_file(imports() / *h.stored_filename), kFile);

    auto dl = http().Get("/import/history/" + h.id.str() + "/download");
    ASSERT_TRUE(dl);
    EXPECT_EQ(dl->status, 200);
    EXPECT_EQ(dl->body, kFile);
    EXPECT_EQ(dl->get_header_value("Content-Type"), "text/csv");
    // The header as sent (the client library decodes it).
    const std::string raw =
        qv::testing::raw_exchange(port(), "GET /import/history/" + h.id.str() +
                                              "/download HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // The plain filename is an ASCII fallback: ë and both double quotes become underscores, while
    // the apostrophe stays. The filename* form carries the real name as percent-encoded UTF-8, so
    // ë becomes %C3%AB and the apostrophe %27. The line breaks at both ends of the expected text
    // make sure that nothing else is on the header line.
    EXPECT_TRUE(contains(raw,
                         "\r\nContent-Disposition: attachment; filename=\"Zo_'s _Connections_.csv\"; "
                         "filename*=UTF-8''Zo%C3%AB%27s%20%22Connections%22.csv\r\n"))
        << raw.substr(0, 400);

    // A second upload of the same file matches everyone and creates nothing; it is listed first.
    res = upload(kFile, "Connections.csv");
    // Jan has neither URL nor address, so his match cannot rest on those fields.
    EXPECT_TRUE(contains(res->body, "Parsed: 3, Created: 0, Updated: 0, Matched: 2")) << res->body;
    // The organization count is left out of the summary when no organization was created.
    EXPECT_FALSE(contains(res->body, "Organizations"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 2);
    auto list = http().Get("/import/history");
    ASSERT_EQ(list->status, 200);
    // This text finds only the second upload, because in the first name an escaped quote stands
    // between "Connections" and ".csv".
    const auto second = list->body.find("Connections.csv</a>");
    const auto first = list->body.find("Zoë&apos;s");
    ASSERT_NE(second, std::string::npos) << list->body;
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(second, first);
}

TEST_P(ImportRoutes, RefusedUploadsAnswerTheirMessageAndStoreNothing) {
    struct Case {
        std::string filename;
        std::string message;
    };
    // The upper-case .CSV case shows that the extension is compared by exact case.
    const Case cases[] = {
        {"", "No filename provided"},
        {"Connections.CSV", "Invalid file type. Please upload a CSV file."},
        {"Connections.xlsx", "Invalid file type. Please upload a CSV file."},
    };
    for (const auto& c : cases) {
        auto res = upload(kFile, c.filename);
        ASSERT_TRUE(res);
        // A refusal is an ordinary fragment with status 200, marked by the sync-failure class. By
        // default HTMX does not swap in the body of a 4xx answer, so the message would not show
        // with one.
        EXPECT_EQ(res->status, 200) << c.filename;
        EXPECT_TRUE(contains(res->body, c.message)) << c.filename << ": " << res->body;
        EXPECT_TRUE(contains(res->body, "sync-failure"));
    }
    // No file part at all: the framework's 422.
    auto res = http().Post("/import/linkedin", httplib::MultipartFormDataItems{{"other", "x", "", ""}});
    EXPECT_EQ(res->status, 422);
    EXPECT_EQ(json_of(res)["detail"][0]["loc"], (nlohmann::json{"body", "file"}));
    EXPECT_TRUE(history().empty());
    // The directory may be missing or empty. The existence check comes first because is_empty
    // throws on a path that is not there.
    EXPECT_FALSE(fs::exists(imports()) && !fs::is_empty(imports()));
}

TEST_P(ImportRoutes, FailedImportsAreRecordedWithTheirCopyAndRollBack) {
    struct Case {
        std::string content;
        std::string message;
        std::string error;
    };
    const std::string too_long(301, 'x');
    // The cases fail at successive stages: no header at all, a quote that is opened and never
    // closed, and a company name of 301 characters that breaks the import itself. Contacts are
    // counted from 1 without the header, so Ann is contact 1 and the error names contact 2. The
    // page shows the recorded error behind a prefix, hence two expected texts per case.
    const Case cases[] = {
        {"", "Failed to parse CSV file: CSV file is empty or has no headers", "CSV file is empty or has no headers"},
        {"First Name,Last Name\n\"Ann,Lee\n", "Failed to parse CSV file: Malformed CSV", "Malformed CSV"},
        {"First Name,Last Name,Company\nAnn,Lee,Acme\nJan,Nowak," + too_long + "\n",
         "Import failed: Contact 2 (Jan Nowak)", "Contact 2 (Jan Nowak)"},
    };
    for (const auto& c : cases) {
        auto res = upload(c.content, "broken.csv");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_TRUE(contains(res->body, c.message)) << res->body;
        // Earlier cases leave their rows behind, so only the newest belongs to this upload. The
        // row is copied because the returned list is gone after this statement.
        const auto h = history().front();
        EXPECT_EQ(h.status, core::ImportStatus::failed);
        EXPECT_EQ(h.original_filename, "broken.csv");
        EXPECT_EQ(h.file_size_bytes, static_cast<long long>(c.content.size()));
        EXPECT_EQ(
            h.records_parsed + h.records_created + h.records_updated + h.records_skipped + h.organizations_created, 0);
        ASSERT_TRUE(h.error_message);
        EXPECT_TRUE(contains(*h.error_message, c.error)) << *h.error_message;
        // The failure keeps the copy's name: the file can still be fetched.
        ASSERT_TRUE(h.stored_filename);
        auto dl = http().Get("/import/history/" + h.id.str() + "/download");
        EXPECT_EQ(dl->status, 200);
        // For the first case this means that an empty file is kept too and comes back as an empty
        // body.
        EXPECT_EQ(dl->body, c.content);
    }
    // Ann Lee of the third file was written before the failure, and rolled back with it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM organizations"), 0);
    // The three failure records survive although the contacts were undone, so they cannot be part
    // of the transaction that rolls back.
    EXPECT_EQ(history().size(), 3u);
}

TEST_P(ImportRoutes, DownloadAnswers404ForWhatIsNotThere) {
    // One record never had a copy, and the other names a file that was never written. Together
    // with an unknown id they give the three separate 404 messages.
    ImportHistory without_copy, gone;
    {
        auto s = session();
        without_copy.original_filename = "old.csv";
        without_copy.insert(s);
        gone.original_filename = "gone.csv";
        gone.stored_filename = "0b7c0c5e-0000-4000-8000-000000000000.csv";
        gone.insert(s);
        // Without the commit the server, which works in its own session, would not see these rows.
        s.commit();
    }
    struct Case {
        std::string path;
        int status;
        std::string detail;
    };
    const Case cases[] = {
        {"/import/history/" + db::Uuid::new_v4().str() + "/download", 404, "Import record not found"},
        {"/import/history/" + without_copy.id.str() + "/download", 404, "File not available for download"},
        {"/import/history/" + gone.id.str() + "/download", 404, "File no longer exists on disk"},
    };
    for (const auto& c : cases) {
        auto res = http().Get(c.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << c.path;
        EXPECT_EQ(detail_of(res), c.detail) << c.path;
    }
    // A malformed id is refused as bad input, before the question of a missing record arises.
    EXPECT_EQ(http().Get("/import/history/not-a-uuid/download")->status, 422);
}

TEST_P(ImportRoutes, AnUploadOverTheLimitIsAnsweredWithoutKeepingItsBody) {
    // A body far over the limit: answered from its head alone, the connection closed.
    const auto started = std::chrono::steady_clock::now();
    // The head announces 100 MB (104857600 bytes) and no body follows. A server that waited for
    // the body would hold the exchange until the 5 second limit.
    const std::string answer = qv::testing::raw_exchange(
        port(),
        "POST /import/linkedin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=x\r\n"
        "Content-Length: 104857600\r\n\r\n",
        std::chrono::seconds(5));
    EXPECT_EQ(qv::testing::raw_status(answer), 413) << answer.substr(0, 300);
    EXPECT_TRUE(contains(answer, "File too large: the largest LinkedIn export taken is 20 MB."))
        << answer.substr(0, 500);
    // The bound lies below the 5 second limit of the exchange, so passing means that the server
    // answered on its own.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));

    // A browser's upload a little over the limit: the body is read and dropped so
    // that the page gets the message; so is a file over 20 MB inside a body the
    // route still takes.
    for (std::size_t size : {routers::kLinkedInUploadLimit + 200 * 1024, routers::kLinkedInUploadLimit + 1}) {
        auto res = upload(std::string(size, 'a'), "big.csv");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 413) << size;
        EXPECT_TRUE(contains(res->body, "File too large")) << res->body.substr(0, 300);
    }
    // Unlike a file that fails to parse, an oversized one leaves no history row.
    EXPECT_TRUE(history().empty());
    EXPECT_EQ(http().Get("/import/history")->status, 200);
}

TEST_P(ImportRoutes, StatusListsTheActiveGoogleAccounts) {
    const nlohmann::json linkedin = {{"available", true},
                                     {"description", "Upload your LinkedIn Connections.csv export"}};
    auto res = http().Get("/import/status");
    ASSERT_EQ(res->status, 200);
    // Compares the exact text. nlohmann::json sorts its keys, so google_accounts comes before
    // linkedin.
    EXPECT_EQ(res->body, nlohmann::json({{"google_accounts", nlohmann::json::array()}, {"linkedin", linkedin}}).dump());

    db::Uuid a1, a2;
    {
        auto s = session();
        auto add = [&](std::string email, std::optional<std::string> name, bool active,
                       std::optional<db::Timestamp> synced, db::StringList scopes) {
            models::GoogleAccount a;
            a.email = std::move(email);
            a.display_name = std::move(name);
            a.credentials_encrypted = "gAAAAA-token";
            a.is_active = active;
            a.last_sync_at = synced;
            a.scopes = std::move(scopes);
            a.insert(s);
            return a.id;
        };
        // The scope only begins with the right address, so a prefix or substring match would
        // wrongly report contacts access.
        a1 = add("b@example.com", std::nullopt, true, std::nullopt,
                 {"https://www.googleapis.com/auth/contacts.readonly.not", "openid"});
        // Stored second but listed first, which shows that the list does not follow the order of
        // insertion.
        a2 = add("a@example.com", "Ann", true, *db::parse_timestamp("2025-03-05 10:15:00"),
                 {"openid", "https://www.googleapis.com/auth/contacts.readonly"});
        // Has the right scope but is inactive, so it must be absent from the answer.
        add("c@example.com", "Off", false, std::nullopt, {"https://www.googleapis.com/auth/contacts.readonly"});
        s.commit();
    }
    res = http().Get("/import/status");
    const auto j = json_of(res);
    // The sync time is copied from the answer itself, which leaves its format open here. The check
    // after this one pins it down to the second.
    EXPECT_EQ(j["google_accounts"], (nlohmann::json::array({
                                        {{"id", a2.str()},
                                         {"email", "a@example.com"},
                                         {"display_name", "Ann"},
                                         {"last_sync_at", j["google_accounts"][0]["last_sync_at"]},
                                         {"has_contacts_scope", true}},
                                        {{"id", a1.str()},
                                         {"email", "b@example.com"},
                                         {"display_name", nullptr},
                                         {"last_sync_at", nullptr},
                                         {"has_contacts_scope", false}},
                                    })));
    EXPECT_TRUE(j["google_accounts"][0]["last_sync_at"].get<std::string>().starts_with("2025-03-05T10:15:00"));
    EXPECT_EQ(j["linkedin"], linkedin);
}

}  // namespace
