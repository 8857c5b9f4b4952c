#pragma once
#include "builder_model.hpp"
#include "common/json.hpp"

// The everyday cooked dishes of the INDB table (dosa, idli, upma, poha, khichdi, dal, sambar,
// rajma, chole, roti, paratha, pulao, biryani, curd rice, sabzi) held against the energy a
// cooked dish of their kind has per 100 g as eaten. A dish outside its kind's range usually
// carries the raw, dry weight of its ingredients instead of the cooked weight (Plain dosa at
// 381 kcal is its rice and dal before the batter's water), and is listed for review.
namespace catalog::detail {

// {"checked": n, "outside": ["Plain dosa: 380.9 kcal per 100 g, dosa 150-260", ...]}
Json cooked_dish_check(const Model& m, const Sources& s);

}  // namespace catalog::detail
