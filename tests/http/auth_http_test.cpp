// Sign-in outside cloud mode, and what the system browser may reach of a keyed server.
#include <gtest/gtest.h>

#include "app/app_factory.hpp"
#include "app/launcher.hpp"
#include "cloud/access/sign_in_service.hpp"
#include "cloud/auth_store.hpp"
#include "support/test_app.hpp"

using test_support::TestServer;

TEST(AuthHttp, LocalModeHasNoAccountAndCallsNoOne) {
    // Nothing listens here: any call to the cloud would show as a notice of its own.
    setenv("CLOUD_BASE_URL", "http://127.0.0.1:9", 1);
    TestServer s;
    for (const char* page : {"/", "/clients", "/settings"}) {
        auto res = s.client().Get(page);
        ASSERT_TRUE(res) << page;
        EXPECT_EQ(res->status, 200) << page;
        EXPECT_EQ(res->body.find("account-email"), std::string::npos) << page;
        EXPECT_EQ(res->body.find("cloud_heartbeat.js"), std::string::npos) << page;
        EXPECT_EQ(res->body.find("id=\"cloud-account\""), std::string::npos) << page;
    }
    auto login = s.client().Get("/login");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 200);
    EXPECT_EQ(login->body.find("name=\"email\""), std::string::npos);
    EXPECT_EQ(login->body.find("/auth/google/start"), std::string::npos);

    auto req = s.client().Post("/auth/email/request", httplib::Params{{"email", "asha@example.org"}});
    ASSERT_TRUE(req);
    EXPECT_EQ(req->status, 302);
    EXPECT_EQ(req->get_header_value("Location"), "/login");
    auto start = s.client().Get("/auth/google/start");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->get_header_value("Location"), "/login");
    EXPECT_FALSE(auth_store::is_logged_in());
    auto after = s.client().Get("/login", {{"Cookie", test_support::cookie_from(req)}});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body.find("reach the server"), std::string::npos);
    unsetenv("CLOUD_BASE_URL");
}

TEST(AuthHttp, TheSystemBrowserReachesOnlyItsOwnSignInReturn) {
    test_support::TempDataDir data;
    app_factory::Options o{launcher::session_secret(data.path()), true, 4, "the-window-key"};
    auto app = app_factory::create_app(o);
    auto get = [&](const std::string& path, const std::string& query = "") {
        web::Request req;
        req.method_ = "GET";
        req.path_ = path;
        req.query_string_ = query;
        if (auto eq = query.find('='); eq != std::string::npos) req.args_.emplace(query.substr(0, eq), query.substr(eq + 1));
        return app->handle(req).status;
    };
    sign_in_service::set_desktop_nonce("nonce-of-the-window");
    EXPECT_EQ(get("/clients"), 403);
    EXPECT_EQ(get("/auth/google/done", "n=another-nonce"), 403);
    EXPECT_EQ(get("/auth/google/done"), 403);
    EXPECT_EQ(get("/auth/google/finished"), 200);
    EXPECT_NE(get("/auth/google/done", "n=nonce-of-the-window"), 403);
    // That return spent the nonce.
    EXPECT_EQ(get("/auth/google/done", "n=nonce-of-the-window"), 403);
}
