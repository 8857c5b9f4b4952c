#pragma once
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source_tables.hpp"

// The recipe library's arithmetic as the application does it, so that the stored values of a
// shipped recipe are exactly what the application would compute from its lines.
namespace catalog {

// The five stored macros, in column order.
inline constexpr std::array<std::string_view, 5> RECIPE_MACROS = {"energy_kcal", "protein_g", "carbs_g", "fat_g", "fiber_g"};

// The master's values of one ingredient for the five macros (nullopt = unknown).
using MacroValues = std::array<Value, 5>;

struct WeighedLine {
    std::string item;
    Value weight_g;
};

struct StoredMacros {
    std::array<Value, 5> per_serving{};
    std::array<Value, 5> per_100g{};
    double total_raw_weight_g = 0;
    double estimated_cooked_weight_g = 0;
};

// A banana leaf wraps or steams food and is not eaten: its grams count for nothing.
bool is_wrapping_material(std::string_view item);

// Grams a line contributes to nutrition and raw weight: 0 for a wrapping material, else its
// weight with unknown as 0.
double edible_grams(std::string_view item, Value weight_g);

// Stored macros of a recipe: each line's master value x edible grams / 100 (a line of 0 g adds
// 0 even when its value is unknown; an unknown value with grams makes the total unknown);
// raw weight = edible grams; cooked = raw x yield (yield null or 0 as 1), or 1 when that is 0;
// per serving = total / servings (null or 0 as 1); per 100 g = total x 100 / cooked; all
// rounded to 1 decimal, ties to even. `master` returns nullopt for an item it does not hold.
StoredMacros stored_macros(const std::vector<WeighedLine>& lines,
                           const std::function<std::optional<MacroValues>(const std::string& name_key)>& master,
                           Value servings, Value yield_factor);

// The master key of an item: trimmed and lower-cased.
std::string master_key(std::string_view item);

}  // namespace catalog
