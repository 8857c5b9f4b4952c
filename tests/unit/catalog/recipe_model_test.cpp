#include <gtest/gtest.h>

#include <map>
#include <string>

#include "recipe_model.hpp"

namespace {

using catalog::MacroValues;
using catalog::WeighedLine;

// energy, protein, carbs, fat, fibre per 100 g
const std::map<std::string, MacroValues> MASTER = {
    {"rice", {120.0, 2.5, 28.0, 0.3, 0.4}},
    {"dal", {300.0, 22.0, 50.0, 1.5, std::nullopt}},  // fibre unknown
    {"salt", {0.0, 0.0, 0.0, 0.0, 0.0}},
};

std::optional<MacroValues> lookup(const std::string& key) {
    const auto it = MASTER.find(key);
    if (it == MASTER.end()) return std::nullopt;
    return it->second;
}

TEST(StoredMacros, PerServingAndPerHundredGramsCooked) {
    const auto m = catalog::stored_macros({{"Rice", 200.0}, {" dal ", 50.0}}, lookup, 2.0, 1.25);
    // 200 g x 120 + 50 g x 300 = 390 kcal; raw 250 g, cooked 312.5 g.
    EXPECT_EQ(m.per_serving[0], 195.0);
    EXPECT_EQ(m.per_100g[0], 124.8);
    EXPECT_EQ(m.per_serving[1], 8.0);  // (5 + 11) / 2
    EXPECT_DOUBLE_EQ(m.total_raw_weight_g, 250);
    EXPECT_DOUBLE_EQ(m.estimated_cooked_weight_g, 312.5);
    EXPECT_FALSE(m.per_serving[4]) << "dal's fibre is unknown, so the recipe's is";
    EXPECT_FALSE(m.per_100g[4]);
}

TEST(StoredMacros, UnknownPropagatesOnlyThroughGramsThatCount) {
    // A line of an ingredient the master lacks makes every macro unknown...
    auto m = catalog::stored_macros({{"rice", 100.0}, {"kewra essence", 2.0}}, lookup, 1.0, 1.0);
    for (const auto& v : m.per_serving) EXPECT_FALSE(v);
    // ...unless it weighs nothing: unweighed and wrapping lines add nothing, known or not.
    m = catalog::stored_macros({{"rice", 100.0}, {"kewra essence", std::nullopt}, {"Banana leaf", 30.0},
                                {"dal", 0.0}},
                               lookup, 1.0, 1.0);
    EXPECT_EQ(m.per_serving[0], 120.0);
    EXPECT_EQ(m.per_serving[4], 0.4);
    EXPECT_DOUBLE_EQ(m.total_raw_weight_g, 100) << "the banana leaf is not eaten";
    // "banana leaf (for wrapping)" is an ordinary item, here one the master does not know.
    m = catalog::stored_macros({{"rice", 100.0}, {"banana leaf (for wrapping)", 10.0}}, lookup, 1.0, 1.0);
    EXPECT_FALSE(m.per_serving[0]);
}

TEST(StoredMacros, MissingServingsAndYieldCountAsOneAndRoundHalfEven) {
    const auto m = catalog::stored_macros({{"rice", 0.5}, {"salt", 1.0}}, lookup, std::nullopt, 0.0);
    // 0.5 g of rice: 0.6 kcal, 0.0125 g protein; raw and cooked 1.5 g.
    EXPECT_EQ(m.per_serving[0], 0.6);
    EXPECT_EQ(m.per_serving[1], 0.0);
    EXPECT_EQ(m.per_100g[0], 40.0);
    EXPECT_DOUBLE_EQ(m.estimated_cooked_weight_g, 1.5);

    const auto none = catalog::stored_macros({}, lookup, 0.0, std::nullopt);
    EXPECT_EQ(none.per_serving[0], 0.0);
    EXPECT_EQ(none.per_100g[0], 0.0);
    EXPECT_DOUBLE_EQ(none.estimated_cooked_weight_g, 1) << "a recipe without weight divides by 1";

    // 0.25 to 1 decimal, ties to even on the stored binary value: 0.2.
    const auto tie = catalog::stored_macros({{"rice", 100.0}}, [](const std::string&) {
        return std::optional<MacroValues>(MacroValues{0.25, 0.0, 0.0, 0.0, 0.0});
    }, 1.0, 1.0);
    EXPECT_EQ(tie.per_serving[0], 0.2);
}

}  // namespace
