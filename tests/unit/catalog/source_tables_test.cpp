#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <string>

#include "catalog_test_helpers.hpp"
#include "csv_reader.hpp"
#include "source_tables.hpp"

namespace {

using catalog::Food;
using catalog::Value;

const Food& find(const std::vector<Food>& foods, const std::string& code) {
    for (const auto& f : foods)
        if (f.code == code) return f;
    throw std::runtime_error("no food " + code);
}

void expect_value(const Value& v, double expected, const char* what) {
    ASSERT_TRUE(v.has_value()) << what << " is unknown";
    EXPECT_NEAR(*v, expected, 1e-6) << what;
}

TEST(CsvReader, ReadsTheGzipTwinOfAMissingTableAndRefusesABrokenOne) {
    catalog_test::TempDir dir;
    const auto plain = dir.path() / "t.csv";
    {
        std::ofstream out(plain, std::ios::binary);
        out << "a,b\n1,2\n";
    }
    ASSERT_EQ(std::system(("gzip -n '" + plain.string() + "'").c_str()), 0);
    ASSERT_FALSE(std::filesystem::exists(plain));
    EXPECT_TRUE(csv::exists(plain));
    catalog::CsvReader csv(plain);
    EXPECT_EQ(csv.name(), plain.string() + ".gz");
    std::vector<std::string> row;
    ASSERT_TRUE(csv.next(row));
    EXPECT_EQ(row, (std::vector<std::string>{"1", "2"}));

    // A download cut short must not build a catalog from half a table.
    const auto gz = dir.path() / "t.csv.gz";
    const auto size = std::filesystem::file_size(gz);
    std::filesystem::resize_file(gz, size - 6);
    EXPECT_THROW(catalog::CsvReader{plain}, std::runtime_error);
    EXPECT_FALSE(csv::exists(dir.path() / "other.csv"));
}

TEST(CsvReader, QuotedFieldsCrlfAndByteOrderMark) {
    auto csv = catalog::CsvReader::from_text("\xEF\xBB\xBF" "a,b,c\r\n1,\"x, \"\"y\"\"\",3\r\n\"multi\nline\",,last\n");
    EXPECT_EQ(csv.header(), (std::vector<std::string>{"a", "b", "c"}));
    std::vector<std::string> row;
    ASSERT_TRUE(csv.next(row));
    EXPECT_EQ(row, (std::vector<std::string>{"1", "x, \"y\"", "3"}));
    ASSERT_TRUE(csv.next(row));
    EXPECT_EQ(row, (std::vector<std::string>{"multi\nline", "", "last"}));
    EXPECT_FALSE(csv.next(row));
    EXPECT_EQ(csv.column("c"), 2u);
    EXPECT_THROW(csv.column("d"), std::runtime_error);
}

TEST(IfctTable, ConvertsEnergyAndGramsToStorageUnits) {
    const auto foods = catalog::read_ifct(catalog_test::fixture_ifct());
    ASSERT_EQ(foods.size(), 8u);
    const Food& rice = find(foods, "A015");
    EXPECT_EQ(rice.source, "IFCT");
    EXPECT_EQ(rice.name, "Rice, raw, milled");
    EXPECT_EQ(rice.scie, "Oryza sativa");
    EXPECT_EQ(rice.source_group, "Cereals and Millets");
    expect_value(rice.values["calories"], 1491 / 4.184, "kJ -> kcal");
    expect_value(rice.values["protein_g"], 7.94, "protein stays in g");
    expect_value(rice.values["carbs_g"], 78.24, "available carbohydrate");
    expect_value(rice.values["potassium_mg"], 108, "g -> mg");
    expect_value(rice.values["iron_mg"], 0.65, "g -> mg");
    expect_value(rice.values["selenium_ug"], 10.1, "g -> µg");
    expect_value(rice.values["folate_ug"], 9.32, "g -> µg");
    expect_value(rice.values["vit_e_mg"], 0.06, "g -> mg");
    expect_value(rice.values["satfat_g"], 0.184, "fatty acids stay in g");
    expect_value(rice.values["vitamin_b5_mg"], 0.57, "pantothenic acid g -> mg");
}

TEST(IfctTable, VitaminAIsRetinolActivityEquivalentsNotTheSummedColumn) {
    const auto foods = catalog::read_ifct(catalog_test::fixture_ifct());
    const Food& egg = find(foods, "M001");
    // retinol 198 µg + beta-carotene equivalents 14.4 µg / 12; the table's own vita says 212.4.
    expect_value(egg.values["vit_a_ug"], 199.2, "RAE");
    expect_value(egg.values["cholesterol_mg"], 366, "g -> mg");
    expect_value(egg.values["dha_mg"], 0.04, "g -> mg");
    expect_value(egg.values["vit_d_ug"], 0.84, "g -> µg");
}

TEST(IfctTable, ZeroesThatMeanNotAnalysedBecomeUnknown) {
    const auto foods = catalog::read_ifct(catalog_test::fixture_ifct());
    const Food& ghee = find(foods, "T013");
    EXPECT_FALSE(ghee.values["calories"]) << "the oils' 0 energy is a gap";
    EXPECT_FALSE(ghee.values["cholesterol_mg"]);
    EXPECT_FALSE(ghee.values["vit_a_ug"]);
    EXPECT_FALSE(ghee.values["vit_e_mg"]);
    expect_value(ghee.values["fat_g"], 100, "fat is what the oils were analysed for");
    expect_value(ghee.values["satfat_g"], 71.02, "fatty acids");
    expect_value(ghee.values["potassium_mg"], 0, "a pure fat has no potassium");
    expect_value(ghee.values["protein_g"], 0, "nor protein");

    const Food& milk = find(foods, "L002");
    EXPECT_FALSE(milk.values["cholesterol_mg"]);
    EXPECT_FALSE(milk.values["vit_a_ug"]);
    expect_value(milk.values["calcium_mg"], 118, "g -> mg");
    // Elsewhere a 0 is the table's value.
    expect_value(find(foods, "A015").values["cholesterol_mg"], 0, "rice has no cholesterol");
}

TEST(UsdaTables, ValuesByNutrientNumberInTheirOwnUnits) {
    const auto usda = catalog::read_usda(catalog_test::fixture_sources() / "usda_sr28");
    ASSERT_EQ(usda.foods.size(), 10u);
    const Food& salmon = find(usda.foods, "15076");
    EXPECT_EQ(salmon.source, "USDA");
    EXPECT_EQ(salmon.source_group, "Finfish and Shellfish Products");
    EXPECT_EQ(salmon.scie, "Salmo salar");
    expect_value(salmon.values["calories"], 142, "208 kcal");
    expect_value(salmon.values["protein_g"], 19.84, "203 g");
    expect_value(salmon.values["epa_mg"], 321, "629 is in grams");
    expect_value(salmon.values["dha_mg"], 1115, "621 is in grams");
    expect_value(salmon.values["vit_a_ug"], 12, "320 RAE µg, not the IU figure");
    expect_value(salmon.values["vit_d_ug"], 11, "328 µg");
    EXPECT_FALSE(salmon.values["fiber_g"]) << "a nutrient the food has no row for is unknown";
    EXPECT_FALSE(salmon.values["omega3_g"]) << "SR28 has no total omega-3";

    ASSERT_TRUE(usda.measures.count("02047"));
    EXPECT_EQ(usda.measures.at("02047").front().description, "tsp");
    EXPECT_DOUBLE_EQ(usda.measures.at("02047").front().grams, 6.0);
}

TEST(UsdaTables, RefusesANutrientWhoseUnitDoesNotConvert) {
    catalog_test::TempDir dir;
    const auto src = catalog_test::fixture_sources() / "usda_sr28";
    for (const char* f : {"FD_GROUP.csv", "FOOD_DES.csv", "NUT_DATA.csv"})
        std::filesystem::copy_file(src / f, dir.path() / f);
    std::ifstream in(src / "NUTR_DEF.csv");
    std::ofstream out(dir.path() / "NUTR_DEF.csv");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("320,", 0) == 0) line = "320,IU,VITA_RAE,\"Vitamin A, RAE\",0,7420";
        out << line << "\n";
    }
    out.close();
    EXPECT_THROW(catalog::read_usda(dir.path()), std::runtime_error);
}

TEST(IndbTables, TraceIsZeroAndNotKnownIsUnknown) {
    const auto uk = catalog::read_indb_fct(catalog_test::fixture_sources() / "indb" / "UK_fct.csv", "UKFCT");
    const Food& agar = find(uk, "G509");
    EXPECT_EQ(agar.source, "UKFCT");
    EXPECT_EQ(agar.original_code, "UK-13-146");
    expect_value(agar.values["carbs_g"], 0, "Tr");
    EXPECT_FALSE(agar.values["fiber_g"]) << "blank";
    EXPECT_FALSE(agar.values["selenium_ug"]) << "N";
    EXPECT_FALSE(agar.values["vit_d_ug"]) << "NA and NA";
    expect_value(agar.values["satfat_g"], 0.3, "fat fractions mg -> g");
    expect_value(agar.values["sodium_mg"], 110, "already mg");
    EXPECT_FALSE(find(uk, "G516").values["calories"]) << "energy N";

    const auto us = catalog::read_indb_fct(catalog_test::fixture_sources() / "indb" / "US_fct.csv", "USFCT");
    const Food& ajwain = find(us, "G536");
    EXPECT_FALSE(ajwain.values["mufa_g"]);
    expect_value(ajwain.values["satfat_g"], 0.62, "mg -> g");
    expect_value(ajwain.values["calories"], 238, "kcal column");
}

TEST(IndbTables, DishesAddSplitVitaminsAndWeighTheirServing) {
    const auto dishes = catalog::read_indb_dishes(catalog_test::fixture_sources() / "indb" / "INDB.csv");
    ASSERT_EQ(dishes.size(), 5u);
    const auto& tea = dishes[0];
    EXPECT_EQ(tea.code, "ASC001");
    EXPECT_EQ(tea.servings_unit, "tea cup");
    ASSERT_TRUE(tea.unit_serving_grams);
    EXPECT_NEAR(*tea.unit_serving_grams, 143.48 / 68.16 * 100, 1e-9);
    expect_value(tea.values["vit_d_ug"], 0.05, "D2 + D3");
    EXPECT_FALSE(tea.values["magnesium_mg"]) << "a column the table lacks is unknown";
    expect_value(dishes[1].values["vit_d_ug"], 0.1, "0 + 0.1");
    EXPECT_FALSE(dishes[1].values["vit_k_ug"]) << "NA + NA";
    EXPECT_FALSE(dishes[2].values["vit_d_ug"]) << "both blank";
    EXPECT_FALSE(dishes[3].unit_serving_grams) << "no serving data";
}

TEST(Units, FactorsBetweenStorageUnits) {
    struct Case {
        const char* from;
        const char* to;
        std::optional<double> factor;
    };
    const Case cases[] = {
        {"g", "mg", 1000},     {"g", "\u00b5g", 1e6},  {"mg", "g", 1e-3},     {"\u00b5g", "mg", 1e-3},
        {"mcg", "\u00b5g", 1}, {"kJ", "kcal", 1 / 4.184}, {"kcal", "kcal", 1}, {"IU", "\u00b5g", std::nullopt},
        {"g", "kcal", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto f = catalog::unit_factor(c.from, c.to);
        ASSERT_EQ(f.has_value(), c.factor.has_value()) << c.from << " -> " << c.to;
        if (f) {
            EXPECT_NEAR(*f, *c.factor, 1e-12) << c.from << " -> " << c.to;
        }
    }
    EXPECT_EQ(catalog::storage_unit("selenium_ug"), "\u00b5g");
    EXPECT_EQ(catalog::storage_unit("vitamin_b5_mg"), "mg");
    EXPECT_EQ(catalog::storage_unit("calories"), "kcal");
}

}  // namespace
