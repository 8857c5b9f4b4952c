#include "controllers/cloud_runtime_controller.hpp"

#include "cloud/auth_store.hpp"
#include "cloud/runtime/cloud_runtime_service.hpp"

namespace cloud_runtime_controller {

namespace runtime = cloud_runtime_service;

namespace {

// Sign-in has its own page once it exists; until then the session page says what to do.
std::optional<web::Response> to_sign_in() {
    if (web::current_app().has_endpoint("login_page")) return web::redirect(web::url_for("login_page"));
    return std::nullopt;
}

Json with_ok(Json state) {
    state["ok"] = state.value("state", "") == "ready";
    return state;
}

web::Response signed_out_json() { return web::json({{"ok", false}, {"state", "signed_out"}}, 401); }

web::Response page_for(const Json& state, const std::optional<std::string>& return_to) {
    web::Response res = web::render_template(
        "cloud_runtime.html",
        {{"runtime", state}, {"return_to", return_to ? Json(*return_to) : Json()}, {"retry_submission", nullptr}});
    res.set_header("Cache-Control", "no-store");
    return res;
}

web::Response cloud_runtime_page(web::Request& req) {
    const auto return_to = runtime::safe_return_to(req.arg_or("return_to"));
    if (!auth_store::is_logged_in()) {
        if (auto r = to_sign_in()) return *r;
        return page_for(runtime::ensure_ready(), return_to);
    }
    const Json state = runtime::ensure_ready();
    if (state.value("state", "") == "ready") return web::redirect(return_to ? *return_to : web::url_for("dashboard"));
    return page_for(state, return_to);
}

web::Response cloud_runtime_status(web::Request&) {
    if (!auth_store::is_logged_in()) return signed_out_json();
    return web::json(with_ok(runtime::ensure_ready()));
}

web::Response cloud_runtime_heartbeat(web::Request& req) {
    if (!auth_store::is_logged_in()) return signed_out_json();
    const Json& body = req.json();
    const Json activity = body.is_object() ? body.value("activity", Json()) : Json();
    const Json state = with_ok(runtime::heartbeat(activity));
    return web::json(state, state["ok"] == true ? 200 : 409);
}

web::Response back_to_page(web::Request& req) {
    Json params = Json::object();
    if (auto r = runtime::safe_return_to(req.form_or("return_to"))) params["return_to"] = *r;
    return web::redirect(web::url_for("cloud_runtime_page", params));
}

web::Response cloud_runtime_retry(web::Request& req) {
    if (!auth_store::is_logged_in())
        if (auto r = to_sign_in()) return *r;
    runtime::ensure_ready(true);
    return back_to_page(req);
}

web::Response cloud_runtime_takeover(web::Request& req) {
    if (!auth_store::is_logged_in())
        if (auto r = to_sign_in()) return *r;
    runtime::takeover();
    return back_to_page(req);
}

}  // namespace

void register_routes(web::App& app) {
    app.route("GET", "/cloud/session", "cloud_runtime_page", cloud_runtime_page);
    app.route("GET", "/app/cloud/status", "cloud_runtime_status", cloud_runtime_status);
    app.route("POST", "/app/cloud/heartbeat", "cloud_runtime_heartbeat", cloud_runtime_heartbeat);
    app.route("POST", "/app/cloud/retry", "cloud_runtime_retry", cloud_runtime_retry);
    app.route("POST", "/app/cloud/takeover", "cloud_runtime_takeover", cloud_runtime_takeover);
}

}  // namespace cloud_runtime_controller
