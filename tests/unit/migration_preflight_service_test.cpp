#include "cloud/migration/migration_preflight_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/canonical_json.hpp"
#include "cloud/records/record_serializers.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "services/practice/database_setup.hpp"
#include "support/fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "support/test_app.hpp"

namespace pf = migration_preflight_service;
namespace fs = std::filesystem;
using image_fixtures::write_file;

namespace {

class Preflight : public ::testing::Test {
protected:
    void SetUp() override {
        database_setup::init_db();
        auto c = conn();
        rows::exec(*c, "UPDATE practice SET logo_file = NULL WHERE id = 1");
        client_ = test_support::insert_client(*c, {{"name", "Asha Rao"}});
    }
    std::unique_ptr<SQLite::Database> conn() { return data_store::open_db(data_store::db_path()); }
    fs::path uploads() const { return data_.path() / "uploads"; }
    fs::path backups() const { return data_.path() / "migration_backups"; }
    Json review() { return pf::inspect(false, backups(), uploads()); }
    static std::vector<std::string> codes(const Json& review) {
        std::vector<std::string> out;
        for (const auto& b : review["blockers"]) out.push_back(b["code"]);
        return out;
    }
    long long add_report(const std::string& file, const std::string& title = "Report") {
        auto c = conn();
        return test_support::insert_row(*c, "client_reports", {{"client_id", client_}, {"title", title}, {"file_path", file}});
    }

    test_support::TempDataDir data_;
    long long client_ = 0;
};

std::string code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const pf::MigrationPreflightError& e) {
        return e.what();
    }
    return "no error";
}

TEST_F(Preflight, AVerifiedBackupClearsTheLastBlockerUntilARecordChanges) {
    Json r = review();
    EXPECT_EQ(codes(r), std::vector<std::string>{"backup_required"});
    EXPECT_TRUE(r["can_backup"].get<bool>());
    EXPECT_FALSE(r["can_start"].get<bool>());
    EXPECT_EQ(r["counts"]["client"], 1);
    EXPECT_EQ(r["legacy_blob"]["state"], "not_checked");

    const Json b = pf::create_verified_backup(backups());
    EXPECT_TRUE(b["verified"].get<bool>());
    const std::string name = b["filename"];
    EXPECT_TRUE(name.rfind("diet.migration-", 0) == 0 && name.size() == std::string("diet.migration-20261231T192200123456Z.sqlite3").size()) << name;
    EXPECT_TRUE(fs::exists(backups() / (name + ".receipt.json")));
    EXPECT_FALSE(fs::exists(backups() / (name + ".tmp")));
    r = review();
    EXPECT_TRUE(r["blockers"].empty()) << r["blockers"].dump();
    EXPECT_TRUE(r["can_start"].get<bool>());
    EXPECT_EQ(r["backup"]["sha256"], b["sha256"]);

    // The backup holds the records as they were, on its own connection.
    const std::string before = canonical_json::dump(record_serializers::serialize_implemented(conn().get()));
    {
        SQLite::Database copy((backups() / name).string(), SQLite::OPEN_READONLY);
        EXPECT_EQ(canonical_json::dump(record_serializers::serialize_implemented(&copy)), before);
    }
    rows::exec(*conn(), "UPDATE clients SET name = 'Asha R.' WHERE id = " + std::to_string(client_));
    EXPECT_EQ(codes(review()), std::vector<std::string>{"backup_required"});
}

TEST_F(Preflight, AReceiptThatDisagreesWithItsFileIsPassedOverForAnOlderOne) {
    const Json older = pf::create_verified_backup(backups());
    const Json newer = pf::create_verified_backup(backups());
    ASSERT_NE(older["filename"], newer["filename"]);
    EXPECT_EQ(review()["backup"]["filename"], newer["filename"]);

    const fs::path receipt = backups() / (newer["filename"].get<std::string>() + ".receipt.json");
    Json r = parse_json(image_fixtures::read_file(receipt));
    r["backup_bytes"] = r["backup_bytes"].get<long long>() + 1;
    write_file(receipt, r.dump());
    EXPECT_EQ(review()["backup"]["filename"], older["filename"]);

    // Unreadable receipts and one naming a file elsewhere count as no backup, never an error.
    write_file(backups() / (older["filename"].get<std::string>() + ".receipt.json"), "{not json");
    write_file(backups() / "zz.sqlite3.receipt.json", Json{{"backup_filename", "../diet.db"}}.dump());
    EXPECT_TRUE(review()["backup"].is_null());
}

TEST_F(Preflight, ReferencedFilesAreCheckedBeforeAnythingUploads) {
    const std::string png = image_fixtures::image_bytes("png");
    write_file(uploads() / "logo.gif", image_fixtures::gif_bytes());
    rows::exec(*conn(), "INSERT INTO practice (id, logo_file) VALUES (1, 'logo.gif') ON CONFLICT (id) DO UPDATE SET logo_file = excluded.logo_file");
    write_file(uploads() / "scan.png", png);
    write_file(uploads() / "big.pdf", "%PDF-1.7\n" + std::string(30 * 1024 * 1024, ' '));
    write_file(uploads() / "empty.pdf", "");
    write_file(uploads() / "lab.pdf", "%PDF-1.4\n%%EOF\n");
    add_report("reports/scan.png");  // a folder part: never looked for elsewhere
    add_report("big.pdf");
    add_report("empty.pdf");
    add_report("gone.pdf");
    add_report("lab.pdf", "");
    const Json r = review();
    const Json& f = r["files"];
    ASSERT_EQ(f.size(), 6u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"practice:1", "unsupported_type"}, {"client_report:1", "missing"}, {"client_report:2", "invalid_size"},
        {"client_report:3", "invalid_size"}, {"client_report:4", "missing"}, {"client_report:5", "ready"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(f[i]["source_key"], expected[i].first);
        EXPECT_EQ(f[i]["state"], expected[i].second) << expected[i].first;
    }
    EXPECT_EQ(f[0]["category"], "practice_logo");
    EXPECT_EQ(f[1]["filename"], "scan.png");
    EXPECT_EQ(f[5]["title"], "Client document");
    EXPECT_EQ(f[5]["content_type"], "application/pdf");
    EXPECT_EQ(f[5]["sha256_hex"].get<std::string>().size(), 64u);
    EXPECT_TRUE(f[2]["sha256_hex"].is_null());
    EXPECT_EQ(f[5]["client_local_id"], client_);
    EXPECT_EQ(codes(r), (std::vector<std::string>{"backup_required", "local_file_invalid", "document_migration_pending"}));
    EXPECT_EQ(r["blockers"][1]["message"], "5 referenced local file(s) need attention.");
    EXPECT_EQ(r["blockers"][2]["message"], "6 private file(s) must upload and verify before final migration.");
}

TEST_F(Preflight, DataThatCannotBeSerializedIsNeverBackedUp) {
    test_support::insert_row(*conn(), "saved_meals", {{"name", "Broken"}, {"items_json", "[]"}});
    const Json r = review();
    EXPECT_FALSE(r["can_backup"].get<bool>());
    EXPECT_EQ(codes(r)[0], "serialization");
    EXPECT_TRUE(r["logical_fingerprint"].is_null());
    EXPECT_EQ(code_of([&] { pf::create_verified_backup(backups()); }), "source_not_safe_to_backup");
    EXPECT_TRUE(!fs::exists(backups()) || fs::is_empty(backups()));
}

TEST_F(Preflight, SnapshotOfADamagedFileSaysSo) {
    const fs::path bad = data_.path() / "bad.sqlite3";
    write_file(bad, "SQLite format 3" + std::string(5000, '\x01'));
    std::string integrity;
    try {
        SQLite::Database db(bad.string(), SQLite::OPEN_READONLY);
        integrity = pf::snapshot(db, bad)["integrity"];
    } catch (const std::exception& e) {
        integrity = e.what();
    }
    EXPECT_NE(integrity, "ok");
}

}  // namespace
