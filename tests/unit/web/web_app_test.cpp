#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "web/app.hpp"
#include "web/static_files.hpp"

namespace fs = std::filesystem;

namespace {

struct WebAppTest : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("quorvina-web-" + std::to_string(::getpid()));
    std::unique_ptr<web::App> app;

    void SetUp() override {
        fs::create_directories(dir / "templates");
        fs::create_directories(dir / "static" / "fonts");
        std::ofstream(dir / "templates" / "notices.html")
            << "{% for c, m in get_flashed_messages(with_categories=true) %}[{{ c }}:{{ m }}]{% endfor %}";
        std::ofstream(dir / "static" / "style.css") << "body{}";
        app = std::make_unique<web::App>(web::AppConfig{dir / "templates", dir / "static", "k", false});
        app->route("GET", "/clients/<int:client_id>", "client_detail", [](web::Request& r) {
            return web::text("client " + std::to_string(r.view_arg_int("client_id")));
        });
        app->route("GET,POST", "/files/<path:name>", "file_view", [](web::Request& r) { return web::text(r.view_arg("name")); });
        app->route("GET", "/tags/<tag>", "tag_view", [](web::Request& r) { return web::text(r.view_arg("tag")); });
        app->route("POST", "/notify", "notify", [](web::Request&) {
            web::flash("Saved.", "success");
            return web::redirect("/notices");
        });
        app->route("GET", "/notices", "notices", [](web::Request&) { return web::render_template("notices.html"); });
        app->route("POST", "/boom", "boom", [](web::Request&) -> web::Response { throw std::runtime_error("db down"); });
    }
    void TearDown() override {
        app.reset();
        fs::remove_all(dir);
    }

    web::Response get(const std::string& path, const std::string& method = "GET", std::map<std::string, std::string> headers = {}) {
        web::Request r;
        r.method_ = method;
        r.path_ = path;
        for (auto& [k, v] : headers) r.headers_.emplace(k, v);
        if (headers.count("cookie")) {
            auto c = headers["cookie"];
            auto eq = c.find('=');
            r.cookies_[c.substr(0, eq)] = c.substr(eq + 1);
        }
        return app->handle(r);
    }
};

TEST_F(WebAppTest, RoutesMatchTypedPartsAndRefuseTheRest) {
    struct Case { std::string method, path; int status; std::string body; };
    const Case cases[] = {
        {"GET", "/clients/42", 200, "client 42"},
        {"GET", "/clients/abc", 404, ""},
        {"GET", "/clients/-1", 404, ""},
        {"GET", "/clients/42/", 404, ""},
        {"GET", "/clients/", 404, ""},
        {"GET", "/clients/99999999999999999999999", 404, ""},
        {"GET", "/files/a/b/c.txt", 200, "a/b/c.txt"},
        {"GET", "/tags/veg", 200, "veg"},
        {"GET", "/tags/veg/x", 404, ""},
        {"POST", "/clients/42", 405, ""},
        {"HEAD", "/clients/7", 200, "client 7"},
        {"GET", "/nowhere", 404, ""},
    };
    for (const auto& c : cases) {
        auto res = get(c.path, c.method);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
        if (!c.body.empty()) EXPECT_EQ(res.body, c.body) << c.path;
    }
}

TEST_F(WebAppTest, UrlForFillsPartsAndQueryAndRefusesUnknownEndpoints) {
    EXPECT_EQ(app->url_for("client_detail", {{"client_id", 5}}), "/clients/5");
    EXPECT_EQ(app->url_for("client_detail", {{"client_id", 5}, {"tab", "plans"}, {"q", "a b&c"}}, "top"),
              "/clients/5?tab=plans&q=a%20b%26c#top");
    EXPECT_EQ(app->url_for("file_view", {{"name", "a/b c.txt"}}), "/files/a/b%20c.txt");
    EXPECT_THROW(app->url_for("client_detail"), std::invalid_argument);
    EXPECT_THROW(app->url_for("no_such_endpoint"), std::invalid_argument);
    EXPECT_THROW(app->route("GET", "/again", "notices", [](web::Request&) { return web::text(""); }), std::logic_error);
}

TEST_F(WebAppTest, NoticesAreShownOnceThroughTheSignedSession) {
    auto posted = get("/notify", "POST");
    ASSERT_EQ(posted.status, 302);
    std::string cookie;
    for (auto& [k, v] : posted.headers)
        if (k == "Set-Cookie") cookie = v.substr(0, v.find(';'));
    ASSERT_FALSE(cookie.empty());
    auto first = get("/notices", "GET", {{"cookie", cookie}});
    EXPECT_EQ(first.body, "[success:Saved.]");
    std::string cleared;
    for (auto& [k, v] : first.headers)
        if (k == "Set-Cookie") cleared = v.substr(0, v.find(';'));
    auto second = get("/notices", "GET", {{"cookie", cleared}});
    EXPECT_EQ(second.body, "");

    // A session whose signature does not match is ignored, not trusted.
    std::string forged = cookie;
    forged[forged.size() - 3] = forged[forged.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(get("/notices", "GET", {{"cookie", forged}}).body, "");
}

TEST_F(WebAppTest, LoopbackHostAndOriginAreEnforced) {
    auto with_port = [&](const std::string& method, std::map<std::string, std::string> h) {
        web::Request r;
        r.method_ = method;
        r.path_ = method == "GET" ? "/clients/1" : "/notify";
        r.local_port_ = 5003;
        for (auto& [k, v] : h) r.headers_.emplace(k, v);
        return app->handle(r).status;
    };
    EXPECT_EQ(with_port("GET", {{"host", "127.0.0.1:5003"}}), 200);
    EXPECT_EQ(with_port("GET", {{"host", "localhost:5003"}}), 200);
    EXPECT_EQ(with_port("GET", {{"host", "evil.example:5003"}}), 403);
    EXPECT_EQ(with_port("GET", {{"host", "127.0.0.1:5004"}}), 403);
    EXPECT_EQ(with_port("GET", {}), 403);
    EXPECT_EQ(with_port("POST", {{"host", "127.0.0.1:5003"}}), 302);
    EXPECT_EQ(with_port("POST", {{"host", "127.0.0.1:5003"}, {"origin", "http://127.0.0.1:5003"}}), 302);
    EXPECT_EQ(with_port("POST", {{"host", "127.0.0.1:5003"}, {"origin", "https://evil.example"}}), 403);
    EXPECT_EQ(with_port("POST", {{"host", "127.0.0.1:5003"}, {"origin", "null"}}), 403);
    EXPECT_EQ(with_port("POST", {{"host", "127.0.0.1:5003"}, {"referer", "http://evil.example/page"}}), 403);
    EXPECT_EQ(with_port("POST", {{"host", "127.0.0.1:5003"}, {"referer", "http://127.0.0.1:5003/clients"}}), 302);
}

TEST_F(WebAppTest, FailuresBecomeAnswersNotCrashes) {
    auto res = get("/boom", "POST");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body.find("db down"), std::string::npos) << "details only in a debug run";
    auto json = get("/boom", "POST", {{"accept", "application/json"}});
    EXPECT_EQ(json.status, 500);
    EXPECT_NE(json.body.find("\"ok\":false"), std::string::npos);
}

TEST_F(WebAppTest, StaticFilesStayInsideTheirFolder) {
    EXPECT_EQ(get("/static/style.css").status, 200);
    EXPECT_EQ(get("/static/style.css").content_type, "text/css; charset=utf-8");
    for (const char* p : {"/static/../templates/notices.html", "/static/fonts/../../templates/notices.html",
                          "/static//etc/passwd", "/static/fonts", "/static/missing.css"})
        EXPECT_EQ(get(p).status, 404) << p;
    EXPECT_FALSE(web::safe_join(dir, "../x"));
    EXPECT_FALSE(web::safe_join(dir, "/etc/passwd"));
    EXPECT_TRUE(web::safe_join(dir, "a/b.css"));
}

TEST_F(WebAppTest, AssetVersionFollowsContent) {
    auto v1 = web::asset_version(dir / "static", "style.css");
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->size(), 10u);
    EXPECT_FALSE(web::asset_version(dir / "static", "fonts"));
    EXPECT_FALSE(web::asset_version(dir / "static", "../templates/notices.html"));
    std::ofstream(dir / "static" / "style.css") << "body{color:red}";
    // Files are looked at again a second after they were last seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto v2 = web::asset_version(dir / "static", "style.css");
    ASSERT_TRUE(v2);
    EXPECT_NE(*v1, *v2);
}

}  // namespace
