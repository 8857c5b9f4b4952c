// What running as one of several replicas asks of the service: the database going away and
// coming back (pooled connections the server closed are replaced without an error, a call whose
// connection died under it runs once more), and secrets that every replica shares.
#include <atomic>
#include <future>

#include "cloud_fixture.hpp"
#include "cloud_service/api.hpp"
#include "common/crypto.hpp"

using namespace cloud_test;
namespace cc = cloud_client;

namespace {

// What a restart does to every open session: the server ends it.
void end_every_session() {
    sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND backend_type = 'client backend'");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TEST(DatabaseLoss, ConnectionsTheServerEndedAreReplacedWithoutAnError) {
    running();
    Session s = new_account();
    Device d = acquire(s);
    auto burst = [&](int n) {
        std::vector<std::future<int>> calls;
        for (int i = 0; i < n; ++i)
            calls.push_back(std::async(std::launch::async, [&, i] {
                auto r = cc::mutate_records(s.token, crypto::uuid4(), d.id, d.generation,
                                            Json::array({create("client", "c", {{"name", "Client " + std::to_string(i)}})}));
                return r.status;
            }));
        std::vector<int> out;
        for (auto& c : calls) out.push_back(c.get());
        return out;
    };
    // Many idle connections in the pool, then all of them ended at once.
    for (int status : burst(16)) ASSERT_EQ(status, 200);
    end_every_session();
    for (int i = 0; i < 40; ++i) {
        auto r = i % 2 ? cc::whoami(s.token)
                       : cc::mutate_records(s.token, crypto::uuid4(), d.id, d.generation, Json::array({create("client", "c", {{"name", "x"}})}));
        EXPECT_EQ(r.status, 200) << i << " " << r.data.dump();
    }
    end_every_session();
    for (int status : burst(16)) EXPECT_EQ(status, 200);
}

TEST(DatabaseLoss, ACallWhoseConnectionDiedRunsOnceMore) {
    auto& svc = running().service();
    std::atomic<int> calls{0};
    svc.add_route("GET", "/test/lost-once", [&](cloud::Service&, web::Request&) -> web::Response {
        if (calls++ == 0) throw pqxx::broken_connection("server closed the connection unexpectedly");
        return cloud::ok({{"calls", calls.load()}});
    });
    svc.add_route("GET", "/test/lost-always", [&](cloud::Service&, web::Request&) -> web::Response {
        ++calls;
        throw pqxx::broken_connection("server closed the connection unexpectedly");
    });
    web::Request once;
    once.method_ = "GET";
    once.path_ = "/test/lost-once";
    EXPECT_EQ(svc.handle(once).status, 200);
    EXPECT_EQ(calls.load(), 2);
    // A database that stays away is the retryable 503, after a few seconds of trying.
    calls = 0;
    web::Request always = once;
    always.path_ = "/test/lost-always";
    auto r = svc.handle(always);
    EXPECT_EQ(r.status, 503);
    EXPECT_NE(r.body.find("\"unavailable\""), std::string::npos);
    EXPECT_GT(calls.load(), 2);
    // A commit lost on the way runs the call again: a write replays under its operation id.
    calls = 0;
    svc.add_route("GET", "/test/in-doubt", [&](cloud::Service&, web::Request&) -> web::Response {
        if (calls++ == 0) throw pqxx::in_doubt_error("Connection lost while committing transaction");
        return cloud::ok();
    });
    web::Request doubt = once;
    doubt.path_ = "/test/in-doubt";
    EXPECT_EQ(svc.handle(doubt).status, 200);
    EXPECT_EQ(calls.load(), 2);
}

TEST(Replicas, AReplicaWithAnotherSecretIsRefusedAtStart) {
    running();
    auto base = running().dir() / "replica";
    cloud::Config first = test_config(base / "1");
    first.shared_secrets = true;
    cloud::Service a(first);
    cloud::Service b(first);  // the same secrets: welcome
    for (bool storage : {true, false}) {
        cloud::Config other = first;
        (storage ? other.storage_secret : other.otp_secret) = crypto::to_hex(crypto::random_bytes(32));
        try {
            cloud::Service c(other);
            ADD_FAILURE() << "a replica with another secret started";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(storage ? "STORAGE_SECRET_FILE" : "OTP_SECRET_FILE"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("same secret"), std::string::npos) << e.what();
        }
    }
    // Nothing of the secret itself is kept.
    for (const auto& row : sql("SELECT check_hex FROM shared_secret_checks"))
        EXPECT_EQ(row[0].get<std::string>().find(first.storage_secret), std::string::npos);
}

}  // namespace
