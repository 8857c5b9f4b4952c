// The device lease and the fence it puts on every write.
#include <atomic>
#include <thread>

#include "cloud_fixture.hpp"

using namespace cloud_test;
namespace cc = cloud_client;

namespace {

Json client(const std::string& name) { return {{"name", name}}; }

TEST(Lease, AcquireTakeoverAndFencingOfTheOldHolder) {
    running();
    Session s = new_account();
    Device a = acquire(s);
    EXPECT_GE(a.generation, 1);
    Json created = mutate_ok(s, a, Json::array({create("client", "c1", client("Asha"))}));
    const std::string cid = created["results"][0]["entity_id"];

    // A second device is refused while A holds the lease, and learns who holds it.
    Device b{new_device_id(), 0};
    auto busy = cc::acquire_device(s.token, b.id, "Clinic PC", "windows", "1.2.4");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(error_of(busy), "device_in_use");
    EXPECT_EQ(busy.data["lease"]["display_name"], "Test laptop");
    EXPECT_FALSE(busy.data["lease"].contains("device_id"));
    EXPECT_FALSE(busy.data["lease"].contains("generation"));

    EXPECT_EQ(error_of(cc::takeover_device(s.token, b.id, "Clinic PC", "windows", "1.2.4")), "");
    auto take = cc::takeover_device(s.token, b.id, "Clinic PC", "windows", "1.2.4");
    ASSERT_EQ(take.status, 200);
    b.generation = take.data["lease_generation"].get<long long>();
    EXPECT_GT(b.generation, a.generation);

    const Json head_before = sql("SELECT head_cursor FROM accounts WHERE id = '" + s.account_id + "'");
    // Every fenced call of A under its old generation is refused and changes nothing.
    std::vector<cc::Result> refused = {
        cc::heartbeat_device(s.token, a.id, a.generation, true),
        cc::mutate_records(s.token, "op-stale", a.id, a.generation, Json::array({create("client", "c2", client("Ravi"))})),
        cc::record_changes(s.token, a.id, a.generation, 0, 10),
        cc::record_bootstrap(s.token, a.id, a.generation),
        cc::initiate_document_upload(s.token, "op-doc", a.id, a.generation,
                                     {{"scope", "client"}, {"category", "medical_report"}, {"title", "x"}, {"original_filename", "a.pdf"},
                                      {"content_type", "application/pdf"}, {"size_bytes", 10}, {"sha256_hex", std::string(64, 'a')},
                                      {"client_id", cid}}),
        cc::delete_document(s.token, cid, "op-del", a.id, a.generation, 1),
    };
    for (const auto& r : refused) {
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(error_of(r), "device_in_use") << r.data.dump();
    }
    EXPECT_EQ(sql("SELECT head_cursor FROM accounts WHERE id = '" + s.account_id + "'"), head_before);
    EXPECT_EQ(sql("SELECT count(*) FROM uploads WHERE account_id = '" + s.account_id + "'")[0][0], "0");

    // B's own old generation after its re-acquire is merely expired, not another device's.
    auto again = cc::acquire_device(s.token, b.id, "Clinic PC", "windows", "1.2.4");
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(error_of(cc::heartbeat_device(s.token, b.id, b.generation, false)), "lease_expired");
    b.generation = again.data["lease_generation"].get<long long>();
    EXPECT_EQ(cc::heartbeat_device(s.token, b.id, b.generation, false).status, 200);

    // Once B's lease has run out, A gets it back with a newer generation and B is fenced.
    sql("UPDATE leases SET expires_us = 0 WHERE account_id = '" + s.account_id + "'");
    auto back = cc::acquire_device(s.token, a.id, "Test laptop", "linux", "1.2.4");
    ASSERT_EQ(back.status, 200);
    EXPECT_GT(back.data["lease_generation"].get<long long>(), b.generation);
    EXPECT_EQ(error_of(cc::heartbeat_device(s.token, b.id, b.generation, false)), "device_in_use");
}

TEST(Lease, FenceRulesInOrder) {
    running();
    Session s = new_account();
    const std::string dev = new_device_id();
    // No lease at all yet.
    EXPECT_EQ(error_of(cc::heartbeat_device(s.token, dev, 1, false)), "lease_required");
    Device d = acquire(s);
    // A second grant to the same device, so that an older generation exists.
    d.generation = cc::acquire_device(s.token, d.id, "Test laptop", "linux", "1.2.4").data["lease_generation"].get<long long>();
    ASSERT_EQ(d.generation, 2);
    struct Case {
        const char* what;
        Json device_id, generation;
        const char* code;
    } cases[] = {
        {"missing device", nullptr, d.generation, "lease_required"},
        {"malformed device", "not-a-uuid", d.generation, "lease_required"},
        {"generation zero", d.id, 0, "lease_required"},
        {"generation as text", d.id, std::to_string(d.generation), "lease_required"},
        {"future generation", d.id, d.generation + 5, "lease_expired"},
        {"stale generation", d.id, d.generation - 1, "lease_expired"},
    };
    for (const auto& c : cases) {
        Json body = {{"device_id", c.device_id}, {"lease_generation", c.generation}, {"activity", false}};
        cc::RequestOptions o;
        o.token = s.token;
        o.json = body;
        auto r = cc::request("POST", "/v1/device/heartbeat", o);
        EXPECT_EQ(r.status, 409) << c.what;
        EXPECT_EQ(error_of(r), c.code) << c.what;
    }
    // An expired lease stays expired for its holder: it must acquire again.
    sql("UPDATE leases SET expires_us = 0 WHERE account_id = '" + s.account_id + "'");
    EXPECT_EQ(error_of(cc::heartbeat_device(s.token, d.id, d.generation, false)), "lease_expired");
    // A released lease asks for a new one.
    Device e = acquire(s);
    auto rel = cc::release_device(s.token, e.id, e.generation);
    EXPECT_EQ(rel.data["released"], true);
    EXPECT_EQ(cc::release_device(s.token, e.id, e.generation).data["released"], false);
    EXPECT_EQ(error_of(cc::heartbeat_device(s.token, e.id, e.generation, false)), "lease_required");
}

TEST(Lease, AnswersAndBadShapes) {
    running();
    Session s = new_account();
    const std::string dev = new_device_id();
    auto r = cc::acquire_device(s.token, dev, "Laptop", "linux", "1.0");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.data["timing"].is_object());
    EXPECT_EQ(r.data["timing"]["heartbeat_seconds"], 30);
    EXPECT_EQ(r.data["timing"]["lease_seconds"], 120);
    EXPECT_EQ(r.data["expires_at"].get<std::string>().size(), 27u);
    EXPECT_EQ(error_of(cc::acquire_device(s.token, dev, std::string(121, 'x'), "linux", "1.0")), "invalid_request");
    EXPECT_EQ(error_of(cc::acquire_device(s.token, "nope", "Laptop", "linux", "1.0")), "invalid_request");
    cc::RequestOptions o;
    o.token = s.token;
    o.json = Json{{"device_id", dev}, {"display_name", "L"}, {"platform_info", "p"}, {"app_version", "1"}, {"confirm", "yes"}};
    EXPECT_EQ(error_of(cc::request("POST", "/v1/device/takeover", o)), "confirmation_required");
    EXPECT_EQ(cc::acquire_device("bogus-token", dev, "Laptop", "linux", "1.0").status, 401);
}

TEST(Lease, ConcurrentAcquiresOnAFreeLeaseHaveOneWinner) {
    running();
    for (int round = 0; round < 3; ++round) {
        Session s = new_account();
        std::atomic<int> won{0}, busy{0};
        std::vector<std::thread> ts;
        for (int i = 0; i < 8; ++i)
            ts.emplace_back([&] {
                auto r = cc::acquire_device(s.token, new_device_id(), "D", "p", "1");
                if (r.status == 200) ++won;
                else if (error_of(r) == "device_in_use") ++busy;
            });
        for (auto& t : ts) t.join();
        EXPECT_EQ(won.load(), 1);
        EXPECT_EQ(busy.load(), 7);
    }
}

TEST(Lease, TakeoverRacingWritesNeverSplitsAnOperation) {
    running();
    Session s = new_account();
    Device a = acquire(s);
    std::atomic<bool> stop{false};
    std::vector<long long> generations;
    std::thread taker([&] {
        for (int i = 0; i < 10; ++i) {
            auto r = cc::takeover_device(s.token, new_device_id(), "T", "p", "1");
            if (r.status == 200) generations.push_back(r.data["lease_generation"].get<long long>());
        }
        stop = true;
    });
    int applied = 0;
    while (!stop) {
        auto r = cc::mutate_records(s.token, cloud_test::new_device_id(), a.id, a.generation,
                                    Json::array({create("client", "x", client("A")), create("client", "y", client("B")),
                                                 create("client", "z", client("C"))}));
        if (r.status == 200) ++applied;
        else EXPECT_EQ(r.status, 409);
    }
    taker.join();
    // Whole operations only, and no generation ever repeats.
    EXPECT_EQ(sql("SELECT count(*) FROM records WHERE account_id = '" + s.account_id + "'")[0][0], std::to_string(applied * 3));
    std::set<long long> unique(generations.begin(), generations.end());
    EXPECT_EQ(unique.size(), generations.size());
    EXPECT_TRUE(std::is_sorted(generations.begin(), generations.end()));
}

}  // namespace
