#include "controllers/settings_controller.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>
#include <string>

#include "cloud/access/cloud_document_service.hpp"
#include "cloud/access/sign_in_service.hpp"
#include "cloud/app_update.hpp"
#include "cloud/auth_store.hpp"
#include "cloud/cloud_client.hpp"
#include "cloud/runtime/cloud_runtime_service.hpp"
#include "common/build_info.hpp"
#include "common/errors.hpp"
#include "nutrition/portions.hpp"
#include "nutrition/targets.hpp"
#include "common/crypto.hpp"
#include "services/practice/backup_service.hpp"
#include "services/plans/meal_slots_service.hpp"
#include "services/practice/practice_profile_service.hpp"

namespace settings_controller {

namespace {

namespace pps = practice_profile_service;
namespace documents = cloud_document_service;

constexpr const char* SIGN_IN_FOR_TEST = "Sign in to Quorvina to send a test email.";

// Truthy as the settings screens send it: a JSON boolean, the number 1, or the usual texts.
bool truthy(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() == 1;
    if (v.is_number_float()) return v.get<double>() == 1.0;
    if (v.is_string()) {
        const auto s = v.get<std::string>();
        return s == "1" || s == "on" || s == "true" || s == "True" || s == "yes";
    }
    return false;
}

Json body_object(web::Request& req) {
    const Json& body = req.json();
    return body.is_object() ? body : Json::object();
}

// The profile fields of the posted form, and nothing else.
Json profile_form(const web::Request& req) {
    Json form = Json::object();
    for (const auto& f : pps::FIELDS)
        if (auto v = req.form(std::string(f.name))) form[std::string(f.name)] = *v;
    return form;
}

Json available_release() {
    auto r = app_update::newer_than(build_info::APP_VERSION);
    if (!r) return nullptr;
    return {{"version", r->version}, {"download_url", r->download_url}, {"sha256", r->sha256}};
}

Json settings_context(const Json& practice, const Json& errors) {
    Json field_messages = Json::object();
    Json messages = Json::array();
    for (const auto& e : errors) {
        messages.push_back(e["message"]);
        const std::string field = e["field"].get<std::string>();
        if (!field_messages.contains(field)) field_messages[field] = e["message"];
    }
    return Json{
        {"practice", practice},
        {"completeness", pps::profile_completeness(practice)},
        {"field_limits", pps::field_limits_json()},
        {"profile_errors", messages},
        {"field_errors", field_messages},
        {"meal_slots", meal_slots_service::get_slots()},
        {"slot_name_max", meal_slots_service::CUSTOM_NAME_MAX},
        {"portions", portions::list_all()},
        {"portion_presets", portions::quick_portions_json()},
        {"portion_categories", portions::category_options()},
        {"plan_simple_mode", pps::get_plan_simple_mode()},
        {"bmi_cutoffs", std::string(targets::bmi_cutoffs_key(pps::get_bmi_cutoffs()))},
        {"digest", pps::get_digest(practice)},
        {"digest_times", pps::digest_times_json()},
        {"logo_max_bytes", pps::LOGO_MAX_BYTES},
        {"app_version", build_info::APP_VERSION},
        {"app_update", available_release()},
        {"backup", backup_service::status()},
        {"backups", backup_service::list_backups()},
        {"cloud_device", sign_in_service::device_summary()},
    };
}

web::Response settings_view(web::Request&) { return web::render_template("settings.html", settings_context(pps::get_practice(), Json::array())); }

// The page again with what was typed and the reasons, status 400; nothing was stored.
web::Response refused(const Json& form, const Json& errors) {
    Json practice = pps::get_practice();
    for (const auto& [k, v] : form.items()) practice[k] = v;
    return web::render_template("settings.html", settings_context(practice, errors), 400);
}

web::Response settings_save(web::Request& req) {
    const Json form = profile_form(req);
    Json errors = Json::array();
    for (const auto& e : pps::field_errors(form)) errors.push_back({{"field", e.field}, {"message", e.message}});
    if (!errors.empty()) return refused(form, errors);

    std::optional<pps::StagedLogo> staged;
    Json cloud_logo;
    // In record mode the logo is the cloud's document: staged here, sent by the write bridge
    // after the profile's records, and put in place only once the cloud has finalised it.
    const bool cloud = cloud_runtime_service::record_mode();
    if (const auto* file = req.file("logo")) {
        try {
            if (cloud) cloud_logo = documents::stage_practice_logo(file->filename, file->content);
            else staged = pps::stage_logo(file->filename, file->content);
        } catch (const ValidationError& e) {
            return refused(form, Json::array({{{"field", "logo"}, {"message", e.what()}}}));
        } catch (const std::exception& e) {
            if (!is_disk_full(e)) throw;
            return refused(form, Json::array({{{"field", "logo"}, {"message", DISK_FULL_MESSAGE}}}));
        }
    }
    try {
        pps::save_profile(form, staged);
    } catch (const ValidationError& e) {
        documents::cleanup_staged_action(cloud_logo);
        return refused(form, Json::array({{{"field", ""}, {"message", e.what()}}}));
    } catch (const std::exception& e) {
        documents::cleanup_staged_action(cloud_logo);
        if (!is_disk_full(e)) throw;
        return refused(form, Json::array({{{"field", ""}, {"message", DISK_FULL_MESSAGE}}}));
    }
    if (!cloud_logo.is_null()) documents::set_request_action(std::move(cloud_logo));
    web::flash("Settings saved.", "success");
    return web::redirect(web::url_for("settings_view"));
}

web::Response settings_logo_remove(web::Request&) {
    bool staged = false;
    if (cloud_runtime_service::record_mode() && !pps::get_practice().value("logo_file", Json()).is_null()) {
        try {
            documents::set_request_action(documents::stage_practice_logo_remove());
            staged = true;
        } catch (const documents::CloudDocumentError&) {
            // No cloud document to remove: the logo is this device's alone.
        }
    }
    if (!staged) pps::remove_logo();
    web::flash("Logo removed.", "success");
    return web::redirect(web::url_for("settings_view"));
}

web::Response meal_slots_get(web::Request&) { return web::json({{"ok", true}, {"slots", meal_slots_service::get_slots()}}); }

web::Response meal_slots_save(web::Request& req) {
    const Json slots = body_object(req).value("slots", Json());
    // The same slot twice would let the later entry silently undo the earlier one; the editor
    // never sends that, so it is a broken request rather than a choice to honour.
    if (slots.is_array()) {
        std::set<std::string> seen;
        for (const auto& item : slots) {
            if (!item.is_object() || !item.contains("key") || !item["key"].is_string()) continue;
            if (!seen.insert(item["key"].get<std::string>()).second)
                return web::json_error("Each meal slot can appear only once. Refresh and try again.", 400);
        }
    }
    try {
        meal_slots_service::save_slots(slots);
    } catch (const ValidationError& e) {
        return web::json_error(e.what(), 400);
    }
    return web::json({{"ok", true}, {"slots", meal_slots_service::get_slots()}});
}

web::Response plan_mode_save(web::Request& req) {
    pps::set_plan_simple_mode(truthy(body_object(req).value("simple", Json())));
    return web::json({{"ok", true}, {"simple", pps::get_plan_simple_mode()}});
}

web::Response settings_bmi_cutoffs(web::Request& req) {
    const std::string choice = req.form("bmi_cutoffs").value_or("");
    if (choice != "who" && choice != "asian_indian") {
        web::flash("Choose WHO or Asian-Indian BMI cut-offs.", "error");
        return web::redirect(web::url_for("settings_view") + "#bmi-cutoffs");
    }
    pps::set_bmi_cutoffs(targets::bmi_cutoffs_of(choice));
    web::flash("BMI categories now use " + std::string(targets::bmi_cutoffs_label(pps::get_bmi_cutoffs())) + ".", "success");
    return web::redirect(web::url_for("settings_view") + "#bmi-cutoffs");
}

web::Response portions_save(web::Request& req) {
    const Json body = body_object(req);
    const Json rows = body.value("portions", Json());
    const Json deleted = body.value("deleted_ids", Json::array());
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

web::Response settings_digest(web::Request& req) {
    const Json body = body_object(req);
    const Json time = body.value("time", Json());
    // A time that is not text cannot be one of the offered times.
    const std::string t = time.is_string() ? time.get<std::string>() : (time.is_null() ? "" : "-");
    try {
        const Json state = pps::set_digest(truthy(body.value("enabled", Json())), t);
        return web::json({{"ok", true}, {"enabled", state["enabled"]}, {"time", state["time"]}});
    } catch (const ValidationError& e) {
        return web::json_error(e.what(), 400);
    }
}

// The test send goes through the cloud account; a local installation has no one to send it.
web::Response settings_digest_test(web::Request&) {
    const std::string token = auth_store::token().value_or("");
    if (!cloud_runtime_service::settings().cloud_mode || token.empty()) return web::json_error(SIGN_IN_FOR_TEST, 409);
    const auto r = cloud_client::send_test_digest(token);
    if (r.status == 200 && r.data.is_object() && r.data.value("ok", Json()) == true)
        return web::json({{"ok", true}, {"sent_to", r.data.value("sent_to", Json())}});
    if (r.status == 0) return web::json_error("No internet connection. Please try again.", 503);
    static const std::map<std::string, std::string> MESSAGES = {
        {"feature_disabled", "Daily emails are not switched on for Quorvina yet. Please try again later."},
        {"email_not_configured", "Email sending is not set up on the Quorvina server yet."},
        {"account_email_missing", "Your account has no email address to send to."},
        {"rate_limited", "Too many test emails. Please try again in an hour."},
    };
    const auto it = MESSAGES.find(cloud_client::error_code(r));
    return web::json_error(it != MESSAGES.end() ? it->second : "The test email could not be sent. Please try again later.", 502);
}

std::string content_type_for(const std::filesystem::path& p) {
    const std::string ext = p.extension().string();
    if (ext == ".png" || ext == ".PNG") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg" || ext == ".JPG" || ext == ".JPEG") return "image/jpeg";
    if (ext == ".webp" || ext == ".WEBP") return "image/webp";
    return "application/octet-stream";
}

web::Response uploads(web::Request& req) {
    const auto file = pps::resolve_upload(req.view_arg("path"));
    if (!file) return web::text("Not found.", 404);
    std::ifstream in(*file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return web::text("Not found.", 404);
    web::SendOptions opts;
    opts.extra_headers = {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-cache"}};
    return web::send_bytes(std::move(bytes), content_type_for(*file), opts);
}

// ---------------------------------------------------------------- backup and restore

web::Response backup_status(web::Request&) {
    Json st = backup_service::status();
    st["ok"] = true;
    st["backups"] = backup_service::list_backups();
    return web::json(st);
}

// Runs on its own thread so the page can show each step while it works.
web::Response backup_create(web::Request&) {
    if (backup_service::status()["running"].get<bool>())
        return web::json_error("A backup or restore is already running. Try again in a moment.", 409);
    std::thread([] {
        try {
            backup_service::create_backup("manual");
        } catch (const std::exception&) {
            // The status route says why; a failed backup leaves no file behind.
        }
    }).detach();
    return web::json({{"ok", true}, {"started", true}});
}

web::Response backup_download(web::Request& req) {
    const auto path = backup_service::resolve_backup(req.view_arg("name"));
    if (!path) return web::text("Not found.", 404);
    std::ifstream in(*path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    web::SendOptions opts;
    opts.filename = path->filename().string();
    opts.as_attachment = true;
    return web::send_bytes(std::move(bytes), "application/zip", opts);
}

web::Response backup_verify(web::Request& req) {
    const auto path = backup_service::resolve_backup(req.view_arg("name"));
    if (!path) return web::json_error("That backup was not found.", 404);
    const Json v = backup_service::verify_backup(*path);
    return web::json({{"ok", v["ok"]}, {"message", v["message"]}, {"counts", v["counts"]}}, v["ok"].get<bool>() ? 200 : 422);
}

web::Response backup_auto(web::Request& req) {
    backup_service::set_auto_enabled(truthy(body_object(req).value("enabled", Json())));
    return web::json({{"ok", true}, {"enabled", backup_service::auto_enabled()}});
}

web::Response backup_refused(const std::string& message) {
    Json ctx = settings_context(pps::get_practice(), Json::array());
    ctx["backup_error"] = message;
    return web::render_template("settings.html", ctx, 400);
}

web::Response backup_restore(web::Request& req) {
    if (req.form_or("confirm") != "yes") return backup_refused("Tick the box to confirm that the current data will be replaced.");
    std::filesystem::path source;
    std::filesystem::path uploaded;
    // The uploaded copy goes however the restore ends, a failure that is not a refusal too.
    struct RemoveUpload {
        const std::filesystem::path& path;
        ~RemoveUpload() {
            std::error_code ec;
            if (!path.empty()) std::filesystem::remove(path, ec);
        }
    } remove_upload{uploaded};
    if (const auto* file = req.file("file")) {
        std::filesystem::create_directories(backup_service::backups_dir());
        uploaded = backup_service::backups_dir() / (".upload-" + crypto::to_hex(crypto::random_bytes(6)) + ".zip");
        std::ofstream out(uploaded, std::ios::binary | std::ios::trunc);
        out.write(file->content.data(), static_cast<std::streamsize>(file->content.size()));
        out.close();
        if (!out) {
            std::error_code ec;
            std::filesystem::remove(uploaded, ec);
            return backup_refused("The uploaded file could not be saved. Is the disk full?");
        }
        source = uploaded;
    } else if (auto p = backup_service::resolve_backup(req.form_or("name"))) {
        source = *p;
    } else {
        return backup_refused("Choose a backup file to restore.");
    }
    Json result;
    try {
        result = backup_service::restore_backup(source);
    } catch (const backup_service::BackupError& e) {
        return backup_refused(e.what());
    }
    const Json& c = result["counts"];
    auto n = [&](const char* t) { return std::to_string(c.value(t, 0)); };
    web::flash("Backup restored: " + n("clients") + " clients, " + n("diet_plans") + " plans, " + n("appointments") +
                   " appointments. Your previous data was saved as " + result["safety_backup"].get<std::string>() + ".",
               "success");
    return web::redirect(web::url_for("settings_view", Json::object(), "backup"));
}

}  // namespace

void register_routes(web::App& app) {
    app.route("GET", "/settings", "settings_view", settings_view);
    app.route("POST", "/settings/save", "settings_save", settings_save);
    app.route("POST", "/settings/logo/remove", "settings_logo_remove", settings_logo_remove);
    app.route("GET", "/settings/meal-slots", "meal_slots_get", meal_slots_get);
    app.route("POST", "/settings/meal-slots/save", "meal_slots_save", meal_slots_save);
    app.route("POST", "/settings/plan-mode", "plan_mode_save", plan_mode_save);
    app.route("POST", "/settings/bmi-cutoffs", "settings_bmi_cutoffs", settings_bmi_cutoffs);
    app.route("POST", "/settings/portions/save", "portions_save", portions_save);
    app.route("POST", "/settings/portions/restore", "portions_restore", portions_restore);
    app.route("POST", "/settings/digest", "settings_digest", settings_digest);
    app.route("POST", "/settings/digest/test", "settings_digest_test", settings_digest_test);
    app.route("GET", "/uploads/<path:path>", "uploads", uploads);
    app.route("GET", "/settings/backup/status", "backup_status", backup_status);
    app.route("POST", "/settings/backup/create", "backup_create", backup_create);
    app.route("GET", "/settings/backup/download/<name>", "backup_download", backup_download);
    app.route("POST", "/settings/backup/verify/<name>", "backup_verify", backup_verify);
    app.route("POST", "/settings/backup/auto", "backup_auto", backup_auto);
    app.route("POST", "/settings/backup/restore", "backup_restore", backup_restore);
}

}  // namespace settings_controller
