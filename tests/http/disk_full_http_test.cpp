#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "common/errors.hpp"
#include "db/data_store.hpp"
#include "support/clients_fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "support/sched_fixtures.hpp"
#include "support/test_app.hpp"

namespace fs = std::filesystem;

namespace {

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// The app over a data folder on a small file system of its own, which the test fills up. Needs
// the right to mount one (root, or a container that allows it); skipped otherwise.
class DiskFull : public ::testing::Test {
protected:
    fs::path mount_ = fs::temp_directory_path() / ("quorvina-full-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    std::string old_tmp_;
    bool mounted_ = false;
    std::unique_ptr<test_support::TestServer> s_;

    void SetUp() override {
        fs::create_directories(mount_);
        if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=24m") != 0) GTEST_SKIP() << "cannot mount a small file system here";
        mounted_ = true;
        if (const char* t = std::getenv("TMPDIR")) old_tmp_ = t;
        ::setenv("TMPDIR", mount_.c_str(), 1);
        s_ = std::make_unique<test_support::TestServer>();
    }
    void TearDown() override {
        s_.reset();
        if (old_tmp_.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", old_tmp_.c_str(), 1);
        if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
        std::error_code ec;
        fs::remove_all(mount_, ec);
    }
    // Takes every free byte; the write-ahead log is emptied first, so the next write needs room.
    void fill() {
        {
            auto conn = data_store::get_conn();
            conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        std::ofstream out(mount_ / "filler", std::ios::binary);
        const std::string block(1 << 16, 'f');
        while (out.write(block.data(), block.size())) {
        }
    }
    void free_up() { fs::remove(mount_ / "filler"); }
};

}  // namespace

TEST_F(DiskFull, FormsSayTheDiskIsFullAndKeepWhatWasTyped) {
    const long long client = clients_fixtures::insert_client({{"name", "Asha Rao"}});
    const long long plan = clients_fixtures::insert_plan(client);
    ASSERT_EQ(s_->client().Get("/settings")->status, 200);  // the practice's row exists, as it does in use
    fill();

    auto res = sched_fixtures::post_form(*s_, "/clients/new", {{"name", "Meena Iyer"}, {"phone", "98450 12345"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_TRUE(has(res->body, DISK_FULL_MESSAGE));
    EXPECT_TRUE(has(res->body, "value=\"Meena Iyer\""));
    EXPECT_TRUE(has(res->body, "98450 12345"));

    res = sched_fixtures::post_form(*s_, "/clients/" + std::to_string(client) + "/progress/add",
                                    {{"date", "2026-03-01"}, {"weight_kg", "64.5"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_TRUE(has(res->body, DISK_FULL_MESSAGE));
    EXPECT_TRUE(has(res->body, "64.5"));

    res = s_->client().Post("/plans/" + std::to_string(plan) + "/save", R"({"meals": [], "notes": []})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 507);
    EXPECT_TRUE(has(res->body, DISK_FULL_MESSAGE));

    httplib::MultipartFormDataItems logo = {{"name", "Asha Nutrition", "", ""},
                                            {"logo", image_fixtures::image_bytes("png", 400, 300), "logo.png", "image/png"}};
    res = s_->client().Post("/settings/save", logo);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body.substr(0, 3000);
    EXPECT_TRUE(has(res->body, DISK_FULL_MESSAGE));
    EXPECT_TRUE(has(res->body, "Asha Nutrition"));
    EXPECT_EQ(sched_fixtures::count_rows("clients"), 1);

    free_up();
    res = sched_fixtures::post_form(*s_, "/clients/new", {{"name", "Meena Iyer"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(sched_fixtures::count_rows("clients"), 2);
}
