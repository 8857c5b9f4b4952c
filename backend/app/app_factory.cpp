#include "app/app_factory.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <iostream>

#include "app/config.hpp"
#include "common/build_info.hpp"
#include "common/paths.hpp"
#include "app/template_filters.hpp"
#include "cloud/access/sign_in_service.hpp"
#include "cloud/app_update.hpp"
#include "controllers/auth_controller.hpp"
#include "controllers/calendar_controller.hpp"
#include "controllers/catalog_data_controller.hpp"
#include "controllers/cloud_runtime_controller.hpp"
#include "controllers/record_write_hooks.hpp"
#include "cloud/runtime/cloud_runtime_service.hpp"
#include "controllers/clients_controller.hpp"
#include "controllers/dashboard_controller.hpp"
#include "controllers/documents_controller.hpp"
#include "controllers/foods_controller.hpp"
#include "controllers/plan_pages_controller.hpp"
#include "controllers/plans_controller.hpp"
#include "controllers/plans_controller_export.hpp"
#include "controllers/recipes_controller.hpp"
#include "controllers/recommendations_controller.hpp"
#include "controllers/recovery_controller.hpp"
#include "controllers/settings_controller.hpp"
#include "controllers/templates_controller.hpp"
#include "db/data_store.hpp"
#include "nutrition/portions.hpp"
#include "services/practice/backup_service.hpp"
#include "services/catalog/ingredient_audit_service.hpp"
#include "services/practice/practice_profile_service.hpp"
#include "services/catalog/recipe_curation_service.hpp"
#include "services/plans/recommendations_service.hpp"
#include "services/catalog/recipes_service.hpp"
#include "web/access_gate.hpp"
#include "web/static_files.hpp"
#include "services/practice/database_setup.hpp"

namespace app_factory {

namespace {

// Shipped catalog corrections run together: either all of them apply or none does, so a
// half-corrected catalog never serves a request.
void run_catalog_fixups() {
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    // The curation's own veg entries have the last word over the automatic veg correction.
    ingredient_audit_service::apply_catalog(*conn);
    recipes_service::fix_catalog_veg_flags(*conn);
    recipe_curation_service::apply(*conn);
    tx.commit();
}

// Default content the dietitian may edit; in record mode it comes from the cloud account.
void seed_default_content() {
    if (config::record_mode()) return;
    // Diet recommendations, then household portions, join here.
    recommendations_service::seed_recommendations();
    portions::seed_portions();
}

// The cloud flags and the signed-in account reach every page through the auth controller's
// context values, which read them on each render.
void register_template_globals(templating::Environment& env) { env.add_global("app_version", build_info::APP_VERSION); }

void configure_cloud_runtime(const Options& options) {
    const auto& f = config::flags();
    cloud_runtime_service::configure(
        {f.cloud_mode, f.record_sync, f.device_lock, f.legacy_blob_sync, f.staging_guard, f.cloud_documents});
    sign_in_service::configure({f.desktop_app, options.open_browser});
}

void register_controllers(web::App& app) {
    dashboard_controller::register_routes(app);
    calendar_controller::register_routes(app);
    clients_controller::register_routes(app);
    foods_controller::register_routes(app);
    plans_controller::register_routes(app);
    plans_controller::register_export_routes(app);
    plan_pages_controller::register_routes(app);
    recommendations_controller::register_routes(app);
    templates_controller::register_routes(app);
    settings_controller::register_routes(app);
    recipes_controller::register_routes(app);
    documents_controller::register_routes(app);
    catalog_data_controller::register_routes(app);
    auth_controller::register_routes(app);
    cloud_runtime_controller::register_routes(app);
}

}  // namespace

void install_static_cache_policy(web::App& app, bool desktop_app) {
    const auto static_dir = app.config().static_dir;
    app.url_defaults("static", [static_dir](const std::string&, Json& params) {
        if (params.contains("v") || !params.contains("filename") || !params["filename"].is_string())
            return;
        const std::string name = params["filename"].get<std::string>();
        if (name.rfind("fonts/", 0) == 0) return;
        if (auto v = web::asset_version(static_dir, name)) params["v"] = *v;
    });
    app.after_request([static_dir, desktop_app](web::Request& req, web::Response& res) {
        if (req.endpoint() == "static") {
            const std::string name = req.view_arg("filename");
            bool immutable = name.rfind("fonts/", 0) == 0;
            if (!immutable) {
                const auto v = req.arg("v");
                const auto current = web::asset_version(static_dir, name);
                immutable = v && current && *v == *current;
            }
            if (immutable && (res.status == 200 || res.status == 304))
                res.set_header("Cache-Control", "public, max-age=31536000, immutable");
            else
                res.set_header("Cache-Control", "no-cache");
            return;
        }
        // The catalog resources are versioned like static files and set their own policy.
        if (req.endpoint().rfind("catalog_data_", 0) == 0) return;
        if (desktop_app) res.set_header("Cache-Control", "no-store");
    });
}

std::unique_ptr<web::App> create_app(const Options& options) {
    web::AppConfig cfg;
    cfg.templates_dir = paths::templates_dir();
    cfg.static_dir = paths::static_dir();
    cfg.secret_key = options.secret_key;
    cfg.debug = options.debug;
    cfg.threads = options.threads;
    auto app = std::make_unique<web::App>(cfg);
    // First of the hooks: a request without the key's cookie reaches nothing else.
    // The system browser's return from a browser sign-in carries its own one-time proof.
    if (!options.access_key.empty())
        web::require_access_key(*app, options.access_key, options.one_time_keys, auth_controller::admits_without_key);

    template_filters::register_filters(app->templates());
    // A restore cut short by a killed process is undone before anything reads the data.
    backup_service::recover_interrupted_restore();
    if (const auto problem = data_store::check_database(data_store::db_path())) {
        // Every page would fail on it; one page says so and offers a backup instead.
        std::cerr << "The database failed its check: " << *problem << std::endl;
        recovery_controller::register_routes(*app, *problem);
        install_static_cache_policy(*app, config::flags().desktop_app);
        return app;
    }
    database_setup::init_db();
    practice_profile_service::ensure_upload_dir();
    run_catalog_fixups();
    seed_default_content();
    register_template_globals(app->templates());
    configure_cloud_runtime(options);
    register_controllers(*app);
    // The gate decides whether a request may run at all, before the write bridge clones for it.
    if (options.request_gate) auth_controller::register_gate(*app);
    record_write_hooks::register_hooks(*app);
    install_static_cache_policy(*app, config::flags().desktop_app);
    // Only a profile with a cloud service has anyone to ask about a newer release.
    if (config::flags().cloud_mode)
        app_update::check_in_background(std::filesystem::path(data_store::db_path()).parent_path() / "update-check.json");
    return app;
}

}  // namespace app_factory
