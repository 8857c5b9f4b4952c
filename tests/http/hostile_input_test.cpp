// Every POST route against bodies no page sends: nothing may answer 5xx, take the server down
// or damage the database. Routes are read from the application itself, so a route added later
// is probed without touching this file.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "support/fixtures.hpp"
#include "support/foods_fixtures.hpp"
#include "support/test_app.hpp"

using test_support::TestServer;

namespace {

struct Body {
    const char* what;
    std::string content_type;
    std::string body;
};

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Field names the forms and JSON bodies of the app use, so wrong values reach real parsing.
const char* const FIELDS[] = {"name",      "servings", "quantity_g", "ingredients", "lines",  "items",
                              "days",      "date",     "time",       "notes",       "category", "veg",
                              "grams",     "label",    "id",         "ids",         "status", "age",
                              "weight_kg", "height_cm", "title",     "meal_slot",   "dish_id", "client_id"};

Json object_of(const Json& value) {
    Json o = Json::object();
    for (const char* f : FIELDS) o[f] = value;
    return o;
}

std::string form_of(const std::string& value, int repeat = 1) {
    std::string out;
    for (const char* f : FIELDS)
        for (int i = 0; i < repeat; ++i) out += (out.empty() ? "" : "&") + std::string(f) + "=" + value;
    return out;
}

std::string multipart(const std::string& boundary, const std::string& parts) {
    return parts + "--" + boundary + "--\r\n";
}

std::string part(const std::string& boundary, const std::string& name, const std::string& value,
                 const std::string& extra = "") {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"" + extra + "\r\n\r\n" + value +
           "\r\n";
}

std::vector<Body> bodies() {
    const std::string mb(1 << 20, 'x');
    const std::string bad_utf8 = "\xC3\x28\xFF\xFE\xED\xA0\x80";
    const std::string b = "qvbound";
    std::string every_field;
    for (const char* f : FIELDS) every_field += part(b, f, "NaN");
    return {
        {"deep nesting", "application/json", nested(100000)},
        {"deep object nesting", "application/json", [] {
             std::string s;
             for (int i = 0; i < 50000; ++i) s += "{\"a\":";
             return s + "1" + std::string(50000, '}');
         }()},
        {"wrong types: lists", "application/json", object_of(Json::array({1, "2", nullptr})).dump()},
        {"wrong types: objects", "application/json", object_of(Json{{"x", Json::array()}}).dump()},
        {"wrong types: booleans", "application/json", object_of(true).dump()},
        {"huge numbers", "application/json", object_of(1e308).dump()},
        {"huge integers", "application/json",
         "{\"id\": 99999999999999999999999, \"servings\": -99999999999999999999, \"days\": 1e400}"},
        {"NaN as JSON", "application/json", "{\"servings\": NaN, \"quantity_g\": Infinity}"},
        {"numbers as text", "application/json", object_of("1e999").dump()},
        {"invalid UTF-8 in JSON", "application/json", "{\"name\": \"" + bad_utf8 + "\"}"},
        {"1 MB strings", "application/json", object_of(mb).dump()},
        {"top-level array", "application/json", "[1, 2, 3]"},
        {"top-level string", "application/json", "\"text\""},
        {"empty JSON body", "application/json", ""},
        {"truncated JSON", "application/json", "{\"name\": \"a"},
        {"form: NaN and Infinity", "application/x-www-form-urlencoded", form_of("NaN") + "&x=Infinity"},
        {"form: repeated fields", "application/x-www-form-urlencoded", form_of("7", 3)},
        {"form: invalid UTF-8", "application/x-www-form-urlencoded", form_of("%C3%28%FF%FE")},
        {"form: negative and huge", "application/x-www-form-urlencoded", form_of("-1e308")},
        {"multipart: every field NaN", "multipart/form-data; boundary=" + b, multipart(b, every_field)},
        {"multipart: 1 MB fields", "multipart/form-data; boundary=" + b,
         multipart(b, part(b, "name", mb) + part(b, "notes", mb) + part(b, "instructions", mb))},
        {"multipart: repeated names", "multipart/form-data; boundary=" + b,
         multipart(b, part(b, "name", "a") + part(b, "name", "b") + part(b, "ingredient_id", "1") +
                          part(b, "ingredient_id", "x") + part(b, "quantity_g", "1e400"))},
        {"multipart: a file where text is expected", "multipart/form-data; boundary=" + b,
         multipart(b, part(b, "name", "\x89PNG\r\n\x1a\n", "; filename=\"a.png\"") +
                          part(b, "logo", "not an image", "; filename=\"../../etc/passwd\""))},
        {"multipart: no closing boundary", "multipart/form-data; boundary=" + b, part(b, "name", "a")},
        {"multipart: wrong boundary", "multipart/form-data; boundary=other", multipart(b, part(b, "name", "a"))},
    };
}

// A concrete path for a rule: each path part gets `value`.
std::string path_for(const std::string& rule, const std::string& value) {
    static const std::regex part(R"(<[^>]+>)");
    return std::regex_replace(rule, part, value);
}

class HostileInput : public ::testing::Test {
protected:
    TestServer s_;
    std::unique_ptr<SQLite::Database> conn_ = data_store::open_db(s_.data().db().string());
    test_support::FoodsCatalog c_ = test_support::insert_foods_catalog(*conn_);
    long long client_ = test_support::insert_client(*conn_);

    bool alive() {
        auto res = s_.client().Get("/foods");
        return res && res->status == 200;
    }
};

TEST_F(HostileInput, NoPostRouteAnswers5xxAndTheDatabaseStaysSound) {
    std::vector<std::string> paths;
    for (const auto& r : s_.app().routes()) {
        if (std::find(r.methods.begin(), r.methods.end(), "POST") == r.methods.end()) continue;
        paths.push_back(path_for(r.rule, "1"));
        if (r.rule.find('<') != std::string::npos) paths.push_back(path_for(r.rule, "999999"));
    }
    ASSERT_GT(paths.size(), 10u);
    const auto table = bodies();
    for (const auto& path : paths) {
        for (const auto& b : table) {
            auto res = s_.client().Post(path, b.body, b.content_type);
            ASSERT_TRUE(res) << "no answer (server down?) for " << path << " with " << b.what;
            EXPECT_LT(res->status, 500) << path << " with " << b.what << ": " << res->body.substr(0, 300);
        }
    }
    EXPECT_TRUE(alive());
    auto check = rows::query_one(*conn_, "PRAGMA integrity_check");
    EXPECT_EQ(check.begin().value(), "ok");
    auto fk = rows::query(*conn_, "PRAGMA foreign_key_check");
    EXPECT_TRUE(fk.empty()) << fk.dump();
}

// Fifty deletes at once: each waits its turn for the write lock instead of failing with
// "database is locked".
TEST_F(HostileInput, ConcurrentDeletesAllSucceed) {
    constexpr int N = 50;
    std::vector<long long> dishes;
    std::vector<long long> ingredients;
    for (int i = 0; i < N; ++i) {
        dishes.push_back(test_support::insert_dish(*conn_, {{"name", "Dish " + std::to_string(i)}}));
        ingredients.push_back(test_support::insert_ingredient(*conn_, {{"name", "Item " + std::to_string(i)}}));
    }
    std::atomic<int> failures{0};
    std::vector<std::string> errors(2 * N);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2 * N; ++i) {
        threads.emplace_back([&, i] {
            httplib::Client cli("127.0.0.1", s_.port());
            cli.set_read_timeout(30, 0);
            const std::string path = i < N ? "/foods/dishes/" + std::to_string(dishes[i]) + "/delete"
                                           : "/foods/ingredients/" + std::to_string(ingredients[i - N]) + "/delete";
            auto res = cli.Post(path, "", "application/x-www-form-urlencoded");
            if (!res || res->status >= 500) {
                ++failures;
                errors[i] = res ? res->body.substr(0, 200) : "no answer";
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << [&] {
        std::string all;
        for (const auto& e : errors)
            if (!e.empty()) all += e + "\n";
        return all;
    }();
    EXPECT_EQ(rows::query_one(*conn_, "SELECT COUNT(*) AS n FROM dishes WHERE name LIKE 'Dish %'")["n"], 0);
    EXPECT_EQ(rows::query_one(*conn_, "SELECT COUNT(*) AS n FROM ingredients WHERE name LIKE 'Item %'")["n"], 0);
}

// Connections that never send anything hold workers; a real request must still be answered.
TEST_F(HostileInput, IdleConnectionsDoNotStarveRequests) {
    std::vector<std::unique_ptr<httplib::Client>> idle;
    std::vector<int> sockets;
    for (int i = 0; i < 200; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(s_.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Half a request line, then silence.
        ASSERT_GT(::send(fd, "GET /foods HT", 13, 0), 0);
        sockets.push_back(fd);
    }
    const auto start = std::chrono::steady_clock::now();
    auto res = s_.client().Get("/foods");
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Generous for a loaded test machine; a starved server takes the full read timeout (5 s).
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 2000);
    for (const int fd : sockets) ::close(fd);
}

}  // namespace

namespace {

// Text beyond a field's limit is refused beside the field with what was typed kept; beyond
// what any field allows, the request is refused before any route sees it.
TEST(TextLimits, LongTextIsRefusedNotStored) {
    TestServer s;
    const auto post = [&](const std::string& notes) {
        httplib::MultipartFormDataItems items = {{"name", "Meera Iyer", "", ""}, {"notes", notes, "", ""}};
        return s.client().Post("/clients/new", items);
    };
    auto over_limit = post(std::string(10001, 'n'));
    ASSERT_TRUE(over_limit);
    EXPECT_EQ(over_limit->status, 400);
    EXPECT_NE(over_limit->body.find("Notes must contain at most 10000 characters."), std::string::npos);
    EXPECT_NE(over_limit->body.find("Meera Iyer"), std::string::npos);

    auto huge = post(std::string(19 << 20, 'x'));
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->status, 400);

    auto conn = data_store::open_db(s.data().db().string());
    EXPECT_EQ(rows::query_one(*conn, "SELECT COUNT(*) AS n FROM clients")["n"], 0);
    EXPECT_EQ(post(std::string(10000, 'n'))->status, 302);
}

}  // namespace
