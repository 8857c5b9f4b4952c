#include "controllers/plans_controller_export.hpp"

#include <optional>
#include <string>

#include "common/numbers.hpp"
#include "exports/export_config.hpp"
#include "exports/export_pdf_service.hpp"
#include "exports/export_settings_service.hpp"
#include "exports/export_snapshot.hpp"
#include "web/http.hpp"

namespace plans_controller {

namespace {

namespace es = export_settings_service;
namespace ec = export_config;

// Every failure of the export services becomes one JSON answer here, most specific kind first.
template <typename Handler>
web::Response answer(Handler&& handler) {
    try {
        return handler();
    } catch (const es::DuplicateExportPresetError& e) {
        return web::json_error(e.what(), 409);
    } catch (const es::PlanNotFoundError& e) {
        return web::json_error(e.what(), 404);
    } catch (const es::ExportPresetNotFoundError& e) {
        return web::json_error(e.what(), 404);
    } catch (const export_snapshot::ExportSnapshotPlanNotFoundError& e) {
        return web::json_error(e.what(), 404);
    } catch (const ec::ExportConfigError& e) {
        return web::json_error(e.what(), 400);
    } catch (const es::ExportSettingsError& e) {
        return web::json_error(e.what(), 400);
    } catch (const export_snapshot::ExportSnapshotError& e) {
        return web::json_error(e.what(), 400);
    }
}

// A path id too large for a 64-bit integer names no row.
long long id_arg(const web::Request& req, const char* name) {
    return numbers::parse_int(req.view_arg(name)).value_or(-1);
}

Json with_ok(const Json& members) {
    Json out = {{"ok", true}};
    for (const auto& [k, v] : members.items()) out[k] = v;
    return out;
}

web::Response plan_export_state(web::Request& req) {
    return answer([&] { return web::json(with_ok(es::get_export_studio_state(id_arg(req, "plan_id")))); });
}

web::Response plan_export_settings_save(web::Request& req) {
    return answer([&] {
        const Json& body = req.json();
        if (!body.is_object() || !body.contains("config") || !body["config"].is_object()) {
            return web::json_error("Export config is required.", 400);
        }
        const Json settings = es::save_plan_export_settings(id_arg(req, "plan_id"), body["config"]);
        return web::json({{"ok", true}, {"settings", settings}});
    });
}

// The body of the preset routes, or nullopt when it is not {name, config: {...}}.
const Json* preset_body(const web::Request& req) {
    const Json& body = req.json();
    if (!body.is_object() || !body.contains("config") || !body["config"].is_object()) return nullptr;
    return &body;
}

web::Response plan_export_preset_create(web::Request& req) {
    return answer([&] {
        const Json* body = preset_body(req);
        if (!body) return web::json_error("Preset name and export config are required.", 400);
        const int days = es::plan_day_count(id_arg(req, "plan_id"));
        const Json preset = es::create_custom_export_preset(body->value("name", Json()), (*body)["config"], days);
        return web::json({{"ok", true}, {"preset", preset}}, 201);
    });
}

web::Response plan_export_preset_update(web::Request& req) {
    return answer([&] {
        const Json* body = preset_body(req);
        if (!body) return web::json_error("Preset name and export config are required.", 400);
        const int days = es::plan_day_count(id_arg(req, "plan_id"));
        const Json preset = es::update_custom_export_preset(id_arg(req, "preset_id"), body->value("name", Json()),
                                                            (*body)["config"], days);
        return web::json({{"ok", true}, {"preset", preset}});
    });
}

web::Response plan_export_preset_delete(web::Request& req) {
    return answer([&] {
        es::plan_day_count(id_arg(req, "plan_id"));
        es::delete_custom_export_preset(id_arg(req, "preset_id"));
        return web::json({{"ok", true}});
    });
}

// The configuration a PDF request asks for: the stored one without a body, else the body's
// config member, else the body itself.
Json requested_config(const web::Request& req, long long plan_id) {
    const Json& body = req.json();
    if (body.is_null()) return es::get_plan_export_settings(plan_id)["config"];
    if (!body.is_object()) throw ec::ExportConfigError("Export request must be a JSON object.");
    const Json& config = body.contains("config") ? body["config"] : body;
    if (!config.is_object()) throw ec::ExportConfigError("Export config must be a JSON object.");
    return config;
}

web::Response pdf_answer(export_pdf_service::ExportPdf pdf, bool attachment) {
    web::SendOptions options;
    options.filename = pdf.file_name;
    options.as_attachment = attachment;
    options.extra_headers = {{"Cache-Control", "no-store, max-age=0"}, {"X-Export-Layout", pdf.layout_key}};
    return web::send_bytes(std::move(pdf.bytes), "application/pdf", options);
}

web::Response plan_export_preview(web::Request& req) {
    return answer([&] {
        const long long plan_id = id_arg(req, "plan_id");
        return pdf_answer(export_pdf_service::build_export_pdf(plan_id, requested_config(req, plan_id)), false);
    });
}

web::Response plan_export_download(web::Request& req) {
    return answer([&] {
        const long long plan_id = id_arg(req, "plan_id");
        const Json config = requested_config(req, plan_id);
        auto pdf = export_pdf_service::build_export_pdf(plan_id, config);
        es::record_plan_export(plan_id, config);
        return pdf_answer(std::move(pdf), true);
    });
}

}  // namespace

void register_export_routes(web::App& app) {
    app.route("GET", "/plans/<int:plan_id>/export", "plan_export_state", plan_export_state);
    app.route("PUT", "/plans/<int:plan_id>/export/settings", "plan_export_settings_save", plan_export_settings_save);
    app.route("POST", "/plans/<int:plan_id>/export/presets", "plan_export_preset_create", plan_export_preset_create);
    app.route("PUT", "/plans/<int:plan_id>/export/presets/<int:preset_id>", "plan_export_preset_update",
              plan_export_preset_update);
    app.route("DELETE", "/plans/<int:plan_id>/export/presets/<int:preset_id>/delete", "plan_export_preset_delete",
              plan_export_preset_delete);
    app.route("POST", "/plans/<int:plan_id>/export/preview", "plan_export_preview", plan_export_preview);
    app.route("POST", "/plans/<int:plan_id>/export/download", "plan_export_download", plan_export_download);
}

}  // namespace plans_controller
