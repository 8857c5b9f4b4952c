#include "cloud/access/sign_in_service.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace sis = sign_in_service;

TEST(SignInService, MaskedEmail) {
    const std::pair<const char*, const char*> cases[] = {
        {"asha.rao@example.org", "as***@example.org"},
        {"a@example.org", "a***@example.org"},
        {"@example.org", "***@example.org"},
        {"asha", "as***"},
        {"asha@", "as***"},
        {"", "***"},
        {"दीपा@example.org", "दी***@example.org"},  // two characters, not two bytes
    };
    for (const auto& [email, masked] : cases) EXPECT_EQ(sis::masked_email(email), masked) << email;
}

TEST(SignInService, OnlyLocalPagesAreSafeToContinueAt) {
    for (const char* ok : {"/clients", "/clients/3?tab=plans#notes", "/", "  /settings  "})
        EXPECT_TRUE(sis::safe_next(ok).has_value()) << ok;
    EXPECT_EQ(sis::safe_next("  /settings  "), "/settings");
    for (const char* bad : {"", "https://evil.example/", "//evil.example/x", "/\\evil.example", "\\\\evil.example", "javascript:alert(1)",
                            "clients", "/a\r\nSet-Cookie: x=1", "/a\tb"})
        EXPECT_FALSE(sis::safe_next(bad).has_value()) << bad;
    EXPECT_FALSE(sis::safe_next("/" + std::string(2048, 'a')).has_value());
}

TEST(SignInService, BrowserStartEscapesTheWholeReturnAddress) {
    setenv("CLOUD_BASE_URL", "https://cloud.example//", 1);
    EXPECT_EQ(sis::browser_start_url("http://127.0.0.1:5003/auth/google/done?n=a-b_c~d"),
              "https://cloud.example/auth/google/start?return=http%3A%2F%2F127.0.0.1%3A5003%2Fauth%2Fgoogle%2Fdone%3Fn%3Da-b_c~d");
    unsetenv("CLOUD_BASE_URL");
    const std::string n = sis::new_nonce();
    EXPECT_EQ(n.size(), 22u);  // 16 bytes, unpadded
    EXPECT_EQ(n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_NE(sis::new_nonce(), n);
}

TEST(SignInService, ReturnNonceMustMatchOneThisAppStarted) {
    struct Case {
        bool desktop;
        const char *returned, *session, *window;
        bool ok;
    };
    const Case cases[] = {
        {false, "n1", "n1", "", true},
        {false, "", "", "", false},    // no nonce at all is never a match
        {false, "n2", "n1", "", false},
        {false, "n2", "", "n2", false},  // the window's slot counts only in the desktop app
        {true, "n2", "", "n2", true},
        {true, "n2", "n1", "n3", false},
        {true, "", "", "", false},
    };
    for (const auto& c : cases) {
        sis::configure({c.desktop, {}});
        EXPECT_EQ(sis::nonce_matches(c.returned, c.session, c.window), c.ok) << c.returned << " " << c.session << " " << c.window;
    }
    sis::configure({});
    sis::set_desktop_nonce("w1");
    EXPECT_TRUE(sis::desktop_nonce_is("w1"));
    EXPECT_EQ(sis::take_desktop_nonce(), "w1");
    EXPECT_EQ(sis::take_desktop_nonce(), "");
    EXPECT_FALSE(sis::desktop_nonce_is(""));
}

// The sign-in page asks the service's public configuration: an answer is kept for a while, and
// a service that hangs gives up after a few seconds and is asked again only a little later.
TEST(SignInService, PublicConfigurationIsKeptAndAHangingServiceIsNotWaitedFor) {
    httplib::Server server;
    std::atomic<int> asked{0};
    std::atomic<bool> hang{false}, release{false};
    server.Get("/config/public", [&](const httplib::Request&, httplib::Response& res) {
        ++asked;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(sis::CONFIG_TIMEOUT_SECONDS + 3);
        while (hang && !release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        res.set_content(R"({"google_enabled": true, "email_otp_enabled": 1})", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    setenv("CLOUD_BASE_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
    sis::forget_sign_in_options();

    auto options = sis::sign_in_options();
    EXPECT_TRUE(options.google_enabled);
    EXPECT_TRUE(options.email_otp_enabled);
    EXPECT_FALSE(options.unreachable);
    (void)sis::sign_in_options();
    EXPECT_EQ(asked.load(), 1);

    hang = true;
    sis::forget_sign_in_options();
    options = sis::sign_in_options();
    EXPECT_TRUE(options.unreachable);
    EXPECT_FALSE(options.google_enabled);
    EXPECT_FALSE(options.email_otp_enabled);
    (void)sis::sign_in_options();  // kept: not asked again straight away
    EXPECT_EQ(asked.load(), 2);

    sis::forget_sign_in_options();
    unsetenv("CLOUD_BASE_URL");
    release = true;
    server.stop();
    serving.join();
}
