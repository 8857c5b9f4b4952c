// The migration page as the dietitian uses it: the app in record mode on a legacy practice,
// from the review through the backup, the upload and the confirmed cutover, over the forms a
// browser posts.
#include <httplib.h>

#include <cstdlib>

#include "app/app_factory.hpp"
#include "app/launcher.hpp"
#include "cloud/migration/migration_orchestration_service.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "legacy_practice_fixture.hpp"

using namespace cloud_test;

namespace {

// The app's flags are read once per process; these are the shipped cloud build's.
const bool g_flags = [] {
    ::setenv("CLOUD_MODE", "1", 1);
    ::setenv("DEVICE_LOCK_ENABLED", "1", 1);
    ::setenv("RECORD_SYNC_ENABLED", "1", 1);
    ::setenv("CLOUD_DOCUMENTS_ENABLED", "1", 1);
    ::setenv("LEGACY_BLOB_SYNC_ENABLED", "0", 1);
    return true;
}();

struct Browser {
    httplib::Client client;
    std::string cookie;
    explicit Browser(int port) : client("127.0.0.1", port) { client.set_read_timeout(120); }
    httplib::Headers headers() const { return cookie.empty() ? httplib::Headers{} : httplib::Headers{{"Cookie", cookie}}; }
    void keep(const httplib::Result& r) {
        const std::string c = test_support::cookie_from(r);
        if (!c.empty()) cookie = c;
    }
    httplib::Result get(const std::string& path) {
        auto r = client.Get(path, headers());
        keep(r);
        return r;
    }
    // A form as the browser sends it: multipart.
    httplib::Result post(const std::string& path, const httplib::MultipartFormDataItems& fields = {}) {
        auto r = client.Post(path, headers(), fields.empty() ? httplib::MultipartFormDataItems{{"_", "", "", ""}} : fields);
        keep(r);
        return r;
    }
};

std::string mode(const LegacyPractice& p) {
    auto c = p.conn();
    return rows::query_one(*c, "SELECT data_mode FROM cloud_sync_state WHERE id = 1")["data_mode"].get<std::string>();
}

TEST(MigrationPages, LeadFromReviewToCutover) {
    ASSERT_TRUE(g_flags);
    if (!have_seed()) GTEST_SKIP() << "the shipped catalog is not built";
    LegacyPractice p({.clients = 5, .plans = 5, .days = 1, .meals_per_day = 2});
    auto app = app_factory::create_app({launcher::session_secret(p.data.path()), true, 4});
    const int port = app->bind(0);
    std::thread serving([&] { app->listen_after_bind(); });
    launcher::wait_until_listening(port, 5.0);
    Browser b(port);

    // Editing is held back until the practice has moved; the session page leads here.
    auto session = b.get("/cloud/session");
    ASSERT_TRUE(session);
    EXPECT_NE(session->body.find("one-time verified cloud migration"), std::string::npos);
    EXPECT_NE(session->body.find("/cloud/migration"), std::string::npos);

    auto page = b.get("/cloud/migration");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Create and verify a recoverable local backup."), std::string::npos);
    EXPECT_NE(page->body.find("2 private file(s) must upload and verify before final migration."), std::string::npos);
    EXPECT_NE(page->body.find("id=\"migration-upload-button\" disabled"), std::string::npos);

    auto r = b.post("/app/cloud/migration/backup");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_NE(r->get_header_value("Location").find("backup_created=1"), std::string::npos);
    page = b.get("/cloud/migration?backup_created=1");
    EXPECT_NE(page->body.find("The backup was made and verified."), std::string::npos);
    EXPECT_EQ(page->body.find("id=\"migration-upload-button\" disabled"), std::string::npos);

    // A cutover before anything was verified.
    r = b.post("/app/cloud/migration/commit", {{"confirm_cutover", "yes", "", ""}});
    EXPECT_NE(r->get_header_value("Location").find("commit_error=1"), std::string::npos);
    page = b.get("/cloud/migration?commit_error=1");
    EXPECT_NE(page->body.find("Final cutover was not completed (migration_not_ready)."), std::string::npos);
    EXPECT_NE(page->body.find("abort-migration"), std::string::npos);

    r = b.post("/app/cloud/migration/upload");
    EXPECT_NE(r->get_header_value("Location").find("upload_verified=1"), std::string::npos);
    page = b.get("/cloud/migration?upload_verified=1");
    EXPECT_NE(page->body.find("Cloud copy and local bootstrap verified. Final cutover has not been committed."), std::string::npos);
    EXPECT_NE(page->body.find("data-status=\"ready\""), std::string::npos);
    const std::string mid = migration_orchestration_service::status()["migration_id"].get<std::string>();

    // Without the confirmation, and confirmed for another migration: nothing switches.
    r = b.post("/app/cloud/migration/commit", {{"migration_id", mid, "", ""}});
    page = b.get("/cloud/migration?commit_error=1");
    EXPECT_NE(page->body.find("Final cutover was not completed (confirmation_required)."), std::string::npos);
    r = b.post("/app/cloud/migration/commit",
               {{"confirm_cutover", "yes", "", ""}, {"migration_id", "0f0e0d0c-0b0a-4908-8706-050403020100", "", ""}});
    EXPECT_NE(r->get_header_value("Location").find("commit_error=1"), std::string::npos);
    b.get("/cloud/migration?commit_error=1");
    EXPECT_EQ(mode(p), "migrating");

    r = b.post("/app/cloud/migration/commit", {{"confirm_cutover", "yes", "", ""}, {"migration_id", mid, "", ""}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_NE(r->get_header_value("Location").find("/cloud/session"), std::string::npos);
    EXPECT_EQ(mode(p), "records");
    // The session page is ready, so it sends the dietitian on; the practice's pages open.
    auto after = b.get(r->get_header_value("Location"));
    EXPECT_EQ(after->status, 302);
    auto clients = b.get("/clients");
    ASSERT_TRUE(clients);
    EXPECT_EQ(clients->status, 200);
    EXPECT_NE(clients->body.find("Cloud migration completed. Quorvina is now using cloud records."), std::string::npos);
    // The migration page is only for a practice that still has to move.
    EXPECT_EQ(b.get("/cloud/migration")->status, 302);

    app->stop();
    serving.join();
    data_store::close_idle_connections();
}

}  // namespace
