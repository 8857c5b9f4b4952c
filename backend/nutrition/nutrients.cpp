#include "nutrition/nutrients.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "common/numbers.hpp"

namespace nutrients {

namespace {

constexpr Nutrient core(std::string_view key, std::string_view label, std::string_view unit,
                        std::string_view group) {
    return Nutrient{key, label, unit, group, false, std::nullopt, std::nullopt, std::nullopt};
}

constexpr IndbSource indb(std::string_view column, double factor = 1) {
    return IndbSource{{column, {}}, 1, factor};
}

constexpr IndbSource indb(std::string_view first, std::string_view second) {
    return IndbSource{{first, second}, 2, 1};
}

constexpr Nutrient ext(std::string_view key, std::string_view label, std::string_view unit,
                       std::string_view group, IfctSource ifct,
                       std::optional<IndbSource> indb_source = std::nullopt,
                       std::optional<std::string_view> usda = std::nullopt) {
    return Nutrient{key, label, unit, group, true, ifct, indb_source, usda};
}

template <std::size_t N, std::size_t M>
constexpr std::array<std::string_view, N> keys_of(const std::array<Nutrient, M>& list) {
    std::array<std::string_view, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = list[i].key;
    return out;
}

}  // namespace

constinit const std::array<std::string_view, 4> GROUP_ORDER = {"Macros", "Fats", "Minerals", "Vitamins"};

namespace {

constexpr std::array<Nutrient, 33> NUTRIENT_LIST = {{
    core("calories", "Energy", "kcal", "Macros"),
    core("protein_g", "Protein", "g", "Macros"),
    core("carbs_g", "Carbohydrate", "g", "Macros"),
    core("fat_g", "Total Fat", "g", "Macros"),
    core("fiber_g", "Fiber", "g", "Macros"),
    ext("satfat_g", "Saturated Fat", "g", "Fats", {"fasat", 1}, indb("sfa_mg", 0.001), "1258"),
    ext("mufa_g", "Monounsaturated Fat", "g", "Fats", {"fams", 1}, indb("mufa_mg", 0.001), "1292"),
    ext("pufa_g", "Polyunsaturated Fat", "g", "Fats", {"fapu", 1}, indb("pufa_mg", 0.001), "1293"),
    ext("cholesterol_mg", "Cholesterol", "mg", "Fats", {"cholc", 1000}, indb("cholesterol_mg"), "1253"),
    ext("omega3_g", "Omega-3", "g", "Fats", {"facn3", 1}),
    ext("omega6_g", "Omega-6", "g", "Fats", {"facn6", 1}),
    ext("epa_mg", "EPA", "mg", "Fats", {"f20d5n3", 1000}),
    ext("dha_mg", "DHA", "mg", "Fats", {"f22d6n3", 1000}),
    core("calcium_mg", "Calcium", "mg", "Minerals"),
    core("iron_mg", "Iron", "mg", "Minerals"),
    ext("magnesium_mg", "Magnesium", "mg", "Minerals", {"mg", 1000}, indb("magnesium_mg"), "1090"),
    ext("phosphorus_mg", "Phosphorus", "mg", "Minerals", {"p", 1000}, indb("phosphorus_mg"), "1091"),
    core("potassium_mg", "Potassium", "mg", "Minerals"),
    core("sodium_mg", "Sodium", "mg", "Minerals"),
    ext("zinc_mg", "Zinc", "mg", "Minerals", {"zn", 1000}, indb("zinc_mg"), "1095"),
    ext("copper_mg", "Copper", "mg", "Minerals", {"cu", 1000}, indb("copper_mg"), "1098"),
    ext("manganese_mg", "Manganese", "mg", "Minerals", {"mn", 1000}, indb("manganese_mg"), "1101"),
    ext("selenium_ug", "Selenium", "\u00b5g", "Minerals", {"se", 1000000}, indb("selenium_ug"), "1103"),
    ext("vit_a_ug", "Vitamin A (RAE)", "\u00b5g", "Vitamins", {"vita", 1000000}, indb("vita_ug"), "1106"),
    ext("vit_c_mg", "Vitamin C", "mg", "Vitamins", {"vitc", 1000}, indb("vitc_mg"), "1162"),
    ext("vit_d_ug", "Vitamin D", "\u00b5g", "Vitamins", {"vitd", 1000000}, indb("vitd2_ug", "vitd3_ug"), "1114"),
    ext("vit_e_mg", "Vitamin E", "mg", "Vitamins", {"vite", 1000}, indb("vite_mg"), "1109"),
    ext("vit_k_ug", "Vitamin K", "\u00b5g", "Vitamins", {"vitk1", 1000000}, indb("vitk1_ug", "vitk2_ug"), "1185"),
    ext("thiamin_mg", "Thiamine (B1)", "mg", "Vitamins", {"thia", 1000}, indb("vitb1_mg"), "1165"),
    ext("riboflavin_mg", "Riboflavin (B2)", "mg", "Vitamins", {"ribf", 1000}, indb("vitb2_mg"), "1166"),
    ext("niacin_mg", "Niacin (B3)", "mg", "Vitamins", {"nia", 1000}, indb("vitb3_mg"), "1167"),
    ext("vit_b6_mg", "Vitamin B6", "mg", "Vitamins", {"vitb6c", 1000}, indb("vitb6_mg"), "1175"),
    ext("folate_ug", "Folate (B9)", "\u00b5g", "Vitamins", {"folsum", 1000000}, indb("folate_ug"), "1177"),
}};

constexpr std::array<Nutrient, 24> extended_of(const std::array<Nutrient, 33>& list) {
    std::array<Nutrient, 24> out{};
    std::size_t n = 0;
    for (const auto& def : list)
        if (def.is_new) out[n++] = def;
    return out;
}

static_assert(std::count_if(NUTRIENT_LIST.begin(), NUTRIENT_LIST.end(), [](const Nutrient& d) { return d.is_new; }) == 24);

}  // namespace

constinit const std::array<Nutrient, 33> NUTRIENTS = NUTRIENT_LIST;
constinit const std::array<std::string_view, 33> ALL_KEYS = keys_of<33>(NUTRIENT_LIST);
constinit const std::array<Nutrient, 24> BACKFILL = extended_of(NUTRIENT_LIST);

constinit const std::array<std::pair<std::string_view, std::string_view>, 24> NEW_COLUMNS = [] {
    std::array<std::pair<std::string_view, std::string_view>, 24> out{};
    const auto extended = extended_of(NUTRIENT_LIST);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {extended[i].key, "REAL"};
    return out;
}();

constinit const std::array<std::pair<std::string_view, double>, 27> RDA = {{
    {"calories", 2000},     {"protein_g", 50},     {"carbs_g", 300},       {"fat_g", 65},
    {"fiber_g", 30},        {"satfat_g", 20},      {"cholesterol_mg", 300}, {"calcium_mg", 1000},
    {"iron_mg", 18},        {"magnesium_mg", 400}, {"phosphorus_mg", 700}, {"potassium_mg", 3500},
    {"sodium_mg", 2000},    {"zinc_mg", 12},       {"copper_mg", 2},       {"manganese_mg", 3},
    {"selenium_ug", 40},    {"vit_a_ug", 800},     {"vit_c_mg", 80},       {"vit_d_ug", 15},
    {"vit_e_mg", 10},       {"vit_k_ug", 120},     {"thiamin_mg", 1.4},    {"riboflavin_mg", 1.6},
    {"niacin_mg", 16},      {"vit_b6_mg", 2},      {"folate_ug", 300},
}};

constinit const std::array<std::string_view, 3> LIMIT_NUTRIENTS = {"satfat_g", "sodium_mg", "cholesterol_mg"};
constinit const std::array<std::string_view, 3> NEVER_RICH_NUTRIENTS = {"fat_g", "carbs_g", "calories"};
constinit const std::array<std::string_view, 9> CORE_NUTRIENTS = {
    "calories", "protein_g", "carbs_g", "fat_g", "fiber_g", "potassium_mg", "sodium_mg", "calcium_mg", "iron_mg"};

constinit const NutrientIndex BY_KEY{};

const Nutrient* NutrientIndex::find(std::string_view key) const {
    static const auto index = [] {
        std::unordered_map<std::string_view, const Nutrient*> map;
        for (const auto& def : NUTRIENTS) map.emplace(def.key, &def);
        return map;
    }();
    const auto it = index.find(key);
    return it == index.end() ? nullptr : it->second;
}

const Nutrient& NutrientIndex::at(std::string_view key) const {
    if (const Nutrient* def = find(key)) return *def;
    throw std::out_of_range("unknown nutrient key: " + std::string(key));
}

std::vector<std::pair<std::string_view, std::vector<Nutrient>>> by_group() {
    std::vector<std::pair<std::string_view, std::vector<Nutrient>>> groups;
    for (const auto group : GROUP_ORDER) {
        std::vector<Nutrient> members;
        for (const auto& def : NUTRIENTS)
            if (def.group == group) members.push_back(def);
        groups.emplace_back(group, std::move(members));
    }
    return groups;
}

std::optional<double> rda(std::string_view key) {
    for (const auto& [k, amount] : RDA)
        if (k == key) return amount;
    return std::nullopt;
}

namespace {

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

// Whole reference amounts go out as JSON integers (2000, not 2000.0), like the table states them.
Json amount_json(std::optional<double> amount) {
    if (!amount) return nullptr;
    if (std::floor(*amount) == *amount && std::fabs(*amount) < 1e15) return static_cast<long long>(*amount);
    return *amount;
}

}  // namespace

bool is_core(std::string_view key) { return listed(CORE_NUTRIENTS, key); }
bool is_limit(std::string_view key) { return listed(LIMIT_NUTRIENTS, key); }

bool is_beneficial(std::string_view key) {
    return rda(key).has_value() && !is_limit(key) && !listed(NEVER_RICH_NUTRIENTS, key);
}

double round_for_key(std::string_view key, double value) {
    return numbers::round_half_even(value, is_core(key) ? 1 : 3);
}

Json panel_nutrient_meta() {
    Json out = Json::array();
    for (const auto& [group, members] : by_group()) {
        Json items = Json::array();
        for (const auto& def : members) {
            items.push_back({{"key", def.key},
                             {"label", def.label},
                             {"unit", def.unit},
                             {"rda", amount_json(rda(def.key))},
                             {"beneficial", is_beneficial(def.key)},
                             {"limit", is_limit(def.key)}});
        }
        out.push_back({{"group", group}, {"items", std::move(items)}});
    }
    return out;
}

// ---- Recipe vocabulary ----

namespace {

constexpr RecipeNutrient rn(std::string_view group, std::string_view key, std::string_view label,
                            std::string_view unit, std::optional<double> reference, bool limit = false) {
    return RecipeNutrient{group, key, label, unit, reference, limit};
}

constexpr std::optional<double> none = std::nullopt;

constexpr std::array<RecipeNutrient, 29> RECIPE_LIST = {{
    rn("Macros", "protein_g", "Protein", "g", none),
    rn("Macros", "carbs_g", "Carbs", "g", none),
    rn("Macros", "fiber_g", "Fibre", "g", 30),
    rn("Macros", "sugar_g", "Total sugar", "g", none, true),
    rn("Macros", "fat_g", "Fat", "g", none),
    rn("Fats", "saturated_fat_g", "Saturated fat", "g", 22, true),
    rn("Fats", "cholesterol_mg", "Cholesterol", "mg", 300, true),
    rn("Minerals", "calcium_mg", "Calcium", "mg", 1000),
    rn("Minerals", "iron_mg", "Iron", "mg", 17),
    rn("Minerals", "magnesium_mg", "Magnesium", "mg", 340),
    rn("Minerals", "phosphorus_mg", "Phosphorus", "mg", 700),
    rn("Minerals", "potassium_mg", "Potassium", "mg", 3500),
    rn("Minerals", "sodium_mg", "Sodium", "mg", 2000, true),
    rn("Minerals", "zinc_mg", "Zinc", "mg", 12),
    rn("Minerals", "copper_mg", "Copper", "mg", 1.7),
    rn("Minerals", "manganese_mg", "Manganese", "mg", 3),
    rn("Minerals", "selenium_ug", "Selenium", "\u00b5g", 40),
    rn("Vitamins", "vitamin_a_ug", "Vitamin A", "\u00b5g", 840),
    rn("Vitamins", "vitamin_b1_mg", "Vitamin B1", "mg", 1.4),
    rn("Vitamins", "vitamin_b2_mg", "Vitamin B2", "mg", 1.6),
    rn("Vitamins", "vitamin_b3_mg", "Vitamin B3", "mg", 16),
    rn("Vitamins", "vitamin_b5_mg", "Vitamin B5", "mg", 5),
    rn("Vitamins", "vitamin_b6_mg", "Vitamin B6", "mg", 1.9),
    rn("Vitamins", "vitamin_b9_folate_ug", "Folate (B9)", "\u00b5g", 300),
    rn("Vitamins", "vitamin_b12_ug", "Vitamin B12", "\u00b5g", 2.2),
    rn("Vitamins", "vitamin_c_mg", "Vitamin C", "mg", 80),
    rn("Vitamins", "vitamin_d_ug", "Vitamin D", "\u00b5g", 15),
    rn("Vitamins", "vitamin_e_mg", "Vitamin E", "mg", 10),
    rn("Vitamins", "vitamin_k_ug", "Vitamin K", "\u00b5g", 120),
}};

}  // namespace

constinit const std::array<RecipeNutrient, 29> RECIPE_NUTRIENTS = RECIPE_LIST;

constinit const std::array<std::string_view, 29> RECIPE_NUTRIENT_KEYS = [] {
    std::array<std::string_view, 29> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = RECIPE_LIST[i].key;
    return out;
}();

constinit const std::array<std::pair<std::string_view, std::string_view>, 22> RECIPE_TO_DISH = {{
    {"saturated_fat_g", "satfat_g"},
    {"cholesterol_mg", "cholesterol_mg"},
    {"calcium_mg", "calcium_mg"},
    {"iron_mg", "iron_mg"},
    {"magnesium_mg", "magnesium_mg"},
    {"phosphorus_mg", "phosphorus_mg"},
    {"potassium_mg", "potassium_mg"},
    {"sodium_mg", "sodium_mg"},
    {"zinc_mg", "zinc_mg"},
    {"copper_mg", "copper_mg"},
    {"manganese_mg", "manganese_mg"},
    {"selenium_ug", "selenium_ug"},
    {"vitamin_a_ug", "vit_a_ug"},
    {"vitamin_b1_mg", "thiamin_mg"},
    {"vitamin_b2_mg", "riboflavin_mg"},
    {"vitamin_b3_mg", "niacin_mg"},
    {"vitamin_b6_mg", "vit_b6_mg"},
    {"vitamin_b9_folate_ug", "folate_ug"},
    {"vitamin_c_mg", "vit_c_mg"},
    {"vitamin_d_ug", "vit_d_ug"},
    {"vitamin_e_mg", "vit_e_mg"},
    {"vitamin_k_ug", "vit_k_ug"},
}};

constinit const std::array<std::pair<std::string_view, std::string_view>, 5> RECIPE_MACROS_TO_DISH = {{
    {"energy_kcal", "calories"},
    {"protein_g", "protein_g"},
    {"carbs_g", "carbs_g"},
    {"fat_g", "fat_g"},
    {"fiber_g", "fiber_g"},
}};

constinit const std::array<std::string_view, 25> RECIPE_MASTER_EXTRA_COLUMNS = {
    "sugar_g",       "calcium_mg",    "iron_mg",       "magnesium_mg",         "phosphorus_mg",
    "potassium_mg",  "sodium_mg",     "zinc_mg",       "copper_mg",            "manganese_mg",
    "selenium_ug",   "vitamin_a_ug",  "vitamin_b1_mg", "vitamin_b2_mg",        "vitamin_b3_mg",
    "vitamin_b5_mg", "vitamin_b6_mg", "vitamin_b9_folate_ug", "vitamin_b12_ug", "vitamin_c_mg",
    "vitamin_d_ug",  "vitamin_e_mg",  "vitamin_k_ug",  "cholesterol_mg",       "saturated_fat_g",
};

Json recipe_panel_meta() {
    Json out = Json::array();
    for (const auto group : GROUP_ORDER) {
        Json items = Json::array();
        for (const auto& def : RECIPE_NUTRIENTS) {
            if (def.group != group) continue;
            items.push_back({{"key", def.key},
                             {"label", def.label},
                             {"unit", def.unit},
                             {"rda", amount_json(def.reference)},
                             {"limit", def.limit}});
        }
        out.push_back({{"group", group}, {"items", std::move(items)}});
    }
    return out;
}

TargetKind target_kind(std::string_view key) {
    if (key == "calories" || key == "carbs_g" || key == "fat_g") return TargetKind::about;
    if (key == "sodium_mg" || key == "satfat_g" || key == "saturated_fat_g" || key == "cholesterol_mg" || key == "sugar_g")
        return TargetKind::at_most;
    return TargetKind::at_least;
}

std::string_view target_kind_name(TargetKind kind) {
    switch (kind) {
        case TargetKind::about: return "about";
        case TargetKind::at_most: return "at_most";
        default: return "at_least";
    }
}

std::string_view target_state(TargetKind kind, double amount, double target) {
    if (!(target > 0)) return "";
    // Compared as products, so that exactly 10 % over is not "over" by a rounding error.
    const double hundred = amount * 100.0;
    switch (kind) {
        case TargetKind::about: return hundred > target * 110 ? "over" : hundred < target * 90 ? "under" : "";
        case TargetKind::at_most: return amount > target ? "over" : "";
        default: return amount < target ? "under" : "";
    }
}

}  // namespace nutrients
