#pragma once
// The dietitian's stored export choices: one configuration per plan (with the time of its
// last download), any number of named custom presets, and one reserved preset row holding the
// configuration saved last, which the Export Studio opens with for a plan that has none.
// PDF files are never stored. Configurations from requests are validated strictly before they
// are stored; stored ones are normalised when read, so a damaged row yields defaults.
#include <cstddef>
#include <string_view>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace export_settings_service {

struct ExportSettingsError : ValidationError {
    using ValidationError::ValidationError;
};
struct PlanNotFoundError : ExportSettingsError {
    using ExportSettingsError::ExportSettingsError;
};
struct ExportPresetNotFoundError : ExportSettingsError {
    using ExportSettingsError::ExportSettingsError;
};
struct DuplicateExportPresetError : ExportSettingsError {
    using ExportSettingsError::ExportSettingsError;
};
struct InvalidExportPresetNameError : ExportSettingsError {
    using ExportSettingsError::ExportSettingsError;
};

// The name of the reserved row; never listed, fetched, changed or deleted as a preset.
inline constexpr std::string_view LAST_USED_PRESET = "__vthvmevd_mcvy_hhkl_npqjor__";
inline constexpr std::size_t MAX_PRESET_NAME_LENGTH = 80;

// The plan's day count for validation: its days, at least 1, 7 when not a number.
// Throws PlanNotFoundError "Diet plan not found." for a missing plan.
int plan_day_count(long long plan_id);

// {saved, config, config_version, updated_at, last_exported_at}. Without a stored row: saved
// false, the Quick Share defaults and null times. With use_latest and a reserved row, the
// configuration saved last for any plan (all days selected), with this plan's own times.
// Throws PlanNotFoundError.
Json get_plan_export_settings(long long plan_id, bool use_latest = false);

// {plan {id, name, days}, client {id, name}, settings (use_latest), builtin_presets,
// custom_presets, practice {name, dietitian_name, credentials, logo_file}}.
// Throws PlanNotFoundError.
Json get_export_studio_state(long long plan_id);

// Validates (ExportConfigError) and stores the plan's configuration, refreshes the reserved
// row, in one transaction; mark_exported also sets last_exported_at to now, which otherwise
// keeps its value. Returns the stored settings. Throws PlanNotFoundError.
Json save_plan_export_settings(long long plan_id, const Json& config, bool mark_exported = false);

// Stores the configuration of a finished download (the plan's current one when config is
// null) and the time of the download.
Json record_plan_export(long long plan_id, const Json& config = Json());

// The cleaned preset name: white-space runs collapsed, trimmed. Throws
// InvalidExportPresetNameError for a non-string, an empty, a reserved or a too long name.
std::string clean_preset_name(const Json& name);

// Preset results {id, name, config, config_version, created_at, updated_at}; config is
// normalised for plan_days with preset_key custom and no selected days.
Json list_custom_export_presets(const Json& plan_days = 7);
// Throws ExportPresetNotFoundError "Export preset not found." for a missing or reserved id.
Json get_custom_export_preset(long long preset_id, const Json& plan_days = 7);
// Throws InvalidExportPresetNameError, ExportConfigError or DuplicateExportPresetError
// "A preset with this name already exists."; nothing is stored then.
Json create_custom_export_preset(const Json& name, const Json& config, const Json& plan_days = 7);
Json update_custom_export_preset(long long preset_id, const Json& name, const Json& config,
                                 const Json& plan_days = 7);
void delete_custom_export_preset(long long preset_id);

}  // namespace export_settings_service
