#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "catalog_builder.hpp"
#include "catalog_test_helpers.hpp"
#include "common/json.hpp"
#include "db/data_store.hpp"
#include "services/practice/database_setup.hpp"

namespace {

namespace fs = std::filesystem;
using catalog_test::TempDir;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

catalog::BuildOptions fixture_options(const fs::path& out) {
    catalog::BuildOptions o;
    o.sources_dir = catalog_test::fixture_sources();
    o.ifct_csv = catalog_test::fixture_ifct();
    o.ifct_descriptions = catalog_test::fixtures() / "ifct" / "descriptions.csv";
    o.ifct_languages = catalog_test::fixtures() / "ifct" / "languages.csv";
    o.schema = catalog_test::repo_root() / "backend" / "schema.sql";
    o.out_db = out / "seed" / "diet-base-production.db";
    o.data_dir = out / "data";
    o.report = out / "seed" / "catalog-report.txt";
    return o;
}

// One build of the fixture tables shared by the tests that only read it.
class FixtureCatalog : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        std::ostringstream log;
        summary_ = new catalog::BuildSummary(catalog::build(fixture_options(dir_->path()), log));
        log_ = new std::string(log.str());
    }
    static void TearDownTestSuite() {
        delete summary_;
        delete log_;
        delete dir_;
    }

    static SQLite::Database db() { return SQLite::Database(fixture_options(dir_->path()).out_db.string()); }

    static Json row(const std::string& sql, const std::string& param) {
        auto conn = db();
        SQLite::Statement q(conn, sql);
        q.bind(1, param);
        if (!q.executeStep()) return nullptr;
        Json out = Json::object();
        for (int i = 0; i < q.getColumnCount(); ++i) {
            const auto c = q.getColumn(i);
            if (c.isNull()) out[q.getColumnName(i)] = nullptr;
            else if (c.isInteger()) out[q.getColumnName(i)] = c.getInt64();
            else if (c.isFloat()) out[q.getColumnName(i)] = c.getDouble();
            else out[q.getColumnName(i)] = c.getString();
        }
        return out;
    }
    static Json ingredient(const std::string& name) { return row("SELECT * FROM ingredients WHERE name = ?", name); }
    static Json master(const std::string& key) {
        return row("SELECT * FROM recipe_ingredients_master WHERE name_key = ?", key);
    }
    static Json lines_of(const std::string& recipe) {
        auto conn = db();
        SQLite::Statement q(conn,
                            "SELECT l.item, l.qty, l.unit, l.weight_g FROM recipe_lines l JOIN recipes r ON r.id = l.recipe_id "
                            "WHERE r.name = ? ORDER BY l.seq");
        q.bind(1, recipe);
        Json out = Json::array();
        while (q.executeStep())
            out.push_back({q.getColumn(0).getString(), q.getColumn(1).isNull() ? Json(nullptr) : Json(q.getColumn(1).getDouble()),
                           q.getColumn(2).getString(), q.getColumn(3).isNull() ? Json(nullptr) : Json(q.getColumn(3).getDouble())});
        return out;
    }
    static Json batches() {
        Json all = Json::array();
        for (int b = 1; b <= catalog::BATCH_COUNT; ++b) {
            const auto text = read_file(fixture_options(dir_->path()).data_dir / "ingredient_audit" / catalog::batch_file_name(b));
            const Json file = Json::parse(text);
            for (const auto& e : file.at("entries")) all.push_back(e);
        }
        return all;
    }

    static TempDir* dir_;
    static catalog::BuildSummary* summary_;
    static std::string* log_;
};
TempDir* FixtureCatalog::dir_ = nullptr;
catalog::BuildSummary* FixtureCatalog::summary_ = nullptr;
std::string* FixtureCatalog::log_ = nullptr;

TEST_F(FixtureCatalog, HasTheApplicationsSchemaAndNoPracticeData) {
    TempDir fresh;
    {
        auto conn = data_store::open_db((fresh.path() / "app.db").string());
        data_store::run_schema(*conn, catalog_test::repo_root() / "backend" / "schema.sql");
        database_setup::migrate(*conn);
    }
    auto schema_of = [](const std::string& path) {
        SQLite::Database conn(path);
        SQLite::Statement q(conn, "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
        std::vector<std::string> out;
        while (q.executeStep()) out.push_back(q.getColumn(0).getString());
        return out;
    };
    EXPECT_EQ(schema_of(fixture_options(dir_->path()).out_db.string()), schema_of((fresh.path() / "app.db").string()));

    auto conn = db();
    for (const char* table : {"clients", "diet_plans", "plan_meals", "appointments", "practice", "portions", "meal_slots",
                              "recommendations", "cloud_sync_state", "recipe_curation"}) {
        EXPECT_EQ(conn.execAndGet(std::string("SELECT COUNT(*) FROM ") + table).getInt(), 0) << table;
    }
    // Recipe lines only of the catalog's own staples, never of a dietitian's dish.
    EXPECT_EQ(conn.execAndGet("SELECT COUNT(*) FROM recipe_items ri JOIN dishes d ON d.id = ri.dish_id "
                              "WHERE d.source IS NOT 'Curated' OR d.ingredient_ref IS NOT NULL").getInt(), 0);
    EXPECT_EQ(conn.execAndGet("PRAGMA integrity_check").getString(), "ok");
}

TEST_F(FixtureCatalog, EveryFoodOfEverySourceIsAnIngredient) {
    auto conn = db();
    SQLite::Statement q(conn, "SELECT source, COUNT(*) FROM ingredients GROUP BY source ORDER BY source");
    std::map<std::string, int> counts;
    while (q.executeStep()) counts[q.getColumn(0).getString()] = q.getColumn(1).getInt();
    EXPECT_EQ(counts, (std::map<std::string, int>{{"IFCT", 8}, {"UKFCT", 7}, {"USDA", 10}, {"USFCT", 1}}));
    EXPECT_EQ(summary_->counts.at("ingredients").at("IFCT").at("rows"), 8);
    EXPECT_TRUE(summary_->sources_missing.empty()) << *log_;
}

TEST_F(FixtureCatalog, IngredientRowsCarryGroupsUnitsAndUnknowns) {
    const Json rice = ingredient("Rice, raw, milled");
    EXPECT_EQ(rice.at("source"), "IFCT");
    EXPECT_EQ(rice.at("food_group"), "Cereals & Millets");
    EXPECT_EQ(rice.at("category"), "cereal");
    EXPECT_EQ(rice.at("veg"), 1);
    EXPECT_EQ(rice.at("scie"), "Oryza sativa");
    EXPECT_EQ(rice.at("calories"), 356.4);
    EXPECT_EQ(rice.at("potassium_mg"), 108.0);
    EXPECT_EQ(rice.at("folate_ug"), 9.32);

    const Json egg = ingredient("Egg, poultry, whole, raw");
    EXPECT_EQ(egg.at("food_group"), "Eggs");
    EXPECT_EQ(egg.at("veg"), 0);
    EXPECT_EQ(egg.at("vit_a_ug"), 199.2);

    // The review supplied the oil's missing energy; its fat-soluble vitamins stay unknown.
    const Json ghee = ingredient("Ghee");
    EXPECT_EQ(ghee.at("calories"), 884.3);
    EXPECT_TRUE(ghee.at("cholesterol_mg").is_null());
    EXPECT_TRUE(ghee.at("vit_e_mg").is_null());
    EXPECT_EQ(ghee.at("potassium_mg"), 0.0);
    EXPECT_EQ(ingredient("Chicken, poultry, leg, skinless").at("calories"), 190.8);

    const Json salmon = ingredient("Fish, salmon, Atlantic, wild, raw");
    EXPECT_EQ(salmon.at("food_group"), "Fish & Seafood");
    EXPECT_EQ(salmon.at("veg"), 0);
    EXPECT_EQ(salmon.at("epa_mg"), 321.0);
    EXPECT_TRUE(salmon.at("fiber_g").is_null()) << "USDA gives no fibre for it";
    EXPECT_TRUE(salmon.at("omega3_g").is_null());

    const Json agar = ingredient("Agar, dried");
    EXPECT_EQ(agar.at("carbs_g"), 0.0) << "trace";
    EXPECT_TRUE(agar.at("selenium_ug").is_null()) << "not known";
    EXPECT_EQ(agar.at("food_group"), "Spices & Condiments");
    EXPECT_TRUE(agar.at("scie").is_null());
    EXPECT_EQ(ingredient("AJWAIN SEED WHOLE ORGANIC SPICES").at("source"), "USFCT");

    EXPECT_EQ(ingredient("Chicken mushroom, fresh").at("veg"), 1);
    EXPECT_EQ(ingredient("Stock cubes, chicken").at("veg"), 0);
    EXPECT_EQ(ingredient("Oil, sunflower").at("food_group"), "Fats & Oils");
}

TEST_F(FixtureCatalog, DishesArePerHundredGramsWithTheirServing) {
    const Json tea = row("SELECT * FROM dishes WHERE name = ?", "Hot tea (Garam Chai)");
    EXPECT_EQ(tea.at("source"), "INDB");
    EXPECT_EQ(tea.at("serving_desc"), "1 tea cup");
    EXPECT_EQ(tea.at("serving_grams"), 210.5);
    EXPECT_EQ(tea.at("category"), "Beverages");
    EXPECT_EQ(tea.at("meal_type"), "any");
    EXPECT_EQ(tea.at("calories"), 16.1);
    EXPECT_NEAR(tea.at("satfat_g").get<double>(), 0.3215, 0.0006);  // 321.5 mg
    EXPECT_EQ(tea.at("vit_d_ug"), 0.05);
    EXPECT_TRUE(tea.at("magnesium_mg").is_null());
    EXPECT_TRUE(tea.at("recipe_ref").is_null());

    const Json curry = row("SELECT * FROM dishes WHERE name = ?", "Chicken curry");
    EXPECT_EQ(curry.at("veg"), 0);
    EXPECT_EQ(curry.at("category"), "Non-veg Dishes");
    EXPECT_EQ(curry.at("serving_desc"), "1 bowl");
    EXPECT_EQ(curry.at("serving_grams"), 150.0);

    // The serving table gives the soup no serving: it is served by the bowl of its kind.
    const Json soup = row("SELECT * FROM dishes WHERE name = ?", "Egg drop soup");
    EXPECT_EQ(soup.at("serving_desc"), "1 bowl");
    EXPECT_EQ(soup.at("serving_grams"), 200.0);
    EXPECT_EQ(soup.at("veg"), 0);
}

TEST_F(FixtureCatalog, RecipeLinesAreWeighedInGramsOrLeftEmpty) {
    const Json tea = lines_of("Hot tea (Garam Chai)");
    ASSERT_EQ(tea.size(), 2u);
    EXPECT_EQ(tea[0], Json::array({"Milk, whole, Cow", 50.0, "ml", 51.57}));
    EXPECT_EQ(tea[1], Json::array({"Water, distilled", 1.0, "cup", 240.42}));

    const Json curry = lines_of("Chicken curry");
    ASSERT_EQ(curry.size(), 4u);
    EXPECT_EQ(curry[1], Json::array({"Oil, sunflower", 1.0, "tbsp", 13.8}));
    EXPECT_EQ(curry[2], Json::array({"Salt", 0.5, "tsp", 3.04}));
    EXPECT_EQ(curry[3], Json::array({"Curry leaves (Murraya koenigii)", 1.0, "sprig", nullptr}))
        << "no table weighs a sprig of curry leaves";

    const Json rice = lines_of("Cumin rice (Jeera chawal)");
    ASSERT_EQ(rice.size(), 6u);
    EXPECT_EQ(rice[1], Json::array({"Cumin seeds", 1.0, "tsp", 2.13}));
    EXPECT_EQ(rice[3][0], "Pumpkin seeds") << "H018 holds pistachio nuts; the line names the UK's pumpkin seeds";
    EXPECT_EQ(rice[5], Json::array({"Banana leaf", 20.0, "g", 20.0}));

    const Json soup = lines_of("Egg drop soup");
    EXPECT_EQ(soup[0][0], "Soup, chicken broth cubes, dry, prepared with water") << "stock by the cup is prepared stock";
    EXPECT_EQ(soup[0][3], 246.5);
}

TEST_F(FixtureCatalog, IngredientMasterHoldsEachLinkedFoodOnce) {
    auto conn = db();
    EXPECT_EQ(conn.execAndGet("SELECT COUNT(*) FROM recipe_ingredients_master").getInt(), 11);
    EXPECT_EQ(conn.execAndGet("SELECT COUNT(*) FROM recipe_ingredients_master WHERE source IS NOT NULL").getInt(), 0);
    const Json seeds = master("pumpkin seeds");
    EXPECT_EQ(seeds.at("energy_kcal"), 565.0);
    EXPECT_EQ(seeds.at("saturated_fat_g"), 7.0);
    EXPECT_TRUE(seeds.at("fiber_g").is_null());
    EXPECT_TRUE(seeds.at("vitamin_b12_ug").is_null());
    EXPECT_EQ(master("ghee").at("energy_kcal"), 884.3) << "the reviewed correction is in the seed";
    EXPECT_TRUE(master("stock cubes, chicken").is_null()) << "no line uses the dry cube any more";
    EXPECT_TRUE(master("banana leaf").is_null());
}

TEST_F(FixtureCatalog, StoredRecipeMacrosFollowTheLines) {
    const Json curry = row("SELECT * FROM recipes WHERE name = ?", "Chicken curry");
    // 100 g chicken x 190.8 + 13.8 g oil x 899 + 3.04 g salt x 0 = 314.862 kcal, 1 serving;
    // raw 116.84 g, served 150 g: yield 1.284.
    EXPECT_EQ(curry.at("energy_kcal"), 314.9);
    EXPECT_EQ(curry.at("servings"), 1.0);
    EXPECT_EQ(curry.at("yield_factor"), 1.284);
    EXPECT_EQ(curry.at("total_raw_weight_g"), 116.8);
    EXPECT_EQ(curry.at("estimated_cooked_weight_g"), 150.0);
    EXPECT_EQ(curry.at("energy_kcal_100g"), 209.9);
    EXPECT_EQ(curry.at("veg"), 0);
    EXPECT_EQ(curry.at("category"), "Non-veg Dishes");
    EXPECT_EQ(curry.at("instructions"), "[]");
    EXPECT_TRUE(curry.at("source").is_null());
    EXPECT_EQ(curry.at("edited"), 0);

    const Json rice = row("SELECT * FROM recipes WHERE name = ?", "Cumin rice (Jeera chawal)");
    EXPECT_EQ(rice.at("name_key"), "cumin rice (jeera chawal)");
    EXPECT_EQ(rice.at("veg"), 1);
    EXPECT_FALSE(rice.at("energy_kcal").is_null()) << "the banana leaf adds nothing, known or not";

    const Json soup = row("SELECT * FROM recipes WHERE name = ?", "Egg drop soup");
    EXPECT_TRUE(soup.at("energy_kcal").is_null()) << "2 g of kewra essence no table knows";
    EXPECT_EQ(soup.at("servings"), 1.0) << "about 290 g, one 200 g bowl";
    EXPECT_TRUE(soup.at("yield_factor").is_null());
}

TEST_F(FixtureCatalog, CorrectionBatchesRecordTheReviewAndMatchTheSeed) {
    for (int b = 1; b <= catalog::BATCH_COUNT; ++b)
        EXPECT_TRUE(fs::exists(fixture_options(dir_->path()).data_dir / "ingredient_audit" / catalog::batch_file_name(b))) << b;
    const Json entries = batches();
    std::set<std::string> keys;
    for (const auto& e : entries) {
        const std::string key = e.at("name_key");
        EXPECT_TRUE(keys.insert(key).second) << key << " repeats";
        EXPECT_FALSE(e.at("reason").get<std::string>().empty()) << key;
        EXPECT_TRUE(e.at("source").is_object() || e.at("source").is_array()) << key;
        const Json stored = master(key);
        ASSERT_FALSE(stored.is_null()) << key;
        for (const auto& [col, value] : e.at("values").items()) EXPECT_EQ(stored.at(col), value) << key << " " << col;
    }
    EXPECT_EQ(keys, (std::set<std::string>{"chicken, poultry, leg, skinless", "ghee"}));
    const Json ghee = *std::find_if(entries.begin(), entries.end(), [](const Json& e) { return e.at("name_key") == "ghee"; });
    EXPECT_EQ(ghee.at("values"), (Json{{"energy_kcal", 884.3}}));
    EXPECT_TRUE(ghee.at("previous").at("energy_kcal").is_null());
    EXPECT_EQ(ghee.at("food").at("code"), "T013");
}

TEST_F(FixtureCatalog, ManifestCuratesEveryRecipe) {
    const Json m = Json::parse(read_file(fixture_options(dir_->path()).data_dir / "recipe_curation.json"));
    EXPECT_EQ(m.at("visible").at("cumin rice (jeera chawal)"), Json::array({"Jeera chawal", "Cumin rice", "RC"}));
    EXPECT_EQ(m.at("visible").at("egg drop soup"), Json::array({"Egg drop soup", nullptr, "EG"}));
    EXPECT_EQ(m.at("visible").size() + m.at("hidden").size(), 7u);
    EXPECT_TRUE(m.at("veg").is_object());
}

TEST_F(FixtureCatalog, FryingOilCountsOnlyWhatTheFoodTakesUp) {
    // 100 g rice in a batter with 4 tbsp water, fried in the 2 cups the source lists: a batter
    // takes up 20 % of its food (the water boils off), so 20 g of oil are counted.
    const Json lines = lines_of("Rice pakora (Chawal pakoda)");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2][0], "Oil, sunflower");
    EXPECT_TRUE(lines[2][1].is_null()) << "the line keeps the source's words, not a quantity";
    EXPECT_EQ(lines[2][2], "for deep frying (frying medium: 20% of the food taken up)");
    EXPECT_EQ(lines[2][3], 20.0);

    const Json pakora = row("SELECT * FROM recipes WHERE name = ?", "Rice pakora (Chawal pakoda)");
    EXPECT_EQ(pakora.at("servings"), 2.0);
    EXPECT_LT(pakora.at("energy_kcal").get<double>(), 300) << "not the 2 cups of oil: about 1,800 kcal a plate";
    EXPECT_LT(pakora.at("fat_g").get<double>(), 12);
    const std::string report = read_file(fixture_options(dir_->path()).report);
    EXPECT_NE(report.find("TST005 Rice pakora (Chawal pakoda): \"Oil, sunflower\" listed"), std::string::npos);

    // The INDB dish of the same recipe counted the whole panful too: the oil left in the pan
    // comes out of its per-100 g values.
    const Json dish = row("SELECT * FROM dishes WHERE name = ?", "Rice pakora (Chawal pakoda)");
    EXPECT_LT(dish.at("calories").get<double>(), 690.0 / 2);
    EXPECT_LT(dish.at("fat_g").get<double>(), 75.0 / 2);
    EXPECT_GT(dish.at("protein_g").get<double>(), 1.5) << "what stays in the dish is concentrated, not lost";
    EXPECT_NE(report.find("TST005 Rice pakora (Chawal pakoda): 690 -> "), std::string::npos);
}

TEST_F(FixtureCatalog, BatchRecipesAreServedByTheirKind) {
    // 100 g of pickle and no serving count in the source: a pickle is eaten by the 5 g teaspoon.
    const Json pickle = row("SELECT * FROM recipes WHERE name = ?", "Mango pickle (Aam ka achaar)");
    EXPECT_EQ(pickle.at("servings"), 20.0);
    EXPECT_LT(pickle.at("energy_kcal").get<double>(), 50);
    const std::string report = read_file(fixture_options(dir_->path()).report);
    EXPECT_NE(report.find("TST006 Mango pickle (Aam ka achaar): 100 g in servings of 1 tsp (5 g) = 20 servings"), std::string::npos);
}

TEST_F(FixtureCatalog, AReviewedNonVegetarianLineMakesTheRecipeNonVegetarianEverywhere) {
    const Json spread = row("SELECT * FROM recipes WHERE name = ?", "Vegetable sandwich spread");
    EXPECT_EQ(spread.at("veg"), 0) << "Worcestershire sauce holds anchovies";
    // The manifest says so too, so a database made before the review is corrected at start.
    const Json m = Json::parse(read_file(fixture_options(dir_->path()).data_dir / "recipe_curation.json"));
    EXPECT_EQ(m.at("veg").at("vegetable sandwich spread"), 0);
}

TEST_F(FixtureCatalog, LocalNamesBecomeAliasesOfTheirIfctFood) {
    auto conn = db();
    SQLite::Statement q(conn,
                        "SELECT i.name, a.language, a.alias, a.search_key FROM food_aliases a JOIN ingredients i ON i.id = a.ingredient_id "
                        "WHERE a.language IN ('Kannada', 'Hindi') ORDER BY a.id");
    std::vector<std::string> got;
    while (q.executeStep())
        got.push_back(q.getColumn(0).getString() + " | " + q.getColumn(1).getString() + " | " + q.getColumn(2).getString() + " | " +
                      q.getColumn(3).getString());
    EXPECT_EQ(got, (std::vector<std::string>{"Rice, raw, milled | Hindi | Chawal | chawal", "Rice, raw, milled | Kannada | Akki | akki",
                                             "Egg, poultry, whole, raw | Hindi | Anda (murgi) | anda (murgi)"}));
    const Json& a = summary_->counts.at("aliases");
    EXPECT_EQ(a.at("rows"), 8 + 7);
    EXPECT_EQ(a.at("foods"), 2);
    EXPECT_EQ(a.at("languages").at("Kashmiri"), 2) << "\"A., Kash. Kani\" names it in both languages";
    EXPECT_EQ(a.at("codes_not_in_ifct"), Json::array({"Z999"}));
    EXPECT_EQ(a.at("parts_not_understood"), Json::array({"M001: Q. Unknown tongue"}));
    const std::string report = read_file(fixture_options(dir_->path()).report);
    EXPECT_NE(report.find("Local names (aliases of IFCT ingredients): 15 aliases of 2 foods"), std::string::npos);
}

TEST_F(FixtureCatalog, ReportListsWhatTheBuildCouldNotDo) {
    const std::string report = read_file(fixture_options(dir_->path()).report);
    EXPECT_NE(report.find("Curry leaves (Murraya koenigii)"), std::string::npos) << "an unweighed line";
    EXPECT_NE(report.find("H018 -> UKFCT H518"), std::string::npos) << "a relinked line";
    EXPECT_NE(report.find("IFCT T013 Ghee: calories unknown -> 884.3"), std::string::npos);
    EXPECT_NE(report.find("Nutrient coverage"), std::string::npos);
    EXPECT_FALSE(fs::exists(fixture_options(dir_->path()).out_db.string() + ".tmp"));
}

TEST(CatalogBuild, TwoBuildsGiveIdenticalFiles) {
    TempDir a, b;
    std::ostringstream log;
    catalog::build(fixture_options(a.path()), log);
    catalog::build(fixture_options(b.path()), log);
    EXPECT_EQ(read_file(a.path() / "seed" / "diet-base-production.db"), read_file(b.path() / "seed" / "diet-base-production.db"));
    EXPECT_EQ(read_file(a.path() / "data" / "recipe_curation.json"), read_file(b.path() / "data" / "recipe_curation.json"));
    EXPECT_EQ(read_file(a.path() / "data" / "ingredient_audit" / "batch_001.json"),
              read_file(b.path() / "data" / "ingredient_audit" / "batch_001.json"));
    EXPECT_EQ(read_file(a.path() / "seed" / "catalog-report.txt"), read_file(b.path() / "seed" / "catalog-report.txt"));
}

TEST(CatalogBuild, AMissingSourceStopsTheBuildWithItsNameAndWritesNothing) {
    TempDir out;
    // One table of four gone from an otherwise whole USDA folder, and no INDB dishes.
    TempDir sources;
    fs::copy(catalog_test::fixture_sources(), sources.path(), fs::copy_options::recursive);
    fs::remove(sources.path() / "usda_sr28" / "NUT_DATA.csv");
    fs::remove(sources.path() / "indb" / "INDB.csv");
    auto o = fixture_options(out.path());
    o.sources_dir = sources.path();
    std::ostringstream log;
    try {
        catalog::build(o, log);
        FAIL() << "a build without NUT_DATA.csv must not succeed";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find((sources.path() / "usda_sr28" / "NUT_DATA.csv").string()), std::string::npos) << what;
        EXPECT_NE(what.find((sources.path() / "indb" / "INDB.csv").string()), std::string::npos) << what;
        EXPECT_NE(what.find("--allow-partial"), std::string::npos) << what;
    }
    EXPECT_FALSE(fs::exists(o.out_db));
    EXPECT_FALSE(fs::exists(o.report));
}

TEST(CatalogBuild, CompressedTablesBuildTheSameCatalogAsPlainOnes) {
    TempDir plain, packed, sources;
    fs::copy(catalog_test::fixture_sources(), sources.path(), fs::copy_options::recursive);
    for (const auto& entry : fs::recursive_directory_iterator(sources.path())) {
        if (!entry.is_regular_file() || entry.path().extension() != ".csv") continue;
        const std::string command = "gzip -n -9 '" + entry.path().string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    ASSERT_FALSE(fs::exists(sources.path() / "usda_sr28" / "NUT_DATA.csv"));
    ASSERT_TRUE(fs::exists(sources.path() / "usda_sr28" / "NUT_DATA.csv.gz"));
    std::ostringstream log;
    catalog::build(fixture_options(plain.path()), log);
    auto o = fixture_options(packed.path());
    o.sources_dir = sources.path();
    const auto summary = catalog::build(o, log);
    EXPECT_TRUE(summary.sources_missing.empty()) << log.str();
    EXPECT_EQ(read_file(o.out_db), read_file(fixture_options(plain.path()).out_db));
}

TEST(CatalogBuild, WithoutSourcesStillWritesAValidCatalogAndSaysSo) {
    TempDir out, empty;
    auto o = fixture_options(out.path());
    o.sources_dir = empty.path();
    o.ifct_csv = empty.path() / "index.csv";
    o.ifct_descriptions = empty.path() / "descriptions.csv";
    o.allow_partial = true;
    std::ostringstream log;
    const auto summary = catalog::build(o, log);
    EXPECT_EQ(summary.sources_used.size(), 0u);
    EXPECT_EQ(summary.sources_missing.size(), 10u);
    EXPECT_NE(log.str().find("MISSING"), std::string::npos);
    EXPECT_NE(log.str().find("smaller catalog"), std::string::npos);
    SQLite::Database db(o.out_db.string());
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM ingredients").getInt(), 0);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    for (int b = 1; b <= catalog::BATCH_COUNT; ++b)
        EXPECT_EQ(Json::parse(read_file(o.data_dir / "ingredient_audit" / catalog::batch_file_name(b))).at("entries"),
                  Json::array());
    EXPECT_EQ(Json::parse(read_file(o.data_dir / "recipe_curation.json")).at("visible"), Json::object());
}

TEST(CatalogBuild, OnlySomeSourcesGiveThatPartOfTheCatalog) {
    TempDir out;
    auto o = fixture_options(out.path());
    o.sources_dir = out.path() / "nothing-here";
    o.allow_partial = true;
    std::ostringstream log;
    const auto summary = catalog::build(o, log);
    ASSERT_EQ(summary.sources_used.size(), 2u);
    EXPECT_NE(summary.sources_used[0].find("IFCT"), std::string::npos);
    EXPECT_NE(summary.sources_used[1].find("IFCT 2017 local names"), std::string::npos);
    SQLite::Database db(o.out_db.string());
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM ingredients").getInt(), 8);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM recipes").getInt(), 0);
}

TEST(CatalogBuild, WithoutTheLocalNamesPackageBuildsWithoutAliases) {
    TempDir out;
    auto o = fixture_options(out.path());
    o.ifct_descriptions = out.path() / "no-such-package" / "index.csv";
    o.allow_partial = true;
    std::ostringstream log;
    const auto summary = catalog::build(o, log);
    ASSERT_EQ(summary.sources_missing.size(), 1u);
    EXPECT_NE(summary.sources_missing[0].find("local names"), std::string::npos);
    SQLite::Database db(o.out_db.string());
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM food_aliases").getInt(), 0);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM ingredients WHERE source = 'IFCT'").getInt(), 8);
}

}  // namespace
