#include "cloud_service/pg.hpp"

#include <poll.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace cloud::pg {

Pool::Pool(std::string url, int size) : url_(std::move(url)), free_slots_(std::max(1, size)) {}

namespace {

// A connection the server has closed (a restart, an administrator, an idle timeout) looks open
// until a statement fails on it. An idle connection is never owed anything, so a socket with
// something to read, or a hang-up, means the server has said goodbye.
bool looks_alive(const pqxx::connection& c) {
    if (!c.is_open()) return false;
    pollfd p{c.sock(), POLLIN, 0};
    if (p.fd < 0) return false;
    const int n = ::poll(&p, 1, 0);
    return n == 0;
}

}  // namespace

std::unique_ptr<pqxx::connection> Pool::open() {
    auto c = std::make_unique<pqxx::connection>(url_);
    // A statement that runs away must not hold the account lock past the device's timeouts.
    c->set_variable("statement_timeout", "10000");
    c->set_variable("lock_timeout", "10000");
    return c;
}

Pool::Lease Pool::get() {
    std::unique_ptr<pqxx::connection> c;
    {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !idle_.empty() || free_slots_ > 0; });
        if (!idle_.empty()) {
            c = std::move(idle_.back());
            idle_.pop_back();
        } else {
            --free_slots_;
        }
    }
    if (c && !looks_alive(*c)) c.reset();
    if (!c) {
        try {
            c = open();
        } catch (...) {
            std::lock_guard lock(mu_);
            ++free_slots_;
            cv_.notify_one();
            throw;
        }
    }
    return Lease(*this, std::move(c));
}

void Pool::give_back(std::unique_ptr<pqxx::connection> conn) {
    std::lock_guard lock(mu_);
    if (conn && conn->is_open()) idle_.push_back(std::move(conn));
    else ++free_slots_;
    cv_.notify_one();
}

Pool::Lease::~Lease() {
    if (conn_) pool_->give_back(std::move(conn_));
}

void migrate(pqxx::connection& conn, const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".sql") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    pqxx::work tx(conn);
    tx.exec("SELECT pg_advisory_xact_lock(7351001)");
    tx.exec("CREATE TABLE IF NOT EXISTS schema_migrations (version int PRIMARY KEY, name text NOT NULL, applied_at timestamptz NOT NULL DEFAULT now())");
    for (const auto& f : files) {
        const std::string name = f.filename().string();
        const int version = std::stoi(name.substr(0, name.find('_')));
        if (!tx.exec_params("SELECT 1 FROM schema_migrations WHERE version = $1", version).empty()) continue;
        std::ifstream in(f);
        std::stringstream sql;
        sql << in.rdbuf();
        tx.exec(sql.str());
        tx.exec_params("INSERT INTO schema_migrations (version, name) VALUES ($1, $2)", version, name);
    }
    tx.commit();
}

}  // namespace cloud::pg
