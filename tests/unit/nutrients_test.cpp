#include <gtest/gtest.h>

#include <set>
#include <string>

#include "db/data_store.hpp"
#include "nutrition/nutrients.hpp"

namespace n = nutrients;

TEST(Nutrients, GroupsHoldTheListInOrder) {
    const auto groups = n::by_group();
    ASSERT_EQ(groups.size(), 4u);
    const std::size_t sizes[] = {5, 8, 10, 10};
    std::size_t total = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        EXPECT_EQ(groups[g].first, n::GROUP_ORDER[g]);
        EXPECT_EQ(groups[g].second.size(), sizes[g]) << groups[g].first;
        total += groups[g].second.size();
    }
    EXPECT_EQ(total, n::NUTRIENTS.size());
    EXPECT_EQ(groups[2].second.front().key, "calcium_mg");
    EXPECT_EQ(groups[2].second.back().key, "selenium_ug");
}

TEST(Nutrients, ExtendedColumnsAreTheTwentyFourNewOnes) {
    ASSERT_EQ(n::NEW_COLUMNS.size(), 24u);
    EXPECT_EQ(n::NEW_COLUMNS.front().first, "satfat_g");
    EXPECT_EQ(n::NEW_COLUMNS.back().first, "folate_ug");
    for (std::size_t i = 0; i < n::NEW_COLUMNS.size(); ++i) {
        EXPECT_EQ(n::NEW_COLUMNS[i].second, "REAL");
        EXPECT_EQ(n::BACKFILL[i].key, n::NEW_COLUMNS[i].first);
        EXPECT_TRUE(n::BACKFILL[i].is_new);
        EXPECT_TRUE(n::BACKFILL[i].ifct.has_value()) << n::BACKFILL[i].key << " has no IFCT source";
    }
    for (const auto key : n::CORE_NUTRIENTS) {
        const auto& def = n::BY_KEY.at(key);
        EXPECT_FALSE(def.is_new) << key;
        EXPECT_FALSE(def.ifct || def.indb || def.usda) << key << " carries a source mapping";
    }
}

TEST(Nutrients, SourceMappingsCarryTheirFactors) {
    const auto& satfat = n::BY_KEY.at("satfat_g");
    EXPECT_EQ(satfat.indb->factor, 0.001) << "INDB stores fats in mg";
    EXPECT_EQ(n::BY_KEY.at("selenium_ug").ifct->factor, 1000000);
    const auto vit_d = n::BY_KEY.at("vit_d_ug").indb->columns();
    ASSERT_EQ(vit_d.size(), 2u);
    EXPECT_EQ(vit_d[0], "vitd2_ug");
    EXPECT_EQ(vit_d[1], "vitd3_ug");
    EXPECT_EQ(n::BY_KEY.at("zinc_mg").indb->columns().size(), 1u);
    EXPECT_FALSE(n::BY_KEY.at("omega3_g").indb.has_value());
    EXPECT_EQ(*n::BY_KEY.at("folate_ug").usda, "1177");
}

TEST(Nutrients, MicroUnitIsTheMicroSign) {
    EXPECT_EQ(n::BY_KEY.at("selenium_ug").unit, "\xC2\xB5g");  // U+00B5, not Greek mu U+03BC
}

TEST(Nutrients, LookupByKey) {
    EXPECT_EQ(n::BY_KEY.find("iron_mg")->label, "Iron");
    EXPECT_EQ(n::BY_KEY.find("vitamin_c_mg"), nullptr);
    EXPECT_THROW(n::BY_KEY.at("kcal"), std::out_of_range);
    EXPECT_EQ(n::ALL_KEYS.front(), "calories");
    EXPECT_EQ(std::set<std::string_view>(n::ALL_KEYS.begin(), n::ALL_KEYS.end()).size(), 33u);
}

TEST(Nutrients, RichInNeedsAReferenceAndNoLimit) {
    const struct {
        const char* key;
        bool beneficial;
    } cases[] = {
        {"sodium_mg", false},  // a limit
        {"satfat_g", false},   // a limit
        {"calories", false},   // never advertised
        {"carbs_g", false},    // never advertised
        {"omega3_g", false},   // no reference amount
        {"fiber_g", true},
        {"folate_ug", true},
        {"nonsense", false},
    };
    for (const auto& c : cases) EXPECT_EQ(n::is_beneficial(c.key), c.beneficial) << c.key;

    int beneficial = 0;
    for (const auto key : n::ALL_KEYS) beneficial += n::is_beneficial(key);
    EXPECT_EQ(beneficial, 21);
}

TEST(Nutrients, ReferenceAmounts) {
    EXPECT_EQ(n::RDA.size(), 27u);
    for (const auto& [key, amount] : n::RDA) EXPECT_TRUE(n::BY_KEY.contains(key)) << key;
    EXPECT_EQ(n::rda("thiamin_mg"), 1.4);
    EXPECT_EQ(n::rda("fiber_g"), 30);
    EXPECT_FALSE(n::rda("dha_mg").has_value());
}

TEST(Nutrients, RoundingByKey) {
    const struct {
        const char* key;
        double value;
        double expected;
    } cases[] = {
        {"iron_mg", 0.04, 0.0},         // core: 1 decimal
        {"zinc_mg", 0.04, 0.04},        // extended: 3 decimals
        {"selenium_ug", 0.0006, 0.001},
        {"calories", 0.25, 0.2},        // tie goes to even
        {"protein_g", 0.35, 0.3},       // 0.35 is stored just below the tie
        {"zinc_mg", 0.0625, 0.062},     // an exact tie goes to even
    };
    for (const auto& c : cases) EXPECT_EQ(n::round_for_key(c.key, c.value), c.expected) << c.key << " " << c.value;
}

TEST(Nutrients, PanelMetadata) {
    const Json meta = n::panel_nutrient_meta();
    ASSERT_EQ(meta.size(), 4u);
    EXPECT_EQ(meta[0]["group"], "Macros");
    EXPECT_EQ(meta[0]["items"][0].dump(),
              R"({"key":"calories","label":"Energy","unit":"kcal","rda":2000,"beneficial":false,"limit":false})");
    for (const auto& item : meta[1]["items"]) {
        if (item["key"] == "mufa_g" || item["key"] == "epa_mg") {
            EXPECT_TRUE(item["rda"].is_null()) << item["key"];
        }
        if (item["key"] == "cholesterol_mg") {
            EXPECT_TRUE(item["limit"].get<bool>());
        }
    }
    EXPECT_EQ(meta[3]["items"][5]["key"], "thiamin_mg");
    EXPECT_EQ(meta[3]["items"][5]["rda"], 1.4);
}

TEST(RecipeNutrients, VocabularyAndDishMap) {
    EXPECT_EQ(n::RECIPE_NUTRIENT_KEYS.front(), "protein_g");
    EXPECT_EQ(n::RECIPE_NUTRIENT_KEYS.back(), "vitamin_k_ug");
    std::set<std::string_view> keys(n::RECIPE_NUTRIENT_KEYS.begin(), n::RECIPE_NUTRIENT_KEYS.end());
    EXPECT_EQ(keys.size(), 29u);
    for (const auto& [recipe_key, dish_column] : n::RECIPE_TO_DISH) {
        EXPECT_TRUE(keys.count(recipe_key)) << recipe_key;
        EXPECT_TRUE(n::BY_KEY.contains(dish_column)) << dish_column << " is not a dish column";
    }
    for (const auto unmapped : {"sugar_g", "vitamin_b5_mg", "vitamin_b12_ug", "protein_g"})
        for (const auto& [recipe_key, dish_column] : n::RECIPE_TO_DISH) EXPECT_NE(recipe_key, unmapped);

    // The master table's extra columns are the same list the migration adds.
    ASSERT_EQ(std::size(data_store::RECIPE_ING_EXTRA_COLUMNS), n::RECIPE_MASTER_EXTRA_COLUMNS.size());
    for (std::size_t i = 0; i < n::RECIPE_MASTER_EXTRA_COLUMNS.size(); ++i)
        EXPECT_EQ(data_store::RECIPE_ING_EXTRA_COLUMNS[i].name, n::RECIPE_MASTER_EXTRA_COLUMNS[i]);
}

TEST(RecipeNutrients, PanelMetadataHasItsOwnReferences) {
    const Json meta = n::recipe_panel_meta();
    ASSERT_EQ(meta.size(), 4u);
    const std::size_t sizes[] = {5, 2, 10, 12};
    for (std::size_t g = 0; g < 4; ++g) EXPECT_EQ(meta[g]["items"].size(), sizes[g]) << meta[g]["group"];
    EXPECT_EQ(meta[0]["items"][3].dump(), R"({"key":"sugar_g","label":"Total sugar","unit":"g","rda":null,"limit":true})");
    EXPECT_EQ(meta[2]["items"][1]["rda"], 17) << "iron's recipe reference differs from the food RDA";
    EXPECT_EQ(meta[2]["items"][7]["rda"], 1.7);
}

TEST(Nutrients, TargetStatesByKind) {
    const struct {
        const char* key;
        double amount;
        const char* state;
    } cases[] = {
        {"calories", 1650, ""},       {"calories", 1651, "over"},  {"calories", 1349, "under"},  // about 1500
        {"fat_g", 1660, "over"},      {"carbs_g", 1400, ""},
        {"protein_g", 3000, ""},      {"protein_g", 1499, "under"}, {"fiber_g", 1499, "under"},   // at least
        {"iron_mg", 1500, ""},        {"calcium_mg", 1200, "under"},
        {"sodium_mg", 1501, "over"},  {"sodium_mg", 200, ""},       {"satfat_g", 1600, "over"},   // at most
        {"cholesterol_mg", 1400, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(n::target_state(n::target_kind(c.key), c.amount, 1500), c.state) << c.key << " " << c.amount;
    EXPECT_EQ(n::target_state(n::TargetKind::about, 5000, 0), "") << "no target, no colour";
}
