#include "cloud/records/record_kinds.hpp"

#include <algorithm>
#include <charconv>

namespace record_kinds {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 24> TABLES = {{
    {"practice", "practice"},
    {"meal_slot", "meal_slots"},
    {"portion", "portions"},
    {"recommendation", "recommendations"},
    {"custom_ingredient", "ingredients"},
    {"custom_recipe_ingredient", "recipe_ingredients_master"},
    {"custom_recipe", "recipes"},
    {"custom_dish", "dishes"},
    {"export_preset", "export_presets"},
    {"custom_dish_item", "recipe_items"},
    {"custom_recipe_line", "recipe_lines"},
    {"client", "clients"},
    {"saved_meal", "saved_meals"},
    {"client_progress", "client_progress"},
    {"food_recall", "food_recalls"},
    {"appointment", "appointments"},
    {"diet_plan", "diet_plans"},
    {"food_recall_entry", "food_recall_entries"},
    {"plan_export_setting", "plan_export_settings"},
    {"plan_meal", "plan_meals"},
    {"plan_meal_note", "plan_meal_notes"},
    {"plan_template", "plan_templates"},
    {"food_display_name", "food_display_names"},
    {"client_document", "cloud_document_cache"},
}};

bool catalog_kind(std::string_view kind) { return kind == "dish" || kind == "recipe" || kind == "ingredient"; }

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::string> uuid_of(const Json& value, bool need_v4) {
    if (!value.is_string()) return std::nullopt;
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() != 36) return std::nullopt;
    for (std::size_t i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !hex(s[i])) return std::nullopt;
    }
    std::string out = s;
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (need_v4 && (out[14] != '4' || std::string_view("89ab").find(out[19]) == std::string_view::npos)) return std::nullopt;
    return out;
}

}  // namespace

bool is_implemented(std::string_view kind) {
    return std::find(IMPLEMENTED_ENTITIES.begin(), IMPLEMENTED_ENTITIES.end(), kind) != IMPLEMENTED_ENTITIES.end();
}

bool is_sync(std::string_view kind) {
    return std::find(SYNC_ENTITIES.begin(), SYNC_ENTITIES.end(), kind) != SYNC_ENTITIES.end();
}

std::string_view table_of(std::string_view kind) {
    for (const auto& [k, t] : TABLES)
        if (k == kind) return t;
    return {};
}

std::string source_slug(std::string_view source) {
    std::string out;
    bool gap = false;
    for (const char raw : source) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(raw)));
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            if (gap && !out.empty()) out += '-';
            gap = false;
            out += c;
        } else {
            gap = true;
        }
    }
    return out.empty() ? "local" : out;
}

std::string catalog_key(std::string_view kind, const Json& source, const Json& local_id, std::string_view fallback) {
    if (!catalog_kind(kind)) throw MigrationSerializationError("unsupported_catalog_kind");
    long long id = 0;
    if (local_id.is_number_integer()) id = local_id.get<long long>();
    if (id <= 0) throw MigrationSerializationError("invalid_catalog_local_id");
    const std::string slug = source.is_string() ? source_slug(source.get_ref<const std::string&>()) : std::string(fallback);
    return std::string(kind) + ":" + slug + ":" + std::to_string(id);
}

std::optional<long long> catalog_key_local_id(std::string_view kind, std::string_view key) {
    if (key.size() <= kind.size() + 1 || key.substr(0, kind.size()) != kind || key[kind.size()] != ':') return std::nullopt;
    std::string_view rest = key.substr(kind.size() + 1);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (const char c : rest.substr(0, colon))
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
    const std::string_view digits = rest.substr(colon + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    long long id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}

Json migration_ref(std::string_view kind, std::string_view entity, long long local_id) {
    return Json{{"scope", "migration"}, {"kind", kind}, {"entity", entity}, {"legacy_source_key", std::to_string(local_id)}};
}

Json catalog_ref(std::string_view kind, const std::string& key) {
    return Json{{"scope", "catalog"}, {"kind", kind}, {"catalog_key", key}};
}

std::optional<std::string> uuid4_text(const Json& value) { return uuid_of(value, true); }
std::optional<std::string> uuid_text(const Json& value) { return uuid_of(value, false); }

}  // namespace record_kinds
