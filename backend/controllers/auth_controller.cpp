#include "controllers/auth_controller.hpp"

#include "cloud/access/cloud_document_service.hpp"
#include "cloud/access/sign_in_service.hpp"
#include "cloud/access/starter_content_service.hpp"
#include "cloud/auth_store.hpp"
#include "cloud/runtime/cloud_runtime_service.hpp"
#include "common/text.hpp"

namespace auth_controller {

namespace sign_in = sign_in_service;
namespace runtime = cloud_runtime_service;

const std::set<std::string> GATE_EXEMPT_ENDPOINTS = {
    "auth_email_request",     "auth_email_verify",       "auth_google_done",     "auth_google_finished",
    "auth_google_start",      "auth_google_wait_status", "auth_google_waiting",  "auth_logout",
    "cloud_migration_backup", "cloud_migration_commit",  "cloud_migration_page", "cloud_migration_upload",
    "cloud_runtime_heartbeat", "cloud_runtime_page",     "cloud_runtime_retry",  "cloud_runtime_status",
    "cloud_runtime_takeover", "email_verify_page",       "login_page",           "sync_push",
};

namespace {

bool cloud_mode() { return runtime::settings().cloud_mode; }

web::Response to(const std::string& endpoint) { return web::redirect(web::url_for(endpoint)); }

web::Response refused(const std::string& notice, const std::string& endpoint) {
    web::flash(notice, "error");
    return to(endpoint);
}

web::Response no_store(web::Response res) {
    res.set_header("Cache-Control", "no-store");
    return res;
}

// The pending e-mail sign-in of this browser, or null.
Json pending_code() {
    const Json& s = web::session();
    if (!s.is_object() || !s.contains("email_otp") || !s["email_otp"].is_object()) return nullptr;
    const Json& p = s["email_otp"];
    if (!p.contains("email") || !p["email"].is_string() || p["email"].get<std::string>().empty()) return nullptr;
    if (!p.contains("challenge_id") || !p["challenge_id"].is_string() || p["challenge_id"].get<std::string>().empty()) return nullptr;
    return p;
}

std::string take_session_text(const char* key) {
    Json& s = web::session();
    if (!s.is_object() || !s.contains(key)) return "";
    const std::string v = s[key].is_string() ? s[key].get<std::string>() : "";
    s.erase(key);
    web::session_modified();
    return v;
}

web::Response finish_sign_in(const std::string& token, const Json& account, const std::optional<std::string>& next) {
    sign_in::complete_sign_in(token, account);
    return web::redirect(next ? *next : web::url_for("dashboard"));
}

// This server as the system browser reaches it: only loopback hosts pass the web layer.
std::string local_origin(const web::Request& req) {
    const std::string host = req.header("host");
    if (!host.empty()) return "http://" + host;
    return "http://127.0.0.1:" + std::to_string(req.local_port_ > 0 ? req.local_port_ : web::current_app().port());
}

web::Response login_page(web::Request& req) {
    if (cloud_mode() && auth_store::is_logged_in()) return to("dashboard");
    const auto options = cloud_mode() ? sign_in::sign_in_options() : sign_in::Options{};
    const auto next = sign_in::safe_next(req.arg_or("next"));
    return no_store(web::render_template("login.html", {{"google_enabled", options.google_enabled},
                                                        {"email_otp_enabled", options.email_otp_enabled},
                                                        {"cloud_unreachable", options.unreachable},
                                                        {"next", next ? Json(*next) : Json()}}));
}

web::Response auth_email_request(web::Request& req) {
    if (!cloud_mode()) return to("login_page");
    const Json pending = pending_code();
    std::string email = sign_in::normalise_email(req.form_or("email"));
    std::optional<std::string> next = sign_in::safe_next(req.form_or("next"));
    if (email.empty() && pending.is_object()) {
        email = pending["email"].get<std::string>();
        if (!next && pending.contains("next") && pending["next"].is_string()) next = sign_in::safe_next(pending["next"].get<std::string>());
    }
    if (email.empty()) return refused(sign_in::EMPTY_EMAIL, "login_page");
    const auto r = sign_in::request_code(email);
    if (!r.error.empty()) return refused(r.error, "login_page");
    Json p = {{"email", email}, {"challenge_id", r.challenge_id}};
    if (next) p["next"] = *next;
    web::session()["email_otp"] = p;
    web::session_modified();
    return to("email_verify_page");
}

web::Response email_verify_page(web::Request&) {
    const Json pending = pending_code();
    if (!cloud_mode() || !pending.is_object()) return to("login_page");
    return no_store(web::render_template("email_verify.html", {{"masked_email", sign_in::masked_email(pending["email"].get<std::string>())}}));
}

web::Response auth_email_verify(web::Request& req) {
    const Json pending = pending_code();
    if (!cloud_mode() || !pending.is_object()) return refused(sign_in::NO_PENDING_SIGN_IN, "login_page");
    const std::string code = text::trim(req.form_or("otp"));
    if (code.empty()) return refused(sign_in::EMPTY_CODE, "email_verify_page");
    const auto r = sign_in::check_code(pending["challenge_id"].get<std::string>(), pending["email"].get<std::string>(), code);
    if (!r.error.empty()) return refused(r.error, "email_verify_page");
    std::optional<std::string> next;
    if (pending.contains("next") && pending["next"].is_string()) next = sign_in::safe_next(pending["next"].get<std::string>());
    web::session().erase("email_otp");
    web::session_modified();
    return finish_sign_in(r.token, r.account, next);
}

web::Response auth_logout(web::Request&) {
    sign_in::sign_out();
    // The browser's own sign-in state goes too; its queued notices stay for the sign-in page.
    web::session().erase("email_otp");
    web::session().erase("gnonce");
    web::session_modified();
    return to("login_page");
}

web::Response auth_google_start(web::Request& req) {
    if (!cloud_mode()) return to("login_page");
    const std::string nonce = sign_in::new_nonce();
    web::session()["gnonce"] = nonce;
    web::session_modified();
    const std::string start = sign_in::browser_start_url(local_origin(req) + web::url_for("auth_google_done") + "?n=" + nonce);
    if (!sign_in::settings().desktop_app) return web::redirect(start);
    sign_in::set_desktop_nonce(nonce);
    const auto& open = sign_in::settings().open_browser;
    if (!open || !open(start)) {
        sign_in::take_desktop_nonce();
        return refused(sign_in::BROWSER_SIGN_IN_FAILED, "login_page");
    }
    return to("auth_google_waiting");
}

web::Response auth_google_done(web::Request& req) {
    const std::string returned = req.arg_or("n");
    // Both nonces are spent by any return, so an address that came back once never works again.
    const std::string session_nonce = take_session_text("gnonce");
    const std::string desktop_nonce = sign_in::take_desktop_nonce();
    const std::string token = req.arg_or("token");
    if (!cloud_mode() || !sign_in::nonce_matches(returned, session_nonce, desktop_nonce) || !req.arg_or("error").empty() ||
        token.empty())
        return refused(sign_in::BROWSER_SIGN_IN_FAILED, "login_page");
    const Json account = sign_in::account_of(token);
    std::optional<std::string> next;
    if (sign_in::settings().desktop_app) next = web::url_for("auth_google_finished");
    // The token came in this address; the next page must not pass it on as its referrer.
    web::Response res = no_store(finish_sign_in(token, account, next));
    res.set_header("Referrer-Policy", "no-referrer");
    return res;
}

web::Response auth_google_waiting(web::Request&) { return no_store(web::render_template("google_wait.html")); }

web::Response auth_google_wait_status(web::Request&) {
    if (!cloud_mode() || !auth_store::is_logged_in()) return no_store(web::json({{"done", false}}));
    return no_store(web::json({{"done", true}, {"next", web::url_for("dashboard")}}));
}

web::Response auth_google_finished(web::Request&) { return no_store(web::render_template("google_finished.html")); }

std::optional<web::Response> gate(web::Request& req) {
    if (!cloud_mode()) return std::nullopt;
    const std::string& endpoint = req.endpoint();
    if (GATE_EXEMPT_ENDPOINTS.count(endpoint) || endpoint.rfind("static", 0) == 0) return std::nullopt;
    if (!auth_store::is_logged_in()) return to("login_page");
    const auto& s = runtime::settings();
    if (s.device_lock || s.record_sync) {
        const Json state = runtime::ensure_ready();
        if (state.value("state", "") != "ready") return to("cloud_runtime_page");
        // Once the device is ready: the account's starter content, and this device's copy of
        // the practice logo in step with the cloud. Neither ever fails the page.
        starter_content_service::ensure_starter_content();
        cloud_document_service::ensure_practice_logo_cached();
    }
    return std::nullopt;
}

}  // namespace

void register_routes(web::App& app) {
    app.route("GET", "/login", "login_page", login_page);
    app.route("POST", "/auth/email/request", "auth_email_request", auth_email_request);
    app.route("GET", "/login/verify", "email_verify_page", email_verify_page);
    app.route("POST", "/auth/email/verify", "auth_email_verify", auth_email_verify);
    app.route("GET,POST", "/auth/logout", "auth_logout", auth_logout);
    app.route("GET", "/auth/google/start", "auth_google_start", auth_google_start);
    app.route("GET", "/auth/google/done", "auth_google_done", auth_google_done);
    app.route("GET", "/auth/google/waiting", "auth_google_waiting", auth_google_waiting);
    app.route("GET", "/auth/google/wait-status", "auth_google_wait_status", auth_google_wait_status);
    app.route("GET", "/auth/google/finished", "auth_google_finished", auth_google_finished);
    app.context_values([] {
        const auto& s = runtime::settings();
        return Json{{"cloud_mode", s.cloud_mode},
                    {"cloud_account", s.cloud_mode ? auth_store::account() : Json()},
                    {"cloud_device_lock_enabled", s.device_lock},
                    {"cloud_record_sync_enabled", s.record_sync},
                    {"cloud_legacy_blob_sync_enabled", s.legacy_blob_sync},
                    {"desktop_app", sign_in::settings().desktop_app}};
    });
}

void register_gate(web::App& app) { app.before_request(gate); }

bool admits_without_key(const web::Request& req) {
    if (req.endpoint() == "auth_google_finished") return true;
    return req.endpoint() == "auth_google_done" && sign_in::desktop_nonce_is(req.arg_or("n"));
}

}  // namespace auth_controller
