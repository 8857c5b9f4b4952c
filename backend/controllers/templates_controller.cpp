#include "controllers/templates_controller.hpp"

#include <string>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "services/clients/clients_service.hpp"
#include "services/plans/plans_service.hpp"
#include "services/plans/templates_service.hpp"

namespace templates_controller {

namespace {

web::Response to_library() { return web::redirect(web::url_for("plan_templates")); }

// The builder of a new plan with the template's content waiting in it, unsaved.
std::string builder_with(long long plan_id, long long template_id) {
    return web::url_for("plan_builder", {{"plan_id", plan_id}, {"template", template_id}});
}

web::Response plan_templates(web::Request& req) {
    const std::string q = req.arg_or("q");
    const std::string tag = req.arg_or("tag");
    Json ctx = Json::object();
    ctx["templates"] = templates_service::list_templates(q, tag);
    ctx["all_count"] = q.empty() && tag.empty() ? ctx["templates"].size() : templates_service::list_templates().size();
    ctx["tags"] = templates_service::all_tags();
    ctx["q"] = q;
    ctx["tag"] = tag;
    return web::render_template("plan_templates.html", ctx);
}

web::Response plan_save_template(web::Request& req) {
    const long long plan_id = req.view_arg_int("plan_id");
    try {
        templates_service::save_from_plan(plan_id, Json(req.form_or("name")), Json(req.form_or("tags")));
    } catch (const NotFoundError& e) {
        web::flash(e.what(), "error");
        return web::redirect(web::url_for("plans_list"));
    } catch (const ValidationError& e) {
        web::flash(e.what(), "error");
        return web::redirect(web::url_for("plan_view", {{"plan_id", plan_id}}));
    }
    web::flash("Saved as a template.", "success");
    return to_library();
}

web::Response plan_template_rename(web::Request& req) {
    try {
        templates_service::rename_template(req.view_arg_int("template_id"), Json(req.form_or("name")));
        web::flash("Template renamed.", "success");
    } catch (const AppError& e) {
        web::flash(e.what(), "error");
    }
    return to_library();
}

web::Response plan_template_delete(web::Request& req) {
    if (templates_service::delete_template(req.view_arg_int("template_id"))) web::flash("Template deleted.", "success");
    else web::flash("Template not found.", "error");
    return to_library();
}

web::Response plan_from_template(web::Request& req) {
    const long long client_id = req.view_arg_int("client_id");
    const Json client = clients_service::get_client(client_id);
    if (client.is_null()) {
        web::flash("Client not found.", "error");
        return web::redirect(web::url_for("clients_list"));
    }
    const auto template_id = numbers::parse_int(req.form_or("template_id"));
    const Json t = template_id ? templates_service::get_template(*template_id) : Json();
    if (t.is_null()) {
        web::flash("Choose a template.", "error");
        return web::redirect(web::url_for("client_detail", {{"client_id", client_id}}));
    }
    std::string name = text::trim(req.form_or("name"));
    if (name.empty()) name = (client["name"].is_string() ? client["name"].get<std::string>() : "") + "'s Diet Plan";
    const long long days = t["days"].is_number_integer() ? t["days"].get<long long>() : 7;
    Json profile = Json::object();
    try {
        profile = clients_service::nutrition_profile(client);
    } catch (const std::exception&) {
        // A client without the measurements for targets gets an unscaled plan, said in the builder.
    }
    const long long plan_id = plans_service::create_plan(client_id, name, days, profile, 0);
    return web::redirect(builder_with(plan_id, *template_id));
}

}  // namespace

void register_routes(web::App& app) {
    app.route("GET", "/plans/templates", "plan_templates", plan_templates);
    app.route("POST", "/plans/<int:plan_id>/save-template", "plan_save_template", plan_save_template);
    app.route("POST", "/plans/templates/<int:template_id>/rename", "plan_template_rename", plan_template_rename);
    app.route("POST", "/plans/templates/<int:template_id>/delete", "plan_template_delete", plan_template_delete);
    app.route("POST", "/clients/<int:client_id>/plans/from-template", "plan_from_template", plan_from_template);
}

}  // namespace templates_controller
