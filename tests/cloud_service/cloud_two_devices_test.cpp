// Two installations of the app (two data folders, two processes) on one account against the
// real service: the lease moves between them, edits follow it, a fenced device saves nothing,
// and a save whose answer was lost applies exactly once when it is sent again.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <SQLiteCpp/SQLiteCpp.h>

#include "cloud_fixture.hpp"
#include "device_proxy_fixture.hpp"
#include "common/crypto.hpp"

namespace fs = std::filesystem;
using namespace cloud_test;

namespace {

std::string root() { return std::getenv("QUORVINA_ROOT") ? std::getenv("QUORVINA_ROOT") : "."; }
std::string bin() {
    const char* b = std::getenv("QUORVINA_BIN");
    return b ? b : root() + "/build/quorvina";
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One installation: a new data folder made as the installer does, signed in to `s`.
class DeviceApp {
public:
    DeviceApp(const std::string& name, const Session& s, int cloud_port) {
        dir_ = fs::temp_directory_path() / ("quorvina-device-" + name + "-" + crypto::to_hex(crypto::random_bytes(4)));
        fs::create_directories(dir_ / "uploads");
        fs::copy_file(root() + "/seed/diet-base-production.db", dir_ / "diet.db");
        {
            SQLite::Database db((dir_ / "diet.db").string(), SQLite::OPEN_READWRITE);
            db.exec("INSERT OR REPLACE INTO cloud_sync_state (id, data_mode, last_cursor) VALUES (1, 'fresh', 0)");
        }
        std::ofstream(dir_ / ".auth.json") << Json{{"token", s.token}, {"account", {{"email", s.email}}}}.dump();
        const fs::path log = dir_ / "out.txt";
        pid_ = fork();
        if (pid_ == 0) {
            const std::map<std::string, std::string> env = {
                {"DIET_DB", (dir_ / "diet.db").string()}, {"AUTH_FILE", (dir_ / ".auth.json").string()},
                {"QUORVINA_UPLOAD_DIR", (dir_ / "uploads").string()}, {"CLOUD_BASE_URL", "http://127.0.0.1:" + std::to_string(cloud_port)},
                {"CLOUD_MODE", "1"}, {"DEVICE_LOCK_ENABLED", "1"}, {"RECORD_SYNC_ENABLED", "1"}, {"CLOUD_DOCUMENTS_ENABLED", "0"},
                {"LEGACY_BLOB_SYNC_ENABLED", "0"}, {"PORT", "0"}, {"QUORVINA_ROOT", root()}};
            for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            FILE* out = std::fopen(log.c_str(), "w");
            dup2(fileno(out), 1);
            dup2(fileno(out), 2);
            execl(bin().c_str(), bin().c_str(), "serve", static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 600 && port_ == 0; ++i) {
            usleep(50 * 1000);
            const std::string out = read_file(log);
            const auto at = out.find("http://127.0.0.1:");
            if (at != std::string::npos) port_ = std::atoi(out.c_str() + at + 17);
        }
        if (port_ == 0) throw std::runtime_error("device did not start: " + read_file(log));
        http_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        http_->set_read_timeout(60);
    }
    ~DeviceApp() {
        kill(pid_, SIGTERM);
        int st = 0;
        waitpid(pid_, &st, 0);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    httplib::Client& http() { return *http_; }
    httplib::Result post_form(const std::string& path, const httplib::Params& fields) { return http_->Post(path, fields); }
    // Reads this installation's cache as it is on disk.
    Json query(const std::string& sql) {
        SQLite::Database db((dir_ / "diet.db").string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, sql);
        Json rows = Json::array();
        while (q.executeStep()) {
            Json row = Json::array();
            for (int i = 0; i < q.getColumnCount(); ++i)
                row.push_back(q.getColumn(i).isNull() ? Json() : Json(q.getColumn(i).getString()));
            rows.push_back(row);
        }
        return rows;
    }
    long long count(const std::string& sql) { return std::stoll(query(sql)[0][0].get<std::string>()); }

private:
    fs::path dir_;
    pid_t pid_ = 0;
    int port_ = 0;
    std::unique_ptr<httplib::Client> http_;
};

std::string client_id_of(DeviceApp& d, const std::string& name) {
    const Json rows = d.query("SELECT id FROM clients WHERE name = '" + name + "'");
    return rows.empty() ? "" : rows[0][0].get<std::string>();
}

}  // namespace

TEST(CloudTwoDevices, LeaseEditsTakeoverFenceAndExactlyOnceRetry) {
    if (!fs::exists(root() + "/seed/diet-base-production.db")) GTEST_SKIP() << "no seed database built";
    auto& svc = running().service();
    Proxy proxy(svc.http_port());
    const Session s = new_account();
    DeviceApp a("a", s, proxy.port());
    DeviceApp b("b", s, proxy.port());

    // Device A takes the lease, builds its cache from the account and edits.
    auto res = a.http().Get("/cloud/session");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 302) << res->body;
    res = a.post_form("/clients/new", {{"name", "Asha Rao"}, {"gender", "female"}, {"age", "34"}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 302) << res->body;
    const std::string asha = client_id_of(a, "Asha Rao");
    ASSERT_FALSE(asha.empty());
    // The route's redirect named the clone's new id, and the cache kept it.
    EXPECT_NE(res->get_header_value("Location").find("/clients/" + asha), std::string::npos);
    res = a.post_form("/clients/" + asha + "/plans/new", {{"name", "Asha week one"}, {"days", "3"}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 302) << res->body;
    EXPECT_EQ(a.count("SELECT count(*) FROM diet_plans WHERE name = 'Asha week one'"), 1);
    // The week with a food in it, kept as a template: a record of its own, whose food and its
    // "or" choice are the catalog's rows on every device.
    const std::string plan = a.query("SELECT id FROM diet_plans WHERE name = 'Asha week one'")[0][0];
    const Json dishes = a.query("SELECT id FROM dishes WHERE source = 'INDB' AND calories > 0 ORDER BY id LIMIT 2");
    ASSERT_EQ(dishes.size(), 2u);
    const long long main_dish = std::stoll(dishes[0][0].get<std::string>()), or_dish = std::stoll(dishes[1][0].get<std::string>());
    const Json week = {{"meals", {{{"day", 1}, {"slot", "lunch"}, {"dish_id", main_dish}, {"servings", 1},
                                   {"alternatives", {{{"dish_id", or_dish}, {"servings", 1}}}}}}}};
    res = a.http().Post("/plans/" + plan + "/save", week.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    res = a.post_form("/plans/" + plan + "/save-template", {{"name", "Three-day PCOS"}, {"tags", "pcos"}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 302) << res->body;
    EXPECT_EQ(a.count("SELECT count(*) FROM plan_templates WHERE name = 'Three-day PCOS'"), 1);
    EXPECT_EQ(a.count("SELECT count(*) FROM cloud_entity_map WHERE entity_type = 'plan_template' AND deleted_at IS NULL"), 1);
    EXPECT_EQ(a.count("SELECT count(*) FROM cloud_write_pending"), 0);

    // Device B is refused, takes over after confirming, and sees A's edits.
    res = b.http().Get("/cloud/session");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("This account is currently active on another device."), std::string::npos);
    EXPECT_NE(res->body.find("/app/cloud/takeover"), std::string::npos);
    res = b.post_form("/app/cloud/takeover", {{"return_to", "/clients"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    res = b.http().Get("/cloud/session?return_to=/clients");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "/clients");
    EXPECT_EQ(b.count("SELECT count(*) FROM clients WHERE name = 'Asha Rao'"), 1);
    EXPECT_EQ(b.count("SELECT count(*) FROM diet_plans WHERE name = 'Asha week one'"), 1);
    const Json kept = b.query("SELECT tags_json, items_json FROM plan_templates WHERE name = 'Three-day PCOS'");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0][0], "[\"pcos\"]");
    const Json items = Json::parse(kept[0][1].get<std::string>());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["dish_id"], main_dish);
    EXPECT_EQ(items[0]["alternatives"][0]["dish_id"], or_dish);

    // A's next save is fenced off: nothing changes locally, and A learns it lost the account.
    res = a.post_form("/clients/" + asha + "/edit", {{"name", "Asha Menon"}, {"gender", "female"}, {"age", "34"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_NE(res->body.find("The cloud did not confirm this change. No local changes were saved."), std::string::npos);
    EXPECT_EQ(a.count("SELECT count(*) FROM clients WHERE name = 'Asha Rao'"), 1);
    auto status = a.http().Get("/app/cloud/status");
    ASSERT_TRUE(status);
    const Json st = Json::parse(status->body);
    EXPECT_EQ(st["ok"], false);
    EXPECT_EQ(st["state"], "account_in_use");
    res = a.http().Post("/app/cloud/heartbeat", R"({"activity": true})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);

    // The cloud handles B's save but the answer is lost, twice: B's cache is as it was, the
    // page offers to send the form again, and the pending write keeps its operation id.
    proxy.fail_after([](const httplib::Request& req, const httplib::Result*, httplib::Response& out) {
        if (req.path != "/v1/data/mutations") return false;
        Proxy::cut(out);
        return true;
    });
    const httplib::Params ravi = {{"name", "Ravi Iyer"}, {"gender", "male"}, {"age", "41"}};
    res = b.post_form("/clients/new", ravi);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_NE(res->body.find("Internet connection lost. Quorvina will continue automatically when the connection returns."), std::string::npos);
    EXPECT_NE(res->body.find("cloud-retry-submission"), std::string::npos);
    // The route already announced the save; that notice must not survive the refusal.
    EXPECT_EQ(res->body.find("Client added."), std::string::npos);
    EXPECT_EQ(b.count("SELECT count(*) FROM clients WHERE name = 'Ravi Iyer'"), 0);
    EXPECT_EQ(b.count("SELECT count(*) FROM cloud_write_pending"), 1);
    const std::string operation = b.query("SELECT operation_uuid FROM cloud_write_pending")[0][0].get<std::string>();
    auto lost = Json::parse(b.http().Get("/app/cloud/status")->body);
    // The lease is fine, so the page may resend; the feed must not bring the record in first.
    EXPECT_EQ(lost["state"], "ready") << lost.dump();
    EXPECT_EQ(b.count("SELECT count(*) FROM clients WHERE name = 'Ravi Iyer'"), 0);

    // The connection is back: the same form applies once, under the same operation id.
    proxy.clear();
    res = b.post_form("/clients/new", ravi);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302) << res->body;
    EXPECT_EQ(b.count("SELECT count(*) FROM clients WHERE name = 'Ravi Iyer'"), 1);
    EXPECT_EQ(b.count("SELECT count(*) FROM cloud_write_pending"), 0);
    const Json in_cloud = sql("SELECT count(*) FROM records r JOIN accounts a ON a.id = r.account_id WHERE a.email = '" + s.email +
                              "' AND r.entity = 'client' AND r.deleted_at IS NULL AND r.data LIKE '%Ravi Iyer%'");
    EXPECT_EQ(in_cloud[0][0], "1");
    const Json ops = sql("SELECT count(*) FROM operations WHERE operation_id = '" + operation + "'");
    EXPECT_EQ(ops[0][0], "1");
}
