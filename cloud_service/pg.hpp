#pragma once
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pqxx/pqxx>

// PostgreSQL connections for the request threads, and the schema migrations applied at start.
namespace cloud::pg {

class Pool {
public:
    Pool(std::string url, int size);
    // A connection for the caller alone, returned to the pool when the lease goes away.
    class Lease {
    public:
        Lease(Pool& pool, std::unique_ptr<pqxx::connection> conn) : pool_(&pool), conn_(std::move(conn)) {}
        Lease(Lease&&) = default;
        ~Lease();
        pqxx::connection& operator*() { return *conn_; }
        pqxx::connection* operator->() { return conn_.get(); }

    private:
        Pool* pool_;
        std::unique_ptr<pqxx::connection> conn_;
    };
    Lease get();

private:
    friend class Lease;
    void give_back(std::unique_ptr<pqxx::connection> conn);
    std::unique_ptr<pqxx::connection> open();
    std::string url_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<pqxx::connection>> idle_;
    int free_slots_;
};

// Applies every migrations/NNN_*.sql not yet recorded, in order, each in its own transaction.
// Several replicas starting at once take turns through an advisory lock.
void migrate(pqxx::connection& conn, const std::filesystem::path& dir);

// NULL for an absent text parameter.
inline const char* opt(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

}  // namespace cloud::pg
