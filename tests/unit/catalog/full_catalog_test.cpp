#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "catalog_builder.hpp"
#include "catalog_test_helpers.hpp"
#include "db/data_store.hpp"
#include "nutrition/food_categories.hpp"
#include "services/plans/recommendations_service.hpp"
#include "staples.hpp"

// The full build from the real source tables: the project's own (a clone with nothing beside it
// must build the same product we test) and IFCT from npm. Its rows must account for every food,
// dish and recipe line of the sources.
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every table the builder reads, as the project stores it.
constexpr const char* SHIPPED_TABLES[] = {
    "usda_sr28/FOOD_DES.csv.gz", "usda_sr28/FD_GROUP.csv.gz", "usda_sr28/NUT_DATA.csv.gz",
    "usda_sr28/NUTR_DEF.csv.gz", "usda_sr28/WEIGHT.csv.gz",   "indb/INDB.csv.gz",
    "indb/recipes.csv.gz",       "indb/recipes_servingsize.csv.gz", "indb/recipes_names.csv.gz",
    "indb/Units.csv.gz",         "indb/UK_fct.csv.gz",        "indb/US_fct.csv.gz",
};

TEST(FullCatalog, TheSourceTablesAreTrackedFilesOfTheProject) {
    const fs::path root = catalog_test::repo_root();
    if (!fs::exists(root / ".git")) GTEST_SKIP() << "not a git checkout (an unpacked source archive)";
    for (const char* table : SHIPPED_TABLES) {
        const std::string path = std::string("data/catalog-sources/") + table;
        const std::string command = "git -C '" + root.string() + "' ls-files --error-unmatch '" + path + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << path << " is not a tracked file: a clone would build without it";
    }
}

TEST(FullCatalog, CountsMatchTheSources) {
    const auto defaults = catalog::default_options(catalog_test::repo_root());
    if (const char* env = std::getenv("QUORVINA_CATALOG_SOURCES"); !env || !*env)
        ASSERT_EQ(defaults.sources_dir, catalog_test::repo_root() / "data" / "catalog-sources");

    catalog_test::TempDir out;
    auto o = defaults;
    o.out_db = out.path() / "seed.db";
    o.data_dir = out.path() / "data";
    o.report = out.path() / "report.txt";
    std::ostringstream log;
    const auto summary = catalog::build(o, log);
    EXPECT_TRUE(summary.sources_missing.empty()) << log.str();

    const auto& c = summary.counts;
    EXPECT_EQ(c.at("ingredients").at("IFCT").at("rows"), 542);
    EXPECT_EQ(c.at("ingredients").at("USDA").at("rows"), 8789);
    EXPECT_EQ(c.at("ingredients").at("UKFCT").at("rows"), 144);
    EXPECT_EQ(c.at("ingredients").at("USFCT").at("rows"), 54);
    EXPECT_EQ(c.at("dishes").at("rows"), 1014);
    EXPECT_EQ(c.at("recipes").at("rows"), 1014);
    EXPECT_EQ(c.at("recipes").at("lines"), 10271);
    EXPECT_EQ(c.at("review").at("stale_entries"), Json::array()) << "every reviewed entry names a food of the sources";
    EXPECT_EQ(c.at("review").at("unusable_household_rules"), Json::array());
    // Nearly every line is weighed; the rest (curry-leaf sprigs, essences, colours) are listed.
    EXPECT_LT(c.at("recipes").at("lines_not_weighed").get<int>(), 200);

    // Believable values: every recipe within the limits or a reviewed exception, the frying
    // medium of the fried snacks counted as taken up, every batch recipe in servings of its kind.
    EXPECT_EQ(c.at("sanity").at("faults"), Json::array());
    EXPECT_LE(c.at("sanity").at("exceptions").size(), 5u);
    EXPECT_GE(c.at("recipes").at("frying_lines").get<int>(), 133);
    EXPECT_EQ(c.at("recipes").at("batch_servings").get<int>(), 82 + 6) << "82 without a count, 6 counted as one whole batch";
    EXPECT_EQ(c.at("recipes").at("without_servings").get<int>(), 0);

    // Local names: the ones people say find the food they mean.
    EXPECT_GT(c.at("aliases").at("rows").get<int>(), 5000);
    EXPECT_EQ(c.at("aliases").at("parts_not_understood"), Json::array());
    for (const auto* lang : {"Hindi", "Tamil", "Telugu", "Kannada", "Malayalam", "Bengali", "Marathi", "Gujarati"})
        EXPECT_GT(c.at("aliases").at("languages").value(lang, 0), 200) << lang;

    SQLite::Database db(o.out_db.string());
    struct Said {
        const char* alias;
        const char* food;
    };
    for (const Said& w : {Said{"akki", "Rice, raw, milled"}, Said{"arisi", "Rice, raw, milled"}, Said{"chawal", "Rice, raw, milled"},
                          Said{"sajje", "Bajra"}, Said{"kambam", "Bajra"}, Said{"rajma", "Rajmah, brown"},
                          Said{"bhindi", "Ladies finger"}}) {
        SQLite::Statement q(db, "SELECT COUNT(*) FROM food_aliases a JOIN ingredients i ON i.id = a.ingredient_id "
                                "WHERE a.search_key = ? AND i.name = ? AND i.source = 'IFCT'");
        q.bind(1, w.alias);
        q.bind(2, w.food);
        ASSERT_TRUE(q.executeStep());
        EXPECT_GT(q.getColumn(0).getInt(), 0) << w.alias << " -> " << w.food;
    }
    // Every staple is made and listed with its source; its values per 100 g ready to eat are
    // those of a food of its kind (curd and milk 50-80 kcal, chaas under 40, sprouts 90-150,
    // bhakri 200-280, bhurji 150-260, roasted chana 280-380).
    EXPECT_EQ(c.at("staples").at("left_out"), Json::array());
    EXPECT_EQ(c.at("staples").at("added").size(), catalog::detail::staples().size());
    EXPECT_NE(read_text(o.report).find("Paneer bhurji — 1 katori (160 g): paneer (IFCT L003)"), std::string::npos);
    const std::pair<const char*, std::pair<double, double>> believable[] = {
        {"Curd (dahi), from whole milk", {50, 80}}, {"Curd (dahi), from toned milk", {50, 80}},
        {"Toned milk", {50, 80}},                    {"Chaas (buttermilk), plain", {10, 40}},
        {"Moong sprouts (sprouted green gram)", {90, 150}}, {"Chana sprouts (sprouted Bengal gram)", {90, 160}},
        {"Jowar roti (jowar bhakri)", {200, 280}},   {"Bajra roti (bajra bhakri)", {200, 280}},
        {"Paneer bhurji", {150, 260}},               {"Roasted chana (bhuna chana)", {280, 380}},
    };
    for (const auto& [name, range] : believable) {
        SQLite::Statement q(db, "SELECT SUM(ri.quantity_g * i.calories / 100.0) * 100.0 / d.serving_grams FROM dishes d "
                                "JOIN recipe_items ri ON ri.dish_id = d.id JOIN ingredients i ON i.id = ri.ingredient_id "
                                "WHERE d.name = ? AND d.source = 'Curated' GROUP BY d.id");
        q.bind(1, name);
        ASSERT_TRUE(q.executeStep()) << name;
        EXPECT_GE(q.getColumn(0).getDouble(), range.first) << name;
        EXPECT_LE(q.getColumn(0).getDouble(), range.second) << name;
    }

    // The everyday cooked dishes are held against their kind: none is outside it but a named
    // exception, and the dishes the source weighed dry or with all their water are weighed again
    // as cooked, each serving holding what it held.
    EXPECT_GE(c.at("cooked_check").at("checked").get<int>(), 150);
    EXPECT_EQ(c.at("cooked_check").at("outside"), Json::array());
    EXPECT_EQ(c.at("cooked_check").at("exceptions").size(), 3u);
    struct Cooked {
        const char* name;
        double kcal_low, kcal_high;  // per 100 g as eaten
        double serving_kcal;         // the source's own energy of the dish's serving, kept (0: a fried dish loses
                                     // the oil left in the pan)
    };
    for (const auto& d : std::vector<Cooked>{{"Plain dosa", 215, 230, 2 * 137.6},  // "2 dosa"
                                             {"Plain khitchdi (Plain khichri/khichdi)", 95, 100, 327.4},
                                             {"Sprouts upma", 135, 145, 301.5},
                                             // steamed, without the pot of steaming water
                                             {"Rice puttu (Ari puttu)", 230, 255, 344.4},
                                             // simmered thick
                                             {"Rice kheer (Chawal ki kheer)", 140, 155, 300.9},
                                             // a cheela is cooked on a griddle with a little oil, not fried in
                                             // the 2 cups its recipe lists
                                             {"Rice moong dal cheela (Chawal aur moong dal ka cheela)", 230, 280, 0}}) {
        SQLite::Statement q(db, "SELECT calories, calories * serving_grams / 100.0 FROM dishes WHERE name = ? AND source = 'INDB'");
        q.bind(1, d.name);
        ASSERT_TRUE(q.executeStep()) << d.name;
        EXPECT_GE(q.getColumn(0).getDouble(), d.kcal_low) << d.name;
        EXPECT_LE(q.getColumn(0).getDouble(), d.kcal_high) << d.name;
        if (d.serving_kcal > 0) EXPECT_NEAR(q.getColumn(1).getDouble(), d.serving_kcal, 1.0) << d.name;
    }

    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM ingredients").getInt(), 542 + 8789 + 144 + 54);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM recipe_lines").getInt(), 10271);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM ingredients WHERE calories = 0 AND fat_g >= 99").getInt(), 0)
        << "no fat or oil is left at 0 kcal";
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM ingredients WHERE source = 'USDA' AND omega3_g IS NOT NULL").getInt(), 0);

    // The application's maintenance pass finds the source groups already in place.
    SQLite::Database rw(o.out_db.string(), SQLite::OPEN_READWRITE);
    const Json counts = food_categories::run(rw, {o.ifct_csv, o.sources_dir / "usda_sr28"});
    EXPECT_EQ(counts.at("ingredients").at("updated"), 0) << food_categories::format_counts(counts);
    EXPECT_EQ(counts.at("ingredients").at("fallback"), 0);
    EXPECT_EQ(counts.at("dishes").at("updated"), 0);

    // A peanut allergy reaches every INDB dish whose recipe has groundnut, though the dishes
    // themselves carry no ingredient lines (lemon rice, tamarind rice, poha...).
    std::vector<long long> with_groundnut;
    SQLite::Statement q(db,
                        "SELECT DISTINCT d.id FROM dishes d JOIN recipes r ON r.name = d.name "
                        "JOIN recipe_lines l ON l.recipe_id = r.id WHERE d.source = 'INDB' AND "
                        "(lower(l.item) LIKE '%ground nut%' OR lower(l.item) LIKE '%groundnut%' OR lower(l.item) LIKE '%peanut%')");
    while (q.executeStep()) with_groundnut.push_back(q.getColumn(0).getInt64());
    EXPECT_EQ(with_groundnut.size(), 42u);
    const auto token = data_store::set_request_db(o.out_db.string());
    const Json flags = recommendations_service::dish_allergen_flags({{"allergies", "peanut"}});
    data_store::reset_request_db(token);
    for (const long long id : with_groundnut) EXPECT_TRUE(flags.contains(std::to_string(id))) << "INDB dish " << id;
}

}  // namespace
