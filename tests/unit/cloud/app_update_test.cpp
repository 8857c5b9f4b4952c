// The newer-release notice: versions compared as numbers, the service asked at most once a day,
// and only a plain https link with its checksum believed.
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/app_update.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"

namespace {

TEST(AppUpdate, VersionsCompareAsNumbers) {
    struct Case {
        const char *a, *b;
        std::optional<int> want;
    } cases[] = {
        {"1.10", "1.9", 1}, {"1.9", "1.10", -1}, {"1.2", "1.2.0", 0}, {"2", "1.99.99", 1}, {"1.2.4", "1.2.4", 0},
        {"1.2.10", "1.2.9", 1}, {"", "1.0", std::nullopt}, {"1.x", "1.0", std::nullopt}, {"1..2", "1.0", std::nullopt},
        {"1.2.", "1.0", std::nullopt}, {"v1.2", "1.0", std::nullopt}, {"-1", "1.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app_update::compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

class Service {
public:
    Service() {
        server_.Get("/app/latest", [this](const httplib::Request&, httplib::Response& res) {
            ++asked;
            res.set_header("Connection", "close");  // the test stops the server at once
            res.set_content(answer.dump(), "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        setenv("CLOUD_BASE_URL", ("http://127.0.0.1:" + std::to_string(port_)).c_str(), 1);
    }
    ~Service() {
        server_.stop();
        thread_.join();
    }
    Json answer;
    std::atomic<int> asked{0};

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

TEST(AppUpdate, TheServiceIsAskedOnceADayAndOnlyAPlainLinkIsShown) {
    Service svc;
    const auto state = std::filesystem::temp_directory_path() / ("update-" + crypto::to_hex(crypto::random_bytes(6)) + ".json");
    const std::string sha(64, 'c');
    svc.answer = {{"ok", true}, {"version", "1.10.0"}, {"download_url", "https://downloads.example.org/q.deb"}, {"sha256", sha}};
    app_update::check(state);
    EXPECT_EQ(svc.asked.load(), 1);
    auto r = app_update::newer_than("1.9.3");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, "1.10.0");
    EXPECT_EQ(r->download_url, "https://downloads.example.org/q.deb");
    EXPECT_EQ(r->sha256, sha);
    EXPECT_FALSE(app_update::newer_than("1.10"));
    EXPECT_FALSE(app_update::newer_than("1.11.0"));

    // Within the day the saved answer serves, even after a restart.
    svc.answer["version"] = "9.0.0";
    app_update::check(state);
    EXPECT_EQ(svc.asked.load(), 1);
    EXPECT_EQ(app_update::newer_than("1.0")->version, "1.10.0");

    // A day later the service is asked again; what it says only counts when it is plainly sound.
    struct Case {
        const char* what;
        const char* field;
        Json value;
    } cases[] = {
        {"a plain http link", "download_url", "http://downloads.example.org/q.deb"},
        {"a link with a quote", "download_url", "https://x.example.org/\"onmouseover=1"},
        {"a script link", "download_url", "javascript:alert(1)"},
        {"a version that is not numbers", "version", "2.0-beta"},
        {"no checksum", "sha256", nullptr},
    };
    for (const auto& c : cases) {
        Json s = Json::parse(std::ifstream(state));
        s["checked_at"] = s["checked_at"].get<long long>() - 86401;
        std::ofstream(state) << s.dump();
        svc.answer = {{"ok", true}, {"version", "2.0.0"}, {"download_url", "https://downloads.example.org/q2.deb"}, {"sha256", sha}};
        svc.answer[c.field] = c.value;
        const int before = svc.asked.load();
        app_update::check(state);
        EXPECT_EQ(svc.asked.load(), before + 1) << c.what;
        EXPECT_FALSE(app_update::newer_than("1.0")) << c.what;
    }
    std::filesystem::remove(state);
}

TEST(AppUpdate, AServiceThatIsAwayShowsNothingAndIsNotAskedAgainToday) {
    setenv("CLOUD_BASE_URL", "http://127.0.0.1:1", 1);
    const auto state = std::filesystem::temp_directory_path() / ("update-" + crypto::to_hex(crypto::random_bytes(6)) + ".json");
    app_update::check(state);
    EXPECT_FALSE(app_update::newer_than("0.1"));
    Json s = Json::parse(std::ifstream(state));
    EXPECT_TRUE(s["checked_at"].is_number_integer());
    EXPECT_FALSE(s.contains("release"));
    std::filesystem::remove(state);
}

}  // namespace
