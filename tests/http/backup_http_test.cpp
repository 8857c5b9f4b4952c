#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "db/data_store.hpp"
#include "services/practice/backup_service.hpp"
#include "support/backup_fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "support/sched_fixtures.hpp"
#include "support/test_app.hpp"

using namespace sched_fixtures;
using test_support::TestServer;
namespace fs = std::filesystem;

namespace {

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

class BackupHttp : public ::testing::Test {
protected:
    TestServer s_;
    Json get_json(const std::string& path) {
        auto res = s_.client().Get(path);
        return res ? Json::parse(res->body, nullptr, false) : Json();
    }
    // Starts a backup through the page's route and waits for it like the page does.
    Json backup_now() {
        auto res = s_.client().Post("/settings/backup/create", "{}", "application/json");
        EXPECT_EQ(res ? res->status : 0, 200);
        for (int i = 0; i < 200; ++i) {
            const Json st = get_json("/settings/backup/status");
            if (!st["running"].get<bool>() && !st["last"].is_null()) return st["last"];
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the backup never finished";
        return Json();
    }
};

}  // namespace

TEST_F(BackupHttp, BackUpDownloadAndRestoreFromTheSettingsPage) {
    insert_client("Asha Rao");
    const Json last = backup_now();
    ASSERT_EQ(last["verified"], true) << last;
    const std::string name = last["name"].get<std::string>();

    const std::string page = s_.client().Get("/settings")->body;
    EXPECT_TRUE(has(page, "Backup and restore"));
    EXPECT_TRUE(has(page, "Verified"));
    EXPECT_TRUE(has(page, name));

    auto dl = s_.client().Get("/settings/backup/download/" + name);
    ASSERT_TRUE(dl);
    EXPECT_EQ(dl->status, 200);
    EXPECT_EQ(dl->get_header_value("Content-Type"), "application/zip");
    EXPECT_TRUE(has(dl->get_header_value("Content-Disposition"), "attachment"));
    EXPECT_EQ(dl->body.substr(0, 2), "PK");
    for (const char* bad : {"/settings/backup/download/..%2Fdiet.db", "/settings/backup/download/diet.db",
                            "/settings/backup/download/quorvina-backup-20990101-000000-manual.zip"})
        EXPECT_EQ(s_.client().Get(bad)->status, 404) << bad;

    EXPECT_EQ(s_.client().Post("/settings/backup/verify/" + name)->status, 200);

    insert_client("Added after");
    // Without the confirmation nothing happens.
    auto res = post_form(s_, "/settings/backup/restore", {{"name", name}});
    EXPECT_EQ(res->status, 400);
    EXPECT_TRUE(has(res->body, "Tick the box to confirm"));
    EXPECT_EQ(count_rows("clients"), 2);

    res = post_form(s_, "/settings/backup/restore", {{"name", name}, {"confirm", "yes"}});
    EXPECT_EQ(location(res), "/settings#backup");
    EXPECT_TRUE(has(follow(s_, res), "Backup restored: 1 clients"));
    EXPECT_EQ(count_rows("clients"), 1);

    // The downloaded file restores as an upload too.
    insert_client("Again after");
    httplib::MultipartFormDataItems items = {{"file", dl->body, "my backup.zip", "application/zip"}, {"confirm", "yes", "", ""}};
    res = s_.client().Post("/settings/backup/restore", items);
    EXPECT_EQ(location(res), "/settings#backup");
    EXPECT_EQ(count_rows("clients"), 1);
}

TEST_F(BackupHttp, BadUploadsAreRefusedWithTheirReason) {
    insert_client("Asha Rao");
    struct Case {
        std::string bytes;
        const char* message;
    };
    std::vector<Case> cases = {
        {"", "This file is empty"},
        {"PK\x03\x04 not really", "cannot be read as a ZIP"},
    };
    const fs::path typed = backup_fixtures::make_zip(
        s_.data().path() / "typed.zip",
        {{"manifest.json", R"({"format": "quorvina-backup", "format_version": 1, "schema_version": "9", "files": []})"},
         {"diet.db", "x"}});
    cases.push_back({image_fixtures::read_file(typed), "This file is not a Quorvina backup."});
    for (const auto& c : cases) {
        httplib::MultipartFormDataItems items = {{"file", c.bytes, "backup.zip", "application/zip"}, {"confirm", "yes", "", ""}};
        auto res = s_.client().Post("/settings/backup/restore", items);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << c.message;
        EXPECT_TRUE(has(res->body, c.message)) << c.message;
    }
    EXPECT_EQ(count_rows("clients"), 1);
    for (const auto& e : fs::directory_iterator(backup_service::backups_dir()))
        EXPECT_NE(e.path().filename().string().rfind(".upload-", 0), 0u) << "an uploaded file was left behind";
}

TEST_F(BackupHttp, DailyBackupSwitch) {
    auto res = s_.client().Post("/settings/backup/auto", R"({"enabled": false})", "application/json");
    EXPECT_EQ(Json::parse(res->body)["enabled"], false);
    EXPECT_FALSE(backup_service::auto_enabled());
    res = s_.client().Post("/settings/backup/auto", R"({"enabled": true})", "application/json");
    EXPECT_EQ(Json::parse(res->body)["enabled"], true);
}

TEST_F(BackupHttp, ATamperedBackupUploadedBringsNoTriggerIn) {
    insert_client("Asha Rao");
    insert_client("Ravi Kumar");
    const fs::path zip = backup_fixtures::tampered_backup(
        s_.data().path() / "tampered.zip",
        "CREATE TRIGGER wipe AFTER INSERT ON clients BEGIN DELETE FROM clients WHERE id <> NEW.id; END");
    httplib::MultipartFormDataItems items = {
        {"file", image_fixtures::read_file(zip), "backup.zip", "application/zip"}, {"confirm", "yes", "", ""}};
    auto res = s_.client().Post("/settings/backup/restore", items);
    ASSERT_TRUE(res);
    EXPECT_EQ(location(res), "/settings#backup");
    res = post_form(s_, "/clients/new", {{"name", "Meena Iyer"}, {"gender", "female"}, {"age", "40"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302) << res->body.substr(0, 400);
    EXPECT_EQ(count_rows("clients"), 3);
    EXPECT_EQ(count_rows("sqlite_master", "type = 'trigger' AND name = 'wipe'"), 0);
}

TEST_F(BackupHttp, AFailedBackupIsShownBesideTheButton) {
    insert_client("Asha Rao");
    const fs::path huge = s_.data().path() / "uploads" / "huge.bin";
    image_fixtures::write_file(huge, "x");
    fs::resize_file(huge, backup_service::MAX_UPLOADS_BYTES + 1);  // sparse
    auto res = s_.client().Post("/settings/backup/create", "{}", "application/json");
    ASSERT_TRUE(res);
    Json st;
    for (int i = 0; i < 200; ++i) {
        st = get_json("/settings/backup/status");
        if (!st["running"].get<bool>() && !st["error"].is_null()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(st["error"].is_string()) << st;
    EXPECT_TRUE(has(st["error"].get<std::string>(), "The backup could not be made")) << st;
    EXPECT_TRUE(st["last"].is_null());
    const std::string page = s_.client().Get("/settings")->body;
    EXPECT_TRUE(has(page, "id=\"backup-error\"")) << "the failure is not on the page";
    EXPECT_TRUE(has(page, "more than 64 MB"));
}
