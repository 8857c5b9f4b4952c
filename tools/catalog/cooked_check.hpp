#pragma once
#include "builder_model.hpp"
#include "common/json.hpp"

#include <string_view>
#include <vector>

// The everyday cooked dishes of the INDB table (dosa, idli, upma, poha, khichdi, dal, sambar,
// rajma, chole, roti, paratha, pulao, biryani, curd rice, sabzi, kadhi, raita, cheela, puttu,
// thepla, dhokla, poori, vada, pakora, kheer, halwa, ladoo) held against the energy a
// cooked dish of their kind has per 100 g as eaten. A dish outside its kind's range usually
// carries the raw, dry weight of its ingredients instead of the cooked weight (Plain dosa at
// 381 kcal is its rice and dal before the batter's water), and is listed for review.
namespace catalog::detail {

// {"checked": n, "outside": [...], "exceptions": [...]}: a checked dish outside its kind's range
// is a breach ("outside") unless it is a named exception, listed with its reason.
Json cooked_dish_check(const Model& m, const Sources& s);

// The reviewed cooked weights of INDB dishes whose source weighed them wrong: the INDB divides
// a recipe's nutrients by the weight of its ingredients as listed, so a batter, poha or upma
// whose water is not listed reads as dry grain (Plain dosa at 381 kcal per 100 g), and a
// khichdi whose whole pot of water is listed, none of it boiled off, reads as gruel. Each
// entry is the weight of the whole recipe as eaten, with how it follows from the recipe.
struct CookedWeight {
    std::string_view code;
    double grams;
    std::string_view reason;
};
const std::vector<CookedWeight>& reviewed_cooked_weights();

// Rescales each reviewed dish to its cooked weight: every per-100 g value by the source's
// weight over the cooked weight, and its serving by the inverse, so a serving holds what it
// held. Records the change for the report (m.dish_cooked) and the serving factor
// (m.dish_serving_factor).
void correct_cooked_weights(Model& m, const Sources& s);

}  // namespace catalog::detail
