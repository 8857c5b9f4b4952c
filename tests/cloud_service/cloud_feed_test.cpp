// The change feed and the bootstrap snapshot under concurrent writers.
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "cloud_fixture.hpp"
#include "common/crypto.hpp"

using namespace cloud_test;
namespace cc = cloud_client;

namespace {

Json bootstrap_all(const Session& s, const Device& d, long long snapshot, long long limit, long long* snap_out = nullptr) {
    Json out = Json::array();
    long long after = 0, snap = snapshot;
    for (;;) {
        auto r = cc::record_bootstrap(s.token, d.id, d.generation, after, limit, snap);
        if (r.status != 200) throw std::runtime_error("bootstrap failed: " + r.data.dump());
        if (snap == 0) snap = r.data["snapshot_cursor"].get<long long>();
        EXPECT_EQ(r.data["snapshot_cursor"], snap);
        for (const auto& x : r.data["records"]) out.push_back(x);
        if (r.data["has_more"] != true) {
            EXPECT_EQ(r.data["next_cursor"], snap);
            break;
        }
        EXPECT_FALSE(r.data.contains("next_cursor"));
        EXPECT_GT(r.data["next_after"].get<long long>(), after);
        after = r.data["next_after"].get<long long>();
    }
    if (snap_out) *snap_out = snap;
    return out;
}

TEST(Feed, ConcurrentWritersLoseAndReorderNothing) {
    running();
    Session s = new_account();
    Device d = acquire(s);
    Json seed = mutate_ok(s, d, Json::array({create("client", "c", {{"name", "Seed"}})}));
    const std::string cid = seed["results"][0]["entity_id"];
    std::atomic<bool> stop{false};
    std::atomic<int> committed{1};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 15; ++i) {
                auto r = cc::mutate_records(s.token, crypto::uuid4(), d.id, d.generation,
                                            Json::array({create("client", "a", {{"name", "W" + std::to_string(w)}}),
                                                         create("diet_plan", "p", {{"client_id", temp_ref("a")}})}));
                if (r.status == 200) committed += 2;
            }
        });
    // A reader pages the feed while the writers run.
    Json seen = Json::array();
    long long after = 0;
    std::thread reader([&] {
        while (!stop) {
            auto r = cc::record_changes(s.token, d.id, d.generation, after, 7);
            ASSERT_EQ(r.status, 200);
            for (const auto& c : r.data["changes"]) seen.push_back(c);
            after = r.data["next_cursor"].get<long long>();
        }
    });
    for (auto& t : writers) t.join();
    stop = true;
    reader.join();
    for (const auto& c : all_changes(s, d, after, 7)) seen.push_back(c);
    ASSERT_EQ(static_cast<int>(seen.size()), committed.load());
    std::map<std::string, int> last_version;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i]["cursor"], i + 1);  // strictly rising, none skipped
        int& v = last_version[seen[i]["entity_id"]];
        EXPECT_EQ(seen[i]["version"].get<int>(), v + 1);
        v = seen[i]["version"].get<int>();
    }
}

TEST(Feed, SnapshotPlusLaterChangesEqualsTheHead) {
    running();
    Session s = new_account();
    Device d = acquire(s);
    Json ops = Json::array();
    for (int i = 0; i < 30; ++i) ops.push_back(create("client", "c" + std::to_string(i), {{"name", "C" + std::to_string(i)}}));
    Json made = mutate_ok(s, d, ops);
    long long snap = 0;
    // Read the first page, then write, then read the rest of the same snapshot.
    auto first = cc::record_bootstrap(s.token, d.id, d.generation, 0, 10, 0);
    snap = first.data["snapshot_cursor"].get<long long>();
    const std::string changed = made["results"][15]["entity_id"];
    const std::string gone = made["results"][25]["entity_id"];
    mutate_ok(s, d, Json::array({update("client", changed, 1, {{"name", "Changed"}}), remove("client", gone, 1),
                                 create("client", "n", {{"name", "New"}})}));
    Json rest = bootstrap_all(s, d, snap, 10);
    ASSERT_EQ(rest.size(), 30u);  // the snapshot ignores the writes after it
    for (const auto& r : rest) {
        EXPECT_EQ(r["version"], 1);
        EXPECT_TRUE(r["deleted_at"].is_null());
    }
    // Applying the feed after S to the snapshot gives the head state.
    std::map<std::string, Json> state;
    for (const auto& r : rest) state[r["entity_id"]] = r;
    for (const auto& c : all_changes(s, d, snap)) state[c["entity_id"]] = c;
    long long head_snap = 0;
    Json now = bootstrap_all(s, d, 0, 500, &head_snap);
    ASSERT_EQ(now.size(), state.size());
    for (const auto& r : now) {
        const Json& mine = state[r["entity_id"]];
        EXPECT_EQ(mine["version"], r["version"]);
        EXPECT_EQ(mine["data"].dump(), r["data"].dump());
        EXPECT_EQ(mine["deleted_at"].is_null(), r["deleted_at"].is_null());
    }
}

TEST(Feed, BootstrapPutsParentsFirstAndKeepsTombstones) {
    running();
    Session s = new_account();
    Device d = acquire(s);
    Json r = mutate_ok(s, d,
                       Json::array({create("client", "c", {{"name", "A"}}), create("diet_plan", "p", {{"client_id", temp_ref("c")}}),
                                    create("custom_dish", "old", {{"name", "Old"}}),
                                    create("plan_meal", "m", {{"diet_plan_id", temp_ref("p")}, {"food_ref", temp_ref("old", "dish")}})}));
    const std::string meal = r["results"][3]["entity_id"], old_dish = r["results"][2]["entity_id"];
    // A newer dish, and the meal re-pointed at it: the meal must still come after the dish.
    const std::string dish = mutate_ok(s, d, Json::array({create("custom_dish", "new", {{"name", "New"}})}))["results"][0]["entity_id"];
    mutate_ok(s, d,
              Json::array({update("plan_meal", meal, 1, {{"diet_plan_id", r["results"][1]["entity_id"]}, {"food_ref", ref("dish", dish)}}),
                           remove("custom_dish", old_dish, 1)}));
    Json all = bootstrap_all(s, d, 0, 2);
    std::map<std::string, std::size_t> pos;
    for (std::size_t i = 0; i < all.size(); ++i) pos[all[i]["entity_id"]] = i;
    EXPECT_LT(pos[dish], pos[meal]);
    EXPECT_LT(pos[r["results"][1]["entity_id"]], pos[meal]);
    EXPECT_LT(pos[r["results"][0]["entity_id"]], pos[r["results"][1]["entity_id"]]);
    const Json& tomb = all[pos[old_dish]];
    EXPECT_TRUE(tomb["data"].is_null());
    EXPECT_TRUE(tomb["deleted_at"].is_string());
    EXPECT_EQ(tomb["version"], 2);
}

TEST(Feed, CursorAndQueryErrors) {
    running();
    Session s = new_account();
    Device d = acquire(s);
    mutate_ok(s, d, Json::array({create("client", "c", {{"name", "A"}})}));
    EXPECT_EQ(cc::record_changes(s.token, d.id, d.generation, 2, 10).status, 410);
    EXPECT_EQ(error_of(cc::record_changes(s.token, d.id, d.generation, 2, 10)), "cursor_expired");
    auto page = cc::record_changes(s.token, d.id, d.generation, 1, 10);
    EXPECT_EQ(page.data["next_cursor"], 1);
    EXPECT_EQ(page.data["has_more"], false);
    EXPECT_EQ(error_of(cc::record_bootstrap(s.token, d.id, d.generation, 0, 10, 5)), "invalid_snapshot_cursor");
    sql("UPDATE accounts SET pruned_floor = 1 WHERE id = '" + s.account_id + "'");
    EXPECT_EQ(cc::record_changes(s.token, d.id, d.generation, 0, 10).status, 410);
    sql("UPDATE accounts SET pruned_floor = 0 WHERE id = '" + s.account_id + "'");
    const char* bad[] = {"/v1/data/changes?after=-1", "/v1/data/changes?after=x", "/v1/data/changes?limit=0",
                         "/v1/data/bootstrap?snapshot_cursor=abc"};
    for (const char* path : bad) {
        cc::RequestOptions o;
        o.token = s.token;
        o.headers = {{"X-Device-Id", d.id}, {"X-Lease-Generation", std::to_string(d.generation)}};
        auto res = cc::request("GET", path, o);
        EXPECT_EQ(res.status, 400) << path;
    }
    // A huge limit is cut, not refused.
    EXPECT_EQ(cc::record_changes(s.token, d.id, d.generation, 0, 100000).status, 200);
}

}  // namespace
