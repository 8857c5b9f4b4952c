// The legacy archive between two installations of one account through the real service, and
// the archive's reference in the migration review.
#include <zip.h>

#include "cloud/auth_store.hpp"
#include "cloud/migration/migration_preflight_service.hpp"
#include "cloud/migration/sync_local.hpp"
#include "cloud/migration/sync_service.hpp"
#include "cloud_fixture.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "services/practice/database_setup.hpp"
#include "support/fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "support/test_app.hpp"

using namespace cloud_test;
namespace fs = std::filesystem;

namespace {

// One installation: its own data folder (database, uploads, auth file) signed in to `s`.
struct Installation {
    test_support::TempDataDir data;
    explicit Installation(const Session& s) {
        database_setup::init_db();
        auto c = data_store::open_db(data_store::db_path());
        test_support::insert_row(*c, "portions", {{"label", "Katori"}, {"grams", 150}, {"unit", "katori"}, {"applies_to", "Dairy"}, {"sort_order", 1}});
        auth_store::set_session(s.token, {{"email", s.email}});
    }
    std::string names() {
        auto c = data_store::open_db(data_store::db_path());
        std::string out;
        for (const auto& r : rows::query(*c, "SELECT name FROM clients ORDER BY id")) out += r["name"].get<std::string>() + ";";
        return out;
    }
};

TEST(LegacySync, TheNewestArchiveTravelsOnceAndOnlyWhenChanged) {
    running();
    const Session s = new_account();
    sync_local::configure({true, false});
    std::string archive_checksum;
    {
        Installation a(s);
        test_support::insert_client(*data_store::open_db(data_store::db_path()), {{"name", "Asha Rao"}});
        image_fixtures::write_file(a.data.path() / "uploads" / "logo.png", image_fixtures::image_bytes("png"));
        rows::exec(*data_store::open_db(data_store::db_path()), "INSERT OR REPLACE INTO practice (id, logo_file) VALUES (1, 'logo.png')");
        const Json first = sync_local::push();
        EXPECT_EQ(first["uploaded"], true) << first.dump();
        EXPECT_EQ(sync_local::push(), (Json{{"ok", true}, {"uploaded", false}}));  // nothing changed, no traffic
        EXPECT_EQ(sync_local::pull_if_newer()["pulled"], false);                   // its own version
        // The review names the archive by version and checksum.
        const Json status = migration_preflight_service::legacy_blob_status();
        EXPECT_EQ(status["state"], "ready") << status.dump();
        EXPECT_EQ(status["version"], first["version"]);
    }
    {
        Installation b(s);
        EXPECT_EQ(b.names(), "");
        const Json pulled = sync_local::on_signed_in();
        EXPECT_EQ(pulled["pulled"], true) << pulled.dump();
        EXPECT_EQ(b.names(), "Asha Rao;");
        EXPECT_TRUE(fs::exists(b.data.path() / "uploads" / "logo.png"));
        EXPECT_EQ(sync_local::pull_if_newer()["pulled"], false);
        // Signing out sends what changed here.
        rows::exec(*data_store::open_db(data_store::db_path()), "UPDATE clients SET name = 'Asha R.'");
        EXPECT_EQ(sync_local::on_signing_out()["uploaded"], true);
    }
    // With record sync on, sign-in leaves the archive alone.
    {
        Installation c(s);
        sync_local::configure({true, true});
        EXPECT_EQ(sync_local::on_signed_in()["pulled"], false);
        EXPECT_EQ(c.names(), "");
    }
    sync_local::configure({});
}

TEST(LegacySync, OfflineAndRefusedArchivesChangeNothing) {
    running();
    const Session s = new_account();
    sync_local::configure({true, false});
    Installation a(s);
    test_support::insert_client(*data_store::open_db(data_store::db_path()), {{"name", "Local only"}});
    // Another installation uploaded an archive that names a file outside the upload folder.
    const fs::path evil = a.data.path() / "evil.zip";
    {
        int err = 0;
        zip_t* za = zip_open(evil.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        const std::string data = sync_service::export_user_data().dump(), payload = "#!/bin/sh\n";
        zip_file_add(za, "data.json", zip_source_buffer(za, data.data(), data.size(), 0), 0);
        zip_file_add(za, "files/../../evil.sh", zip_source_buffer(za, payload.data(), payload.size(), 0), 0);
        zip_close(za);
    }
    ASSERT_EQ(cloud_client::sync_upload(s.token, image_fixtures::read_file(evil)).status, 200);
    EXPECT_EQ(sync_local::pull_if_newer(), (Json{{"ok", false}, {"reason", "restore_failed"}}));
    EXPECT_EQ(a.names(), "Local only;");
    EXPECT_FALSE(fs::exists(a.data.path() / "evil.sh"));
    ::setenv("CLOUD_BASE_URL", "http://127.0.0.1:9", 1);
    EXPECT_EQ(sync_local::push(), (Json{{"ok", false}, {"reason", "offline"}}));
    EXPECT_EQ(sync_local::pull_if_newer()["pulled"], false);
    ::setenv("CLOUD_BASE_URL", ("http://127.0.0.1:" + std::to_string(running().service().http_port())).c_str(), 1);
    EXPECT_EQ(a.names(), "Local only;");
    sync_local::configure({});
}

}  // namespace
