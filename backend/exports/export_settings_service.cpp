#include "exports/export_settings_service.hpp"

#include <cmath>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "exports/export_config.hpp"

namespace export_settings_service {

namespace {

constexpr const char* PLAN_NOT_FOUND = "Diet plan not found.";
constexpr const char* PRESET_NOT_FOUND = "Export preset not found.";
constexpr const char* DUPLICATE_NAME = "A preset with this name already exists.";

int day_count_of(const Json& days) {
    if (days.is_number_integer()) return static_cast<int>(std::max<long long>(1, std::min<long long>(days.get<long long>(), 1000)));
    if (days.is_number_float() && std::isfinite(days.get<double>())) {
        return static_cast<int>(std::clamp(days.get<double>(), 1.0, 1000.0));
    }
    return 7;
}

int day_count(SQLite::Database& conn, long long plan_id) {
    const Json row = rows::query_one(conn, "SELECT days FROM diet_plans WHERE id = ?", {plan_id});
    if (row.is_null()) throw PlanNotFoundError(PLAN_NOT_FOUND);
    return day_count_of(row["days"]);
}

// Stored text that does not parse, or is not an object, counts as an empty configuration.
Json parse_stored(const Json& text) {
    if (!text.is_string()) return Json::object();
    Json parsed = parse_json(text.get_ref<const std::string&>());
    return parsed.is_object() ? parsed : Json::object();
}

Json reserved_row(SQLite::Database& conn) {
    return rows::query_one(conn, "SELECT * FROM export_presets WHERE name = ? ORDER BY id LIMIT 1",
                           {std::string(LAST_USED_PRESET)});
}

Json without_days(Json config) {
    config["layout"]["selected_days"] = Json::array();
    return config;
}

Json settings_result(SQLite::Database& conn, long long plan_id, int days, bool use_latest) {
    const Json row = rows::query_one(conn, "SELECT * FROM plan_export_settings WHERE plan_id = ?", {plan_id});
    Json out = Json::object();
    const bool stored = !row.is_null();
    Json config = stored ? export_config::normalize_config(parse_stored(row["config_json"]), days)
                         : export_config::default_config(days);
    bool saved = stored;
    if (use_latest) {
        const Json latest = reserved_row(conn);
        if (!latest.is_null()) {
            saved = true;
            config = without_days(export_config::normalize_config(parse_stored(latest["config_json"]), days));
        }
    }
    json_append_new_key(out, "saved", saved);
    json_append_new_key(out, "config", std::move(config));
    json_append_new_key(out, "config_version", export_config::CURRENT_CONFIG_VERSION);
    json_append_new_key(out, "updated_at", stored ? row["updated_at"] : Json());
    json_append_new_key(out, "last_exported_at", stored ? row["last_exported_at"] : Json());
    return out;
}

// A preset keeps the built-in preset it was made from as its preset key: the key chooses the
// layout, and a preset stored as "custom" would print a Full Report as a Quick Share.
Json preset_config(const Json& config, const Json& plan_days) {
    return without_days(export_config::validate_config(config, plan_days));
}

Json preset_result(const Json& row, const Json& plan_days) {
    Json config = export_config::normalize_config(parse_stored(row["config_json"]), plan_days);
    Json out = Json::object();
    json_append_new_key(out, "id", row["id"]);
    json_append_new_key(out, "name", row["name"]);
    json_append_new_key(out, "config", without_days(std::move(config)));
    json_append_new_key(out, "config_version", export_config::CURRENT_CONFIG_VERSION);
    json_append_new_key(out, "created_at", row["created_at"]);
    json_append_new_key(out, "updated_at", row["updated_at"]);
    return out;
}

Json preset_row(SQLite::Database& conn, long long preset_id) {
    Json row = rows::query_one(conn, "SELECT * FROM export_presets WHERE id = ?", {preset_id});
    if (row.is_null() || row["name"] == std::string(LAST_USED_PRESET)) throw ExportPresetNotFoundError(PRESET_NOT_FOUND);
    return row;
}

bool is_unique_violation(const SQLite::Exception& e) {
    return e.getExtendedErrorCode() == SQLITE_CONSTRAINT_UNIQUE || e.getExtendedErrorCode() == SQLITE_CONSTRAINT_PRIMARYKEY;
}

// Databases made before the name became unique have no constraint to lean on, so the name
// is also looked up inside the write transaction.
void refuse_taken_name(SQLite::Database& conn, const std::string& name, long long except_id) {
    const Json taken = rows::query_one(conn, "SELECT id FROM export_presets WHERE name = ? AND id <> ? LIMIT 1",
                                       {name, except_id});
    if (!taken.is_null()) throw DuplicateExportPresetError(DUPLICATE_NAME);
}

}  // namespace

int plan_day_count(long long plan_id) {
    auto conn = data_store::get_conn();
    return day_count(*conn, plan_id);
}

Json get_plan_export_settings(long long plan_id, bool use_latest) {
    auto conn = data_store::get_conn();
    const int days = day_count(*conn, plan_id);
    return settings_result(*conn, plan_id, days, use_latest);
}

Json get_export_studio_state(long long plan_id) {
    auto conn = data_store::get_conn();
    const Json plan = rows::query_one(*conn,
                                      "SELECT p.id, p.name, p.days, p.client_id, c.name AS client_name "
                                      "FROM diet_plans p LEFT JOIN clients c ON c.id = p.client_id WHERE p.id = ?",
                                      {plan_id});
    if (plan.is_null()) throw PlanNotFoundError(PLAN_NOT_FOUND);
    const int days = day_count_of(plan["days"]);
    auto non_empty = [](const Json& v, const char* fallback) {
        return v.is_string() && !text::trim(v.get_ref<const std::string&>()).empty() ? v : Json(fallback);
    };

    Json practice_row =
        rows::query_one(*conn, "SELECT name, dietitian_name, credentials, logo_file FROM practice WHERE id = 1");
    Json practice = Json::object();
    for (const char* key : {"name", "dietitian_name", "credentials", "logo_file"}) {
        if (practice_row.is_object()) json_append_new_key(practice, key, practice_row[key]);
    }

    Json custom = Json::array();
    for (const auto& row : rows::query(*conn,
                                       "SELECT * FROM export_presets WHERE name IS NULL OR name <> ? "
                                       "ORDER BY name COLLATE NOCASE, id",
                                       {std::string(LAST_USED_PRESET)})) {
        custom.push_back(preset_result(row, days));
    }

    Json out = Json::object();
    json_append_new_key(out, "plan", {{"id", plan["id"]}, {"name", non_empty(plan["name"], "Diet Plan")}, {"days", days}});
    json_append_new_key(out, "client",
                        {{"id", plan["client_id"]}, {"name", non_empty(plan["client_name"], "Unnamed client")}});
    json_append_new_key(out, "settings", settings_result(*conn, plan_id, days, true));
    json_append_new_key(out, "builtin_presets", export_config::get_builtin_presets(days));
    json_append_new_key(out, "custom_presets", std::move(custom));
    json_append_new_key(out, "practice", std::move(practice));
    return out;
}

Json save_plan_export_settings(long long plan_id, const Json& config, bool mark_exported) {
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    const int days = day_count(*conn, plan_id);
    const Json validated = export_config::validate_config(config, days);
    const std::string text = export_config::stable_json(validated);
    const std::string now = clock_util::now();

    rows::exec(*conn,
               "INSERT INTO plan_export_settings (plan_id, config_version, config_json, last_exported_at, updated_at) "
               "VALUES (?, ?, ?, ?, ?) "
               "ON CONFLICT(plan_id) DO UPDATE SET config_version = excluded.config_version, "
               "config_json = excluded.config_json, "
               "last_exported_at = CASE WHEN ? THEN excluded.last_exported_at ELSE last_exported_at END, "
               "updated_at = excluded.updated_at",
               {plan_id, export_config::CURRENT_CONFIG_VERSION, text, mark_exported ? Json(now) : Json(), now,
                mark_exported ? 1 : 0});

    const std::string latest = export_config::stable_json(without_days(validated));
    const Json reserved = reserved_row(*conn);
    if (reserved.is_null()) {
        rows::exec(*conn, "INSERT INTO export_presets (name, config_version, config_json, updated_at) VALUES (?, ?, ?, ?)",
                   {std::string(LAST_USED_PRESET), export_config::CURRENT_CONFIG_VERSION, latest, now});
    } else {
        rows::exec(*conn, "UPDATE export_presets SET config_json = ?, config_version = ?, updated_at = ? WHERE id = ?",
                   {latest, export_config::CURRENT_CONFIG_VERSION, now, reserved["id"]});
    }
    Json result = settings_result(*conn, plan_id, days, false);
    tx.commit();
    return result;
}

Json record_plan_export(long long plan_id, const Json& config) {
    const Json chosen = config.is_null() ? get_plan_export_settings(plan_id)["config"] : config;
    return save_plan_export_settings(plan_id, chosen, true);
}

std::string clean_preset_name(const Json& name) {
    if (!name.is_string()) throw InvalidExportPresetNameError("Preset name is required.");
    std::string collapsed;
    bool in_space = false;
    for (const char c : name.get_ref<const std::string&>()) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            in_space = true;
            continue;
        }
        if (in_space && !collapsed.empty()) collapsed += ' ';
        in_space = false;
        collapsed += c;
    }
    if (collapsed == LAST_USED_PRESET) throw InvalidExportPresetNameError("This preset name is reserved.");
    if (collapsed.empty()) throw InvalidExportPresetNameError("Preset name is required.");
    if (text::char_count(collapsed) > MAX_PRESET_NAME_LENGTH) {
        throw InvalidExportPresetNameError("Preset name must be at most 80 characters.");
    }
    return collapsed;
}

Json list_custom_export_presets(const Json& plan_days) {
    auto conn = data_store::get_conn();
    Json out = Json::array();
    for (const auto& row : rows::query(*conn,
                                       "SELECT * FROM export_presets WHERE name IS NULL OR name <> ? "
                                       "ORDER BY name COLLATE NOCASE, id",
                                       {std::string(LAST_USED_PRESET)})) {
        out.push_back(preset_result(row, plan_days));
    }
    return out;
}

Json get_custom_export_preset(long long preset_id, const Json& plan_days) {
    auto conn = data_store::get_conn();
    return preset_result(preset_row(*conn, preset_id), plan_days);
}

Json create_custom_export_preset(const Json& name, const Json& config, const Json& plan_days) {
    const std::string cleaned = clean_preset_name(name);
    const Json c = preset_config(config, plan_days);
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    refuse_taken_name(*conn, cleaned, -1);
    try {
        rows::exec(*conn, "INSERT INTO export_presets (name, config_version, config_json) VALUES (?, ?, ?)",
                   {cleaned, export_config::CURRENT_CONFIG_VERSION, export_config::stable_json(c)});
    } catch (const SQLite::Exception& e) {
        if (is_unique_violation(e)) throw DuplicateExportPresetError(DUPLICATE_NAME);
        throw;
    }
    const long long id = conn->getLastInsertRowid();
    Json result = preset_result(rows::query_one(*conn, "SELECT * FROM export_presets WHERE id = ?", {id}), plan_days);
    tx.commit();
    return result;
}

Json update_custom_export_preset(long long preset_id, const Json& name, const Json& config, const Json& plan_days) {
    get_custom_export_preset(preset_id, plan_days);
    const std::string cleaned = clean_preset_name(name);
    const Json c = preset_config(config, plan_days);
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    refuse_taken_name(*conn, cleaned, preset_id);
    int changed = 0;
    try {
        changed = rows::exec(*conn,
                             "UPDATE export_presets SET name = ?, config_version = ?, config_json = ?, updated_at = ? "
                             "WHERE id = ? AND (name IS NULL OR name <> ?)",
                             {cleaned, export_config::CURRENT_CONFIG_VERSION, export_config::stable_json(c),
                              clock_util::now(), preset_id, std::string(LAST_USED_PRESET)});
    } catch (const SQLite::Exception& e) {
        if (is_unique_violation(e)) throw DuplicateExportPresetError(DUPLICATE_NAME);
        throw;
    }
    if (changed == 0) throw ExportPresetNotFoundError(PRESET_NOT_FOUND);
    Json result = preset_result(preset_row(*conn, preset_id), plan_days);
    tx.commit();
    return result;
}

void delete_custom_export_preset(long long preset_id) {
    get_custom_export_preset(preset_id);
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    const int changed = rows::exec(*conn, "DELETE FROM export_presets WHERE id = ? AND (name IS NULL OR name <> ?)",
                                   {preset_id, std::string(LAST_USED_PRESET)});
    if (changed == 0) throw ExportPresetNotFoundError(PRESET_NOT_FOUND);
    tx.commit();
}

}  // namespace export_settings_service
