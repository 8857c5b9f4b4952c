// Signing in and out of the app against the real service: the e-mail code, the browser
// sign-in's return, the gate in front of every page, and bad input at each step.
#include <SQLiteCpp/SQLiteCpp.h>

#include <functional>
#include <map>

#include "cloud/access/sign_in_service.hpp"
#include "cloud/auth_store.hpp"
#include "cloud/runtime/cloud_runtime_service.hpp"
#include "cloud_fixture.hpp"
#include "common/crypto.hpp"
#include "support/test_app.hpp"
#include "web/http.hpp"

using namespace cloud_test;
namespace sis = sign_in_service;

namespace {

// The app in cloud record mode over a fresh cache, against the service of this test binary.
struct CloudApp {
    CloudApp() {
        running();
        {
            SQLite::Database db(server.data().db().string(), SQLite::OPEN_READWRITE);
            db.exec("INSERT OR REPLACE INTO cloud_sync_state (id, data_mode, last_cursor) VALUES (1, 'fresh', 0)");
        }
        cloud_runtime_service::configure({true, true, true, false, false});
        cloud_runtime_service::reset_runtime();
    }
    ~CloudApp() {
        cloud_runtime_service::configure({});
        sis::configure({});
        sis::take_desktop_nonce();
    }
    test_support::TestServer server;
};

// A browser: keeps this app's cookies between requests and can follow one redirect.
struct Browser {
    explicit Browser(CloudApp& app) : Browser(app.server.port()) {}
    explicit Browser(int port) : port(port), http("127.0.0.1", port) {}
    // A second tab: the same cookies, its own connection.
    Browser tab() const {
        Browser t(port);
        t.cookies = cookies;
        return t;
    }
    int port;
    httplib::Client http;
    std::map<std::string, std::string> cookies;

    httplib::Headers headers() const {
        std::string c;
        for (const auto& [k, v] : cookies) c += (c.empty() ? "" : "; ") + k + "=" + v;
        return c.empty() ? httplib::Headers{} : httplib::Headers{{"Cookie", c}};
    }
    httplib::Result keep(httplib::Result r) {
        if (!r) return r;
        for (const auto& [k, v] : r->headers) {
            if (k != "Set-Cookie") continue;
            const std::string pair = v.substr(0, v.find(';'));
            const auto eq = pair.find('=');
            if (v.find("Max-Age=0") != std::string::npos) cookies.erase(pair.substr(0, eq));
            else cookies[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
        return r;
    }
    httplib::Result get(const std::string& path) { return keep(http.Get(path, headers())); }
    // Browsers post forms as multipart/form-data.
    httplib::Result post(const std::string& path, const std::map<std::string, std::string>& fields = {}) {
        httplib::MultipartFormDataItems items;
        for (const auto& [k, v] : fields) items.push_back({k, v, "", ""});
        return keep(http.Post(path, headers(), items));
    }
    // The page a redirect leads to (its body).
    std::string follow(const httplib::Result& r) {
        if (!r || r->status != 302) return "";
        auto page = get(r->get_header_value("Location"));
        return page ? page->body : "";
    }
};

std::string escaped(const std::string& v) {
    std::string out;
    char buf[4];
    for (unsigned char c : v) {
        if (std::isalnum(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string fresh_email() { return "dietitian-" + crypto::to_hex(crypto::random_bytes(5)) + "@example.org"; }

std::string mailed_code(const std::string& email) {
    auto r = cloud_client::request("GET", "/dev/mailbox/latest?to=" + email);
    EXPECT_EQ(r.status, 200) << r.data.dump();
    return r.data.value("code", "");
}

// Asks for a code in `b`; the code that was mailed.
std::string ask_code(Browser& b, const std::string& email) {
    auto r = b.post("/auth/email/request", {{"email", email}});
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->get_header_value("Location"), "/login/verify");
    return mailed_code(email);
}

std::string live_leases(const std::string& email) {
    return sql("SELECT count(*) FROM leases l JOIN accounts a ON a.id = l.account_id WHERE a.email = '" + email +
               "' AND NOT l.released")[0][0]
        .get<std::string>();
}

bool shows(const std::string& page, const std::string& notice) { return page.find(web::escape_html(notice)) != std::string::npos; }

// The service as unreachable as a switched-off router makes it, for the length of a scope.
struct ServiceDown {
    std::string saved = std::getenv("CLOUD_BASE_URL");
    ServiceDown() { setenv("CLOUD_BASE_URL", "http://127.0.0.1:9", 1); }
    ~ServiceDown() { setenv("CLOUD_BASE_URL", saved.c_str(), 1); }
};

}  // namespace

TEST(CloudSignIn, EmailCodeGatesSignsInAndSignsOut) {
    CloudApp app;
    Browser b(app);
    // Signed out, every page but the sign-in ones and static files leads to sign-in.
    for (const char* page : {"/", "/clients", "/settings", "/no-such-page", "/cloud/session"}) {
        auto r = b.get(page);
        ASSERT_TRUE(r) << page;
        EXPECT_EQ(r->status, 302) << page;
        EXPECT_EQ(r->get_header_value("Location"), "/login") << page;
    }
    auto css = b.get("/static/style.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(css->status, 200);
    auto login = b.get("/login");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 200);
    EXPECT_NE(login->body.find("action=\"/auth/email/request\""), std::string::npos);
    EXPECT_EQ(login->body.find("/auth/google/start"), std::string::npos) << "the service has no identity provider";
    EXPECT_EQ(login->body.find("cloud_heartbeat.js"), std::string::npos);

    const std::string email = fresh_email();
    auto r = b.post("/auth/email/request", {{"email", "  " + email.substr(0, 2) + "X" + email.substr(2) + "  "}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Location"), "/login/verify");
    // The address is trimmed and lower-cased before it goes anywhere.
    const std::string mixed = email.substr(0, 2) + "x" + email.substr(2);
    auto verify_page = b.get("/login/verify");
    ASSERT_TRUE(verify_page);
    EXPECT_EQ(verify_page->status, 200);
    EXPECT_NE(verify_page->body.find("di***@example.org"), std::string::npos);
    EXPECT_EQ(verify_page->body.find(mixed), std::string::npos) << "the full address is not shown";

    r = b.post("/auth/email/verify", {{"otp", " " + mailed_code(mixed) + " "}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->get_header_value("Location"), "/");
    ASSERT_TRUE(auth_store::is_logged_in());
    EXPECT_EQ(auth_store::account()["email"], mixed);

    // Signed in, the gate takes the lease for this device and lets the pages through.
    auto home = b.get("/");
    ASSERT_TRUE(home);
    EXPECT_EQ(home->status, 200) << home->get_header_value("Location");
    EXPECT_NE(home->body.find("class=\"account-email\""), std::string::npos);
    EXPECT_NE(home->body.find(mixed), std::string::npos);
    EXPECT_NE(home->body.find("cloud_heartbeat.js"), std::string::npos);
    auto login_again = b.get("/login");
    ASSERT_TRUE(login_again);
    EXPECT_EQ(login_again->get_header_value("Location"), "/");
    auto settings = b.get("/settings");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->status, 200);
    EXPECT_NE(settings->body.find("id=\"cloud-account\""), std::string::npos);
    EXPECT_NE(settings->body.find("Active on this computer"), std::string::npos);
    EXPECT_NE(settings->body.find(auth_store::device_id().substr(0, 8)), std::string::npos);
    const std::string token = *auth_store::token();
    EXPECT_EQ(settings->body.find(token), std::string::npos);
    EXPECT_EQ(live_leases(mixed), "1");

    // Sign-out releases the lease, ends the session at the service and forgets it here.
    const std::string device = auth_store::device_id();
    r = b.post("/auth/logout");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->get_header_value("Location"), "/login");
    EXPECT_FALSE(auth_store::is_logged_in());
    EXPECT_TRUE(auth_store::account().is_null());
    EXPECT_EQ(auth_store::device_id(), device) << "the device keeps its identity";
    EXPECT_EQ(cloud_client::whoami(token).status, 401);
    EXPECT_EQ(live_leases(mixed), "0");
    auto after = b.get("/clients");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->get_header_value("Location"), "/login");

    // With the service gone, sign-out still signs out.
    const std::string email2 = fresh_email();
    ask_code(b, email2);
    r = b.post("/auth/email/verify", {{"otp", mailed_code(email2)}});
    ASSERT_TRUE(r);
    ASSERT_TRUE(auth_store::is_logged_in());
    {
        ServiceDown down;
        r = b.get("/auth/logout");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->get_header_value("Location"), "/login");
        EXPECT_FALSE(auth_store::is_logged_in());
    }
}

TEST(CloudSignIn, UntilTheDeviceIsReadyPagesLeadToTheSessionPage) {
    CloudApp app;
    Browser b(app);
    const Session other = new_account();
    acquire(other);  // another computer holds this account
    auth_store::set_session(other.token, {{"email", other.email}});
    cloud_runtime_service::reset_runtime();
    for (const char* page : {"/", "/clients/new"}) {
        auto r = b.get(page);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 302) << page;
        EXPECT_EQ(r->get_header_value("Location"), "/cloud/session") << page;
    }
    auto write = b.post("/clients/new", {{"name", "Asha Rao"}});
    ASSERT_TRUE(write);
    EXPECT_EQ(write->get_header_value("Location"), "/cloud/session");
    auto session = b.get("/cloud/session");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->status, 200);
    EXPECT_NE(session->body.find("This account is currently active on another device."), std::string::npos);
    auth_store::clear();
}

// Every refusal names its reason on the page it leads to, stores no session and answers no 500.
TEST(CloudSignIn, BadCodesAddressesAndAnAbsentServiceAreRefused) {
    CloudApp app;
    struct Case {
        const char* name;
        // Runs the step in a fresh browser and returns its answer.
        std::function<httplib::Result(Browser&)> step;
        const char* notice;
        const char* location;
    };
    const std::vector<Case> cases = {
        {"empty address", [](Browser& b) { return b.post("/auth/email/request", {{"email", "   "}}); }, sis::EMPTY_EMAIL, "/login"},
        {"header injection in the address",
         [](Browser& b) { return b.post("/auth/email/request", {{"email", "asha@example.org\r\nBcc: all@evil.example"}}); },
         sis::CODE_NOT_SENT, "/login"},
        {"two addresses", [](Browser& b) { return b.post("/auth/email/request", {{"email", "asha@example.org,all@evil.example"}}); },
         sis::CODE_NOT_SENT, "/login"},
        {"a second code too soon",
         [](Browser& b) {
             const std::string e = fresh_email();
             ask_code(b, e);
             return b.post("/auth/email/request", {{"email", e}});
         },
         sis::CODE_SENT_RECENTLY, "/login"},
        {"service down at the code request",
         [](Browser& b) {
             ServiceDown down;
             return b.post("/auth/email/request", {{"email", fresh_email()}});
         },
         sis::UNREACHABLE, "/login"},
        {"a code without a pending sign-in", [](Browser& b) { return b.post("/auth/email/verify", {{"otp", "123456"}}); },
         sis::NO_PENDING_SIGN_IN, "/login"},
        {"an empty code",
         [](Browser& b) {
             ask_code(b, fresh_email());
             return b.post("/auth/email/verify", {{"otp", "  "}});
         },
         sis::EMPTY_CODE, "/login/verify"},
        {"a wrong code",
         [](Browser& b) {
             const std::string code = ask_code(b, fresh_email());
             return b.post("/auth/email/verify", {{"otp", code == "000000" ? "000001" : "000000"}});
         },
         sis::CODE_REFUSED, "/login/verify"},
        {"not six digits",
         [](Browser& b) {
             ask_code(b, fresh_email());
             return b.post("/auth/email/verify", {{"otp", "12345' OR '1'='1"}});
         },
         sis::CODE_REFUSED, "/login/verify"},
        {"an expired code",
         [](Browser& b) {
             const std::string e = fresh_email();
             const std::string code = ask_code(b, e);
             sql("UPDATE otp_challenges SET expires_us = 0 WHERE email = '" + e + "'");
             return b.post("/auth/email/verify", {{"otp", code}});
         },
         sis::CODE_REFUSED, "/login/verify"},
        {"a code used once already",
         [](Browser& b) {
             const std::string e = fresh_email();
             const std::string code = ask_code(b, e);
             Browser twin = b.tab();  // the same pending sign-in in a second tab
             auto first = twin.post("/auth/email/verify", {{"otp", code}});
             EXPECT_EQ(first->get_header_value("Location"), "/");
             auth_store::clear();
             return b.post("/auth/email/verify", {{"otp", code}});
         },
         sis::CODE_REFUSED, "/login/verify"},
        {"the code of another address",
         [](Browser& b) {
             ask_code(b, fresh_email());
             const std::string e2 = fresh_email();
             const std::string theirs = cloud_client::request_email_otp(e2).status == 200 ? mailed_code(e2) : "";
             return b.post("/auth/email/verify", {{"otp", theirs}});
         },
         sis::CODE_REFUSED, "/login/verify"},
        {"service down at the code check",
         [](Browser& b) {
             const std::string code = ask_code(b, fresh_email());
             ServiceDown down;
             return b.post("/auth/email/verify", {{"otp", code}});
         },
         sis::UNREACHABLE, "/login/verify"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auth_store::clear();
        Browser b(app);
        auto r = c.step(b);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 302) << r->body.substr(0, 300);
        EXPECT_EQ(r->get_header_value("Location"), c.location);
        EXPECT_TRUE(shows(b.follow(r), c.notice));
        EXPECT_FALSE(auth_store::is_logged_in());
        EXPECT_TRUE(auth_store::account().is_null());
    }
    {
        // Without the service the sign-in page says so instead of offering what it cannot do.
        ServiceDown down;
        Browser b(app);
        auto login = b.get("/login");
        ASSERT_TRUE(login);
        EXPECT_EQ(login->status, 200);
        EXPECT_EQ(login->body.find("name=\"email\""), std::string::npos);
        EXPECT_NE(login->body.find("Can't reach the server. Check your internet and try again."), std::string::npos)
            << login->body.substr(0, 2000);
    }
    // A refused code leaves the pending sign-in, so the right one still works.
    Browser b(app);
    const std::string code = ask_code(b, fresh_email());
    b.post("/auth/email/verify", {{"otp", code == "999999" ? "999998" : "999999"}});
    auto r = b.post("/auth/email/verify", {{"otp", code}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Location"), "/");
    EXPECT_TRUE(auth_store::is_logged_in());
    auth_store::clear();
}

TEST(CloudSignIn, AfterSignInOnlyLocalPagesAreFollowed) {
    CloudApp app;
    const std::pair<const char*, const char*> cases[] = {
        {"/clients?q=asha", "/clients?q=asha"},
        {"https://evil.example/", "/"},
        {"//evil.example/", "/"},
        {"/\\evil.example", "/"},
        {"javascript:alert(1)", "/"},
        {"/a\r\nSet-Cookie: x=1", "/"},
    };
    for (const auto& [next, lands] : cases) {
        SCOPED_TRACE(next);
        auth_store::clear();
        Browser b(app);
        auto page = b.get(std::string("/login?next=") + escaped(next));
        ASSERT_TRUE(page);
        const std::string e = fresh_email();
        b.post("/auth/email/request", {{"email", e}, {"next", next}});
        auto r = b.post("/auth/email/verify", {{"otp", mailed_code(e)}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 302);
        EXPECT_EQ(r->get_header_value("Location"), lands);
    }
    auth_store::clear();
}

TEST(CloudSignIn, BrowserSignInReturnIsCheckedAndSingleUse) {
    CloudApp app;
    const Session s = new_account();
    const std::string base = std::getenv("CLOUD_BASE_URL");
    auto start = [&](Browser& b) {
        auto r = b.get("/auth/google/start");
        EXPECT_TRUE(r);
        const std::string loc = r ? r->get_header_value("Location") : "";
        // The client reads Location decoded; the encoding itself is the unit test's.
        const std::string head =
            base + "/auth/google/start?return=http://127.0.0.1:" + std::to_string(app.server.port()) + "/auth/google/done?n=";
        EXPECT_EQ(loc.rfind(head, 0), 0u) << loc;
        return loc.substr(std::min(loc.size(), head.size()));
    };
    auto refused = [&](Browser& b, const std::string& query) {
        SCOPED_TRACE(query);
        auto r = b.get("/auth/google/done" + query);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 302);
        EXPECT_EQ(r->get_header_value("Location"), "/login");
        EXPECT_TRUE(shows(b.follow(r), sis::BROWSER_SIGN_IN_FAILED));
        EXPECT_FALSE(auth_store::is_logged_in());
    };

    // The service sends the browser back with an error while it has no identity provider.
    {
        Browser b(app);
        const std::string nonce = start(b);
        httplib::Client cloud("127.0.0.1", running().service().http_port());
        auto r = cloud.Get(("/auth/google/start?return=" + escaped("http://127.0.0.1:" +
                                                                                       std::to_string(app.server.port()) +
                                                                                       "/auth/google/done?n=" + nonce))
                               .c_str());
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 302);
        const std::string back = r->get_header_value("Location");
        EXPECT_NE(back.find("error=provider_disabled"), std::string::npos);
        refused(b, back.substr(back.find('?')));
    }
    {
        Browser b(app);
        start(b);
        refused(b, "?token=" + s.token);  // no nonce, none matches
    }
    {
        Browser b(app);
        start(b);
        refused(b, "?n=forged-nonce&token=" + s.token);  // another browser's nonce
    }
    {
        Browser b(app);
        const std::string nonce = start(b);
        refused(b, "?n=" + nonce);  // no token
    }
    {
        Browser b(app);
        const std::string nonce = start(b);
        refused(b, "?n=" + nonce + "&error=access_denied&token=" + s.token);
    }
    {
        Browser b(app);
        refused(b, "?n=&token=" + s.token);  // no sign-in started: an empty nonce is no match
    }
    // A good return signs in with the account the service names, once.
    Browser b(app);
    const std::string nonce = start(b);
    auto r = b.get("/auth/google/done?n=" + nonce + "&token=" + s.token);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Location"), "/");
    ASSERT_TRUE(auth_store::is_logged_in());
    EXPECT_EQ(auth_store::account()["email"], s.email);
    auth_store::clear();
    refused(b, "?n=" + nonce + "&token=" + s.token);
}

TEST(CloudSignIn, DesktopWindowFinishesWhatTheSystemBrowserStarted) {
    CloudApp app;
    std::vector<std::string> opened;
    sis::configure({true, [&](const std::string& url) {
                        opened.push_back(url);
                        return true;
                    }});
    const Session s = new_account();
    Browser window(app);
    auto r = window.get("/auth/google/start");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Location"), "/auth/google/waiting");
    ASSERT_EQ(opened.size(), 1u);
    const std::string nonce = opened[0].substr(opened[0].rfind("%3D") + 3);
    auto waiting = window.get("/auth/google/waiting");
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->status, 200);
    auto status = window.get("/auth/google/wait-status");
    ASSERT_TRUE(status);
    EXPECT_EQ(Json::parse(status->body), Json({{"done", false}}));

    // The system browser has none of the window's cookies: the desktop nonce alone is its proof.
    Browser system_browser(app);
    r = system_browser.get("/auth/google/done?n=" + nonce + "&token=" + s.token);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Location"), "/auth/google/finished");
    auto finished = system_browser.get("/auth/google/finished");
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->status, 200);
    EXPECT_EQ(finished->body.find(s.token), std::string::npos);
    status = window.get("/auth/google/wait-status");
    ASSERT_TRUE(status);
    EXPECT_EQ(Json::parse(status->body), Json({{"done", true}, {"next", "/"}}));

    // A second start replaces the first one's nonce.
    auth_store::clear();
    window.get("/auth/google/start");
    window.get("/auth/google/start");
    ASSERT_EQ(opened.size(), 3u);
    const std::string first = opened[1].substr(opened[1].rfind("%3D") + 3);
    r = system_browser.get("/auth/google/done?n=" + first + "&token=" + s.token);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Location"), "/login");
    EXPECT_FALSE(auth_store::is_logged_in());
}
