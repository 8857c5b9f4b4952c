// Bad input on every endpoint: each answers a 4xx code of its own, never 5xx, and writes nothing.
#include "cloud_fixture.hpp"
#include "common/crypto.hpp"

using namespace cloud_test;
namespace cc = cloud_client;

namespace {

TEST(HostileInput, EveryEndpointRefusesGarbageWithoutAServerError) {
    running();
    Session s = new_account();
    Device d = acquire(s);
    const std::string id = crypto::uuid4();
    struct Endpoint {
        const char* method;
        std::string path;
        bool bearer;
        bool takes_any_object = false;  // release always answers; the digest body is ignored
    };
    const Endpoint endpoints[] = {
        {"POST", "/auth/email/request", false},
        {"POST", "/auth/email/verify", false},
        {"POST", "/v1/device/acquire", true},
        {"POST", "/v1/device/heartbeat", true},
        {"POST", "/v1/device/takeover", true},
        {"POST", "/v1/device/release", true, true},
        {"POST", "/v1/data/mutations", true},
        {"POST", "/v1/migration/start", true},
        {"POST", "/v1/migration/batch", true},
        {"POST", "/v1/migration/verify", true},
        {"POST", "/v1/migration/commit", true},
        {"POST", "/v1/migration/documents/uploads", true},
        {"POST", "/v1/migration/documents/uploads/" + id + "/finalize", true},
        {"POST", "/v1/documents/uploads", true},
        {"POST", "/v1/documents/uploads/" + id + "/finalize", true},
        {"DELETE", "/v1/documents/" + id, true},
        {"POST", "/v1/digest/test", true, true},
        {"POST", "/storage/uploads/" + id, false},
    };
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += '[';
    const Json typed = {{"contract_version", "1"}, {"operation_id", 7}, {"device_id", 12}, {"lease_generation", "x"},
                        {"mutations", "all"}, {"migration_id", false}, {"email", Json::array()}, {"records", 3},
                        {"challenge_id", 1.5}, {"confirm", "true"}, {"expected_version", "2"}, {"size_bytes", -1}};
    const std::string bodies[] = {"", "{bad json", "[]", "null", "\"text\"", deep, typed.dump(),
                                  R"({"contract_version":1,"operation_id":"o","device_id":")" + d.id +
                                      R"(","lease_generation":99999999999999999999})"};
    const std::string head = sql("SELECT head_cursor FROM accounts WHERE id = '" + s.account_id + "'")[0][0];
    for (const auto& e : endpoints) {
        for (const auto& body : bodies) {
            cc::RequestOptions o;
            if (e.bearer) o.token = s.token;
            o.raw_body = body;
            o.headers["Content-Type"] = "application/json";
            auto r = cc::request(e.method, e.path, o);
            const bool object = !body.empty() && body.front() == '{' && Json::accept(body);
            EXPECT_LT(r.status, 500) << e.path << " " << body.substr(0, 40) << " " << r.data.dump();
            if (e.takes_any_object && object) continue;
            EXPECT_GE(r.status, 400) << e.path << " " << body.substr(0, 40);
            EXPECT_FALSE(error_of(r).empty()) << e.path;
        }
    }
    // Reads with bad queries and no or bad tokens.
    const std::string reads[] = {"/v1/data/changes?after=1e9", "/v1/data/bootstrap?after=-3", "/v1/data/changes?limit=abc",
                                 "/sync/status", "/sync/download", "/auth/whoami"};
    for (const auto& path : reads) {
        cc::RequestOptions o;
        o.token = "Bearer-but-bogus";
        auto r = cc::request("GET", path, o);
        EXPECT_EQ(r.status, 401) << path;
        o.token = s.token;
        o.headers = {{"X-Device-Id", d.id}, {"X-Lease-Generation", std::to_string(d.generation)}};
        r = cc::request("GET", path, o);
        EXPECT_LT(r.status, 500) << path;
    }
    EXPECT_EQ(cc::request("GET", "/no/such/endpoint", {}).status, 404);
    EXPECT_EQ(cc::request("PUT", "/v1/data/mutations", {}).status, 404);
    EXPECT_EQ(sql("SELECT head_cursor FROM accounts WHERE id = '" + s.account_id + "'")[0][0], head);
    EXPECT_EQ(sql("SELECT count(*) FROM uploads WHERE account_id = '" + s.account_id + "'")[0][0], "0");
}

TEST(HostileInput, TextWithANulCharacterIsRefusedNotCut) {
    running();
    Session s = new_account();
    Device d = acquire(s);
    const std::string nul("a\0b", 3);
    const std::string email = "nul-" + crypto::to_hex(crypto::random_bytes(4)) + "@example.org";
    struct Case {
        const char* what;
        const char* path;
        Json body;
    } cases[] = {
        {"operation id", "/v1/data/mutations",
         {{"contract_version", 1}, {"operation_id", nul}, {"device_id", d.id}, {"lease_generation", d.generation},
          {"mutations", Json::array({create("client", "c", {{"name", "Asha"}})})}}},
        {"record text", "/v1/data/mutations",
         {{"contract_version", 1}, {"operation_id", crypto::uuid4()}, {"device_id", d.id}, {"lease_generation", d.generation},
          {"mutations", Json::array({create("client", "c", {{"name", nul}})})}}},
        {"member name", "/v1/data/mutations",
         {{"contract_version", 1}, {"operation_id", crypto::uuid4()}, {"device_id", d.id}, {"lease_generation", d.generation},
          {"mutations", Json::array({create("client", "c", {{nul, "Asha"}})})}}},
        {"display name", "/v1/device/acquire", {{"device_id", d.id}, {"display_name", nul}, {"platform_info", "linux"}, {"app_version", "1"}}},
        {"code e-mail", "/auth/email/request", {{"email", email + std::string(1, '\0') + "x"}}},
    };
    for (const auto& c : cases) {
        cc::RequestOptions o;
        o.token = s.token;
        o.json = c.body;
        auto r = cc::request("POST", c.path, o);
        EXPECT_EQ(r.status, 400) << c.what << " " << r.data.dump();
        EXPECT_EQ(error_of(r), "invalid_request") << c.what;
    }
    EXPECT_EQ(sql("SELECT head_cursor FROM accounts WHERE id = '" + s.account_id + "'")[0][0], "0");
    EXPECT_EQ(sql("SELECT count(*) FROM operations WHERE account_id = '" + s.account_id + "'")[0][0], "0");
    EXPECT_EQ(sql("SELECT count(*) FROM otp_challenges WHERE email LIKE 'nul-%'")[0][0], "0");
    EXPECT_EQ(sql("SELECT generation FROM leases WHERE account_id = '" + s.account_id + "'")[0][0], std::to_string(d.generation));
}

TEST(HostileInput, TestDigestCodesAndLimit) {
    running();
    Session s = new_account();
    Device d = acquire(s);
    mutate_ok(s, d, Json::array({create("client", "c", {{"name", "Asha"}}),
                                 create("appointment", "a", {{"client_id", temp_ref("c")}, {"date", "2000-01-01"}, {"time", "10:00"}})}));
    for (int i = 0; i < 5; ++i) {
        auto r = cc::send_test_digest(s.token);
        ASSERT_EQ(r.status, 200) << r.data.dump();
        EXPECT_EQ(r.data["sent_to"], s.email);
    }
    auto limited = cc::send_test_digest(s.token);
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(error_of(limited), "rate_limited");
}

TEST(HostileInput, ScheduledDigestGoesOncePerDay) {
    running();
    Session s = new_account();
    Device d = acquire(s);
    mutate_ok(s, d, Json::array({create("practice", "p", {{"name", "Clinic"}, {"digest_enabled", 1}, {"digest_time", "00:00"}})}));
    cloud::send_scheduled_digests(running().service());
    cloud::send_scheduled_digests(running().service());
    EXPECT_EQ(sql("SELECT count(*) FROM digest_sent WHERE account_id = '" + s.account_id + "'")[0][0], "1");
    auto* box = dynamic_cast<cloud::DevMailbox*>(running().service().mail());
    ASSERT_TRUE(box);
    auto msg = box->latest(s.email);
    ASSERT_TRUE(msg);
    EXPECT_NE(msg->first.find("Today's schedule"), std::string::npos);
}

}  // namespace
