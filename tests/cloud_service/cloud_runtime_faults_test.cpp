// The lease runtime and the write bridge of one device against the real service, with the
// network between them losing, cutting or garbling answers: every fault ends in its state and
// message, the cache untouched, and never an error page.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "cloud/auth_store.hpp"
#include "cloud/runtime/cache_write_lock.hpp"
#include "cloud/runtime/cloud_runtime_service.hpp"
#include "cloud/runtime/record_write_bridge.hpp"
#include "services/clients/clients_service.hpp"
#include "cloud_fixture.hpp"
#include "db/data_store.hpp"
#include "device_proxy_fixture.hpp"
#include "support/test_app.hpp"

using namespace cloud_test;
namespace runtime = cloud_runtime_service;

namespace {

using Answer = std::function<void(httplib::Response&)>;

Answer json_answer(int status, const std::string& body) {
    return [=](httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
    };
}
const Answer CUT = [](httplib::Response& res) { Proxy::cut(res); };
const Answer HTML_500 = [](httplib::Response& res) {
    res.status = 500;
    res.set_content("<html><body>Bad gateway</body></html>", "text/html");
};
const Answer HTML_200 = [](httplib::Response& res) {
    res.status = 200;
    res.set_content("<html><body>Captive portal</body></html>", "text/html");
};
const Answer GARBLED = json_answer(200, "{\"ok\": tru");
const Answer UNAVAILABLE = json_answer(503, R"({"ok":false,"error":{"code":"unavailable","message":"down"}})");

constexpr const char* UNREACHABLE = "Quorvina could not reach the cloud. Check your internet and retry.";
constexpr const char* UNVERIFIED = "Quorvina could not verify the cloud session. Try again.";

// One device in this process: the app on a fresh cache, signed in, its cloud behind a proxy.
struct AppDevice {
    test_support::TestServer server;
    Session session = new_account();
    Proxy proxy{running().service().http_port()};
    std::atomic<int> acquires{0};

    AppDevice() {
        ::setenv("CLOUD_BASE_URL", proxy.base_url().c_str(), 1);
        exec("INSERT OR REPLACE INTO cloud_sync_state (id, data_mode, last_cursor) VALUES (1, 'fresh', 0)");
        auth_store::set_session(session.token, {{"email", session.email}});
        runtime::configure({true, true, true, false, false});
        runtime::reset_runtime();
    }
    ~AppDevice() {
        runtime::configure({});
        runtime::reset_runtime();
        ::setenv("CLOUD_BASE_URL", ("http://127.0.0.1:" + std::to_string(running().service().http_port())).c_str(), 1);
    }
    void exec(const std::string& sql) {
        SQLite::Database db(data_store::db_path(), SQLite::OPEN_READWRITE);
        db.exec(sql);
    }
    long long count(const std::string& sql) {
        SQLite::Database db(data_store::db_path(), SQLite::OPEN_READONLY);
        return db.execAndGet(sql).getInt64();
    }
    std::string mode() {
        SQLite::Database db(data_store::db_path(), SQLite::OPEN_READONLY);
        return db.execAndGet("SELECT data_mode || ':' || last_cursor FROM cloud_sync_state WHERE id = 1").getString();
    }
    // Answers every call to `path` with `answer` before the service hears it.
    void break_path(const std::string& path, Answer answer) {
        proxy.fail_before([=](const httplib::Request& req, const httplib::Result*, httplib::Response& res) {
            if (req.path != path) return false;
            answer(res);
            return true;
        });
    }
};

struct Case {
    const char* name;
    const char* path;
    Answer answer;
    const char* state;
    const char* message;
    const char* error_code;  // "" when the state carries none
};

void expect_state(const Json& s, const Case& c) {
    EXPECT_EQ(s["state"], c.state) << c.name << " " << s.dump();
    EXPECT_EQ(s["message"], c.message) << c.name;
    if (*c.error_code) {
        EXPECT_EQ(s.value("error_code", Json()), c.error_code) << c.name;
    }
}

}  // namespace

TEST(CloudRuntimeFaults, LeaseBootstrapAndFeedFaultsEndInTheirStatesWithTheCacheUntouched) {
    AppDevice d;
    const std::vector<Case> before_ready = {
        {"acquire cut", "/v1/device/acquire", CUT, "connection_lost", UNREACHABLE, ""},
        {"acquire garbled", "/v1/device/acquire", GARBLED, "connection_lost", UNREACHABLE, ""},
        {"acquire html 500", "/v1/device/acquire", HTML_500, "connection_lost", UNVERIFIED, "http_error"},
        {"acquire html 200", "/v1/device/acquire", HTML_200, "connection_lost", UNVERIFIED, "cloud_error"},
        {"acquire 503", "/v1/device/acquire", UNAVAILABLE, "connection_lost", UNVERIFIED, "unavailable"},
        {"acquire without generation", "/v1/device/acquire", json_answer(200, R"({"ok":true,"lease_generation":0,"timing":{}})"),
         "connection_lost", "The server returned an invalid device session. Try again.", ""},
        {"acquire revoked", "/v1/device/acquire", json_answer(401, R"({"ok":false,"error":{"code":"session_revoked"}})"),
         "session_moved", "This session moved to another device. Sign in again to continue.", ""},
        {"bootstrap cut", "/v1/data/bootstrap", CUT, "connection_lost", UNREACHABLE, ""},
        {"bootstrap html 200", "/v1/data/bootstrap", HTML_200, "connection_lost", UNVERIFIED, "cloud_error"},
        {"bootstrap without cursors", "/v1/data/bootstrap", json_answer(200, R"({"ok":true,"records":[],"has_more":false})"),
         "sync_failed", "Quorvina could not safely prepare this device.", ""},
        {"bootstrap without end", "/v1/data/bootstrap",
         json_answer(200, R"({"ok":true,"records":[],"snapshot_cursor":0,"next_after":0,"has_more":true})"), "sync_failed",
         "Quorvina could not safely prepare this device.", ""},
    };
    for (const auto& c : before_ready) {
        d.break_path(c.path, c.answer);
        expect_state(runtime::ensure_ready(true), c);
        EXPECT_EQ(d.mode(), "fresh:0") << c.name;
        EXPECT_EQ(d.count("SELECT count(*) FROM cloud_entity_map"), 0) << c.name;
    }

    d.proxy.clear();
    ASSERT_EQ(runtime::ensure_ready(true)["state"], "ready");
    ASSERT_EQ(d.mode().rfind("records:", 0), 0u);
    const std::string settled = d.mode();
    const long long cursor = std::stoll(settled.substr(8));
    const std::vector<Case> feed = {
        {"feed cut", "/v1/data/changes", CUT, "connection_lost", UNREACHABLE, ""},
        {"feed html 200", "/v1/data/changes", HTML_200, "connection_lost", UNVERIFIED, "cloud_error"},
        {"feed expired", "/v1/data/changes", json_answer(410, R"({"ok":false,"error":{"code":"cursor_expired"}})"),
         "bootstrap_required", "This cache needs a verified cloud rebuild before editing.", ""},
        {"feed page that does not apply", "/v1/data/changes",
         json_answer(200, R"({"ok":true,"changes":[{"cursor":"x"}],"next_cursor":99999,"has_more":false})"), "sync_failed",
         "Cloud changes could not be applied safely. Local editing remains blocked.", ""},
        {"feed without end", "/v1/data/changes",
         json_answer(200, R"({"ok":true,"changes":[],"next_cursor":)" + std::to_string(cursor) + R"(,"has_more":true})"),
         "sync_failed", "Cloud returned too many change pages. Local editing remains blocked.", ""},
        {"heartbeat by another device", "/v1/device/heartbeat",
         json_answer(409, R"({"ok":false,"error":{"code":"device_in_use"},"lease":{"display_name":"Front desk"}})"), "account_in_use",
         "This account is currently active on another device.", ""},
    };
    for (const auto& c : feed) {
        d.break_path(c.path, c.answer);
        // A cached lease is renewed first; the feed's fault survives the acquire that follows.
        if (!auth_store::device_lease().is_object()) runtime::ensure_ready(true);
        expect_state(runtime::ensure_ready(true), c);
        EXPECT_EQ(d.mode(), settled) << c.name;
        d.proxy.clear();
        runtime::ensure_ready(true);
    }
    EXPECT_EQ(runtime::status()["lease"], Json()) << "a ready state carries no lease object";

    // An expired lease is replaced within the same check, with a newer generation.
    const long long old_generation = auth_store::device_lease()["lease_generation"].get<long long>();
    d.break_path("/v1/device/heartbeat", json_answer(409, R"({"ok":false,"error":{"code":"lease_expired"}})"));
    const Json again = runtime::ensure_ready(true);
    EXPECT_EQ(again["state"], "ready") << again.dump();
    EXPECT_GT(auth_store::device_lease()["lease_generation"].get<long long>(), old_generation);

    // The page routes answer with the state, never an error page.
    d.break_path("/v1/device/heartbeat", CUT);
    auto res = d.server.client().Post("/app/cloud/heartbeat", "not json", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);
    EXPECT_EQ(Json::parse(res->body)["state"], "connection_lost");

    // A heartbeat the cloud does not answer within its time reads as unreachable.
    d.proxy.clear();
    ASSERT_EQ(runtime::ensure_ready(true)["state"], "ready");
    d.proxy.fail_before([](const httplib::Request& req, const httplib::Result*, httplib::Response& out) {
        if (req.path != "/v1/device/heartbeat") return false;
        std::this_thread::sleep_for(std::chrono::seconds(7));
        out.status = 200;
        out.set_content(R"({"ok":true,"lease_generation":999,"timing":{}})", "application/json");
        return true;
    });
    const Json slow = runtime::heartbeat(true);
    EXPECT_EQ(slow["state"], "connection_lost");
    EXPECT_EQ(slow["message"], UNREACHABLE);
    EXPECT_NE(auth_store::device_lease()["lease_generation"], 999);
    d.proxy.clear();
}

TEST(CloudRuntimeFaults, RefusedOrLostSavesChangeNothingAndSaySo) {
    AppDevice d;
    ASSERT_EQ(runtime::ensure_ready(true)["state"], "ready");
    auto save = [&](const std::string& name) {
        return d.server.client().Post("/clients/new", httplib::Params{{"name", name}, {"gender", "female"}, {"age", "30"}});
    };
    auto ok = save("First Client");
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->status, 302) << ok->body;
    const std::string first_operation = sql("SELECT o.operation_id FROM operations o JOIN accounts a ON a.id = o.account_id WHERE a.email = '" +
                                            d.session.email + "'")[0][0].get<std::string>();

    const std::string lost = "Internet connection lost. Quorvina will continue automatically when the connection returns.";
    const std::string refused = "The cloud did not confirm this change. No local changes were saved. Please retry.";
    const std::string invalid =
        "The cloud did not accept this change because a value is too long or not allowed. No local changes were saved. Please check your entries and try again.";
    struct SaveCase {
        const char* name;
        std::function<void()> arrange;
        std::string message;
        bool resubmits;
    };
    const std::vector<SaveCase> cases = {
        {"service unavailable", [&] { d.break_path("/v1/data/mutations", UNAVAILABLE); }, refused, false},
        {"validation", [&] { d.break_path("/v1/data/mutations", json_answer(422, R"({"ok":false,"error":{"code":"validation_failed"}})")); }, invalid, false},
        {"html answer", [&] { d.break_path("/v1/data/mutations", HTML_200); }, lost, true},
        {"stale lease generation",
         [&] {
             // The same device acquires again elsewhere in its life: the cached generation is old.
             auto r = cloud_client::acquire_device(d.session.token, auth_store::device_id(), "x", "y", "1");
             ASSERT_EQ(r.status, 200);
         },
         refused, false},
        {"operation id replayed with another body",
         [&] {
             d.proxy.fail_before([&](const httplib::Request& req, const httplib::Result*, httplib::Response& res) {
                 if (req.path != "/v1/data/mutations") return false;
                 Json body = Json::parse(req.body);
                 body["operation_id"] = first_operation;
                 httplib::Client up("127.0.0.1", running().service().http_port());
                 auto r = up.Post(req.path, {{"Authorization", req.get_header_value("Authorization")}}, body.dump(), "application/json");
                 res.status = r->status;
                 res.set_content(r->body, "application/json");
                 return true;
             });
         },
         refused, false},
        {"feed fails after the cloud accepted", [&] { d.break_path("/v1/data/changes", HTML_500); }, lost, true},
        {"unreachable twice", [&] { d.break_path("/v1/data/mutations", CUT); }, lost, true},
    };
    for (const auto& c : cases) {
        const long long clients = d.count("SELECT count(*) FROM clients");
        const std::string sync = d.mode();
        c.arrange();
        auto res = save(std::string("Case ") + c.name);
        d.proxy.clear();
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, 503) << c.name;
        EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << c.name;
        EXPECT_NE(res->body.find(c.message), std::string::npos) << c.name;
        EXPECT_EQ(res->body.find("cloud-retry-submission") != std::string::npos, c.resubmits) << c.name;
        EXPECT_EQ(d.count("SELECT count(*) FROM clients"), clients) << c.name;
        EXPECT_EQ(d.mode(), sync) << c.name;
        d.exec("DELETE FROM cloud_write_pending");
        runtime::ensure_ready(true);
    }

    // A JSON save that fails answers JSON, not a page.
    d.break_path("/v1/data/mutations", UNAVAILABLE);
    auto json_res = d.server.client().Post("/settings/plan-mode", R"({"simple": true})", "application/json");
    d.proxy.clear();
    ASSERT_TRUE(json_res);
    EXPECT_EQ(json_res->status, 503);
    EXPECT_EQ(Json::parse(json_res->body), (Json{{"ok", false}, {"error", refused}}));
}

TEST(CloudRuntimeFaults, TheCacheFollowsTheSignedInAccountAndTheWriteLock) {
    AppDevice d;
    ASSERT_EQ(runtime::ensure_ready(true)["state"], "ready");
    // Work outside a request goes through the same cycle.
    const std::size_t sent = record_write_bridge::commit_outside_request([] {
        clients_service::add_client({{"name", "Outside Request"}, {"gender", "male"}, {"age", "50"}});
    });
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(d.count("SELECT count(*) FROM clients WHERE name = 'Outside Request'"), 1);
    EXPECT_EQ(d.count("SELECT count(*) FROM cloud_entity_map WHERE entity_type = 'client'"), 1);

    // A pull that meets a write in progress leaves the cache to that write.
    const Device other{auth_store::device_id(), auth_store::device_lease()["lease_generation"].get<long long>()};
    const Json c = mutate_ok(d.session, other, Json::array({create("client", "client:1", {{"name", "From Elsewhere"}, {"gender", "female"}})}));
    {
        std::atomic<bool> held{false}, done{false};
        std::thread writer([&] {
            std::lock_guard<std::recursive_timed_mutex> g(cache_write_lock::lock());
            held = true;
            while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(runtime::ensure_ready(true)["state"], "ready");
        EXPECT_EQ(d.count("SELECT count(*) FROM clients WHERE name = 'From Elsewhere'"), 0);
        done = true;
        writer.join();
    }
    EXPECT_EQ(runtime::ensure_ready(true)["changes_applied"], 1);
    EXPECT_EQ(d.count("SELECT count(*) FROM clients WHERE name = 'From Elsewhere'"), 1);

    // Another account signs in: its state starts afresh and the cache is rebuilt for it.
    const Session second = new_account();
    auth_store::set_session(second.token, {{"email", second.email}});
    auth_store::clear_device_lease();
    EXPECT_EQ(runtime::ensure_ready()["state"], "ready");
    EXPECT_EQ(d.count("SELECT count(*) FROM clients"), 0);
    EXPECT_EQ(d.mode().rfind("records:", 0), 0u);

    // Local data of one account is never cleared for another.
    d.exec("UPDATE cloud_sync_state SET data_mode = 'legacy', account_email = 'owner@example.org'");
    d.exec("INSERT INTO clients (name) VALUES ('Only Copy')");
    const Json s = runtime::ensure_ready(true);
    EXPECT_EQ(s["state"], "account_mismatch");
    EXPECT_EQ(s["message"], "Sign in with the account used for this local data.");
    EXPECT_EQ(d.count("SELECT count(*) FROM clients WHERE name = 'Only Copy'"), 1);
    d.exec("UPDATE cloud_sync_state SET account_email = NULL");
    EXPECT_EQ(runtime::ensure_ready(true)["state"], "migration_required");
}
