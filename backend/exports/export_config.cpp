#include "exports/export_config.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace export_config {

const std::array<std::string_view, 3> LAYOUT_MODES = {"day_list", "week_grid", "nutrition_table"};
const std::array<std::string_view, 2> ORIENTATIONS = {"portrait", "landscape"};
const std::array<std::string_view, 3> TEXT_SIZES = {"small", "medium", "large"};
const std::array<std::string_view, 5> DAY_HEADINGS = {"number_label", "label_only", "number_only",
                                                      "number_date", "label_date"};
const std::array<std::string_view, 4> SECTION_KEYS = {"meal_plan", "nutrient_summary",
                                                      "recommendations", "recipes"};
const std::array<std::string_view, 3> NUTRITION_MODES = {"none", "summary", "per_meal"};
const std::array<std::string_view, 14> CLIENT_FIELDS = {
    "age",           "gender",          "height",          "weight",        "bmi",
    "target_weight", "goal_type",       "diet_preference", "allergies",     "intolerances",
    "medical_conditions", "medications", "pregnancy_status", "body_measurements"};
const std::array<std::string_view, 5> THEMES = {"classic", "modern", "minimal", "clinical", "vibrant"};
const std::array<std::string_view, 2> ACCENT_SOURCES = {"practice", "custom"};
const std::array<std::string_view, 3> SPACING_MODES = {"compact", "balanced", "spacious"};
const std::array<std::string_view, 3> DAY_HEADING_STYLES = {"solid_band", "soft_tint", "simple_divider"};
const std::array<std::string_view, 3> HEADER_LAYOUTS = {"compact", "centered", "letterhead"};
const std::array<std::string_view, 3> LOGO_SIZES = {"small", "medium", "large"};
const std::array<std::string_view, 7> PRESET_KEYS = {"quick_share",   "full_report",     "client_handout",
                                                     "compact",       "week_overview",   "clinical_weekly",
                                                     "nutrition_table"};

namespace {

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}
template <std::size_t N>
bool allowed(const std::array<std::string_view, N>& list, const Json& value) {
    return value.is_string() && in(list, value.get_ref<const std::string&>());
}

bool is_int(const Json& v) { return v.is_number_integer(); }  // JSON booleans are not numbers here

// The value of a JSON integer; unsigned values beyond what long long holds saturate.
long long int_of(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<long long>(u);
    }
    return v.get<long long>();
}
bool int_between(const Json& v, long long lo, long long hi) {
    return is_int(v) && int_of(v) >= lo && int_of(v) <= hi;
}

struct EnumMember {
    std::string_view key;
    const std::string_view* values;
    std::size_t count;
    bool accepts(const Json& v) const {
        return v.is_string() && std::find(values, values + count, v.get_ref<const std::string&>()) != values + count;
    }
};
template <std::size_t N>
constexpr EnumMember member(std::string_view key, const std::array<std::string_view, N>& list) {
    return {key, list.data(), N};
}

const EnumMember LAYOUT_ENUMS[] = {member("mode", LAYOUT_MODES), member("orientation", ORIENTATIONS),
                                   member("text_size", TEXT_SIZES), member("day_heading", DAY_HEADINGS)};
const EnumMember STYLE_ENUMS[] = {member("theme", THEMES), member("accent_source", ACCENT_SOURCES),
                                  member("spacing", SPACING_MODES),
                                  member("day_heading_style", DAY_HEADING_STYLES)};
const EnumMember BRANDING_ENUMS[] = {member("header_layout", HEADER_LAYOUTS), member("logo_size", LOGO_SIZES)};

constexpr std::string_view NUMBER_FLAGS[] = {"nutrition_numbers", "show_targets", "show_macros",
                                             "show_fiber",        "show_micros",  "show_day_totals"};
constexpr std::string_view CONTENT_BOOLEANS[] = {"nutrition_numbers", "show_targets",    "show_macros",
                                                 "show_fiber",        "show_micros",     "show_day_totals",
                                                 "include_recommendations", "include_meal_notes"};
constexpr std::string_view STYLE_BOOLEANS[] = {"highlight_meal_names", "alternate_meal_rows",
                                               "show_meal_timeline",   "coloured_nutrition_bars",
                                               "emphasize_notes",      "light_backgrounds",
                                               "high_contrast_text",   "ink_saver",
                                               "keep_meals_together"};
constexpr std::string_view BRANDING_BOOLEANS[] = {
    "show_logo",          "show_practice_name",   "show_dietitian_name",    "show_credentials",
    "show_phone",         "show_email",           "show_address",           "show_prepared_by",
    "show_plan_title",    "show_client_subtitle", "show_signature_line",    "show_page_numbers",
    "show_generated_date", "show_confidential_label", "show_watermark",     "show_tagline",
    "show_disclaimer"};
constexpr std::string_view SECTIONS[] = {"layout", "content", "style", "branding"};
constexpr std::string_view TOP_LEVEL_KEYS[] = {"style", "layout", "content", "version", "branding", "preset_key"};

Json strings(std::initializer_list<std::string_view> list) {
    Json out = Json::array();
    for (auto s : list) out.push_back(std::string(s));
    return out;
}

// The quick_share preset, which is also the base every other preset and every normalisation
// starts from; its key order is the order of every normalised configuration.
Json make_base() {
    Json layout = Json::object();
    layout["mode"] = "day_list";
    layout["orientation"] = "portrait";
    layout["text_size"] = "medium";
    layout["selected_days"] = Json::array();
    layout["day_heading"] = "number_label";
    layout["hide_empty_meals"] = true;

    Json content = Json::object();
    content["section_order"] = strings({"meal_plan", "nutrient_summary", "recommendations", "recipes"});
    content["enabled_sections"] = strings({"meal_plan", "nutrient_summary"});
    content["nutrition_mode"] = "summary";
    content["nutrition_numbers"] = true;
    content["show_targets"] = true;
    content["show_macros"] = true;
    content["show_fiber"] = true;
    content["show_micros"] = false;
    content["show_day_totals"] = true;
    content["client_fields"] = strings({"age", "gender", "height", "weight", "goal_type", "diet_preference"});
    content["include_recommendations"] = false;
    content["include_meal_notes"] = true;

    Json style = Json::object();
    style["theme"] = "modern";
    style["accent_source"] = "custom";
    style["accent_color"] = std::string(DEFAULT_ACCENT);
    style["spacing"] = "balanced";
    style["day_heading_style"] = "soft_tint";
    style["highlight_meal_names"] = true;
    style["alternate_meal_rows"] = false;
    style["show_meal_timeline"] = true;
    style["coloured_nutrition_bars"] = true;
    style["emphasize_notes"] = true;
    style["light_backgrounds"] = true;
    style["high_contrast_text"] = true;
    style["ink_saver"] = false;
    style["keep_meals_together"] = true;

    Json branding = Json::object();
    branding["header_layout"] = "compact";
    branding["show_logo"] = true;
    branding["show_practice_name"] = true;
    branding["show_dietitian_name"] = true;
    branding["show_credentials"] = true;
    branding["logo_size"] = "medium";
    branding["logo_scale"] = 100;
    branding["show_phone"] = true;
    branding["show_email"] = true;
    branding["show_address"] = false;
    branding["show_prepared_by"] = true;
    branding["show_plan_title"] = true;
    branding["show_client_subtitle"] = true;
    branding["show_signature_line"] = true;
    branding["signature_label"] = "Dietitian Signature";
    branding["show_page_numbers"] = true;
    branding["show_generated_date"] = true;
    branding["show_confidential_label"] = true;
    branding["show_watermark"] = false;
    branding["show_tagline"] = true;
    branding["show_disclaimer"] = true;
    branding["disclaimer_text"] = std::string(DEFAULT_DISCLAIMER);

    Json base = Json::object();
    base["version"] = CURRENT_CONFIG_VERSION;
    base["preset_key"] = "quick_share";
    base["layout"] = std::move(layout);
    base["content"] = std::move(content);
    base["style"] = std::move(style);
    base["branding"] = std::move(branding);
    return base;
}

// Members that are objects on both sides merge member by member; anything else replaces.
void deep_merge(Json& target, const Json& source) {
    for (const auto& [key, value] : source.items()) {
        auto it = target.find(key);
        if (it != target.end() && it->is_object() && value.is_object()) {
            deep_merge(*it, value);
        } else {
            target[key] = value;
        }
    }
}

Json numbers_off() {
    Json c = Json::object();
    for (auto k : NUMBER_FLAGS) c[std::string(k)] = false;
    return c;
}

struct PresetTable {
    Json base;
    std::vector<std::pair<std::string, Json>> presets;  // in PRESET_KEYS order, un-normalised

    const Json* find(std::string_view key) const {
        for (const auto& [k, v] : presets)
            if (k == key) return &v;
        return nullptr;
    }
};

PresetTable make_presets() {
    PresetTable table;
    table.base = make_base();
    auto derive = [&](std::string key, Json diff) {
        Json preset = table.base;
        deep_merge(preset, diff);
        preset["preset_key"] = key;
        table.presets.emplace_back(std::move(key), std::move(preset));
    };
    derive("quick_share", Json::object());
    {
        Json d;
        d["content"]["nutrition_mode"] = "per_meal";
        d["content"]["show_micros"] = true;
        d["content"]["enabled_sections"] = strings({"meal_plan", "nutrient_summary", "recommendations", "recipes"});
        d["content"]["include_recommendations"] = true;
        d["content"]["client_fields"] = strings({"age", "gender", "height", "weight", "bmi", "target_weight",
                                                 "goal_type", "diet_preference", "allergies", "medical_conditions"});
        d["style"]["theme"] = "clinical";
        d["style"]["day_heading_style"] = "solid_band";
        d["style"]["alternate_meal_rows"] = true;
        d["branding"]["header_layout"] = "letterhead";
        derive("full_report", d);
    }
    {
        Json d;
        d["layout"]["text_size"] = "large";
        d["content"] = numbers_off();
        d["content"]["enabled_sections"] = strings({"meal_plan"});
        d["content"]["nutrition_mode"] = "none";
        d["content"]["client_fields"] = strings({"age", "goal_type", "diet_preference"});
        d["style"]["theme"] = "minimal";
        d["style"]["spacing"] = "spacious";
        d["style"]["coloured_nutrition_bars"] = false;
        d["style"]["day_heading_style"] = "simple_divider";
        d["branding"]["header_layout"] = "centered";
        derive("client_handout", d);
    }
    {
        Json d;
        d["layout"]["text_size"] = "small";
        d["style"]["spacing"] = "compact";
        d["style"]["show_meal_timeline"] = false;
        d["branding"]["show_address"] = false;
        d["branding"]["show_signature_line"] = false;
        derive("compact", d);
    }
    {
        Json d;
        d["layout"]["mode"] = "week_grid";
        d["layout"]["orientation"] = "landscape";
        d["layout"]["text_size"] = "small";
        d["content"] = numbers_off();
        d["content"]["enabled_sections"] = strings({"meal_plan"});
        d["content"]["nutrition_mode"] = "none";
        d["style"]["spacing"] = "compact";
        d["style"]["show_meal_timeline"] = true;
        d["style"]["coloured_nutrition_bars"] = false;
        derive("week_overview", d);
    }
    {
        Json d;
        d["layout"]["mode"] = "week_grid";
        d["layout"]["orientation"] = "landscape";
        d["layout"]["text_size"] = "small";
        d["layout"]["day_heading"] = "label_only";
        d["content"] = numbers_off();
        d["content"]["section_order"] = strings({"meal_plan", "recommendations", "recipes", "nutrient_summary"});
        d["content"]["enabled_sections"] = strings({"meal_plan", "recommendations", "recipes"});
        d["content"]["nutrition_mode"] = "none";
        d["content"]["client_fields"] = strings({"age", "gender", "height", "weight", "bmi", "goal_type",
                                                 "diet_preference", "allergies", "medical_conditions"});
        d["content"]["include_recommendations"] = true;
        d["style"]["theme"] = "clinical";
        d["style"]["spacing"] = "compact";
        d["style"]["show_meal_timeline"] = false;
        d["style"]["coloured_nutrition_bars"] = false;
        d["style"]["alternate_meal_rows"] = true;
        d["branding"]["header_layout"] = "letterhead";
        derive("clinical_weekly", d);
    }
    {
        Json d;
        d["layout"]["mode"] = "nutrition_table";
        d["layout"]["orientation"] = "landscape";
        d["layout"]["text_size"] = "small";
        d["content"]["nutrition_mode"] = "per_meal";
        d["content"]["show_micros"] = false;
        d["style"]["theme"] = "clinical";
        d["style"]["spacing"] = "compact";
        d["style"]["show_meal_timeline"] = false;
        derive("nutrition_table", d);
    }
    return table;
}

const PresetTable& presets() {
    static const PresetTable table = make_presets();
    return table;
}

bool is_hex_colour(const Json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return s.size() == 7 && s[0] == '#' &&
           std::all_of(s.begin() + 1, s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Text members: trimmed, non-empty, at most `limit` characters.
bool valid_text(const Json& v, std::size_t limit) {
    if (!v.is_string()) return false;
    const auto t = text::trim(v.get_ref<const std::string&>());
    return !t.empty() && text::char_count(t) <= limit;
}

// A list of unique strings from `allowed`; `ok` false when anything else is in it.
template <std::size_t N>
bool unique_known(const Json& v, const std::array<std::string_view, N>& list) {
    if (!v.is_array()) return false;
    std::set<std::string_view> seen;
    for (const auto& item : v) {
        if (!allowed(list, item)) return false;
        if (!seen.insert(item.get_ref<const std::string&>()).second) return false;
    }
    return true;
}

// The known strings of a list in order without repeats (a non-list gives none).
template <std::size_t N>
std::vector<std::string> known_unique(const Json& v, const std::array<std::string_view, N>& list) {
    std::vector<std::string> out;
    if (!v.is_array()) return out;
    for (const auto& item : v) {
        if (!allowed(list, item)) continue;
        const auto& s = item.get_ref<const std::string&>();
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
    return out;
}

Json to_list(const std::vector<std::string>& v) {
    Json out = Json::array();
    for (const auto& s : v) out.push_back(s);
    return out;
}

const Json& member_or_null(const Json& object, std::string_view key) {
    static const Json null_value;
    if (!object.is_object()) return null_value;
    auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ' ';
        out += p;
    }
    return out;
}

nlohmann::json sorted(const Json& v) {
    if (v.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [k, item] : v.items()) out[k] = sorted(item);
        return out;
    }
    if (v.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : v) out.push_back(sorted(item));
        return out;
    }
    return nlohmann::json::parse(v.dump());
}

}  // namespace

int day_bound(const Json& plan_days) {
    if (!is_int(plan_days)) return 7;
    return static_cast<int>(std::clamp<long long>(int_of(plan_days), 1, MAX_PLAN_DAYS));
}

Json migrate_config(const Json& raw, bool strict_future) {
    if (!raw.is_object()) return Json::object();
    Json config = raw;
    const Json& v = member_or_null(config, "version");
    const long long version = is_int(v) ? int_of(v) : 0;
    if (version > CURRENT_CONFIG_VERSION) {
        if (strict_future) {
            throw ExportConfigError("Export config version " + v.dump() + " is newer than supported version " +
                                    std::to_string(CURRENT_CONFIG_VERSION) + ".");
        }
        return Json::object();
    }
    if (version == CURRENT_CONFIG_VERSION) return config;

    Json layout = member_or_null(config, "layout").is_object() ? config["layout"] : Json::object();
    Json content = member_or_null(config, "content").is_object() ? config["content"] : Json::object();
    if (auto it = config.find("template"); it != config.end()) {
        if (it->is_string()) {
            const auto& t = it->get_ref<const std::string&>();
            if (t == "detailed" || t == "full" || t == "handout" || t == "compact") layout["mode"] = "day_list";
            else if (t == "grid") layout["mode"] = "week_grid";
            else if (t == "nutrition") layout["mode"] = "nutrition_table";
        }
        config.erase(it);
    }
    if (auto it = config.find("selected_days"); it != config.end()) {
        layout["selected_days"] = *it;
        config.erase(it);
    }
    if (auto it = config.find("nutrition"); it != config.end()) {
        if (it->is_boolean()) {
            const bool on = it->get<bool>();
            content["nutrition_numbers"] = on;
            content["nutrition_mode"] = on ? "summary" : "none";
        }
        config.erase(it);
    }
    config["layout"] = std::move(layout);
    config["content"] = std::move(content);
    config["version"] = CURRENT_CONFIG_VERSION;
    return config;
}

Json validate_config(const Json& raw, const Json& plan_days) {
    if (!raw.is_object()) throw ExportConfigError("Export config must be a JSON object.");
    const int days = day_bound(plan_days);
    const Json migrated = migrate_config(raw, true);
    // The migration of an older shape replaces a layout or content that is not an object by an
    // empty one; a request that sent such a value still hears about it instead of getting defaults.
    const bool was_old_shape = !is_int(member_or_null(raw, "version"));

    std::vector<std::string> errors;
    for (const auto& [key, value] : migrated.items()) {
        if (!std::count(std::begin(TOP_LEVEL_KEYS), std::end(TOP_LEVEL_KEYS), key)) {
            errors.push_back("Unknown field: " + key);
        }
    }
    const Json& base = presets().base;
    for (auto section : SECTIONS) {
        const Json* value = nullptr;
        if (auto it = migrated.find(section); it != migrated.end()) value = &*it;
        if (was_old_shape && (section == "layout" || section == "content")) {
            if (auto it = raw.find(section); it != raw.end() && !it->is_object()) value = &*it;
        }
        if (!value) continue;
        if (!value->is_object()) {
            errors.push_back(std::string(section) + " must be an object.");
            continue;
        }
        const Json& known = base[std::string(section)];
        for (const auto& [key, _] : value->items()) {
            if (!known.contains(key)) errors.push_back("Unknown field: " + std::string(section) + "." + key);
        }
    }

    auto section = [&](std::string_view name) -> const Json& {
        const Json& s = member_or_null(migrated, name);
        static const Json empty = Json::object();
        return s.is_object() ? s : empty;
    };
    auto present = [](const Json& s, std::string_view key) { return s.find(key) != s.end(); };

    if (present(migrated, "preset_key")) {
        const Json& pk = migrated["preset_key"];
        if (!(allowed(PRESET_KEYS, pk) || (pk.is_string() && pk.get_ref<const std::string&>() == "custom"))) {
            errors.push_back("preset_key is invalid.");
        }
    }

    const Json& layout = section("layout");
    for (const auto& e : LAYOUT_ENUMS) {
        if (present(layout, e.key) && !e.accepts(layout[std::string(e.key)])) {
            errors.push_back("layout." + std::string(e.key) + " is invalid.");
        }
    }
    if (present(layout, "hide_empty_meals") && !layout["hide_empty_meals"].is_boolean()) {
        errors.push_back("layout.hide_empty_meals must be boolean.");
    }
    if (present(layout, "selected_days")) {
        const Json& sd = layout["selected_days"];
        if (!sd.is_array()) {
            errors.push_back("layout.selected_days must be a list.");
        } else {
            std::set<long long> seen;
            bool ok = true;
            for (const auto& d : sd) {
                if (!int_between(d, 1, days) || !seen.insert(int_of(d)).second) {
                    ok = false;
                    break;
                }
            }
            if (!ok) {
                errors.push_back("layout.selected_days must contain unique day numbers from 1 to " +
                                 std::to_string(days) + ".");
            }
        }
    }

    const Json& content = section("content");
    if (present(content, "nutrition_mode") && !allowed(NUTRITION_MODES, content["nutrition_mode"])) {
        errors.push_back("content.nutrition_mode is invalid.");
    }
    for (auto key : CONTENT_BOOLEANS) {
        if (present(content, key) && !content[std::string(key)].is_boolean()) {
            errors.push_back("content." + std::string(key) + " must be boolean.");
        }
    }
    for (std::string_view key : {std::string_view("section_order"), std::string_view("enabled_sections")}) {
        if (!present(content, key)) continue;
        const Json& list = content[std::string(key)];
        if (!unique_known(list, SECTION_KEYS)) {
            errors.push_back("content." + std::string(key) + " must contain unique known section keys.");
        } else if (key == "enabled_sections" &&
                   std::find(list.begin(), list.end(), Json("meal_plan")) == list.end()) {
            errors.push_back("content.enabled_sections must include meal_plan.");
        }
    }
    if (present(content, "client_fields") && !unique_known(content["client_fields"], CLIENT_FIELDS)) {
        errors.push_back("content.client_fields must contain unique supported client fields.");
    }

    const Json& style = section("style");
    for (const auto& e : STYLE_ENUMS) {
        if (present(style, e.key) && !e.accepts(style[std::string(e.key)])) {
            errors.push_back("style." + std::string(e.key) + " is invalid.");
        }
    }
    if (present(style, "accent_color") && !is_hex_colour(style["accent_color"])) {
        errors.push_back("style.accent_color must be a six-digit hex colour.");
    }
    for (auto key : STYLE_BOOLEANS) {
        if (present(style, key) && !style[std::string(key)].is_boolean()) {
            errors.push_back("style." + std::string(key) + " must be boolean.");
        }
    }

    const Json& branding = section("branding");
    for (const auto& e : BRANDING_ENUMS) {
        if (present(branding, e.key) && !e.accepts(branding[std::string(e.key)])) {
            errors.push_back("branding." + std::string(e.key) + " is invalid.");
        }
    }
    if (present(branding, "logo_scale")) {
        const Json& s = branding["logo_scale"];
        if (!int_between(s, LOGO_SCALE_MIN, LOGO_SCALE_MAX)) errors.push_back("branding.logo_scale must be an integer from 40 to 300.");
    }
    if (present(branding, "signature_label") && !valid_text(branding["signature_label"], SIGNATURE_LABEL_MAX)) {
        errors.push_back("branding.signature_label must be non-empty and at most 80 characters.");
    }
    if (present(branding, "disclaimer_text") && !valid_text(branding["disclaimer_text"], DISCLAIMER_TEXT_MAX)) {
        errors.push_back("branding.disclaimer_text must be non-empty and at most 240 characters.");
    }
    for (auto key : BRANDING_BOOLEANS) {
        if (present(branding, key) && !branding[std::string(key)].is_boolean()) {
            errors.push_back("branding." + std::string(key) + " must be boolean.");
        }
    }

    if (!errors.empty()) throw ExportConfigError(join(errors));
    return normalize_config(migrated, days);
}

Json normalize_config(const Json& raw, const Json& plan_days) {
    const int days = day_bound(plan_days);
    // A current configuration is read in place; only older shapes need a migrated copy.
    Json migrated;
    const bool current = raw.is_object() && is_int(member_or_null(raw, "version")) &&
                         int_of(member_or_null(raw, "version")) == CURRENT_CONFIG_VERSION;
    if (!current) migrated = migrate_config(raw.is_null() ? Json::object() : raw, false);
    const Json& input = current ? raw : migrated;

    // A stored configuration from before logo_scale existed sizes the logo by logo_size.
    std::optional<int> implied_scale;
    if (const Json& br = member_or_null(input, "branding"); br.is_object() && !br.contains("logo_scale")) {
        const Json& size = member_or_null(br, "logo_size");
        implied_scale = size == "small" ? 70 : size == "large" ? 140 : 100;
    }

    const Json& requested = member_or_null(input, "preset_key");
    const Json* preset = requested.is_string() ? presets().find(requested.get_ref<const std::string&>()) : nullptr;
    if (!preset) preset = presets().find("quick_share");
    const Json& base = *preset;

    // The input laid over the preset without copying either: a member the input's section
    // has wins, a section that is not an object counts as absent.
    auto section_of = [&](std::string_view name) -> const Json& {
        const Json& s = member_or_null(input, name);
        return s.is_object() ? s : base[std::string(name)];
    };
    auto get = [](const Json& in, const Json& fallback, std::string_view key) -> const Json& {
        auto it = in.find(key);
        return it != in.end() ? *it : fallback[std::string(key)];
    };

    Json out = Json::object();
    json_append_new_key(out, "version", CURRENT_CONFIG_VERSION);
    const bool custom = requested.is_string() && requested.get_ref<const std::string&>() == "custom";
    json_append_new_key(out, "preset_key", custom ? Json("custom") : base["preset_key"]);

    // Each section keeps exactly the base keys in base order; every value is checked against
    // what the contract allows and falls back to the preset's.
    auto pick = [](const Json& from, const Json& fallback, std::string_view key, auto&& ok) -> Json {
        auto it = from.find(key);
        const Json& v = it != from.end() ? *it : fallback[std::string(key)];
        return ok(v) ? v : fallback[std::string(key)];
    };
    auto boolean = [](const Json& v) { return v.is_boolean(); };

    {
        const Json& in = section_of("layout");
        const Json& b = base["layout"];
        Json l = Json::object();
        for (const auto& [key, fallback] : b.items()) {
            Json value;
            if (key == "selected_days") {
                std::set<int> chosen;
                const Json& sd = get(in, b, key);
                if (sd.is_array()) {
                    for (const auto& d : sd)
                        if (int_between(d, 1, days)) chosen.insert(static_cast<int>(int_of(d)));
                }
                value = Json::array();
                for (int n : chosen) value.push_back(n);
            } else if (key == "hide_empty_meals") {
                value = pick(in, b, key, boolean);
            } else {
                const auto* e = std::find_if(std::begin(LAYOUT_ENUMS), std::end(LAYOUT_ENUMS),
                                             [&](const EnumMember& m) { return m.key == key; });
                value = pick(in, b, key, [&](const Json& v) { return e->accepts(v); });
            }
            json_append_new_key(l, key, std::move(value));
        }
        json_append_new_key(out, "layout", std::move(l));
    }
    {
        const Json& in = section_of("content");
        const Json& b = base["content"];
        auto order = known_unique(get(in, b, "section_order"), SECTION_KEYS);
        if (std::find(order.begin(), order.end(), "meal_plan") == order.end()) order.insert(order.begin(), "meal_plan");
        for (auto k : SECTION_KEYS) {
            if (std::find(order.begin(), order.end(), k) == order.end()) order.emplace_back(k);
        }
        const auto enabled_raw = known_unique(get(in, b, "enabled_sections"), SECTION_KEYS);
        std::vector<std::string> enabled;
        for (const auto& k : order) {
            if (k == "meal_plan" || std::find(enabled_raw.begin(), enabled_raw.end(), k) != enabled_raw.end()) {
                enabled.push_back(k);
            }
        }
        const Json mode = pick(in, b, "nutrition_mode", [](const Json& v) { return allowed(NUTRITION_MODES, v); });
        const bool no_numbers = mode == "none";
        Json c = Json::object();
        for (const auto& [key, fallback] : b.items()) {
            Json value;
            if (key == "section_order") value = to_list(order);
            else if (key == "enabled_sections") value = to_list(enabled);
            else if (key == "nutrition_mode") value = mode;
            else if (key == "client_fields") value = to_list(known_unique(get(in, b, key), CLIENT_FIELDS));
            else if (no_numbers && std::count(std::begin(NUMBER_FLAGS), std::end(NUMBER_FLAGS), key)) value = false;
            else value = pick(in, b, key, boolean);
            json_append_new_key(c, key, std::move(value));
        }
        json_append_new_key(out, "content", std::move(c));
    }
    {
        const Json& in = section_of("style");
        const Json& b = base["style"];
        Json s = Json::object();
        for (const auto& [key, fallback] : b.items()) {
            Json value;
            if (key == "accent_source") {
                value = "custom";
            } else if (key == "accent_color") {
                const Json& c = get(in, b, key);
                if (is_hex_colour(c)) {
                    std::string lower = c.get<std::string>();
                    std::transform(lower.begin(), lower.end(), lower.begin(),
                                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
                    value = lower;
                } else {
                    value = fallback;
                }
            } else if (const auto* e = std::find_if(std::begin(STYLE_ENUMS), std::end(STYLE_ENUMS),
                                                    [&](const EnumMember& m) { return m.key == key; });
                       e != std::end(STYLE_ENUMS)) {
                value = pick(in, b, key, [&](const Json& v) { return e->accepts(v); });
            } else {
                value = pick(in, b, key, boolean);
            }
            json_append_new_key(s, key, std::move(value));
        }
        json_append_new_key(out, "style", std::move(s));
    }
    {
        const Json& in = section_of("branding");
        const Json& b = base["branding"];
        Json br = Json::object();
        for (const auto& [key, fallback] : b.items()) {
            Json value;
            if (key == "logo_scale") {
                value = implied_scale ? Json(*implied_scale)
                                      : pick(in, b, key, [](const Json& v) { return int_between(v, LOGO_SCALE_MIN, LOGO_SCALE_MAX); });
            } else if (key == "signature_label" || key == "disclaimer_text") {
                const std::size_t limit = key == "signature_label" ? SIGNATURE_LABEL_MAX : DISCLAIMER_TEXT_MAX;
                const Json& t = get(in, b, key);
                std::string cleaned = t.is_string() ? text::cut_chars(text::trim(t.get_ref<const std::string&>()), limit)
                                                    : std::string();
                // Cutting may leave white space at the end; the stored text is always trimmed.
                cleaned = text::trim(cleaned);
                value = cleaned.empty() ? fallback : Json(cleaned);
            } else if (const auto* e = std::find_if(std::begin(BRANDING_ENUMS), std::end(BRANDING_ENUMS),
                                                    [&](const EnumMember& m) { return m.key == key; });
                       e != std::end(BRANDING_ENUMS)) {
                value = pick(in, b, key, [&](const Json& v) { return e->accepts(v); });
            } else {
                value = pick(in, b, key, boolean);
            }
            json_append_new_key(br, key, std::move(value));
        }
        json_append_new_key(out, "branding", std::move(br));
    }
    return out;
}

std::vector<int> effective_days(const Json& config, const Json& plan_days) {
    const int days = day_bound(plan_days);
    std::set<int> chosen;
    const Json& sd = member_or_null(member_or_null(config, "layout"), "selected_days");
    if (sd.is_array()) {
        for (const auto& d : sd)
            if (int_between(d, 1, days)) chosen.insert(static_cast<int>(int_of(d)));
    }
    std::vector<int> out(chosen.begin(), chosen.end());
    if (out.empty()) {
        for (int n = 1; n <= days; ++n) out.push_back(n);
    }
    return out;
}

Json get_builtin_preset(std::string_view key, const Json& plan_days) {
    const Json* preset = presets().find(key);
    if (!preset) return nullptr;
    return normalize_config(*preset, plan_days);
}

Json get_builtin_presets(const Json& plan_days) {
    struct Listed {
        std::string_view key, label, description;
    };
    static constexpr Listed LISTED[] = {
        {"quick_share", "Quick Share", "Meals with calories per meal and day"},
        {"client_handout", "Client Handout", "Large, clean text without numbers"},
        {"full_report", "Full Report", "Macros, targets, guidance and recipes"},
        {"week_overview", "Week Overview", "Whole week on one landscape page"},
    };
    Json out = Json::array();
    for (const auto& p : LISTED) {
        Json entry = Json::object();
        json_append_new_key(entry, "key", std::string(p.key));
        json_append_new_key(entry, "label", std::string(p.label));
        json_append_new_key(entry, "description", std::string(p.description));
        json_append_new_key(entry, "config", get_builtin_preset(p.key, plan_days));
        out.push_back(std::move(entry));
    }
    return out;
}

Json default_config(const Json& plan_days, std::string_view preset_key) {
    Json preset = get_builtin_preset(preset_key, plan_days);
    return preset.is_null() ? get_builtin_preset("quick_share", plan_days) : preset;
}

std::string stable_json(const Json& value) { return sorted(value).dump(); }

}  // namespace export_config
