#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"

// Driving the multi-replica run that scripts/cloud-cluster.sh started: practices signed in
// through nginx, writers that retry as a device does, faults made through the script, and the
// checks that nothing acknowledged was lost or applied twice.
namespace cluster {

using Clock = std::chrono::steady_clock;

struct Env {
    std::string dir, base_url, ca_file, database_url;
    int nginx_port = 0, replica_port = 0, replicas = 0;
};
// Reads <dir>/cluster.env and points the app's cloud client at nginx.
Env open(const std::string& dir);

// Runs scripts/cloud-cluster.sh <command> <dir> <args>; its exit status.
int control(const Env& env, const std::string& command, const std::string& args = "");

struct Practice {
    std::string token, account_id, device_id;
    long long generation = 0;
};
// Accounts with a session (made in the database, as sign-in would) and a lease (through nginx).
std::vector<Practice> practices(const Env& env, int count);

// One write as a device makes it: a single-record operation sent under its operation id, and sent
// again under the same id while the answer is none at all or a retryable 503.
struct Attempt {
    Clock::time_point at;
    int status;
    double ms;
};

class Writers {
public:
    Writers(std::vector<Practice>& practices, int clients);
    void start();
    void stop();  // waits for the writers; an operation in progress finishes its retries
    // Everything so far; safe while running.
    std::vector<Attempt> attempts();
    std::int64_t acknowledged() const { return acked_count_; }
    // Acknowledged operation ids per practice.
    const std::vector<std::vector<std::string>>& acked() const { return acked_; }
    std::int64_t abandoned() const { return abandoned_; }

private:
    void run(int client);
    std::vector<Practice>& practices_;
    int clients_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::vector<Attempt> attempts_;
    std::vector<std::vector<std::string>> acked_;
    std::atomic<std::int64_t> acked_count_{0}, abandoned_{0};
};

// Reads every practice's feed through nginx and checks it: cursors 1, 2, ... to the head with
// nothing missing or repeated; every acknowledged operation's record created exactly once; no
// operation applied twice. Returns the faults found, empty when all is well.
std::vector<std::string> verify(std::vector<Practice>& practices, const std::vector<std::vector<std::string>>& acked);

// Latency and failure figures of the attempts in [from, to).
struct Figures {
    std::size_t calls = 0, failures = 0;
    double seconds = 0, p50 = 0, p99 = 0;
    double per_second() const { return seconds > 0 ? (calls - failures) / seconds : 0; }
};
Figures figures(const std::vector<Attempt>& attempts, Clock::time_point from, Clock::time_point to);
// Seconds from `fault` to the last failed attempt after it (0 when none failed).
double recovery_seconds(const std::vector<Attempt>& attempts, Clock::time_point fault);

// Connections that hold nginx without asking anything: `idle` TCP connections that never speak,
// and one TLS client sending its request a byte a second. Closed by the destructor.
class Loiterers {
public:
    Loiterers(const Env& env, int idle);
    ~Loiterers();
    int open_idle() const { return static_cast<int>(idle_.size()); }
    int slow_bytes_sent() const { return slow_sent_; }

private:
    std::vector<int> idle_;
    std::atomic<bool> stop_{false};
    std::atomic<int> slow_sent_{0};
    std::thread slow_;
};

}  // namespace cluster
