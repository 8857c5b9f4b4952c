#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

// The one list of nutrients the product knows. Every consumer walks these tables instead of
// naming nutrients, so adding a nutrient is one new entry here (plus its column, which the
// migration adds from NEW_COLUMNS).
//
// All tables are constant-initialised, so they are safe to read from other files' static
// initialisers.
namespace nutrients {

// Where an extended nutrient comes from in the IFCT 2017 table: IFCT stores grams per 100 g,
// `factor` converts to the storage unit.
struct IfctSource {
    std::string_view column;
    double factor = 1;
};

// Where a nutrient comes from in the INDB table: one column, or two forms to combine
// (vitamin D2 + D3, vitamin K1 + K2).
struct IndbSource {
    std::array<std::string_view, 2> names{};
    std::size_t count = 0;
    double factor = 1;

    std::span<const std::string_view> columns() const { return {names.data(), count}; }
};

struct Nutrient {
    std::string_view key;    // column name in ingredients and dishes; key of nutrition maps
    std::string_view label;
    std::string_view unit;   // "kcal", "g", "mg" or "µg" (U+00B5)
    std::string_view group;  // one of GROUP_ORDER
    bool is_new = false;     // an extended nutrient: nullable column, null = not measured
    std::optional<IfctSource> ifct;
    std::optional<IndbSource> indb;
    std::optional<std::string_view> usda;  // USDA SR Legacy nutrient number
};

extern const std::array<std::string_view, 4> GROUP_ORDER;
extern const std::array<Nutrient, 33> NUTRIENTS;
extern const std::array<std::string_view, 33> ALL_KEYS;

// (key, "REAL") for each extended nutrient, in list order.
extern const std::array<std::pair<std::string_view, std::string_view>, 24> NEW_COLUMNS;

// The extended definitions, for the catalog tools that fill the new columns.
extern const std::array<Nutrient, 24> BACKFILL;

// Daily reference amounts in the storage unit; six fat fractions have none.
extern const std::array<std::pair<std::string_view, double>, 27> RDA;

// More is worse.
extern const std::array<std::string_view, 3> LIMIT_NUTRIENTS;

// Have a reference amount but are never advertised as "rich in".
extern const std::array<std::string_view, 3> NEVER_RICH_NUTRIENTS;

// The plan nutrient set, in the order every core-nutrition map uses.
extern const std::array<std::string_view, 9> CORE_NUTRIENTS;

// Key -> definition, read like a map.
struct NutrientIndex {
    // The definition of `key`, or nullptr when no nutrient has that key.
    const Nutrient* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // The definition of `key`; throws std::out_of_range for an unknown key.
    const Nutrient& at(std::string_view key) const;
};
extern const NutrientIndex BY_KEY;

// The four groups in GROUP_ORDER, each with its definitions in list order; every group present.
std::vector<std::pair<std::string_view, std::vector<Nutrient>>> by_group();

// The RDA of `key`, or nullopt when it has none (or is unknown).
std::optional<double> rda(std::string_view key);

// How a day's amount is judged against its target. Energy, carbohydrate and fat are "about"
// targets (more than 10 % over is too much, more than 10 % under too little); protein, fibre,
// the minerals and vitamins "at least" targets (any shortfall shows, surplus is fine); sodium,
// saturated fat, cholesterol and sugar "at most" targets (anything over is too much).
enum class TargetKind { about, at_least, at_most };
TargetKind target_kind(std::string_view key);
std::string_view target_kind_name(TargetKind kind);  // "about", "at_least", "at_most"
// "over" (shown red), "under" (shown amber) or "" for an amount against a positive target.
std::string_view target_state(TargetKind kind, double amount, double target);

bool is_core(std::string_view key);
bool is_limit(std::string_view key);

// True when `key` may earn a "rich in" chip: it has an RDA, is not a limit and is not one of
// NEVER_RICH_NUTRIENTS.
bool is_beneficial(std::string_view key);

// Full-precision rounding of one stored or returned value: core keys to 1 decimal, the others
// to 3 so small micronutrient amounts do not vanish; ties to even.
double round_for_key(std::string_view key, double value);

// Food detail panel metadata: [{group, items: [{key, label, unit, rda, beneficial, limit}]}]
// with one entry per group in GROUP_ORDER; `rda` is null where there is none.
Json panel_nutrient_meta();

// ---- The recipe library's own vocabulary ----

// Recipe energy stands outside the groups.
inline constexpr std::string_view RECIPE_ENERGY_KEY = "energy_kcal";

struct RecipeNutrient {
    std::string_view group;  // one of GROUP_ORDER
    std::string_view key;
    std::string_view label;
    std::string_view unit;
    std::optional<double> reference;  // this vocabulary's own daily reference amount
    bool limit = false;
};

extern const std::array<RecipeNutrient, 29> RECIPE_NUTRIENTS;
extern const std::array<std::string_view, 29> RECIPE_NUTRIENT_KEYS;

// Recipe key -> dish column for the nutrients that have a dish column, in vocabulary order.
// Energy and the four macros are carried separately (RECIPE_MACROS_TO_DISH).
extern const std::array<std::pair<std::string_view, std::string_view>, 22> RECIPE_TO_DISH;
extern const std::array<std::pair<std::string_view, std::string_view>, 5> RECIPE_MACROS_TO_DISH;

// The nutrient columns recipe_ingredients_master carries besides its base columns.
extern const std::array<std::string_view, 25> RECIPE_MASTER_EXTRA_COLUMNS;

// Recipe detail panel metadata: [{group, items: [{key, label, unit, rda, limit}]}].
Json recipe_panel_meta();

}  // namespace nutrients
