#include <gtest/gtest.h>

#include <string>

#include "review.hpp"
#include "source_tables.hpp"

namespace {

catalog::Food food(const std::string& source, double protein, catalog::Value carbs, double fat, catalog::Value kcal,
                   double fibre = 0) {
    catalog::Food f;
    f.source = source;
    f.code = "X001";
    f.name = "test food";
    f.values["protein_g"] = protein;
    f.values["carbs_g"] = carbs;
    f.values["fat_g"] = fat;
    f.values["fiber_g"] = fibre;
    f.values["calories"] = kcal;
    return f;
}

TEST(EnergyReview, MissingEnergyOfAnOilIsComputedWithTheTablesFactors) {
    const auto c = catalog::review_energy(food("IFCT", 0, 0.0, 100, std::nullopt));
    ASSERT_TRUE(c);
    ASSERT_EQ(c->values.size(), 1u);
    EXPECT_EQ(c->values[0].first, "calories");
    EXPECT_DOUBLE_EQ(*c->values[0].second, 884.3);  // 100 g x 37 kJ/g / 4.184
    EXPECT_FALSE(c->previous[0].second);
    EXPECT_NE(c->reason.find("no energy"), std::string::npos);
    EXPECT_EQ(c->reference.at("code"), "X001");
}

TEST(EnergyReview, EnergyTheMacronutrientsContradictIsCorrected) {
    // IFCT's chicken leg: 1605 kJ for 19.44 g protein and 12.64 g fat.
    const auto high = catalog::review_energy(food("IFCT", 19.44, 0.0, 12.64, 1605 / 4.184));
    ASSERT_TRUE(high);
    EXPECT_DOUBLE_EQ(*high->values[0].second, 190.8);
    EXPECT_NE(high->reason.find("far above"), std::string::npos);

    const auto low = catalog::review_energy(food("UKFCT", 10, 60.0, 10, 120.0));
    ASSERT_TRUE(low);
    EXPECT_DOUBLE_EQ(*low->values[0].second, 355);  // 4 x 10 + 3.75 x 60 + 9 x 10
    EXPECT_NE(low->reason.find("far below"), std::string::npos);
}

TEST(EnergyReview, LeavesPlausibleAndUnjudgeableFoodsAlone) {
    struct Case {
        catalog::Food f;
        const char* why;
    };
    const Case cases[] = {
        {food("IFCT", 7.94, 78.24, 0.52, 356.4, 2.81), "rice agrees with its macronutrients"},
        {food("UKFCT", 0, 0.0, 0, 222.0), "spirits: energy from alcohol, no macronutrients"},
        {food("UKFCT", 0.4, 0.6, 0, 22.0), "vinegar: a little energy from acetic acid"},
        {food("UKFCT", 0.06, 12.6, 0.06, 288.0), "vanilla extract: alcohol with a few grams of sugar"},
        {food("UKFCT", 13.5, std::nullopt, 14.3, std::nullopt), "no carbohydrate either: left to a substitute"},
        {food("USFCT", 0, 0.0, 0, 100.0), "label data is not checked"},
        {food("USDA", 10, 10.0, 10, 500.0), "nor is USDA"},
    };
    for (const auto& c : cases) EXPECT_FALSE(catalog::review_energy(c.f)) << c.why;
}

TEST(SubstituteReview, FillsOnlyWhatTheTableLacks) {
    catalog::Food uk = food("UKFCT", 13.5, std::nullopt, 14.3, std::nullopt, 34.8);
    uk.values["selenium_ug"] = std::nullopt;
    catalog::Food usda = food("USDA", 13.46, 49.7, 14.28, 282.0, 34.8);
    usda.code = "02009";
    usda.values["selenium_ug"] = 20.4;
    const auto c = catalog::review_substitute({"UKFCT", "X001", "02009", "chili powder"}, uk, usda);
    ASSERT_TRUE(c);
    std::map<std::string, double> got;
    for (const auto& [k, v] : c->values) got[k] = *v;
    EXPECT_EQ(got, (std::map<std::string, double>{{"calories", 282}, {"carbs_g", 49.7}, {"selenium_ug", 20.4}}));
    EXPECT_EQ(c->reference.at("ndb_no"), "02009");

    usda.values = uk.values;  // nothing to add
    EXPECT_FALSE(catalog::review_substitute({"UKFCT", "X001", "02009", ""}, uk, usda));
}

TEST(MasterColumns, MapEveryMasterColumnToAValue) {
    const auto& cols = catalog::master_columns();
    ASSERT_EQ(cols.size(), 30u);
    EXPECT_EQ(cols[0], (std::pair<std::string, std::string>{"energy_kcal", "calories"}));
    for (const auto& [col, key] : cols) EXPECT_NO_THROW(catalog::value_index(key)) << col;
    const auto sat = std::find_if(cols.begin(), cols.end(), [](const auto& p) { return p.first == "saturated_fat_g"; });
    ASSERT_NE(sat, cols.end());
    EXPECT_EQ(sat->second, "satfat_g");
}

}  // namespace
