#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source_tables.hpp"

// Reviewed corrections to how the INDB recipes are weighed: the frying medium, which the
// source lists as the whole panful of oil, and the servings of recipes that make a batch
// (squashes, jams, pickles) without saying how many servings it holds.
namespace catalog {

// ---- Frying medium ----

// True when the line is the oil a recipe fries in, not an amount eaten: the source's own text
// says "for frying", "for deep frying" or "to fry" (its cleaned columns turned that into 240 ml,
// 480 ml or 2 cups), either as the amount or, with no amount, in the ingredient's name; or the
// line is on a short reviewed list of recipes that fry in the fat they list without saying so.
bool is_frying_medium(const IndbLine& line);

// The oil a food takes up in frying, as a share of the weight of what goes into the oil.
struct FryingUptake {
    std::string_view kind;      // "batters and doughs", ...
    double share = 0;           // grams of oil taken up per gram of food
};

// The uptake that applies to a recipe of this name: batters and doughs, vegetables, or
// paneer, egg, meat and fish; and, for a dish where only a part is fried (koftas in a curry,
// paneer in a pulao, croutons on a soup), the uptake of the fried part spread over the dish.
const FryingUptake& frying_uptake(std::string_view recipe_name);

// Every uptake of the table, for the report.
const std::vector<FryingUptake>& frying_uptakes();

// The published figures the table rests on, for the report.
std::string_view frying_source();

// Grams of oil counted for a frying-medium line: the uptake share of the weight of the other
// lines, never more than the source lists.
double absorbed_oil_grams(const FryingUptake& uptake, double other_lines_grams, double listed_grams);

// The unit text a frying-medium line shows: the source's words and what is counted,
// "for deep frying (frying medium: 12% of the food taken up)".
std::string frying_unit_text(std::string_view source_text, const FryingUptake& uptake);

// ---- Batch recipes ----

// The serving of a recipe that makes a batch of something eaten a little at a time.
struct BatchServing {
    std::string_view keyword;      // matched in the lower-cased recipe name
    std::string_view description;  // "1 tbsp"
    double grams = 0;              // the weight of that serving
    std::string_view reason;
};

// The serving of a recipe of this name, or nullopt when no kind fits. First match wins.
std::optional<BatchServing> batch_serving(std::string_view recipe_name);

// The serving of a recipe whose serving table entry counts the whole batch as one serving,
// from a reviewed list by recipe code; nullopt for any other recipe.
std::optional<BatchServing> whole_batch_serving(std::string_view recipe_code);

// The number of servings a cooked weight makes: the weight over the serving, to a whole
// number, at least 1.
double batch_servings(double cooked_grams, const BatchServing& serving);

// ---- Sanity limits ----

inline constexpr double MAX_KCAL_PER_SERVING = 1500;
inline constexpr double MAX_FAT_PER_SERVING_G = 100;
inline constexpr double MAX_KCAL_PER_100G = 900;

// A food counts as a fat or oil when fat gives at least this share of its energy.
inline constexpr double FAT_ENERGY_SHARE = 0.85;
bool is_fat_or_oil(std::optional<double> kcal, std::optional<double> fat_g);

// Reviewed exceptions to the limits: name key -> reason. Empty reason when none.
std::string_view sanity_exception(std::string_view name_key);

}  // namespace catalog
