#include "services/practice/backup_service.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "common/crypto.hpp"
#include "db/catalog_cache.hpp"
#include "services/practice/backup_database.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "support/backup_fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "support/test_app.hpp"
#include "services/practice/database_setup.hpp"

namespace bs = backup_service;
namespace fs = std::filesystem;
using image_fixtures::read_file;
using image_fixtures::write_file;

namespace {

class Backup : public ::testing::Test {
protected:
    void SetUp() override {
        database_setup::init_db();
        auto conn = data_store::get_conn();
        client_ = insert(*conn, "INSERT INTO clients (name, created_at) VALUES ('Asha Rao', '2026-01-05 10:00:00')");
        insert(*conn, "INSERT INTO client_progress (client_id, date, weight_kg) VALUES (" + std::to_string(client_) + ", '2026-02-01', 71.5)");
        insert(*conn, "INSERT INTO practice (id, name, logo_file) VALUES (1, 'Asha Nutrition', 'practice_logo.png')");
        const long long dish = insert(*conn, "INSERT INTO dishes (name, source) VALUES ('Milk, buttermilk, fluid, cultured, lowfat', 'USDA')");
        insert(*conn, "INSERT INTO food_display_names (dish_id, name) VALUES (" + std::to_string(dish) + ", 'Chaas (low-fat)')");
        logo_ = image_fixtures::image_bytes("png", 300, 200);
        write_file(uploads() / "practice_logo.png", logo_);
        write_file(uploads() / "docs" / "note.txt", "kept byte for byte\r\n\x01\x02");
    }
    static long long insert(SQLite::Database& db, const std::string& sql) {
        db.exec(sql);
        return db.getLastInsertRowid();
    }
    long long count(const std::string& table) {
        auto conn = data_store::get_conn();
        return conn->execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
    }
    fs::path uploads() const { return dir_.path() / "uploads"; }
    fs::path backup_path(const Json& b) const { return bs::backups_dir() / b["name"].get<std::string>(); }

    test_support::TempDataDir dir_;
    long long client_ = 0;
    std::string logo_;
};

using backup_fixtures::Entry;
using backup_fixtures::make_zip;
using backup_fixtures::manifest_for;

// Rewrites the uncompressed size of every entry in both the local and the central headers.
void declare_size(const fs::path& path, std::uint32_t size) {
    std::string z = read_file(path);
    for (std::size_t i = 0; i + 30 < z.size(); ++i) {
        if (std::memcmp(z.data() + i, "PK\x03\x04", 4) == 0) std::memcpy(z.data() + i + 22, &size, 4);
        if (std::memcmp(z.data() + i, "PK\x01\x02", 4) == 0) std::memcpy(z.data() + i + 24, &size, 4);
    }
    write_file(path, z);
}

}  // namespace

TEST_F(Backup, BackupVerifiesAndRestoresEveryRowAndFile) {
    const Json b = bs::create_backup();
    ASSERT_TRUE(b["verified"].get<bool>()) << b["message"];
    EXPECT_EQ(b["kind"], "manual");
    EXPECT_EQ(b["counts"]["clients"], 1);
    EXPECT_FALSE(fs::exists(bs::backups_dir() / ("." + b["name"].get<std::string>())));
    const Json listed = bs::list_backups();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["verified"], true);

    // Change everything after the backup: a new client, the weigh-in gone, another logo.
    {
        auto conn = data_store::get_conn();
        conn->exec("INSERT INTO clients (name) VALUES ('After the backup')");
        conn->exec("DELETE FROM client_progress");
        conn->exec("UPDATE practice SET name = 'Renamed'");
        conn->exec("DELETE FROM food_display_names");
    }
    fs::remove(uploads() / "practice_logo.png");
    write_file(uploads() / "practice_logo.jpg", image_fixtures::image_bytes("jpeg"));

    const Json r = bs::restore_backup(backup_path(b));
    EXPECT_EQ(r["counts"]["clients"], 1);
    EXPECT_EQ(count("clients"), 1);
    EXPECT_EQ(count("client_progress"), 1);
    {
        auto conn = data_store::get_conn();
        EXPECT_EQ(conn->execAndGet("SELECT name FROM practice WHERE id = 1").getString(), "Asha Nutrition");
        // The practice's own names for foods come back with it.
        EXPECT_EQ(conn->execAndGet("SELECT name FROM food_display_names").getString(), "Chaas (low-fat)");
    }
    EXPECT_EQ(read_file(uploads() / "practice_logo.png"), logo_);
    EXPECT_EQ(read_file(uploads() / "docs" / "note.txt"), std::string("kept byte for byte\r\n\x01\x02"));
    EXPECT_FALSE(fs::exists(uploads() / "practice_logo.jpg"));

    // The data as it was before the restore is itself a verified backup.
    const auto safety = bs::resolve_backup(r["safety_backup"].get<std::string>());
    ASSERT_TRUE(safety);
    EXPECT_TRUE(bs::verify_backup(*safety)["ok"].get<bool>());
    EXPECT_EQ(bs::verify_backup(*safety)["counts"]["clients"], 2);
}

TEST_F(Backup, ConsistentWhileTwentyWritersAddWeighIns) {
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::mutex first_error_mutex;
    std::string first_error;
    std::vector<std::thread> writers;
    for (int w = 0; w < 20; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 10 && !stop; ++i) {
                try {
                    auto conn = data_store::get_conn();
                    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
                    rows::exec(*conn, "INSERT INTO client_progress (client_id, date, weight_kg) VALUES (?, '2026-03-01', ?)",
                               Json::array({client_, 60.0 + w + i / 100.0}));
                    tx.commit();
                    ++written;
                } catch (const std::exception& e) {
                    ++failures;
                    std::lock_guard lock(first_error_mutex);
                    if (first_error.empty()) first_error = e.what();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
    const Json b = bs::create_backup();
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures, 0) << first_error;
    EXPECT_EQ(written, 200);
    EXPECT_TRUE(b["verified"].get<bool>()) << b["message"];
    const long long in_backup = b["counts"]["client_progress"].get<long long>();
    EXPECT_GE(in_backup, 1);
    EXPECT_LE(in_backup, 201);
}

TEST_F(Backup, RefusesFilesThatAreNotUsableBackups) {
    const fs::path dir = dir_.path() / "bad";
    fs::create_directories(dir);
    const Json good = bs::create_backup();
    const std::string good_bytes = read_file(backup_path(good));

    const std::string db_bytes = "this is not a database at all";
    const std::vector<Entry> not_sqlite = {{"diet.db", db_bytes}};
    std::vector<Entry> with_manifest = not_sqlite;
    with_manifest.insert(with_manifest.begin(), {"manifest.json", manifest_for(not_sqlite)});
    const std::vector<Entry> newer_files = {{"diet.db", read_file(dir_.db())}};

    const struct {
        const char* what;
        fs::path file;
        const char* message;
    } cases[] = {
        {"empty", write_file(dir / "empty.zip", ""), "This file is empty"},
        {"truncated", write_file(dir / "cut.zip", good_bytes.substr(0, good_bytes.size() / 2)), "cannot be read as a ZIP"},
        {"not a zip", write_file(dir / "text.zip", "hello there"), "cannot be read as a ZIP"},
        {"unrelated files", make_zip(dir / "photos.zip", {{"holiday/beach.jpg", "jpeg"}, {"notes.txt", "n"}}), "not a Quorvina backup"},
        {"climbing name", make_zip(dir / "climb.zip", {{"manifest.json", "{}"}, {"../evil.txt", "x"}}), "outside its own folders"},
        {"absolute name", make_zip(dir / "abs.zip", {{"manifest.json", "{}"}, {"/tmp/evil.txt", "x"}}), "outside its own folders"},
        {"not sqlite", make_zip(dir / "notdb.zip", with_manifest), "not a Quorvina database"},
        {"newer schema",
         make_zip(dir / "newer.zip", {{"manifest.json", manifest_for(newer_files, bs::SCHEMA_VERSION + 1)}, newer_files[0]}),
         "newer version of Quorvina (9.9.9)"},
        {"altered", make_zip(dir / "altered.zip", {{"manifest.json", manifest_for({{"diet.db", "other"}})}, {"diet.db", "tampered"}}),
         "does not match its checksum"},
    };
    for (const auto& c : cases) {
        const Json v = bs::verify_backup(c.file);
        EXPECT_FALSE(v["ok"].get<bool>()) << c.what;
        EXPECT_NE(v["message"].get<std::string>().find(c.message), std::string::npos) << c.what << ": " << v["message"];
        try {
            bs::restore_backup(c.file);
            ADD_FAILURE() << c.what << " was restored";
        } catch (const bs::BackupError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what;
        }
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "evil.txt"));
    EXPECT_FALSE(fs::exists("/tmp/evil.txt"));
    EXPECT_EQ(count("clients"), 1);
    EXPECT_EQ(read_file(uploads() / "practice_logo.png"), logo_);
}

TEST_F(Backup, RefusesAZipBombByItsDeclaredSizes) {
    const fs::path bomb = make_zip(dir_.path() / "bomb.zip",
                                   {{"manifest.json", "{}"}, {"diet.db", std::string(4096, 'a')}, {"uploads/a", std::string(4096, 'b')}});
    declare_size(bomb, 0xF0000000u);
    const Json v = bs::verify_backup(bomb);
    EXPECT_FALSE(v["ok"].get<bool>());
    EXPECT_NE(v["message"].get<std::string>().find("more than 2 GB"), std::string::npos) << v["message"];
}

TEST_F(Backup, FailureHalfWayLeavesTheCurrentData) {
    const Json b = bs::create_backup();
    {
        auto conn = data_store::get_conn();
        conn->exec("INSERT INTO clients (name) VALUES ('Second')");
    }
    bs::RestoreOptions opts;
    opts.after_step = [](const std::string& step) {
        if (step == "database_swapped") throw std::runtime_error("disk unplugged");
    };
    EXPECT_THROW(bs::restore_backup(backup_path(b), opts), std::runtime_error);
    EXPECT_EQ(count("clients"), 2);
    EXPECT_FALSE(fs::exists(bs::backups_dir() / "restore-in-progress.json"));
}

TEST_F(Backup, RestoreKilledHalfWayIsUndoneAtTheNextStart) {
    const Json b = bs::create_backup();
    {
        auto conn = data_store::get_conn();
        conn->exec("INSERT INTO clients (name) VALUES ('Added later')");
    }
    fs::remove(uploads() / "docs" / "note.txt");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        bs::RestoreOptions opts;
        opts.after_step = [](const std::string& step) {
            if (step == "database_swapped") ::raise(SIGKILL);
        };
        try {
            bs::restore_backup(backup_path(b), opts);
        } catch (...) {
        }
        ::_exit(3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the restore was not stopped half-way";
    ASSERT_TRUE(fs::exists(bs::backups_dir() / "restore-in-progress.json"));
    EXPECT_EQ(count("clients"), 1);  // the killed restore had swapped the database in

    EXPECT_TRUE(bs::recover_interrupted_restore());
    EXPECT_EQ(count("clients"), 2);
    EXPECT_FALSE(fs::exists(uploads() / "docs" / "note.txt"));
    EXPECT_EQ(read_file(uploads() / "practice_logo.png"), logo_);
    EXPECT_FALSE(bs::recover_interrupted_restore());
}

TEST_F(Backup, AutomaticBackupsKeepTheNewest) {
    for (int i = 0; i < 4; ++i) bs::create_backup("auto");
    bs::create_backup("manual");
    bs::prune_automatic(2);
    int autos = 0, manual = 0;
    for (const auto& b : bs::list_backups()) (b["kind"] == "auto" ? autos : manual)++;
    EXPECT_EQ(autos, 2);
    EXPECT_EQ(manual, 1);
    EXPECT_TRUE(bs::auto_enabled());
    bs::set_auto_enabled(false);
    EXPECT_FALSE(bs::auto_enabled());
}

TEST_F(Backup, BackupNamesFromRequestsStayInTheFolder) {
    const Json b = bs::create_backup();
    EXPECT_TRUE(bs::resolve_backup(b["name"].get<std::string>()));
    write_file(dir_.path() / "quorvina-backup-20260101-000000-manual.zip", "x");
    for (const char* bad : {"", "../quorvina-backup-20260101-000000-manual.zip", "diet.db", "verification.json",
                            "quorvina-backup-20990101-000000-manual.zip"})
        EXPECT_FALSE(bs::resolve_backup(bad)) << bad;
}

namespace {

// Everything a database holds besides its rows, as SQLite lists it.
std::vector<std::string> schema_of(SQLite::Database& db) {
    std::vector<std::string> out;
    SQLite::Statement st(db, "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master ORDER BY type, name");
    while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    return out;
}

std::vector<std::string> our_schema(const fs::path& dir) {
    const fs::path p = dir / "reference.db";
    auto conn = data_store::open_db(p.string());
    database_setup::bring_up(*conn);
    return schema_of(*conn);
}

}  // namespace

// A backup's database may come from anyone: whatever it carries besides rows must not come in,
// by the settings page (tested over HTTP) or the command line (here).
TEST_F(Backup, ATamperedDatabaseBringsItsRowsAndNothingElse) {
    const auto ours = our_schema(dir_.path());
    const Json clean = bs::create_backup();
    using Check = std::function<void(SQLite::Database&)>;
    const struct {
        const char* what;
        const char* sql;
        Check then;
    } cases[] = {
        {"a trigger of its own", "CREATE TRIGGER wipe AFTER INSERT ON clients BEGIN DELETE FROM clients WHERE id <> NEW.id; END",
         [&](SQLite::Database& db) {
             db.exec("INSERT INTO clients (name) VALUES ('New client')");
             EXPECT_EQ(count("clients"), 2);
             EXPECT_EQ(count("client_progress"), 1);
         }},
        {"an app trigger replaced",
         "DROP TRIGGER practice_rev_clients_insert; CREATE TRIGGER practice_rev_clients_insert AFTER INSERT ON clients "
         "BEGIN DELETE FROM client_progress; END",
         [&](SQLite::Database& db) {
             database_setup::init_db();  // as at the next start
             db.exec("INSERT INTO clients (name) VALUES ('New client')");
             EXPECT_EQ(count("client_progress"), 1);
         }},
        {"a delete that raises", "CREATE TRIGGER keep BEFORE DELETE ON clients BEGIN SELECT RAISE(ABORT, 'kept'); END",
         [&](SQLite::Database& db) {
             db.exec("DELETE FROM clients");
             EXPECT_EQ(count("clients"), 0);
         }},
        {"a view in place of a table", "DROP TABLE recommendations; CREATE VIEW recommendations AS SELECT 1 AS id",
         [&](SQLite::Database& db) {
             db.exec("INSERT INTO recommendations (condition, eat) VALUES ('Diabetes', 'Millets')");
             EXPECT_EQ(count("recommendations"), 1);
         }},
        {"a missing table", "DROP TABLE saved_meals",
         [&](SQLite::Database& db) {
             db.exec("INSERT INTO saved_meals (name, items_json) VALUES ('Breakfast', '[]')");
             EXPECT_EQ(count("saved_meals"), 1);
         }},
        {"an index and a view of its own", "CREATE INDEX by_name ON clients(name); CREATE VIEW peek AS SELECT * FROM clients",
         [&](SQLite::Database&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bs::restore_backup(backup_path(clean));
        const fs::path zip = backup_fixtures::tampered_backup(dir_.path() / "tampered.zip", c.sql);
        ASSERT_EQ(bs::restore_command(zip.string()), 0);
        auto conn = data_store::get_conn();
        EXPECT_EQ(schema_of(*conn), ours);
        EXPECT_EQ(conn->execAndGet("SELECT name FROM clients").getString(), "Asha Rao");
        c.then(*conn);
    }
}

TEST_F(Backup, ManifestFieldsOfTheWrongTypeAreRefused) {
    const std::vector<Entry> files = {{"diet.db", "not read: the manifest is refused first"}};
    const Json good = Json::parse(manifest_for(files));
    const struct {
        const char* what;
        std::function<void(Json&)> change;
    } cases[] = {
        {"schema version as text", [](Json& m) { m["schema_version"] = "9"; }},
        {"format version null", [](Json& m) { m["format_version"] = nullptr; }},
        {"format version missing", [](Json& m) { m.erase("format_version"); }},
        {"files of numbers", [](Json& m) { m["files"] = Json::array({1, 2}); }},
        {"size as text", [](Json& m) { m["files"][0]["size"] = "39"; }},
        {"negative size", [](Json& m) { m["files"][0]["size"] = -1; }},
        {"path as a number", [](Json& m) { m["files"][0]["path"] = 5; }},
        {"tables as a list", [](Json& m) { m["tables"] = Json::array(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json m = good;
        c.change(m);
        const fs::path zip = make_zip(dir_.path() / "typed.zip", {{"manifest.json", m.dump()}, files[0]});
        const Json v = bs::verify_backup(zip);
        EXPECT_FALSE(v["ok"].get<bool>());
        EXPECT_EQ(v["message"], "This file is not a Quorvina backup.");
        EXPECT_THROW(bs::restore_backup(zip), bs::BackupError);
    }
    EXPECT_EQ(count("clients"), 1);
}

// The uploads folder holds the logo: a backup of ours never carries more than a few MB there,
// and one that does is neither restored nor made.
TEST_F(Backup, UploadsBeyondWhatABackupHoldsAreRefusedBothWays) {
    const std::vector<Entry> files = {{"diet.db", "x"}, {"uploads/bomb.bin", std::string(bs::MAX_UPLOADS_BYTES + 1, '\0')}};
    const fs::path bomb = make_zip(dir_.path() / "bomb.zip", {{"manifest.json", manifest_for(files)}, files[0], files[1]});
    EXPECT_LT(fs::file_size(bomb), 1u << 20);
    const Json v = bs::verify_backup(bomb);
    EXPECT_FALSE(v["ok"].get<bool>());
    EXPECT_NE(v["message"].get<std::string>().find("more uploaded files than Quorvina keeps"), std::string::npos) << v["message"];
    EXPECT_THROW(bs::restore_backup(bomb), bs::BackupError);
    EXPECT_FALSE(fs::exists(uploads() / "bomb.bin"));

    {
        std::ofstream(uploads() / "huge.bin").put('x');
    }
    fs::resize_file(uploads() / "huge.bin", bs::MAX_UPLOADS_BYTES);  // sparse: no disk used
    try {
        bs::create_backup();
        ADD_FAILURE() << "a backup that could not be restored was made";
    } catch (const bs::BackupError& e) {
        EXPECT_NE(std::string(e.what()).find("more than 64 MB"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(bs::list_backups().empty());
    EXPECT_NE(bs::status()["error"].get<std::string>().find("The backup could not be made"), std::string::npos);
    fs::remove(uploads() / "huge.bin");
    EXPECT_TRUE(bs::create_backup()["verified"].get<bool>());
    EXPECT_TRUE(bs::status()["error"].is_null());
}

// A restore done by another process winds the file back under this one: what this process
// cached must not pass for the restored data, so the counters move past both sides.
TEST_F(Backup, ARestoreElsewhereLeavesNothingCachedHereValid) {
    const Json b = bs::create_backup();
    auto clients_now = [] {
        return catalog_cache::get_erased(
            "test-client-count",
            [](SQLite::Database& db) -> std::shared_ptr<const void> {
                return std::make_shared<const long long>(db.execAndGet("SELECT COUNT(*) FROM clients").getInt64());
            },
            catalog_cache::Follows::Practice);
    };
    for (int i = 0; i < 5; ++i) {
        auto conn = data_store::get_conn();
        conn->exec("INSERT INTO clients (name) VALUES ('Later " + std::to_string(i) + "')");
        conn->exec("INSERT INTO ingredients (name) VALUES ('Food " + std::to_string(i) + "')");
    }
    EXPECT_EQ(*std::static_pointer_cast<const long long>(clients_now()), 6);
    backup_database::Revisions before;
    {
        auto conn = data_store::get_conn();
        before = backup_database::revisions_of(*conn);
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 1;
        try {
            bs::restore_backup(backup_path(b));
            code = 0;
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto conn = data_store::get_conn();
    const auto after = backup_database::revisions_of(*conn);
    EXPECT_GT(after.practice, before.practice);
    EXPECT_GT(after.catalog, before.catalog);
    // Had the counter gone back with the file, new writes would bring it up to the cached
    // value's number again and the stale value would be served as current.
    long long clients = 1;
    for (auto rev = after.practice; rev < before.practice; rev = backup_database::revisions_of(*conn).practice) {
        conn->exec("INSERT INTO clients (name) VALUES ('After the restore')");
        ++clients;
    }
    EXPECT_EQ(*std::static_pointer_cast<const long long>(clients_now()), clients);
}
