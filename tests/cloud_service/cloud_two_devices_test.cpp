// Two installations of the app (two data folders, two processes) on one account against the
// real service: the lease moves between them, edits follow it, a fenced device saves nothing,
// and a save whose answer was lost applies exactly once when it is sent again.
#include <gtest/gtest.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <httplib.h>

#include <filesystem>
#include <regex>

#include "cloud_fixture.hpp"
#include "device_app_fixture.hpp"
#include "device_proxy_fixture.hpp"

namespace fs = std::filesystem;
using namespace cloud_test;

namespace {

std::string client_id_of(DeviceApp& d, const std::string& name) {
    const Json rows = d.query("SELECT id FROM clients WHERE name = '" + name + "'");
    return rows.empty() ? "" : rows[0][0].get<std::string>();
}

std::string unescape_html(std::string v) {
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&#x27;", "'"}, {"&amp;", "&"}})
        for (auto at = v.find(from); at != std::string::npos; at = v.find(from, at + to.size())) v.replace(at, from.size(), to);
    return v;
}

// The fields the session page would send again, read from its resubmission form.
httplib::Params resubmission_of(const std::string& page) {
    httplib::Params out;
    const auto form = page.find("id=\"cloud-retry-submission\"");
    if (form == std::string::npos) return out;
    const std::string part = page.substr(form, page.find("</form>", form) - form);
    static const std::regex hidden(R"re(<input type="hidden" name="([^"]*)" value="([^"]*)">)re");
    for (std::sregex_iterator it(part.begin(), part.end(), hidden), end; it != end; ++it)
        out.emplace(unescape_html((*it)[1]), unescape_html((*it)[2]));
    return out;
}

}  // namespace

TEST(CloudTwoDevices, LeaseEditsTakeoverFenceAndExactlyOnceRetry) {
    if (!fs::exists(project_root() + "/seed/diet-base-production.db")) GTEST_SKIP() << "no seed database built";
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
    // The fence refused a change the cloud never had: nothing of it is left to send later.
    EXPECT_EQ(a.count("SELECT count(*) FROM cloud_write_pending"), 0);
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
    const std::string lost_page = res->body;
    const std::string operation = b.query("SELECT operation_uuid FROM cloud_write_pending")[0][0].get<std::string>();
    auto lost = Json::parse(b.http().Get("/app/cloud/status")->body);
    // The lease is fine, so the page may resend; the feed must not bring the record in first.
    EXPECT_EQ(lost["state"], "ready") << lost.dump();
    EXPECT_EQ(b.count("SELECT count(*) FROM clients WHERE name = 'Ravi Iyer'"), 0);

    // The connection is back, and the dietitian first saves something else: the lost save is
    // asked about under its own operation id before that edit is made on top of it.
    proxy.clear();
    res = b.post_form("/clients/" + asha + "/edit", {{"name", "Asha Rao"}, {"gender", "female"}, {"age", "35"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302) << res->body;
    EXPECT_EQ(b.count("SELECT count(*) FROM clients WHERE name = 'Ravi Iyer'"), 1);
    EXPECT_EQ(b.count("SELECT count(*) FROM clients WHERE name = 'Asha Rao' AND age = 35"), 1);
    EXPECT_EQ(b.count("SELECT count(*) FROM cloud_write_pending"), 0);

    // The session page sends the form again as it captured it: the cloud had the save, so the
    // page answers as the first submission would have and nothing is made a second time.
    res = b.post_form("/clients/new", resubmission_of(lost_page));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302) << res->body;
    const std::string ravi_id = client_id_of(b, "Ravi Iyer");
    EXPECT_EQ(res->get_header_value("Location"), "/clients/" + ravi_id);
    EXPECT_EQ(b.count("SELECT count(*) FROM clients WHERE name = 'Ravi Iyer'"), 1);
    const Json in_cloud = sql("SELECT count(*) FROM records r JOIN accounts a ON a.id = r.account_id WHERE a.email = '" + s.email +
                              "' AND r.entity = 'client' AND r.deleted_at IS NULL AND r.data LIKE '%Ravi Iyer%'");
    EXPECT_EQ(in_cloud[0][0], "1");
    const Json ops = sql("SELECT count(*) FROM operations WHERE operation_id = '" + operation + "'");
    EXPECT_EQ(ops[0][0], "1");
    // The notice the first submission gave comes with that answer.
    const std::string cookie = res->get_header_value("Set-Cookie");
    ASSERT_FALSE(cookie.empty());
    res = b.http().Get(res->get_header_value("Location"), {{"Cookie", cookie.substr(0, cookie.find(';'))}});
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("Client added."), std::string::npos);
}

// A save whose answer was lost is still known after the app is closed: the pending write is
// asked about before the first change pull of the next start, so the record arrives once.
// One left unanswered for more than a day is dropped without being sent.
TEST(CloudTwoDevices, ALostSaveOutlivesARestartAndADayOldOneExpires) {
    if (!fs::exists(project_root() + "/seed/diet-base-production.db")) GTEST_SKIP() << "no seed database built";
    auto& svc = running().service();
    Proxy proxy(svc.http_port());
    const Session s = new_account();
    std::string operation;
    fs::path dir;
    {
        DeviceApp a("restart", s, proxy.port(), {.keep_dir = true});
        dir = a.dir();
        auto res = a.http().Get("/cloud/session");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 302) << res->body.substr(0, 300);
        ASSERT_TRUE(a.http().Get("/clients"));  // the account's starter content goes first
        proxy.fail_after([](const httplib::Request& req, const httplib::Result*, httplib::Response& out) {
            if (req.path != "/v1/data/mutations") return false;
            Proxy::cut(out);
            return true;
        });
        res = a.post_form("/clients/new", {{"name", "Meera Pillai"}, {"gender", "female"}, {"age", "29"}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 503);
        ASSERT_EQ(a.count("SELECT count(*) FROM cloud_write_pending"), 1);
        operation = a.query("SELECT operation_uuid FROM cloud_write_pending")[0][0].get<std::string>();
        a.kill_now();
    }
    const std::string expired = "11111111-2222-4333-8444-555555555555";
    {
        // The same change once more under another operation id, first sent two days ago: were
        // it sent, the cloud would make the client a second time.
        SQLite::Database db((dir / "diet.db").string(), SQLite::OPEN_READWRITE);
        SQLite::Statement ins(db,
                              "INSERT INTO cloud_write_pending (request_hash, operation_uuid, mutations_json, created_at) "
                              "SELECT 'expired', ?, mutations_json, CAST(strftime('%s', 'now') AS INTEGER) - 2 * 86400 "
                              "FROM cloud_write_pending");
        ins.bind(1, expired);
        ASSERT_EQ(ins.exec(), 1);
    }
    proxy.clear();

    DeviceApp again("restart", s, proxy.port(), {.dir = dir});
    auto res = again.http().Get("/cloud/session");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 302) << res->body.substr(0, 300);
    EXPECT_EQ(again.count("SELECT count(*) FROM clients WHERE name = 'Meera Pillai'"), 1);
    EXPECT_EQ(again.count("SELECT count(*) FROM cloud_write_pending"), 0);
    const Json in_cloud = sql("SELECT count(*) FROM records r JOIN accounts a ON a.id = r.account_id WHERE a.email = '" + s.email +
                              "' AND r.entity = 'client' AND r.deleted_at IS NULL AND r.data LIKE '%Meera Pillai%'");
    EXPECT_EQ(in_cloud[0][0], "1");
    EXPECT_EQ(sql("SELECT count(*) FROM operations WHERE operation_id = '" + operation + "'")[0][0], "1");
    EXPECT_EQ(sql("SELECT count(*) FROM operations WHERE operation_id = '" + expired + "'")[0][0], "0");
}

// A page that is not the service's answer (a captive portal answering 200) may stand where the
// cloud's answer to a committed save should have been: the save stays pending, and the
// session page's resubmission finds it applied instead of making the client again.
TEST(CloudTwoDevices, ASaveAnsweredByAStrangePageIsNeverMadeTwice) {
    if (!fs::exists(project_root() + "/seed/diet-base-production.db")) GTEST_SKIP() << "no seed database built";
    auto& svc = running().service();
    Proxy proxy(svc.http_port());
    const Session s = new_account();
    DeviceApp a("portal", s, proxy.port());
    auto res = a.http().Get("/cloud/session");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 302) << res->body.substr(0, 300);
    ASSERT_TRUE(a.http().Get("/clients"));  // the account's starter content goes first
    proxy.fail_after([](const httplib::Request& req, const httplib::Result*, httplib::Response& out) {
        if (req.path != "/v1/data/mutations") return false;
        out.status = 200;
        out.set_content("<html><body>Captive portal</body></html>", "text/html");
        return true;
    });
    res = a.post_form("/clients/new", {{"name", "Kiran Das"}, {"gender", "male"}, {"age", "52"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_NE(res->body.find("Internet connection lost."), std::string::npos);
    EXPECT_EQ(a.count("SELECT count(*) FROM cloud_write_pending"), 1);
    EXPECT_EQ(a.count("SELECT count(*) FROM clients WHERE name = 'Kiran Das'"), 0);
    proxy.clear();

    const std::string page = res->body;
    res = a.post_form("/clients/new", resubmission_of(page));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302) << res->body.substr(0, 300);
    EXPECT_EQ(a.count("SELECT count(*) FROM clients WHERE name = 'Kiran Das'"), 1);
    EXPECT_EQ(a.count("SELECT count(*) FROM cloud_write_pending"), 0);
    const Json in_cloud = sql("SELECT count(*) FROM records r JOIN accounts a ON a.id = r.account_id WHERE a.email = '" + s.email +
                              "' AND r.entity = 'client' AND r.deleted_at IS NULL AND r.data LIKE '%Kiran Das%'");
    EXPECT_EQ(in_cloud[0][0], "1");
}
