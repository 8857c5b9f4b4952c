#include "cluster_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>

#include <pqxx/pqxx>

#include "cloud/cloud_client.hpp"
#include "cloud_service/oidc.hpp"
#include "common/crypto.hpp"

namespace cc = cloud_client;

namespace cluster {

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

bool retryable(int status) { return status == 0 || status == 502 || status == 503 || status == 504; }

std::string root() {
    const char* r = std::getenv("QUORVINA_ROOT");
    return r ? r : ".";
}

}  // namespace

Env open(const std::string& dir) {
    std::ifstream in(dir + "/cluster.env");
    if (!in) throw std::runtime_error("no cluster in " + dir + ": start one with scripts/cloud-cluster.sh start");
    std::map<std::string, std::string> kv;
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    Env e;
    e.dir = dir;
    e.base_url = kv["BASE_URL"];
    e.ca_file = kv["CA_FILE"];
    e.database_url = kv["DATABASE_URL"];
    e.nginx_port = std::stoi(kv["NGINX_PORT"]);
    e.replica_port = std::stoi(kv["REPLICA_PORT"]);
    e.replicas = std::stoi(kv["REPLICAS"]);
    setenv("CLOUD_BASE_URL", e.base_url.c_str(), 1);
    setenv("CLOUD_CA_FILE", e.ca_file.c_str(), 1);
    return e;
}

int control(const Env& env, const std::string& command, const std::string& args) {
    // Our own script and our own folder names: nothing here comes from outside the test.
    const std::string line = root() + "/scripts/cloud-cluster.sh " + command + " '" + env.dir + "' " + args;
    const int rc = std::system(line.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
}

std::vector<Practice> practices(const Env& env, int count) {
    std::vector<Practice> out;
    pqxx::connection db(env.database_url);
    for (int i = 0; i < count; ++i) {
        Practice p;
        pqxx::work tx(db);
        Json account;
        p.token = cloud::open_session(tx, "practice-" + crypto::to_hex(crypto::random_bytes(6)) + "@example.org", std::nullopt,
                                      std::nullopt, &account);
        tx.commit();
        p.account_id = account["id"].get<std::string>();
        p.device_id = crypto::uuid4();
        for (int tries = 0;; ++tries) {
            auto r = cc::acquire_device(p.token, p.device_id, "Practice laptop", "linux", "1.0.0");
            if (r.status == 200) {
                p.generation = r.data["lease_generation"].get<long long>();
                break;
            }
            if (tries > 50) throw std::runtime_error("acquire failed through nginx: " + std::to_string(r.status) + " " + r.data.dump());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        out.push_back(std::move(p));
    }
    return out;
}

Writers::Writers(std::vector<Practice>& practices, int clients)
    : practices_(practices), clients_(clients), acked_(practices.size()) {}

void Writers::start() {
    stop_ = false;
    for (int c = 0; c < clients_; ++c) threads_.emplace_back([this, c] { run(c); });
}

void Writers::stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
}

std::vector<Attempt> Writers::attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
}

void Writers::run(int client) {
    std::vector<Attempt> mine;
    auto flush = [&] {
        std::lock_guard lock(mu_);
        attempts_.insert(attempts_.end(), mine.begin(), mine.end());
        mine.clear();
    };
    for (std::size_t n = 0; !stop_; ++n) {
        const std::size_t p = (static_cast<std::size_t>(client) + n * static_cast<std::size_t>(clients_)) % practices_.size();
        const Practice& pr = practices_[p];
        const std::string op = crypto::uuid4();
        const Json muts = Json::array({{{"entity", "client"}, {"action", "create"}, {"entity_id", nullptr}, {"expected_version", 0},
                                        {"temp_id", "c"}, {"data", {{"name", op}, {"notes", std::string(120, 'n')}}}}});
        const auto give_up = Clock::now() + std::chrono::seconds(30);
        for (;;) {
            const auto t = Clock::now();
            auto r = cc::mutate_records(pr.token, op, pr.device_id, pr.generation, muts);
            mine.push_back({t, r.status, ms_between(t, Clock::now())});
            if (r.status == 200) {
                std::lock_guard lock(mu_);
                acked_[p].push_back(op);
                ++acked_count_;
                break;
            }
            if (!retryable(r.status) || Clock::now() > give_up) {
                ++abandoned_;
                std::cerr << "write abandoned: " << r.status << " " << r.data.dump() << "\n";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (mine.size() > 256) flush();
    }
    flush();
}

std::vector<std::string> verify(std::vector<Practice>& practices, const std::vector<std::vector<std::string>>& acked) {
    std::vector<std::string> faults;
    for (std::size_t i = 0; i < practices.size(); ++i) {
        const Practice& p = practices[i];
        std::map<std::string, int> created;
        long long after = 0, expect = 1;
        for (int tries = 0;;) {
            auto r = cc::record_changes(p.token, p.device_id, p.generation, after, 500);
            if (r.status != 200) {
                if (retryable(r.status) && ++tries < 50) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                faults.push_back(p.account_id + ": feed answered " + std::to_string(r.status));
                break;
            }
            for (const auto& c : r.data["changes"]) {
                const long long cursor = c["cursor"].get<long long>();
                if (cursor != expect)
                    faults.push_back(p.account_id + ": cursor " + std::to_string(cursor) + " where " + std::to_string(expect) + " was due");
                expect = cursor + 1;
                if (c["action"] == "create") ++created[c["data"]["name"].get<std::string>()];
            }
            after = r.data["next_cursor"].get<long long>();
            if (r.data["has_more"] != true) break;
        }
        for (const auto& [name, n] : created)
            if (n > 1) faults.push_back(p.account_id + ": operation " + name + " applied " + std::to_string(n) + " times");
        for (const auto& op : acked[i])
            if (!created.count(op)) faults.push_back(p.account_id + ": acknowledged operation " + op + " is missing");
    }
    return faults;
}

Figures figures(const std::vector<Attempt>& attempts, Clock::time_point from, Clock::time_point to) {
    Figures f;
    std::vector<double> ms;
    for (const auto& a : attempts) {
        if (a.at < from || a.at >= to) continue;
        ++f.calls;
        if (a.status != 200) ++f.failures;
        ms.push_back(a.ms);
    }
    f.seconds = std::chrono::duration<double>(to - from).count();
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    f.p50 = pct(0.50);
    f.p99 = pct(0.99);
    return f;
}

double recovery_seconds(const std::vector<Attempt>& attempts, Clock::time_point fault) {
    double last = 0;
    for (const auto& a : attempts)
        if (a.at >= fault && a.status != 200)
            last = std::max(last, std::chrono::duration<double>(a.at - fault).count() + a.ms / 1000);
    return last;
}

Loiterers::Loiterers(const Env& env, int idle) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(env.nginx_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < idle; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            break;
        }
        idle_.push_back(fd);
    }
    slow_ = std::thread([this, addr, ca = env.ca_file] {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        SSL* ssl = nullptr;
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_connect(ssl) == 1) {
                const std::string request =
                    "POST /v1/data/mutations HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n";
                for (std::size_t i = 0; !stop_ && i < request.size(); ++i) {
                    if (SSL_write(ssl, &request[i], 1) != 1) break;
                    ++slow_sent_;
                    for (int k = 0; k < 10 && !stop_; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
        }
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
        SSL_CTX_free(ctx);
    });
}

Loiterers::~Loiterers() {
    stop_ = true;
    if (slow_.joinable()) slow_.join();
    for (int fd : idle_) ::close(fd);
}

}  // namespace cluster
