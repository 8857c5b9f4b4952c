#include "cloud_fixture.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cloud_service/oidc.hpp"
#include "common/crypto.hpp"

namespace cloud_test {

cloud::Config test_config(const std::filesystem::path& dir) {
    const char* url = std::getenv("DATABASE_URL");
    if (!url) throw std::runtime_error("DATABASE_URL is not set: run the test through scripts/with-postgres.sh");
    const char* tls = std::getenv("CLOUD_TLS_DIR");
    if (!tls) throw std::runtime_error("CLOUD_TLS_DIR is not set");
    cloud::Config c;
    c.database_url = url;
    c.listen_host = "127.0.0.1";
    c.listen_port = 0;
    c.tls_host = "127.0.0.1";
    c.tls_port = 0;
    c.tls_cert_file = std::string(tls) + "/server.pem";
    c.tls_key_file = std::string(tls) + "/server.key";
    c.storage_base_url = "https://127.0.0.1:0";
    c.storage_dir = dir / "storage";
    c.migrations_dir = std::filesystem::path(std::getenv("QUORVINA_ROOT") ? std::getenv("QUORVINA_ROOT") : ".") / "cloud_service/migrations";
    c.storage_secret = crypto::to_hex(crypto::random_bytes(32));
    c.otp_secret = crypto::to_hex(crypto::random_bytes(32));
    c.dev_mode = true;
    c.trust_proxy = true;
    c.mail_transport = "dev";
    c.dev_mailbox_dir = dir / "mailbox";
    c.pool_size = 32;
    c.threads = 64;
    return c;
}

namespace {
std::filesystem::path fresh_dir() {
    auto dir = std::filesystem::temp_directory_path() / ("quorvina-cloud-test-" + crypto::to_hex(crypto::random_bytes(6)));
    std::filesystem::create_directories(dir);
    return dir;
}
}  // namespace

int rerun_with_postgres_unless_set(int argc, char** argv) {
    if (std::getenv("DATABASE_URL")) return 0;
    const char* root = std::getenv("QUORVINA_ROOT");
    const std::string script = std::string(root && *root ? root : ".") + "/scripts/with-postgres.sh";
    std::vector<char*> args{const_cast<char*>(script.c_str())};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(script.c_str(), args.data());
    std::perror("with-postgres.sh");
    return 1;
}

Running::Running() : Running(test_config(fresh_dir())) {}

Running::Running(cloud::Config c) {
    dir_ = c.storage_dir.parent_path();
    service_ = std::make_unique<cloud::Service>(c);
    if (!service_->bind()) throw std::runtime_error("the test service could not bind");
    thread_ = std::thread([this] { service_->serve(); });
    setenv("CLOUD_BASE_URL", ("http://127.0.0.1:" + std::to_string(service_->http_port())).c_str(), 1);
    setenv("CLOUD_CA_FILE", (std::string(std::getenv("CLOUD_TLS_DIR")) + "/ca.pem").c_str(), 1);
}

Running::~Running() {
    service_->stop();
    if (thread_.joinable()) thread_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

Running& running() {
    static Running r;
    return r;
}

Session new_account() {
    auto& svc = running().service();
    Session s;
    s.email = "user-" + crypto::to_hex(crypto::random_bytes(6)) + "@example.org";
    auto conn = svc.pool().get();
    pqxx::work tx(*conn);
    Json account;
    s.token = cloud::open_session(tx, s.email, std::nullopt, std::nullopt, &account);
    tx.commit();
    s.account_id = account["id"].get<std::string>();
    return s;
}

std::string new_device_id() { return crypto::uuid4(); }

Device acquire(const Session& s) {
    Device d{new_device_id(), 0};
    auto r = cloud_client::acquire_device(s.token, d.id, "Test laptop", "linux", "1.2.4");
    if (r.status != 200) throw std::runtime_error("acquire failed: " + r.data.dump());
    d.generation = r.data["lease_generation"].get<long long>();
    return d;
}

Json create(const std::string& entity, const std::string& temp_id, Json data) {
    return {{"entity", entity}, {"action", "create"}, {"entity_id", nullptr}, {"expected_version", 0}, {"temp_id", temp_id}, {"data", data}};
}
Json update(const std::string& entity, const std::string& id, int expected, Json data) {
    return {{"entity", entity}, {"action", "update"}, {"entity_id", id}, {"expected_version", expected}, {"data", data}};
}
Json remove(const std::string& entity, const std::string& id, int expected) {
    return {{"entity", entity}, {"action", "delete"}, {"entity_id", id}, {"expected_version", expected}, {"data", nullptr}};
}
Json ref(const std::string& kind, const std::string& id) { return {{"scope", "account"}, {"kind", kind}, {"entity_id", id}}; }
Json temp_ref(const std::string& temp_id, const std::string& kind) {
    Json r = {{"scope", "operation"}, {"temp_id", temp_id}};
    if (!kind.empty()) r["kind"] = kind;
    return r;
}

Json mutate_ok(const Session& s, const Device& d, const Json& mutations) {
    auto r = cloud_client::mutate_records(s.token, crypto::uuid4(), d.id, d.generation, mutations);
    if (r.status != 200) throw std::runtime_error("mutation failed: " + std::to_string(r.status) + " " + r.data.dump());
    return r.data;
}

Json all_changes(const Session& s, const Device& d, long long after, long long limit) {
    Json out = Json::array();
    for (;;) {
        auto r = cloud_client::record_changes(s.token, d.id, d.generation, after, limit);
        if (r.status != 200) throw std::runtime_error("feed failed: " + r.data.dump());
        for (const auto& c : r.data["changes"]) out.push_back(c);
        after = r.data["next_cursor"].get<long long>();
        if (r.data["has_more"] != true) return out;
    }
}

Json sql(const std::string& query) {
    auto conn = running().service().pool().get();
    pqxx::nontransaction q(*conn);
    Json out = Json::array();
    for (const auto& row : q.exec(query)) {
        Json r = Json::array();
        for (const auto& f : row) r.push_back(f.is_null() ? Json(nullptr) : Json(f.as<std::string>()));
        out.push_back(r);
    }
    return out;
}

std::string error_of(const cloud_client::Result& r) { return cloud_client::error_code(r); }

}  // namespace cloud_test
