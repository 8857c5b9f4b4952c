#pragma once
#include "common/json.hpp"

// Equivalent swaps for a plan item: foods the client could eat instead, offered by the builder
// as "or" alternatives or as a replacement.
//
// A swap is a food of the same group as the item (a dish of the same category; for a food
// of the ingredient tables, another of the same food group) whose energy at a servable portion lies
// within 10% of the item's, ranked by how far its protein, carbohydrate and fat fall from the
// item's (each difference weighed by its energy: 4, 4 and 9 kcal a gram, over the item's
// energy). A servable portion is rounded by the one table of nutrition/servable.hpp (whole
// pieces, half measures, 5 g for what is weighed) and offered within this range, in this order
// of preference among equally close ones:
//
// | the food                                   | portions tried                                  |
// |--------------------------------------------|-------------------------------------------------|
// | a household measure suits its category     | up to 4 of the measure (12 of a piece)          |
// | served by count ("2 idli", "1 roti")       | 1 to 12 whole pieces                            |
// | served by its own serving ("1 bowl")       | up to 4 of the serving's measure                |
// | weighed (per 100 g, no measure suits it)   | 5 g to 5 kg                                     |
//
// The client's diet is kept: a vegetarian or Jain client gets vegetarian foods only (a Jain
// client none named after onion, garlic or a root vegetable), an eggetarian client vegetarian
// foods and eggs; and no food that one of the client's allergy or dislike rules names, in its
// name or in its ingredients.
namespace swaps_service {

inline constexpr int DEFAULT_LIMIT = 8;

// {item: {dish_id, name, calories, protein_g, carbs_g, fat_g}, swaps: [...], note} for `servings`
// of the dish in this plan. Each swap: dish_id (null for a food of the ingredient tables not
// yet used in any plan), ingredient_id (null for a dish), name, veg, category, servings, the five
// measure fields, portion_display, nutrition (calories, protein_g, carbs_g, fat_g at that
// portion, 1 decimal) and energy_diff_pct. `note` says why the list is empty, else is "".
// Throws NotFoundError "plan not found" or "food not found".
Json equivalent_swaps(long long plan_id, long long dish_id, double servings, int limit = DEFAULT_LIMIT);

}  // namespace swaps_service
