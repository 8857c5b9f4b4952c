#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "cloud_service/config.hpp"
#include "cloud_service/mail.hpp"
#include "cloud_service/pg.hpp"
#include "cloud_service/storage.hpp"
#include "common/json.hpp"
#include "web/http.hpp"

// The service: its settings, connections, storage and mail, the route table, and what every
// account-changing call shares (the account lock, the lease fence, stored operations).
namespace cloud {

struct Account {
    std::string id, email, created_at;
    std::int64_t head = 0, floor = 0, lease_counter = 0;
    Json json() const { return {{"id", id}, {"email", email}, {"created_at", created_at}, {"display_name", nullptr}}; }
};

class Service;
using RouteHandler = std::function<web::Response(Service&, web::Request&)>;

class Service {
public:
    explicit Service(Config config);
    ~Service();

    // Answers one request; never throws.
    web::Response handle(web::Request& req);

    // Serves HTTP (and HTTPS when configured) until stop(). Binds first: returns false when a
    // port cannot be had. Port 0 picks a free one, read back through http_port()/tls_port().
    bool bind();
    void serve();  // blocks
    void stop();
    int http_port() const { return http_port_; }
    int tls_port() const { return tls_port_; }

    const Config& config() const { return cfg_; }
    pg::Pool& pool() { return pool_; }
    Storage& storage() { return *storage_; }
    MailTransport* mail() { return mail_.get(); }
    // Puts another transport in place before serving (a test's stand-in for a mail server).
    void set_mail(std::unique_ptr<MailTransport> mail) { mail_ = std::move(mail); }

    // The account of the bearer token; 401 otherwise.
    Account authenticate(const web::Request& req);
    // The same inside the caller's transaction (one connection and commit for the whole call).
    Account authenticate(pqxx::work& tx, const web::Request& req);
    // Locks the account row for the rest of the transaction (the per-account serialisation).
    Account lock_account(pqxx::work& tx, const std::string& account_id);

    // Passes or refuses a call made under a lease; extends the lease of a passing call.
    // `extend` false: the caller sets the expiry itself.
    void fence(pqxx::work& tx, const Account& acct, const Json& device_id, const Json& generation, bool extend = true);

    [[noreturn]] void refuse_in_use(pqxx::work& tx, const Account& acct);

    // A stored answer of this operation id, or nullopt; operation_id_reused when the body differs.
    std::optional<Json> replay(pqxx::work& tx, const Account& acct, const std::string& operation_id, const std::string& fingerprint);
    void remember(pqxx::work& tx, const Account& acct, const std::string& operation_id, const std::string& fingerprint, const Json& response);
    // SHA-256 of the canonical body without its lease generation.
    static std::string fingerprint(const Json& body);

    // True when the account has a migration that is not committed or aborted.
    bool migration_open(pqxx::work& tx, const Account& acct);

    // Counts an event in a sliding window; false when `limit` events already fall in it.
    bool rate_allow(pqxx::work& tx, const std::string& bucket, int limit, std::int64_t window_us);

    void add_route(const std::string& method, const std::string& pattern, RouteHandler handler);

private:
    void check_shared_secrets(pqxx::connection& conn);
    struct Route {
        std::string method;
        std::vector<std::string> parts;  // "<name>" matches one segment
        RouteHandler handler;
    };
    Config cfg_;
    pg::Pool pool_;
    std::unique_ptr<Storage> storage_;
    std::unique_ptr<MailTransport> mail_;
    std::vector<Route> routes_;
    struct Servers;
    std::unique_ptr<Servers> servers_;
    int http_port_ = -1, tls_port_ = -1;
};

// Route registration, one function per area.
void register_auth_routes(Service& s);
void register_lease_routes(Service& s);
void register_data_routes(Service& s);
void register_document_routes(Service& s);
void register_sync_routes(Service& s);
void register_migration_routes(Service& s);
void register_digest_routes(Service& s);
void register_app_routes(Service& s);

// Mails today's schedule to every account whose practice asks for it and whose time has come.
void send_scheduled_digests(Service& s);

// The lease answer shared by acquire, heartbeat and takeover.
Json lease_body(std::int64_t generation, std::int64_t expires_us);
constexpr std::int64_t LEASE_SECONDS = 120;
constexpr std::int64_t HEARTBEAT_SECONDS = 30;

}  // namespace cloud
