// Browser sign-in against a small OpenID Connect issuer of the test's own.
#include <httplib.h>

#include <map>
#include <mutex>
#include <thread>

#include "cloud_fixture.hpp"
#include "common/crypto.hpp"

using namespace cloud_test;
namespace cc = cloud_client;

namespace {

std::string query_value(const std::string& url, const std::string& name) {
    auto q = url.find('?');
    if (q == std::string::npos) return "";
    httplib::Params params;
    httplib::detail::parse_query_text(url.substr(q + 1), params);
    auto it = params.find(name);
    return it == params.end() ? "" : it->second;
}

std::string s256(const std::string& verifier) {
    const std::string hex = crypto::sha256_hex(verifier);
    std::string raw;
    for (std::size_t i = 0; i < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return crypto::base64url_encode(raw);
}

// Issues codes for whatever e-mail the test chooses, and checks PKCE like a real issuer.
struct Issuer {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex mu;
    std::map<std::string, std::pair<std::string, Json>> codes;  // code -> (challenge, userinfo)
    std::map<std::string, Json> tokens;
    std::string last_redirect_uri;

    Issuer() {
        port = server.bind_to_any_port("127.0.0.1");
        const std::string base = "http://127.0.0.1:" + std::to_string(port);
        server.Get("/.well-known/openid-configuration", [base](const httplib::Request&, httplib::Response& r) {
            r.set_content(Json{{"issuer", base}, {"authorization_endpoint", base + "/authorize"}, {"token_endpoint", base + "/token"},
                               {"userinfo_endpoint", base + "/userinfo"}}.dump(),
                          "application/json");
        });
        server.Post("/token", [this](const httplib::Request& q, httplib::Response& r) {
            std::lock_guard lock(mu);
            auto it = codes.find(q.get_param_value("code"));
            last_redirect_uri = q.get_param_value("redirect_uri");
            if (it == codes.end() || s256(q.get_param_value("code_verifier")) != it->second.first ||
                q.get_param_value("client_id") != "quorvina-test") {
                r.status = 400;
                r.set_content(R"({"error":"invalid_grant"})", "application/json");
                return;
            }
            const std::string access = crypto::to_hex(crypto::random_bytes(8));
            tokens[access] = it->second.second;
            codes.erase(it);
            r.set_content(Json{{"access_token", access}, {"token_type", "Bearer"}}.dump(), "application/json");
        });
        server.Get("/userinfo", [this](const httplib::Request& q, httplib::Response& r) {
            std::lock_guard lock(mu);
            auto it = tokens.find(q.get_header_value("Authorization").substr(7));
            if (it == tokens.end()) {
                r.status = 401;
                return;
            }
            r.set_content(it->second.dump(), "application/json");
        });
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Issuer() {
        server.stop();
        thread.join();
    }
    // What the issuer does after the user signs in: a code bound to the request's challenge.
    std::string grant(const std::string& authorize_url, Json userinfo) {
        std::lock_guard lock(mu);
        const std::string code = crypto::to_hex(crypto::random_bytes(8));
        codes[code] = {query_value(authorize_url, "code_challenge"), std::move(userinfo)};
        return code;
    }
};

TEST(BrowserSignIn, AuthorizationCodeWithPkce) {
    Issuer issuer;
    auto dir = std::filesystem::temp_directory_path() / ("quorvina-oidc-" + crypto::to_hex(crypto::random_bytes(4)));
    cloud::Config c = test_config(dir);
    c.oidc_issuer = "http://127.0.0.1:" + std::to_string(issuer.port);
    c.oidc_client_id = "quorvina-test";
    c.public_base_url = "http://cloud.test";
    Running svc(c);
    EXPECT_EQ(cc::public_config().data["google_enabled"], true);
    httplib::Client browser("127.0.0.1", svc.service().http_port());
    const std::string ret = "http://127.0.0.1:5000/auth/google/done?n=nonce123";
    auto start = [&] {
        auto r = browser.Get(("/auth/google/start?return=" + std::string("http%3A%2F%2F127.0.0.1%3A5000%2Fauth%2Fgoogle%2Fdone%3Fn%3Dnonce123")).c_str());
        EXPECT_TRUE(r);
        EXPECT_EQ(r->status, 302);
        return r->get_header_value("Location");
    };
    auto callback = [&](const std::string& query) {
        auto r = browser.Get(("/auth/sso/callback?" + query).c_str());
        EXPECT_TRUE(r);
        return std::make_pair(r->status, r->get_header_value("Location"));
    };

    const std::string authorize = start();
    EXPECT_EQ(authorize.rfind(c.oidc_issuer + "/authorize?", 0), 0u);
    EXPECT_EQ(query_value(authorize, "code_challenge_method"), "S256");
    EXPECT_EQ(query_value(authorize, "scope"), "openid email");
    const std::string state = query_value(authorize, "state");
    const std::string code = issuer.grant(authorize, {{"email", "Dietitian@Example.org"}, {"email_verified", true}});
    auto [status, location] = callback("code=" + code + "&state=" + state);
    EXPECT_EQ(status, 302);
    ASSERT_EQ(location.rfind(ret + "&token=", 0), 0u) << location;
    EXPECT_EQ(issuer.last_redirect_uri, "http://cloud.test/auth/sso/callback");
    const std::string token = query_value(location, "token");
    auto who = cc::whoami(token);
    ASSERT_EQ(who.status, 200);
    EXPECT_EQ(who.data["account"]["email"], "dietitian@example.org");
    // The state is single-use.
    EXPECT_EQ(callback("code=" + code + "&state=" + state).first, 400);

    // Unverified e-mail, a refusal at the issuer, and a code the issuer does not know.
    const std::string a2 = start();
    const std::string c2 = issuer.grant(a2, {{"email", "x@example.org"}, {"email_verified", false}});
    EXPECT_EQ(callback("code=" + c2 + "&state=" + query_value(a2, "state")).second, ret + "&error=email_unverified");
    const std::string a3 = start();
    EXPECT_EQ(callback("error=access_denied&state=" + query_value(a3, "state")).second, ret + "&error=access_denied");
    const std::string a4 = start();
    EXPECT_EQ(callback("code=forged&state=" + query_value(a4, "state")).second, ret + "&error=provider_error");
    EXPECT_EQ(callback("code=x&state=never-issued").first, 400);
    // A code granted to another sign-in arrives with this state's PKCE verifier, not its own.
    const std::string a5 = start();
    const std::string a6 = start();
    const std::string c5 = issuer.grant(a5, {{"email", "y@example.org"}, {"email_verified", true}});
    EXPECT_EQ(callback("code=" + c5 + "&state=" + query_value(a6, "state")).second, ret + "&error=provider_error");
    EXPECT_EQ(sql("SELECT count(*) FROM accounts WHERE email = 'y@example.org'")[0][0], "0");
}

}  // namespace
