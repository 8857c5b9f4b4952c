// The multi-replica run under load, against a cluster that bench/cloud_cluster.sh started:
//   load:   64 clients over 300 practices writing through nginx for a while; operations/s and
//           latency (run once against one replica and once against three);
//   faults: 16 clients for a minute while a replica is killed, PostgreSQL restarts, and a slow
//           client and 1,000 idle connections sit at nginx; how long errors lasted, and whether
//           anything acknowledged was lost or applied twice.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "cluster_support.hpp"

namespace {

using cluster::Clock;

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

int load(cluster::Env& env, int clients, int accounts, double seconds) {
    auto practices = cluster::practices(env, accounts);
    cluster::Writers w(practices, clients);
    w.start();
    sleep_s(2);  // warm-up: pools filled, sessions touched
    const auto from = Clock::now();
    sleep_s(seconds);
    const auto to = Clock::now();
    w.stop();
    const auto f = cluster::figures(w.attempts(), from, to);
    std::printf("%d replica(s), %d clients over %d practices: %.0f operations/s   p50 %.1f ms   p99 %.1f ms   failures %zu\n",
                env.replicas, clients, accounts, f.per_second(), f.p50, f.p99, f.failures);
    return f.failures == 0 && w.abandoned() == 0 ? 0 : 1;
}

int faults(cluster::Env& env) {
    auto practices = cluster::practices(env, 48);
    cluster::Writers w(practices, 16);
    w.start();
    sleep_s(10);
    const auto base = cluster::figures(w.attempts(), Clock::now() - std::chrono::seconds(8), Clock::now());
    std::printf("baseline: %.0f operations/s   p99 %.1f ms\n", base.per_second(), base.p99);

    const auto kill = Clock::now();
    cluster::control(env, "kill-replica", "2");
    sleep_s(5);
    cluster::control(env, "start-replica", "2");
    sleep_s(10);
    const auto after_kill = cluster::figures(w.attempts(), kill, Clock::now());
    std::printf("replica killed: %zu attempts failed; errors lasted %.2f s after the kill\n", after_kill.failures,
                cluster::recovery_seconds(w.attempts(), kill));

    const auto restart = Clock::now();
    cluster::control(env, "restart-db");
    sleep_s(10);
    const auto after_restart = cluster::figures(w.attempts(), restart, Clock::now());
    std::printf("database restarted: %zu attempts failed; errors lasted %.2f s after the restart; p99 %.1f ms over those 10 s\n",
                after_restart.failures, cluster::recovery_seconds(w.attempts(), restart), after_restart.p99);

    {
        const auto from = Clock::now();
        cluster::Loiterers loiter(env, 1000);
        sleep_s(12);
        const auto f = cluster::figures(w.attempts(), from, Clock::now());
        std::printf("%d idle connections and a slow client (%d bytes sent): %.0f operations/s   p99 %.1f ms   failures %zu\n",
                    loiter.open_idle(), loiter.slow_bytes_sent(), f.per_second(), f.p99, f.failures);
    }
    w.stop();
    const auto faults = cluster::verify(practices, w.acked());
    std::printf("%lld writes acknowledged, %lld abandoned; feed check: %s\n", static_cast<long long>(w.acknowledged()),
                static_cast<long long>(w.abandoned()), faults.empty() ? "every acknowledged write once, no gap or repeat" : "FAULTS");
    for (const auto& f : faults) std::printf("  %s\n", f.c_str());
    return faults.empty() && w.abandoned() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir = std::getenv("CLUSTER_DIR");
    if (!dir || argc < 2) {
        std::fprintf(stderr, "usage: CLUSTER_DIR=<dir> cloud_cluster_bench load [clients accounts seconds] | faults\n");
        return 2;
    }
    auto env = cluster::open(dir);
    const std::string mode = argv[1];
    if (mode == "load")
        return load(env, argc > 2 ? std::atoi(argv[2]) : 64, argc > 3 ? std::atoi(argv[3]) : 300, argc > 4 ? std::atof(argv[4]) : 20);
    if (mode == "faults") return faults(env);
    return 2;
}
