// Sign-in by e-mail code, sessions, the public configuration and the browser sign-in start.
#include <httplib.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "cloud_fixture.hpp"
#include "common/text.hpp"
#include "common/crypto.hpp"

using namespace cloud_test;
namespace cc = cloud_client;

namespace {

std::string fresh_email() { return "Dietitian-" + crypto::to_hex(crypto::random_bytes(5)) + "@Example.ORG"; }

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string code_for(const std::string& email) {
    cc::RequestOptions o;
    auto r = cc::request("GET", "/dev/mailbox/latest?to=" + lower(email), o);
    EXPECT_EQ(r.status, 200) << r.data.dump();
    return r.data.value("code", "");
}

// A mail server that keeps every message until the test lets them go, and then takes or refuses them.
class HeldMail : public cloud::MailTransport {
public:
    bool send(const std::string&, const std::string&, const std::string&) override {
        std::unique_lock lock(mu_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
        --waiting_;
        return accept_;
    }
    bool wait_for_senders(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; });
    }
    void let_go(bool open, bool accept = true) {
        std::lock_guard lock(mu_);
        open_ = open;
        accept_ = accept;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int waiting_ = 0;
    bool open_ = false, accept_ = true;
};

web::Request post(const std::string& path, const Json& body) {
    web::Request r;
    r.method_ = "POST";
    r.path_ = path;
    r.body_ = body.dump();
    r.remote_addr_ = "127.0.0.9";
    return r;
}

TEST(Auth, SlowMailHoldsNoConnectionAndAnUnsentCodeDoesNotCount) {
    running();
    auto dir = running().dir() / "slow-mail";
    cloud::Config cfg = test_config(dir);
    cfg.pool_size = 2;
    cloud::Service svc(cfg);
    auto held = std::make_unique<HeldMail>();
    HeldMail* mail = held.get();
    svc.set_mail(std::move(held));
    std::vector<std::future<int>> sends;
    for (int i = 0; i < 4; ++i)
        sends.push_back(std::async(std::launch::async, [&svc] {
            web::Request r = post("/auth/email/request", {{"email", lower(fresh_email())}});
            return svc.handle(r).status;
        }));
    ASSERT_TRUE(mail->wait_for_senders(4));
    // Four codes wait on the mail server, twice the pool: the database is still there for others.
    auto other = std::async(std::launch::async, [&svc] {
        web::Request r;
        r.method_ = "GET";
        r.path_ = "/auth/whoami";
        r.headers_.emplace("authorization", "Bearer not-a-session");
        return svc.handle(r).status;
    });
    const bool answered = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    mail->let_go(true);
    EXPECT_TRUE(answered);
    EXPECT_EQ(other.get(), 401);
    for (auto& f : sends) EXPECT_EQ(f.get(), 200);

    // A code the mail server refused is withdrawn: asking again at once is no "recently sent".
    const std::string email = lower(fresh_email());
    mail->let_go(true, false);
    web::Request first = post("/auth/email/request", {{"email", email}});
    EXPECT_EQ(svc.handle(first).status, 503);
    mail->let_go(true, true);
    web::Request again = post("/auth/email/request", {{"email", email}});
    EXPECT_EQ(svc.handle(again).status, 200);
    EXPECT_EQ(sql("SELECT count(*) FROM otp_challenges WHERE email = '" + email + "'")[0][0], "1");
}

TEST(Auth, TheNewestAppReleaseIsPublicAndEmptyUntilAnnounced) {
    running();
    auto none = cc::request("GET", "/app/latest", {});
    ASSERT_EQ(none.status, 200);
    EXPECT_TRUE(none.data["version"].is_null());
    cloud::Config cfg = test_config(running().dir() / "release");
    cfg.app_latest_version = "1.10.0";
    cfg.app_download_url = "https://downloads.example.org/quorvina_1.10.0_amd64.deb";
    cfg.app_download_sha256 = std::string(64, 'a');
    cloud::Service svc(cfg);
    web::Request r;
    r.method_ = "GET";
    r.path_ = "/app/latest";
    auto res = svc.handle(r);
    ASSERT_EQ(res.status, 200);
    Json body = Json::parse(res.body);
    EXPECT_EQ(body, (Json{{"ok", true}, {"version", "1.10.0"}, {"download_url", cfg.app_download_url}, {"sha256", cfg.app_download_sha256}}));
}

TEST(Auth, EmailCodeSignInWhoamiAndLogout) {
    running();
    const std::string email = "  " + fresh_email() + " ";
    auto req = cc::request_email_otp(email);
    ASSERT_EQ(req.status, 200) << req.data.dump();
    EXPECT_EQ(req.data["expires_in_seconds"], 600);
    const std::string challenge = req.data["challenge_id"];
    const std::string code = code_for(text::trim(email));
    ASSERT_EQ(code.size(), 6u);
    auto ver = cc::verify_email_otp(challenge, email, code, std::string(32, 'a'), "1.2.4");
    ASSERT_EQ(ver.status, 200) << ver.data.dump();
    const std::string token = ver.data["token"];
    EXPECT_EQ(ver.data["account"]["email"], lower(text::trim(email)));
    EXPECT_EQ(cc::whoami(token).data["account"]["email"], ver.data["account"]["email"]);
    // The token is stored only as its digest.
    EXPECT_EQ(sql("SELECT count(*) FROM sessions WHERE token_hash = '" + token + "'")[0][0], "0");
    // A used code is dead.
    EXPECT_EQ(error_of(cc::verify_email_otp(challenge, email, code, "", "")), "otp_invalid");
    // Logout ends this session only, and repeats are fine.
    sql("UPDATE otp_challenges SET created_us = 0 WHERE email = '" + lower(text::trim(email)) + "'");
    auto again = cc::request_email_otp(email);
    auto second = cc::verify_email_otp(again.data["challenge_id"], email, code_for(text::trim(email)), "", "");
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(second.data["account"]["id"], ver.data["account"]["id"]);
    EXPECT_EQ(cc::logout(token).status, 200);
    EXPECT_EQ(cc::logout(token).status, 200);
    auto gone = cc::whoami(token);
    EXPECT_EQ(gone.status, 401);
    EXPECT_EQ(error_of(gone), "session_revoked");
    EXPECT_EQ(cc::whoami(second.data["token"]).status, 200);
    EXPECT_EQ(error_of(cc::whoami("never-issued")), "unauthorized");
}

TEST(Auth, WrongExpiredAndExhaustedCodes) {
    running();
    const std::string email = fresh_email();
    auto req = cc::request_email_otp(email);
    const std::string challenge = req.data["challenge_id"];
    const std::string code = code_for(email);
    const std::string wrong = code == "000000" ? "111111" : "000000";
    for (const char* bad : {"12345", "abcdef", "1234567"}) EXPECT_EQ(error_of(cc::verify_email_otp(challenge, email, bad, "", "")), "otp_invalid");
    EXPECT_EQ(error_of(cc::verify_email_otp(challenge, "someone@else.org", code, "", "")), "otp_invalid");
    EXPECT_EQ(error_of(cc::verify_email_otp(challenge, email, wrong, "", "")), "otp_invalid");
    // Five failures kill the challenge, even for the right code.
    EXPECT_EQ(error_of(cc::verify_email_otp(challenge, email, wrong, "", "")), "otp_invalid");
    EXPECT_EQ(error_of(cc::verify_email_otp(challenge, email, code, "", "")), "otp_attempts_exceeded");

    const std::string e2 = fresh_email();
    auto r2 = cc::request_email_otp(e2);
    sql("UPDATE otp_challenges SET expires_us = 0 WHERE id = '" + r2.data["challenge_id"].get<std::string>() + "'");
    EXPECT_EQ(error_of(cc::verify_email_otp(r2.data["challenge_id"], e2, code_for(e2), "", "")), "otp_expired");

    // A newer challenge ends the older one.
    const std::string e3 = fresh_email();
    auto old = cc::request_email_otp(e3);
    const std::string old_code = code_for(e3);
    sql("UPDATE otp_challenges SET created_us = 0 WHERE email = '" + lower(e3) + "'");
    auto fresh = cc::request_email_otp(e3);
    ASSERT_EQ(fresh.status, 200);
    EXPECT_EQ(error_of(cc::verify_email_otp(old.data["challenge_id"], e3, old_code, "", "")), "otp_invalid");
    EXPECT_EQ(cc::verify_email_otp(fresh.data["challenge_id"], e3, code_for(e3), "", "").status, 200);
}

TEST(Auth, RequestRefusalsAndRateLimits) {
    running();
    for (const char* bad : {"", "no-at-sign", "two@@example.org", "a@nodot", "x@example.org."})
        EXPECT_EQ(error_of(cc::request_email_otp(bad)), "invalid_email") << bad;
    EXPECT_EQ(error_of(cc::request_email_otp(std::string(250, 'a') + "@b.org")), "invalid_email");
    const std::string email = fresh_email();
    ASSERT_EQ(cc::request_email_otp(email).status, 200);
    auto soon = cc::request_email_otp(email);
    EXPECT_EQ(soon.status, 429);
    EXPECT_EQ(error_of(soon), "otp_recently_sent");
    // Ten a day per address.
    for (int i = 0; i < 9; ++i) {
        sql("UPDATE otp_challenges SET created_us = created_us - 61000000 WHERE email = '" + lower(email) + "'");
        EXPECT_EQ(cc::request_email_otp(email).status, 200);
    }
    sql("UPDATE otp_challenges SET created_us = created_us - 61000000 WHERE email = '" + lower(email) + "'");
    EXPECT_EQ(error_of(cc::request_email_otp(email)), "rate_limited");
    // Thirty an hour per client address (the proxy's X-Real-IP), whatever the e-mail.
    cc::RequestOptions o;
    o.headers["X-Real-IP"] = "203.0.113." + std::to_string(crypto::random_bytes(1)[0] & 0x7f);
    int ok = 0;
    cc::Result last;
    for (int i = 0; i < 31; ++i) {
        o.json = Json{{"email", fresh_email()}};
        last = cc::request("POST", "/auth/email/request", o);
        ok += last.status == 200;
    }
    EXPECT_EQ(ok, 30);
    EXPECT_EQ(last.status, 429);
    EXPECT_EQ(error_of(last), "rate_limited");
}

std::string percent(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
        else {
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        }
    }
    return out;
}

TEST(Auth, PublicConfigAndBrowserSignInStart) {
    running();
    auto cfg = cc::public_config();
    EXPECT_EQ(cfg.data["google_enabled"], false);
    EXPECT_EQ(cfg.data["email_otp_enabled"], true);
    struct Case {
        std::string ret;
        int status;
    } cases[] = {
        {"http://127.0.0.1:5000/auth/google/done?n=abc", 302},
        {"http://localhost:5000/auth/google/done?n=abc", 302},
        {"http://[::1]:5000/auth/google/done?n=abc", 302},
        {"https://127.0.0.1:5000/auth/google/done?n=abc", 400},
        {"http://evil.example/auth/google/done?n=abc", 400},
        {"http://127.0.0.1.evil.example/auth/google/done", 400},
        {"http://127.0.0.1:5000/elsewhere", 400},
        {"http://127.0.0.1:5000/auth/google/done?n=" + std::string(2100, 'a'), 400},
    };
    for (const auto& c : cases) {
        httplib::Client http("127.0.0.1", running().service().http_port());
        auto res = http.Get(("/auth/google/start?return=" + percent(c.ret)).c_str());
        ASSERT_TRUE(res) << c.ret;
        EXPECT_EQ(res->status, c.status) << c.ret.substr(0, 60);
        if (c.status == 302) {
            EXPECT_EQ(res->get_header_value("Location"), c.ret + "&error=provider_disabled");
        }
    }
}

}  // namespace
