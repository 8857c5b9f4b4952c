// Sign-in by e-mail code, sessions, the public configuration and the development mailbox.
#include <iostream>
#include <regex>

#include "cloud_service/api.hpp"
#include "cloud_service/oidc.hpp"
#include "cloud_service/service.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"

namespace cloud {

namespace {

constexpr std::int64_t SECOND = 1000000;

std::string client_ip(const Service& s, const web::Request& req) {
    if (s.config().trust_proxy && !req.header("x-real-ip").empty()) return req.header("x-real-ip");
    return req.remote_addr_;
}

std::string normalise_email(const Json& body) {
    auto it = body.find("email");
    if (it == body.end() || !it->is_string()) fail(400, "invalid_email", "Enter a valid e-mail address.");
    std::string e = text::trim(it->get<std::string>());
    for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = e.find('@');
    const bool ok = !e.empty() && e.size() <= 254 && at != std::string::npos && at > 0 && e.find('@', at + 1) == std::string::npos &&
                    e.find('.', at + 1) != std::string::npos && e.back() != '.' && e[at + 1] != '.' &&
                    e.find_first_of(" \t\r\n<>\",;") == std::string::npos;
    if (!ok) fail(400, "invalid_email", "Enter a valid e-mail address.");
    return e;
}

std::string code_hash(const Service& s, const std::string& challenge_id, const std::string& code) {
    return crypto::to_hex(crypto::hmac_sha256(s.config().otp_secret, challenge_id + ":" + code));
}

std::string six_digits() {
    // Rejection sampling keeps every code equally likely.
    for (;;) {
        std::string b = crypto::random_bytes(4);
        std::uint32_t v = 0;
        for (unsigned char c : b) v = (v << 8) | c;
        if (v >= 4294000000u) continue;
        char buf[8];
        std::snprintf(buf, sizeof buf, "%06u", v % 1000000u);
        return buf;
    }
}

web::Response email_request(Service& s, web::Request& req) {
    Json body = body_object(req);
    if (!s.config().email_otp_enabled) fail(403, "feature_disabled", "Sign-in by e-mail code is turned off.");
    const std::string email = normalise_email(body);
    if (!s.mail()) fail(503, "email_not_configured", "The service cannot send e-mail.");
    const std::string ip = client_ip(s, req);
    const std::string id = crypto::uuid4();
    const std::string code = six_digits();
    Json superseded = Json::array();
    {
        auto conn = s.pool().get();
        pqxx::work tx(*conn);
        tx.exec_params("SELECT pg_advisory_xact_lock(hashtext('otp:' || $1))", email);
        const std::int64_t now = now_us();
        auto last = tx.exec_params("SELECT max(created_us), count(*) FROM otp_challenges WHERE email = $1 AND created_us > $2", email,
                                   now - 86400 * SECOND);
        const std::int64_t resend = s.config().otp_resend_seconds * SECOND;
        if (!last[0][0].is_null() && now - last[0][0].as<std::int64_t>() < resend) {
            const std::int64_t wait = (resend - (now - last[0][0].as<std::int64_t>()) + SECOND - 1) / SECOND;
            web::Response r = error_response(429, "otp_recently_sent", "A code was sent a moment ago; wait before asking again.");
            r.set_header("Retry-After", std::to_string(std::max<std::int64_t>(1, wait)));
            return r;
        }
        if (last[0][1].as<int>() >= 10) fail(429, "rate_limited", "Too many codes for this address today.");
        if (!s.rate_allow(tx, "otp-ip:" + ip, 30, 3600 * SECOND)) fail(429, "rate_limited", "Too many codes from this address.");
        for (const auto& r : tx.exec_params("UPDATE otp_challenges SET superseded = true WHERE email = $1 AND NOT used AND NOT superseded "
                                            "RETURNING id::text", email))
            superseded.push_back(r[0].as<std::string>());
        tx.exec_params(
            "INSERT INTO otp_challenges (id, email, code_hash, ip, created_us, expires_us) VALUES ($1, $2, $3, $4, $5, $6)", id, email,
            code_hash(s, id, code), ip, now, now + 600 * SECOND);
        tx.commit();
    }
    // Mail can take many seconds: it goes with no connection or lock held, so a slow mail server
    // never starves the other requests. The challenge is already stored, and the 60 s rule keeps a
    // second request for the address from racing this one.
    if (!s.mail()->send(email, "Your Quorvina sign-in code",
                        "Your Quorvina sign-in code is " + code + ".\n\nIt is valid for 10 minutes. If you did not ask for it, ignore this message.\n")) {
        // A code that never left must not count against the address, nor end the one it replaced.
        try {
            auto conn = s.pool().get();
            pqxx::work tx(*conn);
            tx.exec_params("DELETE FROM otp_challenges WHERE id = $1", id);
            tx.exec_params("DELETE FROM rate_events WHERE ctid IN (SELECT ctid FROM rate_events WHERE bucket = $1 ORDER BY at_us DESC LIMIT 1)",
                           "otp-ip:" + ip);
            tx.exec_params("UPDATE otp_challenges SET superseded = false WHERE id IN (SELECT value::uuid FROM json_array_elements_text($1::json))",
                           superseded.dump());
            tx.commit();
        } catch (const std::exception& e) {
            std::cerr << "could not withdraw an unsent code: " << e.what() << "\n";
        }
        fail(503, "unavailable", "The code could not be sent; try again.");
    }
    return ok({{"challenge_id", id}, {"expires_in_seconds", 600}, {"resend_after_seconds", 60}});
}

}  // namespace

// A session for an account, by e-mail; shared with the browser sign-in.
std::string open_session(pqxx::work& tx, const std::string& email, const std::optional<std::string>& machine_id,
                         const std::optional<std::string>& app_version, Json* account_out) {
    const std::int64_t now = now_us();
    tx.exec_params("INSERT INTO accounts (id, email, created_at) VALUES ($1, $2, $3) ON CONFLICT (email) DO NOTHING", crypto::uuid4(),
                   email, time_text(now));
    auto a = tx.exec_params1("SELECT id::text, email, created_at FROM accounts WHERE email = $1", email);
    const std::string token = crypto::base64url_encode(crypto::random_bytes(32));
    std::optional<std::string> mid;
    if (machine_id && is_hex(*machine_id, 32)) mid = machine_id;
    std::optional<std::string> ver;
    if (app_version) ver = text::cut_chars(*app_version, 64);
    tx.exec_params(
        "INSERT INTO sessions (token_hash, account_id, machine_id, app_version, created_us, last_used_us) VALUES ($1, $2, $3, $4, $5, $5)",
        crypto::sha256_hex(token), a[0].as<std::string>(), pg::opt(mid), pg::opt(ver), now);
    if (account_out)
        *account_out = {{"id", a[0].as<std::string>()}, {"email", a[1].as<std::string>()}, {"created_at", a[2].as<std::string>()},
                        {"display_name", nullptr}};
    return token;
}

namespace {

web::Response email_verify(Service& s, web::Request& req) {
    Json body = body_object(req);
    auto refuse = [] { fail(400, "otp_invalid", "The code is incorrect."); };
    const std::string email = normalise_email(body);
    auto cid = body.contains("challenge_id") && body["challenge_id"].is_string() ? parse_uuid(body["challenge_id"].get<std::string>())
                                                                                  : std::nullopt;
    if (!cid) refuse();
    const std::string otp = body.contains("otp") && body["otp"].is_string() ? body["otp"].get<std::string>() : "";
    auto conn = s.pool().get();
    pqxx::work tx(*conn);
    auto rows = tx.exec_params(
        "SELECT email, code_hash, expires_us, attempts, used, superseded FROM otp_challenges WHERE id = $1 FOR UPDATE", *cid);
    if (rows.empty()) refuse();
    const auto& c = rows[0];
    if (c[0].as<std::string>() != email || c[4].as<bool>() || c[5].as<bool>()) refuse();
    if (now_us() >= c[2].as<std::int64_t>()) fail(400, "otp_expired", "The code has expired; ask for a new one.");
    if (c[3].as<int>() >= 5) fail(400, "otp_attempts_exceeded", "Too many wrong codes; ask for a new one.");
    const bool digits = otp.size() == 6 && std::all_of(otp.begin(), otp.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    if (!digits || !crypto::equal_constant_time(code_hash(s, *cid, otp), c[1].as<std::string>())) {
        // The failed attempt must count even though the answer is an error.
        tx.exec_params("UPDATE otp_challenges SET attempts = attempts + 1 WHERE id = $1", *cid);
        tx.commit();
        refuse();
    }
    tx.exec_params("UPDATE otp_challenges SET used = true WHERE id = $1", *cid);
    Json account;
    const std::string token = open_session(tx, email, opt_string(body, "machine_id", 200), opt_string(body, "app_version", 1000), &account);
    tx.commit();
    return ok({{"token", token}, {"account", account}});
}

web::Response whoami(Service& s, web::Request& req) { return ok({{"account", s.authenticate(req).json()}}); }

web::Response logout(Service& s, web::Request& req) {
    const std::string h = req.header("authorization");
    if (h.size() > 7 && (h.rfind("Bearer ", 0) == 0 || h.rfind("bearer ", 0) == 0)) {
        auto conn = s.pool().get();
        pqxx::work tx(*conn);
        tx.exec_params("UPDATE sessions SET revoked = true WHERE token_hash = $1", crypto::sha256_hex(h.substr(7)));
        tx.commit();
    }
    return ok();
}

web::Response public_config(Service& s, web::Request&) {
    return ok({{"google_enabled", s.config().oidc_enabled()}, {"email_otp_enabled", s.config().email_otp_enabled}});
}

web::Response dev_mailbox_latest(Service& s, web::Request& req) {
    auto* box = dynamic_cast<DevMailbox*>(s.mail());
    if (!s.config().dev_mode || !box) fail(404, "not_found", "No such endpoint.");
    std::string to = text::trim(req.arg_or("to"));
    for (auto& c : to) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto msg = box->latest(to);
    if (!msg) fail(404, "not_found", "No message to this address.");
    static const std::regex code_re("code is ([0-9]{6})");
    std::smatch m;
    std::string code;
    if (std::regex_search(msg->first, m, code_re)) code = m[1];
    return ok({{"to", to}, {"code", code}, {"sent_at", msg->second}});
}

}  // namespace

void register_auth_routes(Service& s) {
    s.add_route("POST", "/auth/email/request", email_request);
    s.add_route("POST", "/auth/email/verify", email_verify);
    s.add_route("GET", "/auth/whoami", whoami);
    s.add_route("POST", "/auth/logout", logout);
    s.add_route("GET", "/config/public", public_config);
    s.add_route("GET", "/dev/mailbox/latest", dev_mailbox_latest);
    register_oidc_routes(s);
}

}  // namespace cloud
