#include "cloud_service/oidc.hpp"

#include <curl/curl.h>

#include <regex>

#include "cloud_service/api.hpp"
#include "cloud_service/service.hpp"
#include "common/crypto.hpp"

namespace cloud {

bool valid_return_url(const std::string& url) {
    if (url.size() > 2048) return false;
    static const std::regex re(R"(^http://(127\.0\.0\.1|localhost|\[::1\])(:[0-9]{1,5})?/auth/google/done(\?[^#\s]*)?$)");
    return std::regex_match(url, re);
}

namespace {

std::string with_param(const std::string& url, const std::string& name, const std::string& value) {
    char* esc = curl_easy_escape(nullptr, value.c_str(), static_cast<int>(value.size()));
    std::string v = esc ? esc : "";
    curl_free(esc);
    return url + (url.find('?') == std::string::npos ? "?" : "&") + name + "=" + v;
}

std::string form_escape(const std::string& v) {
    char* esc = curl_easy_escape(nullptr, v.c_str(), static_cast<int>(v.size()));
    std::string out = esc ? esc : "";
    curl_free(esc);
    return out;
}

size_t collect(char* p, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(p, size * n);
    return size * n;
}

// One request to the issuer; the parsed JSON answer or null.
Json issuer_call(const Service& s, const std::string& url, const std::string& post_body, const std::string& bearer = "") {
    CURL* curl = curl_easy_init();
    if (!curl) return nullptr;
    std::string out;
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    if (!bearer.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
    if (!s.config().oidc_ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, s.config().oidc_ca_file.c_str());
    if (!post_body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body.c_str());
    long status = 0;
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK || status != 200) return nullptr;
    Json j = Json::parse(out, nullptr, false);
    return j.is_discarded() || !j.is_object() ? Json(nullptr) : j;
}

Json discovery(const Service& s) { return issuer_call(s, s.config().oidc_issuer + "/.well-known/openid-configuration", ""); }

web::Response html_error(int status, const std::string& message) {
    web::Response r;
    r.status = status;
    r.body = "<!doctype html><meta charset=\"utf-8\"><title>Sign-in</title><p>" + web::escape_html(message) + "</p>";
    return r;
}

web::Response google_start(Service& s, web::Request& req) {
    const std::string ret = req.arg_or("return");
    if (!valid_return_url(ret)) return html_error(400, "This sign-in link is not valid.");
    if (!s.config().oidc_enabled()) return web::redirect(with_param(ret, "error", "provider_disabled"));
    Json d = discovery(s);
    if (!d.is_object() || !d.contains("authorization_endpoint") || !d["authorization_endpoint"].is_string())
        return web::redirect(with_param(ret, "error", "provider_error"));
    const std::string state = crypto::base64url_encode(crypto::random_bytes(24));
    const std::string verifier = crypto::base64url_encode(crypto::random_bytes(48));
    std::string challenge;
    {
        std::string hex = crypto::sha256_hex(verifier), raw;
        for (std::size_t i = 0; i < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        challenge = crypto::base64url_encode(raw);
    }
    {
        auto conn = s.pool().get();
        pqxx::work tx(*conn);
        const std::int64_t now = now_us();
        tx.exec_params("DELETE FROM oidc_states WHERE expires_us < $1", now);
        tx.exec_params("INSERT INTO oidc_states (state, return_url, verifier, expires_us) VALUES ($1, $2, $3, $4)", state, ret,
                       verifier, now + 600LL * 1000000);
        tx.commit();
    }
    std::string url = d["authorization_endpoint"].get<std::string>();
    url = with_param(url, "response_type", "code");
    url = with_param(url, "client_id", s.config().oidc_client_id);
    url = with_param(url, "redirect_uri", s.config().public_base_url + "/auth/sso/callback");
    url = with_param(url, "scope", "openid email");
    url = with_param(url, "state", state);
    url = with_param(url, "code_challenge", challenge);
    url = with_param(url, "code_challenge_method", "S256");
    return web::redirect(url);
}

web::Response sso_callback(Service& s, web::Request& req) {
    const std::string state = req.arg_or("state");
    std::string ret, verifier;
    {
        auto conn = s.pool().get();
        pqxx::work tx(*conn);
        // Single use: the state is gone whatever follows.
        auto rows = tx.exec_params("DELETE FROM oidc_states WHERE state = $1 RETURNING return_url, verifier, expires_us", state);
        tx.commit();
        if (rows.empty() || rows[0][2].as<std::int64_t>() < now_us()) return html_error(400, "This sign-in has expired; start again.");
        ret = rows[0][0].as<std::string>();
        verifier = rows[0][1].as<std::string>();
    }
    if (!req.arg_or("error").empty()) return web::redirect(with_param(ret, "error", "access_denied"));
    const std::string code = req.arg_or("code");
    if (code.empty()) return web::redirect(with_param(ret, "error", "state_invalid"));
    Json d = discovery(s);
    if (!d.is_object() || !d.contains("token_endpoint")) return web::redirect(with_param(ret, "error", "provider_error"));
    std::string form = "grant_type=authorization_code&code=" + form_escape(code) +
                       "&redirect_uri=" + form_escape(s.config().public_base_url + "/auth/sso/callback") +
                       "&client_id=" + form_escape(s.config().oidc_client_id) + "&code_verifier=" + form_escape(verifier);
    if (!s.config().oidc_client_secret.empty()) form += "&client_secret=" + form_escape(s.config().oidc_client_secret);
    Json tok = issuer_call(s, d["token_endpoint"].get<std::string>(), form);
    if (!tok.is_object() || !tok.contains("access_token") || !tok["access_token"].is_string())
        return web::redirect(with_param(ret, "error", "provider_error"));
    // The identity comes from the issuer's own user-info answer over a verified TLS channel,
    // never from anything the browser carried.
    if (!d.contains("userinfo_endpoint") || !d["userinfo_endpoint"].is_string())
        return web::redirect(with_param(ret, "error", "provider_error"));
    Json info = issuer_call(s, d["userinfo_endpoint"].get<std::string>(), "", tok["access_token"].get<std::string>());
    if (!info.is_object() || !info.contains("email") || !info["email"].is_string())
        return web::redirect(with_param(ret, "error", "provider_error"));
    const bool verified = info.contains("email_verified") &&
                          (info["email_verified"] == true || info["email_verified"] == "true");
    if (!verified) return web::redirect(with_param(ret, "error", "email_unverified"));
    std::string email = info["email"].get<std::string>();
    for (auto& c : email) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (email.find('@') == std::string::npos || email.size() > 254) return web::redirect(with_param(ret, "error", "provider_error"));
    std::string token;
    {
        auto conn = s.pool().get();
        pqxx::work tx(*conn);
        token = open_session(tx, email, std::nullopt, std::nullopt, nullptr);
        tx.commit();
    }
    return web::redirect(with_param(ret, "token", token));
}

}  // namespace

void register_oidc_routes(Service& s) {
    s.add_route("GET", "/auth/google/start", google_start);
    s.add_route("GET", "/auth/sso/callback", sso_callback);
}

}  // namespace cloud
