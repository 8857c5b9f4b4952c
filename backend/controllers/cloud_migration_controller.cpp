#include "controllers/cloud_migration_controller.hpp"

#include "cloud/auth_store.hpp"
#include "cloud/migration/migration_orchestration_service.hpp"
#include "cloud/migration/migration_preflight_service.hpp"
#include "cloud/migration/sync_local.hpp"
#include "cloud/records/record_kinds.hpp"
#include "cloud/runtime/cloud_runtime_service.hpp"

namespace cloud_migration_controller {

namespace orchestration = migration_orchestration_service;
namespace preflight = migration_preflight_service;
namespace runtime = cloud_runtime_service;

namespace {

web::Response to_sign_in() {
    if (web::current_app().has_endpoint("login_page")) return web::redirect(web::url_for("login_page"));
    return web::redirect(web::url_for("cloud_runtime_page"));
}

bool migration_required() { return runtime::ensure_ready().value("state", "") == "migration_required"; }

web::Response to_page(const char* flag) { return web::redirect(web::url_for("cloud_migration_page", {{flag, "1"}})); }

web::Response cloud_migration_page(web::Request& req) {
    if (!auth_store::is_logged_in()) return to_sign_in();
    if (!migration_required()) return web::redirect(web::url_for("cloud_runtime_page"));
    Json outcome = Json::object();
    for (const char* flag : {"backup_created", "backup_error", "upload_verified", "upload_error", "commit_error"})
        outcome[flag] = req.arg_or(flag) == "1";
    Json kinds = Json::array();
    for (const auto k : record_kinds::IMPLEMENTED_ENTITIES) kinds.push_back(std::string(k));
    const Json review = preflight::inspect(true);
    bool can_upload = true;
    for (const auto& b : review["blockers"])
        if (b["code"] != "document_migration_pending") can_upload = false;
    web::Response res = web::render_template("cloud_migration.html", {{"preflight", review},
                                                                      {"can_upload", can_upload},
                                                                      {"migration", orchestration::status()},
                                                                      {"upload_enabled", orchestration::settings().cloud_documents},
                                                                      {"record_kinds", kinds},
                                                                      {"outcome", outcome}});
    res.set_header("Cache-Control", "no-store");
    return res;
}

web::Response cloud_migration_backup(web::Request&) {
    if (!auth_store::is_logged_in()) return to_sign_in();
    if (!migration_required()) return web::redirect(web::url_for("cloud_runtime_page"));
    try {
        preflight::create_verified_backup();
    } catch (const std::exception&) {
        return to_page("backup_error");
    }
    return to_page("backup_created");
}

web::Response cloud_migration_upload(web::Request&) {
    if (!auth_store::is_logged_in()) return to_sign_in();
    if (!migration_required()) return web::redirect(web::url_for("cloud_runtime_page"));
    try {
        orchestration::upload_and_verify();
    } catch (const std::exception& e) {
        web::flash(std::string("Cloud verification stopped safely (") + e.what() + "). You can retry.", "error");
        return to_page("upload_error");
    }
    web::flash("Cloud copy and local bootstrap verified. Final cutover has not been committed.", "success");
    return to_page("upload_verified");
}

web::Response cloud_migration_commit(web::Request& req) {
    if (!auth_store::is_logged_in()) return to_sign_in();
    try {
        // The confirmation names the migration the page showed; a form left open across a
        // new attempt must not commit the other one.
        const std::string shown = req.form_or("migration_id");
        const Json current = orchestration::status()["migration_id"];
        if (!shown.empty() && (!current.is_string() || current.get<std::string>() != shown))
            throw orchestration::MigrationOrchestrationError("migration_not_ready");
        orchestration::commit_verified(req.form_or("confirm_cutover") == "yes");
    } catch (const std::exception& e) {
        web::flash(std::string("Final cutover was not completed (") + e.what() + ").", "error");
        return to_page("commit_error");
    }
    runtime::reset_runtime();
    web::flash("Cloud migration completed. Quorvina is now using cloud records.", "success");
    return web::redirect(web::url_for("cloud_runtime_page"));
}

web::Response sync_push(web::Request&) { return web::json(sync_local::push()); }

}  // namespace

void register_routes(web::App& app) {
    app.route("GET", "/cloud/migration", "cloud_migration_page", cloud_migration_page);
    app.route("POST", "/app/cloud/migration/backup", "cloud_migration_backup", cloud_migration_backup);
    app.route("POST", "/app/cloud/migration/upload", "cloud_migration_upload", cloud_migration_upload);
    app.route("POST", "/app/cloud/migration/commit", "cloud_migration_commit", cloud_migration_commit);
    app.route("POST", "/sync/push", "sync_push", sync_push);
}

}  // namespace cloud_migration_controller
