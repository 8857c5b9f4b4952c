#include "controllers/recovery_controller.hpp"

#include "services/practice/backup_service.hpp"

namespace recovery_controller {

namespace {

constexpr std::size_t OFFERED = 5;

Json verified_backups() {
    Json out = Json::array();
    for (const auto& b : backup_service::list_backups())
        if (b["verified"] == true && out.size() < OFFERED) out.push_back(b);
    return out;
}

Json page_context(const std::string& problem) {
    return Json{{"problem", problem}, {"backups", verified_backups()}, {"folder", backup_service::backups_dir().string()}};
}

}  // namespace

void register_routes(web::App& app, const std::string& problem) {
    app.route("GET", "/", "recovery_page",
              [problem](web::Request&) { return web::render_template("recovery.html", page_context(problem), 503); });
    // Every other page needs the database: they all lead to the one that explains.
    app.route("GET", "/<path:rest>", "recovery_elsewhere", [](web::Request&) { return web::redirect("/"); });
    app.route("POST", "/recovery/restore", "recovery_restore", [problem](web::Request& req) {
        Json ctx = page_context(problem);
        const auto path = backup_service::resolve_backup(req.form_or("name"));
        if (!path || req.form_or("confirm") != "yes") {
            ctx["error"] = "Choose one of the verified backups below.";
            return web::render_template("recovery.html", ctx, 400);
        }
        try {
            const Json r = backup_service::restore_over_damaged(*path);
            ctx["restored"] = {{"name", req.form_or("name")}, {"counts", r["counts"]}, {"damaged_copy", r["damaged_copy"]}};
            return web::render_template("recovery.html", ctx);
        } catch (const backup_service::BackupError& e) {
            ctx["error"] = std::string("Nothing was restored. ") + e.what();
            return web::render_template("recovery.html", ctx, 400);
        }
    });
}

}  // namespace recovery_controller
