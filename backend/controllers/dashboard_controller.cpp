#include "controllers/dashboard_controller.hpp"

namespace dashboard_controller {

namespace {

web::Response dashboard(web::Request&) {
    return web::render_template("index_placeholder.html", {{"page_title", "Dashboard"}});
}

}  // namespace

void register_routes(web::App& app) { app.route("GET", "/", "dashboard", dashboard); }

}  // namespace dashboard_controller
