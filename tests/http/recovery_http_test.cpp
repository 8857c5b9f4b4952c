#include <gtest/gtest.h>

#include <httplib.h>

#include <fstream>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/app_factory.hpp"
#include "app/launcher.hpp"
#include "db/data_store.hpp"
#include "services/practice/backup_service.hpp"
#include "services/practice/database_setup.hpp"
#include "support/test_app.hpp"

namespace fs = std::filesystem;

namespace {

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Overwrites the first page of the clients table on disk, as a failing disk would.
void damage_clients_table(const fs::path& db) {
    long long root = 0, page_size = 0;
    {
        SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
        conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        root = conn.execAndGet("SELECT rootpage FROM sqlite_master WHERE name = 'clients'").getInt64();
        page_size = conn.execAndGet("PRAGMA page_size").getInt64();
    }
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((root - 1) * page_size);
    const std::string junk(static_cast<std::size_t>(page_size), '\x55');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

}  // namespace

TEST(Recovery, ADamagedDatabaseOpensOnePageThatRestoresAVerifiedBackup) {
    test_support::TempDataDir dir;
    database_setup::init_db();
    {
        auto conn = data_store::get_conn();
        for (int i = 0; i < 300; ++i)
            conn->exec("INSERT INTO clients (name, notes) VALUES ('Client " + std::to_string(i) + "', '" +
                       std::string(200, 'n') + "')");
    }
    const Json b = backup_service::create_backup();
    ASSERT_TRUE(b["verified"].get<bool>());
    data_store::close_idle_connections();
    damage_clients_table(dir.db());
    ASSERT_TRUE(data_store::check_database(dir.db().string()));

    auto app = app_factory::create_app({launcher::session_secret(dir.path()), false, 2});
    const int port = app->bind(0);
    std::thread server([&] { app->listen_after_bind(); });
    struct Stop {
        web::App& app;
        std::thread& t;
        ~Stop() {
            app.stop();
            t.join();
        }
    } stop{*app, server};
    httplib::Client client("127.0.0.1", port);

    auto res = client.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_TRUE(has(res->body, "Your database is damaged"));
    EXPECT_TRUE(has(res->body, b["name"].get<std::string>()));
    res = client.Get("/clients");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "/");

    res = client.Post("/recovery/restore", "name=" + b["name"].get<std::string>() + "&confirm=yes",
                      "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body.substr(0, 600);
    EXPECT_TRUE(has(res->body, "Your backup is restored"));
    EXPECT_TRUE(has(res->body, "300 clients"));
    EXPECT_FALSE(data_store::check_database(dir.db().string()));
    auto conn = data_store::get_conn();
    EXPECT_EQ(conn->execAndGet("SELECT COUNT(*) FROM clients").getInt(), 300);
    // The damaged file is kept, never deleted.
    int kept = 0;
    for (const auto& e : fs::directory_iterator(backup_service::backups_dir()))
        if (e.path().filename().string().rfind("damaged-", 0) == 0 && e.path().extension() == ".db") ++kept;
    EXPECT_EQ(kept, 1);
}
