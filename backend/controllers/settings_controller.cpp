#include "controllers/settings_controller.hpp"

#include "common/errors.hpp"
#include "nutrition/portions.hpp"

namespace settings_controller {

namespace {

web::Response settings_view(web::Request&) {
    return web::render_template("settings.html", {{"portions", portions::list_all()},
                                                  {"portion_presets", portions::quick_portions_json()},
                                                  {"portion_categories", portions::category_options()}});
}

web::Response portions_save(web::Request& req) {
    const Json& body = req.json();
    const Json rows = body.is_object() ? body.value("portions", Json()) : Json();
    const Json deleted = body.is_object() ? body.value("deleted_ids", Json::array()) : Json::array();
    try {
        return web::json({{"ok", true}, {"portions", portions::save_all(rows, deleted)}});
    } catch (const ValidationError& e) {
        return web::json_error(e.what(), 400);
    } catch (const ConflictError& e) {
        return web::json_error(e.what(), 409);
    }
}

web::Response portions_restore(web::Request&) {
    portions::restore_defaults();
    web::flash("Default food measurements restored.", "success");
    return web::redirect(web::url_for("settings_view", Json::object(), "portions"));
}

}  // namespace

void register_routes(web::App& app) {
    app.route("GET", "/settings", "settings_view", settings_view);
    app.route("POST", "/settings/portions/save", "portions_save", portions_save);
    app.route("POST", "/settings/portions/restore", "portions_restore", portions_restore);
}

}  // namespace settings_controller
