// Load figures of the cloud service against a local PostgreSQL: mutation throughput under 16
// concurrent clients, feed page and bootstrap times, heartbeat rate. Run by `make bench`; it
// starts its own throwaway PostgreSQL through scripts/with-postgres.sh when DATABASE_URL is unset.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "cloud/cloud_client.hpp"
#include "cloud_fixture.hpp"
#include "common/crypto.hpp"

namespace cc = cloud_client;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Stats {
    std::vector<double> ms;
    void report(const char* what, double seconds) {
        std::sort(ms.begin(), ms.end());
        auto pct = [&](double p) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
        std::printf("%-44s %8zu in %6.2f s = %8.1f /s   p50 %7.2f ms   p99 %7.2f ms\n", what, ms.size(), seconds, ms.size() / seconds,
                    pct(0.50), pct(0.99));
    }
};

Json client_data(int i) {
    return {{"name", "Client " + std::to_string(i)}, {"phone", "98450" + std::to_string(10000 + i % 90000)}, {"goal", "loss"},
            {"medical_conditions", {"Diabetes", "Thyroid"}}, {"notes", std::string(200, 'n')}};
}

}  // namespace

int main(int argc, char** argv) {
    if (cloud_test::rerun_with_postgres_unless_set(argc, argv) != 0) return 1;
    if (!std::getenv("CLOUD_TLS_DIR")) setenv("CLOUD_TLS_DIR", "build/dev-tls", 1);
    std::printf("cloud service load, %u cores\n", std::thread::hardware_concurrency());
    cloud_test::Running svc;
    const int ACCOUNTS = 100, CLIENTS = 16;
    std::vector<cloud_test::Session> sessions;
    std::vector<cloud_test::Device> devices;
    for (int i = 0; i < ACCOUNTS; ++i) {
        sessions.push_back(cloud_test::new_account());
        devices.push_back(cloud_test::acquire(sessions.back()));
    }

    // 1. 50-mutation operations from 16 clients over 100 accounts.
    {
        Stats st;
        std::mutex mu;
        const int OPS_PER_CLIENT = 150;
        auto t0 = Clock::now();
        std::vector<std::thread> ts;
        for (int c = 0; c < CLIENTS; ++c)
            ts.emplace_back([&, c] {
                std::vector<double> mine;
                for (int n = 0; n < OPS_PER_CLIENT; ++n) {
                    const int a = (c + n * CLIENTS) % ACCOUNTS;
                    Json muts = Json::array();
                    for (int m = 0; m < 50; ++m) muts.push_back(cloud_test::create("client", "t" + std::to_string(m), client_data(m)));
                    auto t = Clock::now();
                    auto r = cc::mutate_records(sessions[a].token, crypto::uuid4(), devices[a].id, devices[a].generation, muts);
                    mine.push_back(ms_since(t));
                    if (r.status != 200) std::fprintf(stderr, "mutation failed: %d %s\n", r.status, r.data.dump().c_str());
                }
                std::lock_guard lock(mu);
                st.ms.insert(st.ms.end(), mine.begin(), mine.end());
            });
        for (auto& t : ts) t.join();
        st.report("50-mutation operations, 16 clients", ms_since(t0) / 1000);
    }

    // 2. 250-change feed pages.
    {
        Stats st;
        auto t0 = Clock::now();
        for (int i = 0; i < 200; ++i) {
            const int a = i % ACCOUNTS;
            auto t = Clock::now();
            auto r = cc::record_changes(sessions[a].token, devices[a].id, devices[a].generation, (i * 37) % 900, 250);
            st.ms.push_back(ms_since(t));
            if (r.status != 200 || r.data["changes"].size() != 250) std::fprintf(stderr, "feed page short\n");
        }
        st.report("250-change feed pages", ms_since(t0) / 1000);
    }

    // 3. Bootstrap of an account with 50,000 records in 250-record pages.
    {
        auto s = cloud_test::new_account();
        auto d = cloud_test::acquire(s);
        for (int op = 0; op < 100; ++op) {
            Json muts = Json::array();
            for (int m = 0; m < 500; ++m) muts.push_back(cloud_test::create("client", "t" + std::to_string(m), client_data(op * 500 + m)));
            auto r = cc::mutate_records(s.token, crypto::uuid4(), d.id, d.generation, muts);
            if (r.status != 200) std::fprintf(stderr, "seeding failed: %s\n", r.data.dump().c_str());
        }
        auto t0 = Clock::now();
        long long after = 0, snap = 0, total = 0;
        Stats pages;
        for (;;) {
            auto t = Clock::now();
            auto r = cc::record_bootstrap(s.token, d.id, d.generation, after, 250, snap);
            pages.ms.push_back(ms_since(t));
            if (r.status != 200) {
                std::fprintf(stderr, "bootstrap failed\n");
                break;
            }
            snap = r.data["snapshot_cursor"];
            total += static_cast<long long>(r.data["records"].size());
            if (r.data["has_more"] != true) break;
            after = r.data["next_after"];
        }
        const double secs = ms_since(t0) / 1000;
        std::printf("bootstrap of %lld records in 250-record pages: %.2f s\n", total, secs);
        pages.report("  its pages", secs);
    }

    // 4. Heartbeats from 16 clients.
    {
        Stats st;
        std::mutex mu;
        std::atomic<bool> stop{false};
        auto t0 = Clock::now();
        std::vector<std::thread> ts;
        for (int c = 0; c < CLIENTS; ++c)
            ts.emplace_back([&, c] {
                std::vector<double> mine;
                for (int n = 0; !stop; ++n) {
                    const int a = (c + n * CLIENTS) % ACCOUNTS;
                    auto t = Clock::now();
                    auto r = cc::heartbeat_device(sessions[a].token, devices[a].id, devices[a].generation, n % 2 == 0);
                    mine.push_back(ms_since(t));
                    if (r.status != 200) std::fprintf(stderr, "heartbeat failed\n");
                }
                std::lock_guard lock(mu);
                st.ms.insert(st.ms.end(), mine.begin(), mine.end());
            });
        std::this_thread::sleep_for(std::chrono::seconds(5));
        stop = true;
        for (auto& t : ts) t.join();
        st.report("heartbeats, 16 clients", ms_since(t0) / 1000);
    }
    return 0;
}
