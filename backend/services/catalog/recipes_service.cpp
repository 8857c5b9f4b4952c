#include "services/catalog/recipes_service.hpp"
#include "services/catalog/recipes_service_internal.hpp"
#include "common/form_values.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "db/catalog_cache.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "nutrition/nutrient_values.hpp"
#include "nutrition/nutrients.hpp"
#include "services/catalog/ingredient_audit_service.hpp"

namespace recipes_service {

// ---------------------------------------------------------------- constants

constinit const std::array<MenuCategory, 17> MENU_CATEGORIES = {{
    {"BF", "Breakfast & Tiffin"},
    {"RT", "Rotis & Parathas"},
    {"RC", "Rice, Pulao & Biryani"},
    {"ML", "Millets & Oats"},
    {"DL", "Dal & Legumes"},
    {"SB", "Sabzi & Curries"},
    {"PN", "Paneer & Soya"},
    {"EG", "Egg"},
    {"CH", "Chicken"},
    {"MT", "Mutton & Meat"},
    {"FS", "Fish & Seafood"},
    {"SR", "Salads & Raita"},
    {"SP", "Soups"},
    {"CA", "Chutney, Achar & Dips"},
    {"SN", "Snacks & Starters"},
    {"SW", "Sweets & Desserts"},
    {"BV", "Beverages"},
}};

constinit const std::array<std::string_view, 17> CATEGORY_ORDER = [] {
    std::array<std::string_view, 17> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = MENU_CATEGORIES[i].name;
    return out;
}();

constinit const std::array<std::pair<std::string_view, std::string_view>, 4> SORT_OPTIONS = {{
    {"name", "A\u2013Z"},
    {"protein", "Highest protein"},
    {"kcal_low", "Lowest calorie"},
    {"kcal_high", "Highest calorie"},
}};


using namespace internal;

// ---------------------------------------------------------------- menu categories

bool is_menu_code(std::string_view code) {
    return std::any_of(MENU_CATEGORIES.begin(), MENU_CATEGORIES.end(),
                       [&](const MenuCategory& m) { return m.code == code; });
}

namespace {
std::optional<std::string_view> code_of_menu_name(std::string_view name) {
    for (const auto& m : MENU_CATEGORIES)
        if (m.name == name) return m.code;
    return std::nullopt;
}
}  // namespace

std::string menu_code(std::string_view category, std::string_view name) {
    const std::string cat = trim(category);
    if (const auto code = code_of_menu_name(cat)) return std::string(*code);
    if (cat == "Non-veg Dishes") {
        const std::string lower = lower_ascii(std::string(name));
        for (const auto& rule : NON_VEG_RULES)
            for (const auto word : rule.words)
                if (!word.empty() && lower.find(word) != std::string::npos) return std::string(rule.code);
        return "CH";
    }
    for (const auto& [legacy, code] : LEGACY_TO_CODE)
        if (legacy == cat) return std::string(code);
    return "SB";
}

std::string menu_name(std::string_view code) {
    for (const auto& m : MENU_CATEGORIES)
        if (m.code == code) return std::string(m.name);
    return "Sabzi & Curries";
}

std::string legacy_category(std::string_view category, std::optional<std::string_view> menu_cat) {
    const std::string cat = trim(category);
    if (!cat.empty() && !code_of_menu_name(cat)) return cat;
    std::optional<std::string_view> code;
    if (menu_cat && !menu_cat->empty()) code = *menu_cat;
    else code = code_of_menu_name(cat);
    if (code) {
        for (const auto& [c, legacy] : CODE_TO_LEGACY)
            if (c == *code) return std::string(legacy);
    }
    if (!cat.empty()) return cat;
    return "Recipe";
}

// ---------------------------------------------------------------- visibility and naming

bool is_visible(bool has_curation, bool curation_hidden, bool custom, bool edited) {
    return !has_curation || !curation_hidden || custom || edited;
}

VariantName split_variant(std::string_view name) {
    const std::string trimmed = trim(name);
    VariantName plain{trimmed, std::nullopt};
    if (trimmed.empty() || trimmed.back() != ')') return plain;
    std::size_t i = trimmed.size() - 1;  // at ')'
    std::size_t digits_end = i;
    while (i > 0 && trimmed[i - 1] >= '0' && trimmed[i - 1] <= '9') --i;
    const std::size_t digits_begin = i;
    if (digits_begin == digits_end || digits_begin == 0 || trimmed[digits_begin - 1] != '(') return plain;
    const std::string digits = trimmed.substr(digits_begin, digits_end - digits_begin);
    if (digits.size() > 9) return plain;
    const int n = std::stoi(digits);
    if (n <= 1) return plain;
    return {trim(std::string_view(trimmed).substr(0, digits_begin - 1)), n};
}

MenuView menu_view(std::string_view name, std::string_view category, const std::optional<std::string>& display_name,
                   const std::optional<std::string>& subtitle, const std::optional<std::string>& menu_cat) {
    if (display_name && !display_name->empty())
        return {*display_name, subtitle.value_or(""), std::nullopt, menu_name(menu_cat.value_or(""))};
    VariantName v = split_variant(name);
    return {std::move(v.base), "", v.variant, menu_name(menu_code(category, name))};
}

std::string item_key(std::string_view item) { return lower_ascii(trim(item)); }

// ---------------------------------------------------------------- nutrition

StoredMacros compute_stored_macros(const std::vector<LineWeight>& lines, const MasterMacroLookup& lookup,
                                   std::optional<double> servings, std::optional<double> yield_factor) {
    MacroValues total = {0.0, 0.0, 0.0, 0.0, 0.0};
    double raw = 0;
    for (const auto& line : lines) {
        const double g = ingredient_audit_service::edible_grams(line.item, line.weight_g);
        raw += g;
        if (g == 0) continue;  // a zero portion contributes zero, even of an unknown value
        const MacroValues* m = lookup(item_key(line.item));
        for (std::size_t k = 0; k < 5; ++k) {
            if (!total[k]) continue;
            if (!m || !(*m)[k]) total[k] = std::nullopt;
            else *total[k] += *(*m)[k] * g / 100.0;
        }
    }
    double cooked = raw * one_if_zero(yield_factor);
    if (cooked == 0) cooked = 1;
    const double s = one_if_zero(servings);
    StoredMacros out;
    for (std::size_t k = 0; k < 5; ++k) {
        if (!total[k]) continue;
        out.per_serving[k] = numbers::round_half_even(*total[k] / s, 1);
        out.per_100g[k] = numbers::round_half_even(*total[k] * 100.0 / cooked, 1);
    }
    out.total_raw_weight_g = numbers::round_half_even(raw, 1);
    out.estimated_cooked_weight_g = numbers::round_half_even(cooked, 1);
    return out;
}

void recompute_stored_macros(SQLite::Database& conn, long long recipe_id) {
    const Json row = rows::query_one(conn, "SELECT servings, yield_factor FROM recipes WHERE id = ?", {recipe_id});
    if (row.is_null()) return;
    const auto data = read_lines_with_master(conn, recipe_id);
    std::vector<LineWeight> lines;
    lines.reserve(data.lines.size());
    for (const auto& l : data.lines) lines.push_back({l.item, l.weight_g});
    std::unordered_map<std::string, MacroValues> macros;
    for (const auto& [key, m] : data.master) macros.emplace(key, macros_of(m));
    const auto lookup = [&](const std::string& key) -> const MacroValues* {
        const auto it = macros.find(key);
        return it == macros.end() ? nullptr : &it->second;
    };
    const auto opt = [](const Json& v) -> std::optional<double> {
        if (v.is_number()) return v.get<double>();
        return std::nullopt;
    };
    write_stored_macros(conn, recipe_id,
                        compute_stored_macros(lines, lookup, opt(row["servings"]), opt(row["yield_factor"])));
}

Json full_nutrition_100g(SQLite::Database& conn, long long recipe_id) {
    const Json row = rows::query_one(conn, "SELECT servings, yield_factor FROM recipes WHERE id = ?", {recipe_id});
    if (row.is_null()) return nullptr;
    const auto data = read_lines_with_master(conn, recipe_id);
    const auto opt = [](const Json& v) -> std::optional<double> {
        if (v.is_number()) return v.get<double>();
        return std::nullopt;
    };
    const FullResult full = compute_full(data.full, opt(row["servings"]), opt(row["yield_factor"]));
    Json unknown = Json::array();
    for (const auto& k : full.unknown) unknown.push_back(k);
    return {{"strict", values_map(full.strict)},
            {"partial", values_map(full.partial)},
            {"unknown", std::move(unknown)},
            {"cooked_weight", full.cooked_weight},
            {"serving_weight", full.serving_weight}};
}


Json get_recipe(long long id) {
    auto conn = data_store::get_conn();
    return detail_model(*conn, id);
}

// ---------------------------------------------------------------- vegetarian flags

bool name_is_non_veg(std::string_view name) {
    const std::string cleaned = name_exemptions().replace_all(name, "");
    return name_words().search(cleaned);
}

bool item_is_non_veg(std::string_view item) { return item_words().search(item); }

int fix_catalog_veg_flags(SQLite::Database& conn) {
    constexpr const char* CANDIDATES =
        "r.veg = 1 AND (r.source IS NULL OR r.source <> 'Custom') AND COALESCE(r.edited, 0) = 0";
    std::unordered_set<long long> flagged;
    {
        SQLite::Statement st(conn, std::string("SELECT r.id, r.name FROM recipes r WHERE ") + CANDIDATES);
        while (st.executeStep()) {
            if (name_is_non_veg(col_text(st.getColumn(1)).value_or(""))) flagged.insert(st.getColumn(0).getInt64());
        }
    }
    {
        // Many recipes share their items (salt, onion, oil): test each distinct text once.
        std::unordered_map<std::string, bool> verdicts;
        SQLite::Statement st(conn, std::string("SELECT l.recipe_id, l.item FROM recipe_lines l JOIN recipes r ON "
                                               "r.id = l.recipe_id WHERE ") +
                                       CANDIDATES);
        while (st.executeStep()) {
            const long long id = st.getColumn(0).getInt64();
            if (flagged.count(id)) continue;
            const std::string item = col_text(st.getColumn(1)).value_or("");
            auto it = verdicts.find(item);
            if (it == verdicts.end()) it = verdicts.emplace(item, item_is_non_veg(item)).first;
            if (it->second) flagged.insert(id);
        }
    }
    std::vector<long long> ids(flagged.begin(), flagged.end());
    std::sort(ids.begin(), ids.end());
    int changed = 0;
    for (std::size_t start = 0; start < ids.size(); start += SQL_BATCH) {
        const std::size_t n = std::min(SQL_BATCH, ids.size() - start);
        SQLite::Statement st(conn, "UPDATE recipes SET veg = 0 WHERE veg = 1 AND id IN (" + placeholders(n) + ")");
        for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), static_cast<std::int64_t>(ids[start + i]));
        changed += st.exec();
    }
    return changed;
}

}  // namespace recipes_service
