// The defaults of a new cloud account: created once per kind in the cloud, never again on
// another device, never brought back after the dietitian deleted them, and exactly once when
// the first attempt's answer was lost.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include <SQLiteCpp/SQLiteCpp.h>

#include "cloud/access/starter_content_service.hpp"
#include "cloud/runtime/record_write_bridge.hpp"
#include "db/data_store.hpp"
#include "device_app_fixture.hpp"
#include "record_device_fixture.hpp"

using namespace cloud_test;
namespace starter = starter_content_service;

namespace {

// Live (or all, tombstones too) cloud records of one kind of an account.
long long in_cloud(const Session& s, const std::string& kind, bool live_only = true) {
    return std::stoll(sql("SELECT count(*) FROM records WHERE account_id = '" + s.account_id + "' AND entity = '" + kind + "'" +
                          (live_only ? " AND deleted_at IS NULL" : ""))[0][0]
                          .get<std::string>());
}

long long operations(const Session& s) {
    return std::stoll(sql("SELECT count(*) FROM operations WHERE account_id = '" + s.account_id + "'")[0][0].get<std::string>());
}

// A page of the account, which is where starter content is made.
void open_page(RecordDevice& d) {
    auto res = d.http().Get("/clients");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body.substr(0, 300);
}

}  // namespace

TEST(CloudStarterContent, OnceForTheAccountAndNeverBackAfterADelete) {
    const Session s = new_account();
    {
        RecordDevice a(s);
        // Before the cache holds the account's records there is nothing to decide.
        EXPECT_FALSE(starter::missing_kinds().has_value());
        starter::ensure_starter_content();
        EXPECT_EQ(a.calls("/v1/data/mutations"), 0);

        ASSERT_EQ(a.ready()["state"], "ready");
        EXPECT_EQ(starter::missing_kinds(), (std::vector<std::string>{"meal_slot", "portion", "recommendation"}));
        open_page(a);
        EXPECT_EQ(a.calls("/v1/data/mutations"), 1) << "one write for all three kinds";
        EXPECT_EQ(in_cloud(s, "meal_slot"), 10);
        EXPECT_EQ(in_cloud(s, "portion"), 18);
        EXPECT_EQ(in_cloud(s, "recommendation"), 10);
        // The cache holds what the cloud acknowledged, and nothing is pending.
        EXPECT_EQ(a.count("SELECT count(*) FROM cloud_entity_map WHERE entity_type IN ('meal_slot', 'portion', 'recommendation')"), 38);
        EXPECT_EQ(a.count("SELECT count(*) FROM portions"), 18);
        EXPECT_EQ(a.count("SELECT count(*) FROM cloud_write_pending"), 0);
        EXPECT_TRUE(starter::missing_kinds()->empty());
        open_page(a);
        EXPECT_EQ(a.calls("/v1/data/mutations"), 1);

        // The dietitian deletes every recommendation.
        std::stringstream ids(a.text("SELECT group_concat(id) FROM recommendations"));
        for (std::string id; std::getline(ids, id, ',');) {
            auto res = a.http().Post("/recommendations/" + id + "/delete");
            ASSERT_TRUE(res);
            ASSERT_EQ(res->status, 302) << res->body.substr(0, 300);
        }
        EXPECT_EQ(in_cloud(s, "recommendation"), 0);
        EXPECT_EQ(a.count("SELECT count(*) FROM recommendations"), 0);
        // Even in a new process on this device the tombstones keep them away.
        starter::reset_process_state();
        open_page(a);
        EXPECT_TRUE(starter::missing_kinds()->empty());
    }
    const long long ops = operations(s);

    // A second device builds its cache from the account and sends nothing.
    RecordDevice b(s);
    ASSERT_EQ(b.ready()["state"], "ready");
    open_page(b);
    EXPECT_EQ(b.calls("/v1/data/mutations"), 0);
    EXPECT_EQ(operations(s), ops);
    EXPECT_EQ(b.count("SELECT count(*) FROM meal_slots"), 10);
    EXPECT_EQ(b.count("SELECT count(*) FROM portions"), 18);
    EXPECT_EQ(b.count("SELECT count(*) FROM recommendations"), 0);
    EXPECT_EQ(in_cloud(s, "recommendation", false), 10);
}

TEST(CloudStarterContent, AnotherAccountSignedInToTheSameProcessGetsItsOwn) {
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Session s = new_account();
        RecordDevice d(s);
        ASSERT_EQ(d.ready()["state"], "ready");
        open_page(d);
        EXPECT_EQ(in_cloud(s, "meal_slot"), 10);
        EXPECT_EQ(in_cloud(s, "portion"), 18);
        EXPECT_EQ(in_cloud(s, "recommendation"), 10);
    }
}

TEST(CloudStarterContent, AKindTheAccountAlreadyHasIsNeverSentAgain) {
    // An earlier run got as far as the meal slots (here sent by another device directly).
    const Session s = new_account();
    RecordDevice a(s);
    {
        SQLite::Database cache(data_store::db_path(), SQLite::OPEN_READONLY);
        const auto snapshot = record_write_bridge::take_snapshot(cache);
        const auto& slots = snapshot.at("meal_slot");
        ASSERT_EQ(slots.order.size(), 10u);
        Json creates = Json::array();
        for (const auto& key : slots.order) creates.push_back(create("meal_slot", "meal_slot:" + key, slots.data.at(key)));
        const Device d = acquire(s);
        mutate_ok(s, d, creates);
        ASSERT_EQ(cloud_client::release_device(s.token, d.id, d.generation).status, 200);
    }
    ASSERT_EQ(a.ready()["state"], "ready");
    EXPECT_EQ(starter::missing_kinds(), (std::vector<std::string>{"portion", "recommendation"}));
    open_page(a);
    // Sending the slots again would have been refused as duplicates, and taken the rest with it.
    EXPECT_EQ(in_cloud(s, "meal_slot"), 10);
    EXPECT_EQ(in_cloud(s, "portion"), 18);
    EXPECT_EQ(in_cloud(s, "recommendation"), 10);
    EXPECT_TRUE(starter::missing_kinds()->empty());
}

TEST(CloudStarterContent, ALostAnswerIsRetriedLaterAndAppliesOnce) {
    const Session s = new_account();
    RecordDevice a(s);
    ASSERT_EQ(a.ready()["state"], "ready");
    // The cloud applies the write, but the answer never arrives (the connection drops).
    a.proxy().fail_after([](const httplib::Request& req, const httplib::Result*, httplib::Response& res) {
        if (req.path != "/v1/data/mutations") return false;
        Proxy::cut(res);
        return true;
    });
    testing::internal::CaptureStderr();
    open_page(a);  // the page is served all the same
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Starter content not created yet: cloud_mutation_failed:unreachable"), std::string::npos) << log;
    EXPECT_EQ(a.calls("/v1/data/mutations"), 2);  // the bridge's one resend
    EXPECT_EQ(a.count("SELECT count(*) FROM portions"), 0);
    EXPECT_EQ(a.count("SELECT count(*) FROM cloud_write_pending"), 1);
    // The next minute sends nothing more, whatever the pages.
    open_page(a);
    EXPECT_EQ(a.calls("/v1/data/mutations"), 2);

    // The connection is back and the minute is over: the same write, under the same operation id.
    a.proxy().clear();
    starter::reset_process_state();
    open_page(a);
    EXPECT_EQ(a.calls("/v1/data/mutations"), 3);
    EXPECT_EQ(in_cloud(s, "meal_slot"), 10);
    EXPECT_EQ(in_cloud(s, "portion"), 18);
    EXPECT_EQ(in_cloud(s, "recommendation"), 10);
    EXPECT_EQ(operations(s), 1);
    EXPECT_EQ(a.count("SELECT count(*) FROM portions"), 18);
    EXPECT_EQ(a.count("SELECT count(*) FROM cloud_write_pending"), 0);
}

// The device dies after the cloud took the starter write and before its answer was applied; the
// device started again finds the defaults in the account's changes and sends nothing.
TEST(CloudStarterContent, ADeviceKilledMidWriteFindsItsDefaultsWhenStartedAgain) {
    if (!std::filesystem::exists(project_root() + "/seed/diet-base-production.db")) GTEST_SKIP() << "no seed database built";
    const Session s = new_account();
    Proxy proxy(running().service().http_port());
    std::atomic<pid_t> victim{0};
    std::atomic<int> writes{0};
    proxy.fail_after([&](const httplib::Request& req, const httplib::Result*, httplib::Response& res) {
        if (req.path != "/v1/data/mutations") return false;
        ++writes;
        if (pid_t p = victim.exchange(0)) ::kill(p, SIGKILL);
        Proxy::cut(res);
        return true;
    });
    std::filesystem::path dir;
    {
        DeviceApp a("starter", s, proxy.port(), {.keep_dir = true});
        dir = a.dir();
        auto res = a.http().Get("/cloud/session");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 302) << res->body.substr(0, 300);
        victim = a.pid();
        a.http().Get("/clients");  // the starter write; the process dies under it
        a.kill_now();
        EXPECT_EQ(writes.load(), 1);
        EXPECT_EQ(a.count("SELECT count(*) FROM portions"), 0);
    }
    EXPECT_EQ(in_cloud(s, "portion"), 18);
    proxy.clear();

    DeviceApp again("starter", s, proxy.port(), {.dir = dir});
    auto res = again.http().Get("/cloud/session");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 302) << res->body.substr(0, 300);
    res = again.http().Get("/clients");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(writes.load(), 1);
    EXPECT_EQ(operations(s), 1);
    EXPECT_EQ(in_cloud(s, "meal_slot"), 10);
    EXPECT_EQ(in_cloud(s, "portion"), 18);
    EXPECT_EQ(in_cloud(s, "recommendation"), 10);
    EXPECT_EQ(again.count("SELECT count(*) FROM portions"), 18);
    EXPECT_EQ(again.count("SELECT count(*) FROM recommendations"), 10);
    EXPECT_EQ(again.count("SELECT count(*) FROM cloud_entity_map WHERE entity_type = 'meal_slot'"), 10);
}
