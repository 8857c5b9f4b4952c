#include "cloud/access/sign_in_service.hpp"

#include <gtest/gtest.h>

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
