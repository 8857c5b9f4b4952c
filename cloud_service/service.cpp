#include "cloud_service/service.hpp"

#include <httplib.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "cloud_service/api.hpp"
#include "common/canonical_json.hpp"
#include "common/crypto.hpp"

namespace cloud {

namespace {

constexpr std::size_t MAX_BODY = 16u << 20;
constexpr std::size_t MAX_ARCHIVE = 64u << 20;
// How long a call waits for a database that went away, well inside the device's 15 s.
constexpr auto RETRY_BUDGET = std::chrono::seconds(3);

std::vector<std::string> split_path(const std::string& p) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        if (j > i) out.push_back(p.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// The server ended the session (shutdown, restart, still starting) or the link failed.
bool connection_lost(const std::string& state) {
    return state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03";
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

struct Service::Servers {
    std::unique_ptr<httplib::Server> http;
    std::unique_ptr<httplib::SSLServer> https;
    std::vector<std::thread> threads;
};

Service::Service(Config config)
    : cfg_(std::move(config)), pool_(cfg_.database_url, cfg_.pool_size),
      storage_(std::make_unique<FileStorage>(cfg_.storage_dir)), mail_(make_mail(cfg_)),
      servers_(std::make_unique<Servers>()) {
    {
        auto conn = pool_.get();
        pg::migrate(*conn, cfg_.migrations_dir);
        if (cfg_.shared_secrets) check_shared_secrets(*conn);
    }
    register_auth_routes(*this);
    register_lease_routes(*this);
    register_data_routes(*this);
    register_document_routes(*this);
    register_sync_routes(*this);
    register_migration_routes(*this);
    register_digest_routes(*this);
    register_app_routes(*this);
}

Service::~Service() { stop(); }

void Service::check_shared_secrets(pqxx::connection& conn) {
    // Forms signed by one replica are checked by another, and codes mailed by one are verified
    // by another: a replica with its own secret would refuse what the others hand out.
    const std::pair<const char*, const std::string*> secrets[] = {{"STORAGE_SECRET_FILE", &cfg_.storage_secret},
                                                                  {"OTP_SECRET_FILE", &cfg_.otp_secret}};
    pqxx::work tx(conn);
    tx.exec("LOCK TABLE shared_secret_checks IN EXCLUSIVE MODE");
    for (const auto& [name, secret] : secrets) {
        const std::string check = crypto::to_hex(crypto::hmac_sha256(*secret, "quorvina-cloud shared secret check"));
        auto row = tx.exec_params("SELECT check_hex FROM shared_secret_checks WHERE name = $1", name);
        if (row.empty()) {
            tx.exec_params("INSERT INTO shared_secret_checks (name, check_hex) VALUES ($1, $2)", name, check);
        } else if (!crypto::equal_constant_time(row[0][0].as<std::string>(), check)) {
            throw std::runtime_error(std::string(name) +
                                     " holds another secret than the replicas already using this database; every replica "
                                     "must be given the same secret files (to change them on purpose, stop every replica and "
                                     "empty the table shared_secret_checks)");
        }
    }
    tx.commit();
}

void Service::add_route(const std::string& method, const std::string& pattern, RouteHandler handler) {
    routes_.push_back({method, split_path(pattern), std::move(handler)});
}

web::Response Service::handle(web::Request& req) {
    try {
        const auto parts = split_path(req.path());
        bool path_known = false;
        for (const auto& r : routes_) {
            if (r.parts.size() != parts.size()) continue;
            std::map<std::string, std::string> args;
            bool match = true;
            for (std::size_t i = 0; i < parts.size() && match; ++i) {
                const std::string& p = r.parts[i];
                if (p.size() > 2 && p.front() == '<' && p.back() == '>') args[p.substr(1, p.size() - 2)] = parts[i];
                else match = p == parts[i];
            }
            if (!match) continue;
            path_known = true;
            if (r.method != req.method() && !(r.method == "GET" && req.method() == "HEAD")) continue;
            req.view_args_ = std::move(args);
            const std::size_t limit = req.path() == "/sync/upload" ? MAX_ARCHIVE : MAX_BODY;
            if (req.body().size() > limit) return error_response(413, "payload_too_large", "The body is too large.");
            // A connection that died under a statement took its transaction with it: nothing was
            // applied, so the call runs again on a fresh connection rather than answering 503, on
            // which a device drops its pending write. The first retry is at once (a stale pooled
            // connection); while the database restarts, retries follow for a few seconds. A
            // COMMIT lost on the way is in doubt: the call runs again too, since every write
            // either replays by its operation id or is harmless to repeat, and mail goes out
            // only after its commit.
            const auto started = std::chrono::steady_clock::now();
            for (int attempt = 0;; ++attempt) {
                try {
                    return r.handler(*this, req);
                } catch (const pqxx::broken_connection&) {
                } catch (const pqxx::in_doubt_error&) {
                } catch (const pqxx::sql_error& e) {
                    if (!connection_lost(e.sqlstate())) throw;
                }
                if (std::chrono::steady_clock::now() - started > RETRY_BUDGET) {
                    std::cerr << "database unreachable: " << req.method() << " " << req.path() << "\n";
                    return error_response(503, "unavailable", "The service is unavailable.");
                }
                if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
        if (path_known) return error_response(405, "method_not_allowed", "This address does not take that method.");
        return error_response(404, "not_found", "No such endpoint.");
    } catch (const ApiError& e) {
        return error_response(e);
    } catch (const pqxx::broken_connection& e) {
        std::cerr << "database unreachable: " << req.method() << " " << req.path() << ": " << e.what() << "\n";
        return error_response(503, "unavailable", "The service is unavailable.");
    } catch (const pqxx::sql_error& e) {
        // A lock or statement that ran past its timeout, or a lost race the database broke off:
        // nothing was applied, and the caller may try again.
        const std::string state = e.sqlstate();
        if (state == "55P03" || state == "57014" || state == "40001" || state == "40P01" || connection_lost(state)) {
            std::cerr << "busy: " << req.method() << " " << req.path() << ": " << e.what() << "\n";
            return error_response(503, "unavailable", "The service is busy; try again.");
        }
        std::cerr << "request failed: " << req.method() << " " << req.path() << ": " << e.what() << "\n";
        return error_response(500, "internal_error", "Something went wrong on our side.");
    } catch (const std::exception& e) {
        std::cerr << "request failed: " << req.method() << " " << req.path() << ": " << e.what() << "\n";
        return error_response(500, "internal_error", "Something went wrong on our side.");
    }
}

Account Service::authenticate(const web::Request& req) {
    auto conn = pool_.get();
    pqxx::work tx(*conn);
    Account a = authenticate(tx, req);
    tx.commit();
    return a;
}

Account Service::authenticate(pqxx::work& tx, const web::Request& req) {
    const std::string h = req.header("authorization");
    if (h.size() < 8 || lower(h.substr(0, 7)) != "bearer ") fail(401, "unauthorized", "Sign in first.");
    const std::string token = h.substr(7);
    if (token.empty() || token.size() > 200) fail(401, "unauthorized", "Sign in first.");
    const std::string hash = crypto::sha256_hex(token);
    auto rows = tx.exec_params(
        "SELECT s.revoked, s.created_us, s.last_used_us, a.id::text, a.email, a.created_at, a.head_cursor, a.pruned_floor, a.lease_counter "
        "FROM sessions s JOIN accounts a ON a.id = s.account_id WHERE s.token_hash = $1",
        hash);
    if (rows.empty()) fail(401, "unauthorized", "Sign in first.");
    const auto& r = rows[0];
    if (r[0].as<bool>()) fail(401, "session_revoked", "This session was signed out.");
    const std::int64_t now = now_us(), day = 86400LL * 1000000;
    if (now - r[1].as<std::int64_t>() > 365 * day || now - r[2].as<std::int64_t>() > 90 * day)
        fail(401, "unauthorized", "The session has expired; sign in again.");
    // The idle clock counts in days, so touching it once an hour is plenty.
    if (now - r[2].as<std::int64_t>() > 3600LL * 1000000)
        tx.exec_params("UPDATE sessions SET last_used_us = $2 WHERE token_hash = $1", hash, now);
    Account a;
    a.id = r[3].as<std::string>();
    a.email = r[4].as<std::string>();
    a.created_at = r[5].as<std::string>();
    a.head = r[6].as<std::int64_t>();
    a.floor = r[7].as<std::int64_t>();
    a.lease_counter = r[8].as<std::int64_t>();
    return a;
}

Account Service::lock_account(pqxx::work& tx, const std::string& account_id) {
    auto rows = tx.exec_params(
        "SELECT id::text, email, created_at, head_cursor, pruned_floor, lease_counter FROM accounts WHERE id = $1 FOR UPDATE",
        account_id);
    if (rows.empty()) fail(401, "unauthorized", "Sign in first.");
    Account a;
    a.id = rows[0][0].as<std::string>();
    a.email = rows[0][1].as<std::string>();
    a.created_at = rows[0][2].as<std::string>();
    a.head = rows[0][3].as<std::int64_t>();
    a.floor = rows[0][4].as<std::int64_t>();
    a.lease_counter = rows[0][5].as<std::int64_t>();
    return a;
}

Json lease_body(std::int64_t generation, std::int64_t expires_us) {
    return {{"lease_generation", generation},
            {"expires_at", time_text(expires_us)},
            {"timing", {{"heartbeat_seconds", HEARTBEAT_SECONDS}, {"lease_seconds", LEASE_SECONDS}}},
            {"server_time", time_text(now_us())}};
}

void Service::fence(pqxx::work& tx, const Account& acct, const Json& device_id, const Json& generation, bool extend) {
    std::optional<std::string> dev;
    if (device_id.is_string()) dev = parse_uuid(device_id.get<std::string>());
    std::int64_t gen = 0;
    if (is_int(generation) && !(generation.is_number_unsigned() && generation.get<std::uint64_t>() > INT64_MAX))
        gen = generation.get<std::int64_t>();
    auto rows = tx.exec_params(
        "SELECT device_id::text, generation, expires_us, released, display_name, platform_info, app_version, acquired_us, "
        "heartbeat_us, activity_us FROM leases WHERE account_id = $1",
        acct.id);
    if (!dev || gen < 1 || rows.empty() || rows[0][3].as<bool>())
        fail(409, "lease_required", "Acquire the device lease first.");
    const auto& l = rows[0];
    const std::int64_t now = now_us();
    const bool live = now < l[2].as<std::int64_t>();
    const std::string holder = l[0].as<std::string>();
    if (live && holder != *dev) refuse_in_use(tx, acct);
    if (!live || holder != *dev || l[1].as<std::int64_t>() != gen)
        fail(409, "lease_expired", "The device lease has ended; acquire it again.");
    const std::int64_t extended = now + LEASE_SECONDS * 1000000;
    if (extend && extended > l[2].as<std::int64_t>())
        tx.exec_params("UPDATE leases SET expires_us = $2 WHERE account_id = $1", acct.id, extended);
}

void Service::refuse_in_use(pqxx::work& tx, const Account& acct) {
    auto l = tx.exec_params1(
        "SELECT display_name, platform_info, app_version, acquired_us, heartbeat_us, activity_us, expires_us FROM leases "
        "WHERE account_id = $1",
        acct.id);
    auto t = [&](int i) { return l[i].is_null() ? Json(nullptr) : Json(time_text(l[i].as<std::int64_t>())); };
    // What the user needs to decide on a takeover; never the holder's id or generation.
    Json lease = {{"display_name", l[0].as<std::string>()}, {"platform_info", l[1].as<std::string>()},
                  {"app_version", l[2].as<std::string>()}, {"acquired_at", t(3)}, {"last_heartbeat_at", t(4)},
                  {"last_activity_at", t(5)}, {"expires_at", t(6)}};
    throw ApiError(409, "device_in_use", "Another device is using this account.", Json::object(), {{"lease", lease}});
}

std::string Service::fingerprint(const Json& body) {
    Json b = body;
    if (b.is_object()) b.erase("lease_generation");
    return crypto::sha256_hex(canonical_json::dump(b));
}

std::optional<Json> Service::replay(pqxx::work& tx, const Account& acct, const std::string& operation_id, const std::string& fp) {
    auto rows = tx.exec_params("SELECT fingerprint, response FROM operations WHERE account_id = $1 AND operation_id = $2", acct.id,
                               operation_id);
    if (rows.empty()) return std::nullopt;
    if (rows[0][0].as<std::string>() != fp)
        fail(409, "operation_id_reused", "This operation id was used for a different request.");
    Json r = Json::parse(rows[0][1].as<std::string>());
    if (r.contains("next_cursor") && is_int(r["next_cursor"]))
        r["next_cursor"] = std::max(r["next_cursor"].get<std::int64_t>(), acct.head);
    return r;
}

void Service::remember(pqxx::work& tx, const Account& acct, const std::string& operation_id, const std::string& fp, const Json& response) {
    tx.exec_params("INSERT INTO operations (account_id, operation_id, fingerprint, response, created_us) VALUES ($1, $2, $3, $4, $5)",
                   acct.id, operation_id, fp, response.dump(), now_us());
}

bool Service::migration_open(pqxx::work& tx, const Account& acct) {
    return !tx.exec_params("SELECT 1 FROM migrations WHERE account_id = $1 AND status IN ('started', 'uploading', 'verified')",
                           acct.id).empty();
}

bool Service::rate_allow(pqxx::work& tx, const std::string& bucket, int limit, std::int64_t window_us) {
    const std::int64_t now = now_us();
    tx.exec_params("SELECT pg_advisory_xact_lock(hashtext($1))", bucket);
    tx.exec_params("DELETE FROM rate_events WHERE bucket = $1 AND at_us < $2", bucket, now - window_us);
    auto n = tx.exec_params1("SELECT count(*) FROM rate_events WHERE bucket = $1", bucket)[0].as<int>();
    if (n >= limit) return false;
    tx.exec_params("INSERT INTO rate_events (bucket, at_us) VALUES ($1, $2)", bucket, now);
    return true;
}

// ---- serving ----

namespace {

web::Request to_request(const httplib::Request& h) {
    web::Request req;
    req.method_ = h.method;
    req.path_ = h.path;
    req.body_ = h.body;
    req.remote_addr_ = h.remote_addr;
    for (const auto& [k, v] : h.headers) req.headers_.emplace(lower(k), v);
    for (const auto& [k, v] : h.params) req.args_.emplace(k, v);
    auto q = h.target.find('?');
    if (q != std::string::npos) req.query_string_ = h.target.substr(q + 1);
    return req;
}

void to_response(const web::Response& r, httplib::Response& out) {
    out.status = r.status;
    for (const auto& [k, v] : r.headers) out.set_header(k.c_str(), v);
    if (r.status != 204 && r.status != 304) out.set_content(r.body, r.content_type.c_str());
}

}  // namespace

web::Response storage_post(Service& s, const web::Request& head, const httplib::ContentReader& reader);

bool Service::bind() {
    auto setup = [this](httplib::Server& svr, bool tls) {
        const int threads = std::max(4, cfg_.threads);
        svr.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
        svr.set_payload_max_length(MAX_ARCHIVE);
        svr.set_keep_alive_max_count(10000);
        svr.set_tcp_nodelay(true);
        svr.set_read_timeout(30, 0);
        svr.set_socket_options([](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof yes);
        });
        auto handler = [this](const httplib::Request& h, httplib::Response& res) {
            web::Request req = to_request(h);
            to_response(handle(req), res);
        };
        svr.Get(".*", handler);
        svr.Delete(".*", handler);
        // The storage form is read as it arrives, so that its size is refused before the body.
        svr.Post(".*", [this, handler, tls](const httplib::Request& h, httplib::Response& res, const httplib::ContentReader& reader) {
            if (h.path.rfind("/storage/uploads/", 0) == 0) {
                web::Request req = to_request(h);
                // The form carries its signature and the file in the clear: it is taken over
                // TLS only, ours or the proxy's in front of us.
                if (!tls && !(cfg_.trust_proxy && lower(req.header("x-forwarded-proto")) == "https")) {
                    to_response(error_response(404, "not_found", "No such endpoint."), res);
                    res.set_header("Connection", "close");
                    return;
                }
                try {
                    to_response(storage_post(*this, req, reader), res);
                } catch (const ApiError& e) {
                    to_response(error_response(e), res);
                    // A refusal may come before the body was read: the connection cannot carry
                    // another request after it.
                    res.set_header("Connection", "close");
                } catch (const std::exception& e) {
                    std::cerr << "storage upload failed: " << e.what() << "\n";
                    to_response(error_response(500, "internal_error", "Something went wrong on our side."), res);
                    res.set_header("Connection", "close");
                }
                return;
            }
            if (h.is_multipart_form_data()) {
                to_response(error_response(400, "invalid_request", "The body must be JSON."), res);
                res.set_header("Connection", "close");
                return;
            }
            std::string body;
            bool ok = reader([&](const char* data, size_t n) {
                body.append(data, n);
                return true;
            });
            if (!ok) {
                if (res.status != 413) res.status = 400;
                return;
            }
            auto& mh = const_cast<httplib::Request&>(h);
            mh.body = std::move(body);
            handler(h, res);
        });
        svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return;
            const bool big = res.status == 413;
            Json body = {{"ok", false},
                         {"error", {{"code", big ? "payload_too_large" : res.status == 404 ? "not_found" : "invalid_request"},
                                    {"message", big ? "The body is too large." : "Bad request."},
                                    {"details", Json::object()}}}};
            res.set_content(body.dump(), "application/json");
        });
        svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            res.status = 500;
            res.set_content(R"({"ok":false,"error":{"code":"internal_error","message":"Something went wrong on our side.","details":{}}})",
                            "application/json");
        });
    };
    servers_->http = std::make_unique<httplib::Server>();
    setup(*servers_->http, false);
    http_port_ = cfg_.listen_port == 0 ? servers_->http->bind_to_any_port(cfg_.listen_host)
                                       : (servers_->http->bind_to_port(cfg_.listen_host, cfg_.listen_port) ? cfg_.listen_port : -1);
    if (http_port_ <= 0) return false;
    if (cfg_.tls_port >= 0) {
        servers_->https = std::make_unique<httplib::SSLServer>(cfg_.tls_cert_file.c_str(), cfg_.tls_key_file.c_str());
        if (!servers_->https->is_valid()) return false;
        setup(*servers_->https, true);
        tls_port_ = cfg_.tls_port == 0 ? servers_->https->bind_to_any_port(cfg_.tls_host)
                                       : (servers_->https->bind_to_port(cfg_.tls_host, cfg_.tls_port) ? cfg_.tls_port : -1);
        if (tls_port_ <= 0) return false;
        // A form URL names the port actually bound.
        if (cfg_.tls_port == 0 && cfg_.storage_base_url.empty() == false &&
            cfg_.storage_base_url.size() > 2 && cfg_.storage_base_url.substr(cfg_.storage_base_url.size() - 2) == ":0")
            cfg_.storage_base_url = cfg_.storage_base_url.substr(0, cfg_.storage_base_url.size() - 1) + std::to_string(tls_port_);
    }
    return true;
}

void Service::serve() {
    if (servers_->https) servers_->threads.emplace_back([this] { servers_->https->listen_after_bind(); });
    servers_->http->listen_after_bind();
    for (auto& t : servers_->threads)
        if (t.joinable()) t.join();
    servers_->threads.clear();
}

void Service::stop() {
    if (!servers_) return;
    if (servers_->http) servers_->http->stop();
    if (servers_->https) servers_->https->stop();
}

}  // namespace cloud
