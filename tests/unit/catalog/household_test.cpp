#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "catalog_test_helpers.hpp"
#include "household.hpp"
#include "source_tables.hpp"

namespace {

class HouseholdUnits : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        usda_ = new catalog::UsdaTables(catalog::read_usda(catalog_test::fixture_sources() / "usda_sr28"));
        units_ = new catalog::UnitsTable(catalog::read_units(catalog_test::fixture_sources() / "indb" / "Units.csv"));
    }
    static void TearDownTestSuite() {
        delete usda_;
        delete units_;
    }
    catalog::UnitConverter converter() const { return catalog::UnitConverter(*units_, &usda_->measures); }

    static catalog::UsdaTables* usda_;
    static catalog::UnitsTable* units_;
};
catalog::UsdaTables* HouseholdUnits::usda_ = nullptr;
catalog::UnitsTable* HouseholdUnits::units_ = nullptr;

TEST_F(HouseholdUnits, VolumesBecomeGramsThroughTheFoodsMeasuredDensity) {
    struct Case {
        const char* code;
        double qty;
        const char* unit;
        double grams;
        const char* why;
    };
    // INDB spoons are metric (5 and 15 ml) and its cup is 240 ml; USDA states its weights for
    // US spoons and cups, so each weight is turned into a density first.
    const Case cases[] = {
        {"G528", 0.5, "tsp", 2.5 * 6.0 / 4.92892, "salt: USDA 1 tsp = 6.0 g"},
        {"G528", 1, "tbsp", 15 * 18 / 14.7868, "salt: USDA 1 tbsp = 18 g"},
        {"G528", 1, "pinch", 1.25 * 6.0 / 4.92892, "Units.csv: a pinch is 0.25 tsp"},
        {"K505", 1, "C", 240 * 237 / 236.588, "water: USDA 1 cup = 237 g"},
        {"L002", 50, "ml", 50 * 244 / 236.588, "milk by ml: the cup measure"},
        {"T508", 1, "tbsp", 15 * 13.6 / 14.7868, "sunflower oil: USDA 1 tbsp = 13.6 g"},
        {"G025", 1, "tsp", 5 * 2.1 / 4.92892, "cumin seed: the whole-seed measure"},
        {"L512", 1, "tbsp", 15 * 15 / 14.7868, "heavy cream: the plain tbsp, not 'cup, whipped'"},
        {"K504", 1, "tbsp", 15 * 7.0 / 14.7868, "gelatin: 1 envelope (1 tbsp) = 7 g"},
        {"A014", 0.5, "cup", 80, "rice: Units.csv 1 cup = 160 g"},
        {"G009", 2, "sprig", 2 * 20.0 / 9, "coriander: USDA 9 sprigs = 20 g"},
        {"G016", 1, "sprig", 3.5, "mint: a sprig of 7 leaves of 0.5 g"},
        {"", 12.5, "g", 12.5, "grams need no food"},
        {"", 1, "kg", 1000, "kilograms"},
    };
    const auto conv = converter();
    for (const auto& c : cases) {
        const auto r = conv.to_grams(c.code, c.qty, c.unit);
        ASSERT_TRUE(r.grams.has_value()) << c.why << ": " << r.method;
        EXPECT_NEAR(*r.grams, c.grams, 1e-9) << c.why;
    }
}

TEST_F(HouseholdUnits, LinesWithoutAMeasuredWeightStayUnweighed) {
    struct Case {
        const char* code;
        std::optional<double> qty;
        const char* unit;
        const char* why;
    };
    const Case cases[] = {
        {"G010", 1.0, "sprig", "curry leaves: no table weighs a sprig"},
        {"", 0.5, "tsp", "an unlinked essence has no density"},
        {"ZZ99", 1.0, "cup", "a food without a reviewed measure"},
        {"G528", 1.0, "nos", "salt has no piece weight"},
        {"G528", std::nullopt, "tsp", "no amount"},
        {"G528", 1.0, "", "no unit"},
    };
    const auto conv = converter();
    for (const auto& c : cases) {
        const auto r = conv.to_grams(c.code, c.qty, c.unit);
        EXPECT_FALSE(r.grams.has_value()) << c.why;
        EXPECT_FALSE(r.method.empty()) << c.why << ": the report needs a reason";
    }
}

TEST(UnitsTable, ReadsTheCupAndFoodWeights) {
    const auto units = catalog::parse_units(
        "Food items,Units,Units,Remarks,Source\n1 cup,250ml,250g,,\nSugar,1tsp,4.2g,,usda\n,1cup,200g,,usda\n"
        "Spice powders,1 sprinkle/pinch,0.25 tsp,,\n");
    EXPECT_DOUBLE_EQ(units.cup_ml, 250);
    ASSERT_EQ(units.entries.size(), 3u);
    EXPECT_EQ(units.entries[1].item, "Sugar") << "a blank item continues the one above";
    EXPECT_DOUBLE_EQ(units.entries[1].amount, 1);
    EXPECT_EQ(units.entries[1].unit, "cup");
    EXPECT_DOUBLE_EQ(units.entries[1].value, 200);
    EXPECT_EQ(catalog::canonical_unit(" C "), "cup");
    EXPECT_EQ(catalog::canonical_unit("Tbsp"), "tbsp");
    EXPECT_EQ(catalog::canonical_unit("sprigs"), "sprig");
}

}  // namespace
