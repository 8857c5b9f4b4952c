// Pruning the change log: superseded old changes go, devices behind the floor bootstrap, and
// feeds and snapshots from the floor on are still whole.
#include "cloud_fixture.hpp"
#include "cloud_service/retention.hpp"
#include "common/crypto.hpp"

using namespace cloud_test;
namespace cc = cloud_client;

namespace {

struct Account {
    Session s = new_account();
    Device d = acquire(s);
};

std::vector<long long> cursors(const Session& s) {
    std::vector<long long> out;
    for (const auto& r : sql("SELECT cursor FROM changes WHERE account_id = '" + s.account_id + "' ORDER BY cursor"))
        out.push_back(std::stoll(r[0].get<std::string>()));
    return out;
}

void age(const Session& s, long long through, const char* when) {
    sql("UPDATE changes SET changed_at = '" + std::string(when) + "' WHERE account_id = '" + s.account_id +
        "' AND cursor <= " + std::to_string(through));
}

Json bootstrap_all(const Session& s, const Device& d, long long snapshot = 0) {
    Json out = Json::array();
    long long after = 0;
    for (;;) {
        auto r = cc::record_bootstrap(s.token, d.id, d.generation, after, 2, snapshot);
        if (r.status != 200) return r.data;
        for (const auto& x : r.data["records"]) out.push_back(x);
        snapshot = r.data["snapshot_cursor"].get<long long>();
        after = r.data["next_after"].get<long long>();
        if (r.data["has_more"] != true) return out;
    }
}

TEST(Retention, SupersededOldChangesGoAndDevicesBehindTheFloorBootstrap) {
    auto& svc = running().service();
    Account a, untouched;
    // 1 create A, 2 update A, 3 create B, 4 delete B, 5 create C, then 6 update A and 7 update C
    // stay recent.
    Json r = mutate_ok(a.s, a.d, Json::array({create("client", "a", {{"name", "A1"}})}));
    const std::string A = r["results"][0]["entity_id"];
    mutate_ok(a.s, a.d, Json::array({update("client", A, 1, {{"name", "A2"}})}));
    const std::string B = mutate_ok(a.s, a.d, Json::array({create("client", "b", {{"name", "B"}})}))["results"][0]["entity_id"];
    mutate_ok(a.s, a.d, Json::array({remove("client", B, 1)}));
    const std::string C = mutate_ok(a.s, a.d, Json::array({create("client", "c", {{"name", "C1"}})}))["results"][0]["entity_id"];
    mutate_ok(a.s, a.d, Json::array({update("client", A, 2, {{"name", "A3"}})}));
    mutate_ok(a.s, a.d, Json::array({update("client", C, 1, {{"name", "C2"}})}));
    mutate_ok(untouched.s, untouched.d, Json::array({create("client", "x", {{"name", "X"}})}));
    mutate_ok(untouched.s, untouched.d,
              Json::array({update("client", all_changes(untouched.s, untouched.d)[0]["entity_id"], 1, {{"name", "X2"}})}));
    const Json before = bootstrap_all(a.s, a.d);
    age(a.s, 5, "2020-01-01T00:00:00.000000Z");
    age(untouched.s, 2, "2026-12-01T00:00:00.000000Z");  // old, but not older than the retention

    // Nothing happens without a retention, or with one too short to be safe.
    EXPECT_EQ(cloud::prune_changes(svc, 0).deleted, 0);
    EXPECT_EQ(cloud::prune_changes(svc, 30).deleted, 0);
    // A one-cursor window makes every step its own transaction.
    cloud::PruneReport rep = cloud::prune_changes(svc, 180, 1);
    EXPECT_GE(rep.deleted, 2);
    // The floor is 5. Gone: A's create (superseded by 2) and B's create (by its delete at 4).
    // Kept: A's change 2 (its successor is above the floor), B's tombstone, C's create, and
    // everything above the floor.
    EXPECT_EQ(cursors(a.s), (std::vector<long long>{2, 4, 5, 6, 7}));
    EXPECT_EQ(sql("SELECT pruned_floor FROM accounts WHERE id = '" + a.s.account_id + "'")[0][0], "5");
    EXPECT_EQ(cursors(untouched.s).size(), 2u);
    EXPECT_EQ(sql("SELECT pruned_floor FROM accounts WHERE id = '" + untouched.s.account_id + "'")[0][0], "0");
    // A second pass finds nothing more.
    EXPECT_EQ(cloud::prune_changes(svc, 180).deleted, 0);

    // Behind the floor: bootstrap again. From the floor on: the feed and snapshots are whole.
    for (long long after : {0LL, 1LL, 4LL}) {
        auto feed = cc::record_changes(a.s.token, a.d.id, a.d.generation, after, 100);
        EXPECT_EQ(feed.status, 410) << after;
        EXPECT_EQ(error_of(feed), "cursor_expired") << after;
    }
    Json tail = all_changes(a.s, a.d, 5);
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[0]["cursor"], 6);
    EXPECT_EQ(error_of(cc::record_bootstrap(a.s.token, a.d.id, a.d.generation, 0, 10, 4)), "cursor_expired");
    EXPECT_EQ(bootstrap_all(a.s, a.d), before);
    // The snapshot at the floor itself shows each record as it was then.
    Json at_floor = bootstrap_all(a.s, a.d, 5);
    ASSERT_EQ(at_floor.size(), 3u);
    EXPECT_EQ(at_floor[0]["data"]["name"], "A2");
    EXPECT_TRUE(at_floor[1]["data"].is_null());
    EXPECT_EQ(at_floor[2]["data"]["name"], "C1");

    // Writes go on as before above the floor.
    mutate_ok(a.s, a.d, Json::array({update("client", A, 3, {{"name", "A4"}})}));
    EXPECT_EQ(all_changes(a.s, a.d, 7).size(), 1u);
}

}  // namespace
