#pragma once
// backend/exports/: everything between a stored plan and its PDF. The export configuration
// contract (this module), the per-plan settings and the dietitian's presets, the snapshot
// every layout renders from, the page frame and the seven layouts over backend/pdf/.
//
// The export configuration is one JSON object with the members version, preset_key, layout,
// content, style and branding. Configurations that arrive in requests go through
// validate_config (strict, every problem reported at once); stored or partial ones go through
// normalize_config (lenient, never fails). Both return the same complete shape: exactly the
// contract's keys in the contract's order, so equal choices serialise to equal text.
#include <array>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace export_config {

// A configuration refused by strict validation; what() joins every problem with spaces.
struct ExportConfigError : ValidationError {
    using ValidationError::ValidationError;
};

inline constexpr int CURRENT_CONFIG_VERSION = 1;
inline constexpr int MAX_PLAN_DAYS = 30;
inline constexpr int LOGO_SCALE_MIN = 40;
inline constexpr int LOGO_SCALE_MAX = 300;
inline constexpr std::size_t SIGNATURE_LABEL_MAX = 80;
inline constexpr std::size_t DISCLAIMER_TEXT_MAX = 240;

inline constexpr std::string_view DEFAULT_DISCLAIMER =
    "This diet plan is prepared for the named client and does not replace medical advice. "
    "Please contact your dietitian before making significant dietary changes.";
inline constexpr std::string_view DEFAULT_ACCENT = "#0c7c90";

extern const std::array<std::string_view, 3> LAYOUT_MODES;
extern const std::array<std::string_view, 2> ORIENTATIONS;
extern const std::array<std::string_view, 3> TEXT_SIZES;
extern const std::array<std::string_view, 5> DAY_HEADINGS;
// Also the canonical section order.
extern const std::array<std::string_view, 4> SECTION_KEYS;
extern const std::array<std::string_view, 3> NUTRITION_MODES;
extern const std::array<std::string_view, 14> CLIENT_FIELDS;
extern const std::array<std::string_view, 5> THEMES;
extern const std::array<std::string_view, 2> ACCENT_SOURCES;
extern const std::array<std::string_view, 3> SPACING_MODES;
extern const std::array<std::string_view, 3> DAY_HEADING_STYLES;
extern const std::array<std::string_view, 3> HEADER_LAYOUTS;
extern const std::array<std::string_view, 3> LOGO_SIZES;
extern const std::array<std::string_view, 7> PRESET_KEYS;

// `plan_days` as the day bound every operation uses: an integer (not a boolean) clamped to
// 1..MAX_PLAN_DAYS; anything else gives 7.
int day_bound(const Json& plan_days);

// Brings an older shape to the current version. A non-object gives {}. A configuration
// newer than this contract throws ExportConfigError when strict_future is set and gives {}
// (the defaults) otherwise. Version 0 (or none) maps the old top-level template, selected_days
// and nutrition members into layout and content.
Json migrate_config(const Json& raw, bool strict_future = false);

// Strict: returns the normalised configuration, or throws ExportConfigError with every
// problem's message joined by single spaces (unknown members, wrong types, values outside
// their lists, days outside 1..plan_days, and so on). Members that are absent take defaults.
Json validate_config(const Json& raw, const Json& plan_days = 7);

// Lenient: always a complete configuration. Every missing or unusable value takes the value
// of the requested built-in preset (quick_share when the key is unknown); never throws.
Json normalize_config(const Json& raw = Json(), const Json& plan_days = 7);

// The selected day numbers of a normalised configuration within 1..plan_days, ascending, or
// every day 1..plan_days when none is selected.
std::vector<int> effective_days(const Json& config, const Json& plan_days = 7);

// A fresh normalised copy of a built-in preset, or null for a key that is not one.
Json get_builtin_preset(std::string_view key, const Json& plan_days = 7);

// The presets the Export Studio offers, in order: [{key, label, description, config}].
Json get_builtin_presets(const Json& plan_days = 7);

// The built-in preset of that key, or quick_share when the key is not a preset key.
Json default_config(const Json& plan_days = 7, std::string_view preset_key = "quick_share");

// Keys sorted, no spaces, non-ASCII unescaped: equal configurations give equal text.
std::string stable_json(const Json& value);

}  // namespace export_config
