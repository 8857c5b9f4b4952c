#include "cloud/migration/sync_service.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>

#include "cloud/migration/sync_local.hpp"
#include "common/crypto.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "services/practice/database_setup.hpp"
#include "support/fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "support/test_app.hpp"

namespace ss = sync_service;
namespace fs = std::filesystem;
using image_fixtures::read_file;
using image_fixtures::write_file;

namespace {

class Sync : public ::testing::Test {
protected:
    void SetUp() override {
        database_setup::init_db();
        auto c = conn();
        const long long client = test_support::insert_client(*c, {{"name", "Asha Rao"}});
        test_support::insert_plan(*c, client);
        test_support::insert_ingredient(*c, {{"name", "Home ghee"}, {"source", "Custom"}});
        rows::exec(*c, "INSERT INTO client_reports (client_id, title, file_path) VALUES (?, 'Scan', 'scan.pdf')", {client});
        rows::exec(*c, "INSERT OR REPLACE INTO practice (id, name, logo_file) VALUES (1, 'Poshan Clinic', 'logo.png')");
        test_support::insert_row(*c, "portions", {{"label", "Katori"}, {"grams", 150}, {"unit", "katori"}, {"applies_to", "Dairy"}, {"sort_order", 1}});
        write_file(uploads() / "logo.png", image_fixtures::image_bytes("png"));
        write_file(uploads() / "scan.pdf", "%PDF-1.4\n%%EOF\n");
    }
    std::unique_ptr<SQLite::Database> conn() { return data_store::open_db(data_store::db_path()); }
    fs::path uploads() const { return data_.path() / "uploads"; }
    long long count(const std::string& table) { return rows::query_one(*conn(), "SELECT count(*) AS n FROM " + table)["n"]; }
    std::string exported() { return ss::export_user_data(conn().get()).dump(); }

    test_support::TempDataDir data_;
};

// A ZIP made by hand: entries of (name, bytes), stored or deflated.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries, bool store = false) {
    const fs::path p = fs::temp_directory_path() / ("sync-test-" + crypto::to_hex(crypto::random_bytes(6)) + ".zip");
    int err = 0;
    zip_t* za = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto& [name, bytes] : entries) {
        zip_source_t* s = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
        const zip_int64_t i = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
        zip_set_file_compression(za, static_cast<zip_uint64_t>(i), store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 9);
    }
    zip_close(za);
    std::string out = read_file(p);
    fs::remove(p);
    return out;
}

std::string code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ss::SyncError& e) {
        return e.what();
    }
    return "no error";
}

TEST_F(Sync, AnArchiveRestoresTheAccountsRowsAndFilesElsewhere) {
    const std::string before = exported();
    const std::string hash = ss::content_hash();
    EXPECT_EQ(ss::content_hash(), hash);  // ZIP time stamps never enter it
    const std::string blob = ss::pack();

    rows::exec(*conn(), "DELETE FROM diet_plans");
    rows::exec(*conn(), "UPDATE clients SET name = 'Changed'");
    EXPECT_NE(ss::content_hash(), hash);
    fs::remove_all(uploads());
    const Json counts = ss::unpack(blob);
    EXPECT_EQ(counts["clients"], 1);
    EXPECT_EQ(counts["diet_plans"], 1);
    EXPECT_EQ(exported(), before);
    EXPECT_EQ(read_file(uploads() / "scan.pdf"), "%PDF-1.4\n%%EOF\n");
    EXPECT_EQ(ss::content_hash(), hash);
    // Catalog rows never travel.
    for (const auto& row : ss::export_user_data()["tables"]["ingredients"]) EXPECT_EQ(row["source"], "Custom");
}

TEST_F(Sync, ImportRefusesAnIncompletePayloadAndKeepsOldPortions) {
    const long long clients = count("clients"), portions = count("portions");
    Json data = ss::export_user_data();
    data["tables"].erase("export_presets");
    EXPECT_EQ(code_of([&] { ss::import_user_data(data); }), "bad_sync_payload");
    EXPECT_EQ(count("clients"), clients);
    for (const Json bad : {Json::array(), Json{{"tables", Json::array()}}, Json{{"version", "6"}, {"tables", Json::object()}},
                           Json{{"version", 4}, {"tables", {{"portions", Json::array()}}}}})
        EXPECT_EQ(code_of([&] { ss::import_user_data(bad); }), "bad_sync_payload") << bad.dump();

    Json old = ss::export_user_data();
    old["version"] = 3;
    old["tables"].erase("portions");
    old["tables"]["clients"][0]["name"] = "From the archive";
    old["tables"]["clients"][0]["column_from_elsewhere"] = 1;
    ss::import_user_data(old);
    EXPECT_EQ(count("portions"), portions);
    EXPECT_EQ(rows::query_one(*conn(), "SELECT name FROM clients")["name"], "From the archive");
}

TEST_F(Sync, HostileArchivesAreRefusedBeforeAnythingChanges) {
    const std::string data = ss::export_user_data().dump();
    struct Case {
        const char* name;
        std::string blob;
        const char* code;
    };
    std::string corrupted = zip_of({{"data.json", data}}, true);
    corrupted[corrupted.find("\"version\"") + 2] ^= 0x20;  // the CRC no longer matches
    const std::vector<Case> cases = {
        {"a file named outside the folder", zip_of({{"data.json", data}, {"files/../../evil.sh", "x"}}), "unsafe_sync_entry"},
        {"an absolute name", zip_of({{"data.json", data}, {"/tmp/evil.sh", "x"}}), "unsafe_sync_entry"},
        {"a back-slashed name", zip_of({{"data.json", data}, {"files\\..\\evil.sh", "x"}}), "unsafe_sync_entry"},
        {"a file that unpacks to 100 MB", zip_of({{"data.json", data}, {"files/bomb.png", std::string(100 << 20, '\0')}}),
         "sync_archive_too_large"},
        {"a damaged entry", corrupted, "bad_sync_archive"},
        {"no data", zip_of({{"files/logo.png", "x"}}), "bad_sync_archive"},
        {"not a zip", "PK\x03\x04 nothing more", "bad_sync_archive"},
        {"data that is not an export", zip_of({{"data.json", "[1, 2]"}}), "bad_sync_payload"},
    };
    rows::exec(*conn(), "UPDATE clients SET name = 'Local only'");
    const std::string before = exported();
    for (const auto& c : cases) {
        EXPECT_EQ(code_of([&] { ss::unpack(c.blob); }), c.code) << c.name;
        EXPECT_EQ(exported(), before) << c.name;
        EXPECT_FALSE(fs::exists(uploads() / "evil.sh")) << c.name;
        EXPECT_FALSE(fs::exists(uploads() / "bomb.png")) << c.name;
    }
    EXPECT_FALSE(fs::exists(data_.path() / "evil.sh"));
}

TEST_F(Sync, AFileInsideFoldersLandsUnderItsLastName) {
    ss::unpack(zip_of({{"data.json", ss::export_user_data().dump()}, {"files/old/place/logo2.png", "png"}, {"files/", ""}}));
    EXPECT_EQ(read_file(uploads() / "logo2.png"), "png");
    EXPECT_FALSE(fs::exists(uploads() / "old"));
}

TEST_F(Sync, SwitchedOffOrSignedOutItDoesNothing) {
    sync_local::configure({false, false});
    EXPECT_EQ(sync_local::push(), (Json{{"ok", true}, {"uploaded", false}, {"reason", "legacy_sync_disabled"}}));
    EXPECT_EQ(sync_local::pull_if_newer(), (Json{{"ok", true}, {"pulled", false}, {"reason", "legacy_sync_disabled"}}));
    sync_local::configure({true, false});
    EXPECT_EQ(sync_local::push()["reason"], "no_session");
    EXPECT_EQ(sync_local::on_signing_out()["uploaded"], false);
    sync_local::configure({});
}

}  // namespace
