#include "controllers/dashboard_controller.hpp"

#include "common/errors.hpp"
#include "services/practice/dashboard_service.hpp"

namespace dashboard_controller {

namespace {

web::Response dashboard(web::Request&) {
    Json ctx = dashboard_service::build_context();
    Json periods = Json::array();
    for (const auto& p : dashboard_service::GROWTH_PERIODS) periods.push_back({{"key", p.key}, {"label", p.label}});
    ctx["growth_periods"] = std::move(periods);
    return web::render_template("dashboard.html", ctx);
}

web::Response dashboard_search(web::Request& req) {
    return web::json(dashboard_service::global_search(req.arg_or("q"), 5));
}

web::Response dashboard_growth(web::Request& req) {
    try {
        return web::json(dashboard_service::client_growth(req.arg_or("period", "8w")));
    } catch (const ValidationError& e) {
        return web::json_error(e.what(), 400);
    }
}

}  // namespace

void register_routes(web::App& app) {
    app.route("GET", "/", "dashboard", dashboard);
    app.route("GET", "/dashboard/search", "dashboard_search", dashboard_search);
    app.route("GET", "/dashboard/growth", "dashboard_growth", dashboard_growth);
}

}  // namespace dashboard_controller
