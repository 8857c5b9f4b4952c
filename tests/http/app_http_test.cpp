#include <gtest/gtest.h>

#include "db/data_store.hpp"
#include "support/test_app.hpp"

using test_support::TestServer;

TEST(AppHttp, HomeRendersTheSharedLayout) {
    TestServer s;
    auto res = s.client().Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("Quorvina"), std::string::npos);
    EXPECT_NE(res->body.find("/static/style.css?v="), std::string::npos);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
}

TEST(AppHttp, UnknownPagesAnswerAPlain404) {
    TestServer s;
    for (const char* p : {"/nowhere", "/static/../backend/schema.sql", "/static/%2e%2e/%2e%2e/backend/schema.sql"}) {
        auto res = s.client().Get(p);
        ASSERT_TRUE(res) << p;
        EXPECT_EQ(res->status, 404) << p;
    }
}

TEST(AppHttp, ForeignHostsAndOriginsAreRefused) {
    TestServer s;
    auto rebound = s.client().Get("/", {{"Host", "attacker.example:" + std::to_string(s.port())}});
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 403);
    auto cross = s.client().Post("/", {{"Origin", "http://attacker.example"}}, "a=1", "application/x-www-form-urlencoded");
    ASSERT_TRUE(cross);
    EXPECT_EQ(cross->status, 403);
}

TEST(AppHttp, OversizedAndMalformedBodiesGetA4xx) {
    TestServer s;
    std::string big(21u << 20, 'x');
    auto res = s.client().Post("/", big, "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    auto bad = s.client().Post("/", "{not json", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_GE(bad->status, 400);
    EXPECT_LT(bad->status, 500);
}

// An address past the library's limit gets the house's error page, not a bare line of text.
TEST(AppHttp, AnOverLongAddressGetsTheErrorPage) {
    TestServer s;
    auto res = s.client().Get("/foods?q=" + std::string(9000, 'a'));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 414);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res->body.find("<h1>Address Too Long</h1>"), std::string::npos);
    EXPECT_NE(res->body.find("try a shorter search"), std::string::npos);
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
}

// A browser may send a long form url-encoded; it is read up to the same limit as multipart.
TEST(AppHttp, ALongUrlEncodedFormIsReadWhole) {
    TestServer s;
    std::string notes = "दाल";
    for (int i = 1; i < 2400; ++i) notes += " दाल";  // 9,599 characters, about 67 KB once encoded
    auto res = s.client().Post("/clients/new", httplib::Params{{"name", "Asha Long"}, {"notes", notes}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302) << res->body.substr(0, 200);
    auto conn = data_store::get_conn();
    SQLite::Statement st(*conn, "SELECT notes FROM clients WHERE name = 'Asha Long'");
    ASSERT_TRUE(st.executeStep()) << "the client was saved";
    EXPECT_EQ(st.getColumn(0).getString(), notes);
}

TEST(AppHttp, ASecondServerCannotTakeAPortInUse) {
    TestServer s;
    web::AppConfig cfg{s.app().config()};
    web::App other(cfg);
    EXPECT_EQ(other.bind(s.port()), -1);
}

TEST(AppHttp, AnswersAreNeverCompressed) {
    TestServer s;
    auto res = s.client().Get("/static/style.css", {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(res->has_header("Content-Encoding"));
    EXPECT_NE(res->body.find("{"), std::string::npos);
}

// A form with no fields (Delete, Duplicate, "Mark consent received") posts a multipart body that
// holds only the closing delimiter; it must reach its route as an empty form.
TEST(AppHttp, FieldlessFormsPostedAsMultipartReachTheirRoute) {
    TestServer s;
    httplib::MultipartFormDataItems fields = {{"name", "Asha Rao", "", ""}};
    auto made = s.client().Post("/clients/new", fields);
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 302) << "a multipart form with fields is read as before";
    ASSERT_EQ(s.client().Get("/clients/1")->status, 200);

    const std::string b = "----WebKitFormBoundaryq1W2e3R4t5Y6u7I8";
    const std::string type = "multipart/form-data; boundary=" + b;
    const struct {
        const char* what;
        std::string type;
        std::string body;
        int status;
    } cases[] = {
        {"as the browser sends it", type, "--" + b + "--\r\n", 302},
        {"without the line end", type, "--" + b + "--", 302},
        {"with a quoted boundary", "multipart/form-data; boundary=\"" + b + "\"", "--" + b + "--\r\n", 302},
        {"with no body at all", type, "", 302},
        {"closing another boundary", type, "--" + b.substr(1) + "--\r\n", 400},
        {"that is not multipart at all", type, std::string(b.size() + 6, 'x'), 400},
    };
    for (const auto& c : cases) {
        auto res = s.client().Post("/clients/1/delete", c.body, c.type.c_str());
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what;
    }
    auto gone = s.client().Get("/clients/1");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 302) << "the first delete ran";
}
