// The service as it runs for many practices: replicas behind nginx on one PostgreSQL, with 16
// clients writing through nginx while a replica dies, the database restarts, and connections
// loiter at the proxy. Run inside scripts/cloud-cluster-test.sh, which starts the cluster.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cloud/cloud_client.hpp"
#include "cluster_support.hpp"
#include "common/crypto.hpp"

namespace {

constexpr int CLIENTS = 16;

cluster::Env& env() {
    static cluster::Env e = [] {
        const char* dir = std::getenv("CLUSTER_DIR");
        if (!dir) throw std::runtime_error("CLUSTER_DIR is not set: run through scripts/cloud-cluster-test.sh");
        return cluster::open(dir);
    }();
    return e;
}

std::vector<cluster::Practice>& practices() {
    static std::vector<cluster::Practice> p = cluster::practices(env(), 24);
    return p;
}

void expect_sound(cluster::Writers& w) {
    EXPECT_EQ(w.abandoned(), 0);
    EXPECT_GT(w.acknowledged(), 0);
    for (const auto& fault : cluster::verify(practices(), w.acked())) ADD_FAILURE() << fault;
}

void run_for(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

TEST(Cluster, AReplicaKilledMidWriteLosesNothingAndAppliesNothingTwice) {
    cluster::Writers w(practices(), CLIENTS);
    w.start();
    run_for(1.0);
    const auto fault = cluster::Clock::now();
    ASSERT_EQ(cluster::control(env(), "kill-replica", "2"), 0);
    run_for(1.5);
    const auto during = w.acknowledged();
    run_for(1.0);
    EXPECT_GT(w.acknowledged(), during);  // the others carry on
    ASSERT_EQ(cluster::control(env(), "start-replica", "2"), 0);
    run_for(1.0);
    w.stop();
    expect_sound(w);
    const auto f = cluster::figures(w.attempts(), fault, cluster::Clock::now());
    std::printf("replica killed: %lld writes acknowledged, %zu attempts failed after the kill, the last %.2f s after it\n",
                static_cast<long long>(w.acknowledged()), f.failures, cluster::recovery_seconds(w.attempts(), fault));
}

TEST(Cluster, PostgreSQLRestartedMidRunLosesNothing) {
    cluster::Writers w(practices(), CLIENTS);
    w.start();
    run_for(1.0);
    const auto fault = cluster::Clock::now();
    ASSERT_EQ(cluster::control(env(), "restart-db"), 0);
    run_for(3.0);
    const auto after = cluster::Clock::now();
    run_for(1.0);
    w.stop();
    expect_sound(w);
    const auto attempts = w.attempts();
    // In flight during the restart: the retryable 503 or no answer, nothing else.
    for (const auto& a : attempts)
        if (a.status != 200) EXPECT_TRUE(a.status == 503 || a.status == 0) << a.status;
    // The pools reconnected by themselves: the last second is clean.
    EXPECT_EQ(cluster::figures(attempts, after, cluster::Clock::now()).failures, 0u);
    std::printf("database restarted: %lld writes acknowledged, %zu attempts failed, the last %.2f s after the restart\n",
                static_cast<long long>(w.acknowledged()), cluster::figures(attempts, fault, after).failures,
                cluster::recovery_seconds(attempts, fault));
}

TEST(Cluster, ASlowClientAndAThousandIdleConnectionsDoNotHoldUpTheOthers) {
    cluster::Writers w(practices(), CLIENTS);
    cluster::Loiterers loiter(env(), 1000);
    EXPECT_EQ(loiter.open_idle(), 1000);
    const auto from = cluster::Clock::now();
    w.start();
    run_for(3.0);
    w.stop();
    EXPECT_GE(loiter.slow_bytes_sent(), 2);
    const auto f = cluster::figures(w.attempts(), from, cluster::Clock::now());
    EXPECT_EQ(f.failures, 0u);
    expect_sound(w);
    std::printf("with 1000 idle connections and a slow client: %zu writes, p99 %.1f ms\n", f.calls, f.p99);
}

TEST(Cluster, ADocumentGoesThroughNginxToWhicheverReplica) {
    namespace cc = cloud_client;
    const auto& p = practices().front();
    auto c = cc::mutate_records(p.token, "doc-client", p.device_id, p.generation,
                                Json::array({{{"entity", "client"}, {"action", "create"}, {"entity_id", nullptr}, {"expected_version", 0},
                                              {"temp_id", "c"}, {"data", {{"name", "Report owner"}}}}}));
    ASSERT_EQ(c.status, 200) << c.data.dump();
    const std::string bytes = "%PDF-1.4 a small report";
    const std::string path = env().dir + "/report.pdf";
    std::ofstream(path, std::ios::binary) << bytes;
    auto init = cc::initiate_document_upload(p.token, "doc-upload", p.device_id, p.generation,
                                             {{"scope", "client"}, {"category", "medical_report"}, {"title", "Report"},
                                              {"original_filename", "report.pdf"}, {"content_type", "application/pdf"},
                                              {"size_bytes", bytes.size()}, {"sha256_hex", crypto::sha256_hex(bytes)},
                                              {"client_id", c.data["results"][0]["entity_id"]}});
    ASSERT_EQ(init.status, 200) << init.data.dump();
    // The form names nginx; the replica that takes it trusts the proxy's word that it came over TLS.
    EXPECT_EQ(init.data["upload"]["url"].get<std::string>().rfind(env().base_url, 0), 0u);
    auto put = cc::upload_presigned_post(init.data["upload"], path);
    EXPECT_EQ(put.status, 204) << put.data.dump();
    auto fin = cc::finalize_document_upload(p.token, init.data["upload_id"], "doc-finalize", p.device_id, p.generation);
    EXPECT_EQ(fin.status, 200) << fin.data.dump();
}

TEST(Cluster, AReplicaWithOtherSecretsIsRefusedAtStart) {
    const std::string other = env().dir + "/other-secrets";
    ASSERT_EQ(std::system(("mkdir -p '" + other + "' && openssl rand -hex 32 > '" + other + "/storage.secret' && cp '" + env().dir +
                           "/secrets/otp.secret' '" + other + "/'")
                              .c_str()),
              0);
    EXPECT_NE(cluster::control(env(), "start-replica", "9 '" + other + "' 2>/dev/null"), 0);
    std::ifstream log(env().dir + "/replica-9.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("STORAGE_SECRET_FILE holds another secret"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("same secret files"), std::string::npos);
}

}  // namespace
