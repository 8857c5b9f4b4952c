#include "services/catalog/recipes_service.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/errors.hpp"
#include "db/rows.hpp"
#include "support/recipes_fixtures.hpp"

using recipes_fixtures::add_curation;
using recipes_fixtures::add_master;
using recipes_fixtures::add_recipe;
using recipes_fixtures::recipe_value;
using recipes_fixtures::RecipeDb;
namespace rs = recipes_service;

namespace {

// Per-100 g master values used across the tests.
const Json RICE = {{"energy_kcal", 130}, {"protein_g", 2.5}, {"carbs_g", 28}, {"fat_g", 0.3}, {"fiber_g", 0.4},
                   {"potassium_mg", 35}};
const Json DAL = {{"energy_kcal", 116}, {"protein_g", 9}, {"carbs_g", 20}, {"fat_g", 0.4}, {"fiber_g", 8}};

std::vector<std::string> names_of(const Json& model) {
    std::vector<std::string> out;
    for (const auto& r : model["recipes"]) out.push_back(r["display_name"].get<std::string>());
    return out;
}

long long count(SQLite::Database& db, const std::string& sql, const Json& params = Json::array()) {
    return rows::query_one(db, sql, params).begin()->get<long long>();
}

}  // namespace

// ---------------------------------------------------------------- menu categories and naming

TEST(RecipeMenu, MenuCodeResolvesStoredCategories) {
    struct Case {
        const char* category;
        const char* name;
        const char* code;
    } cases[] = {
        {"Non-veg Dishes", "Prawn Biryani", "FS"},  {"Non-veg Dishes", "Mixed Grill", "CH"},
        {"Non-veg Dishes", "Chicken Keema", "CH"},  {"Non-veg Dishes", "Mutton Rogan Josh", "MT"},
        {"Non-veg Dishes", "Anda Bhurji", "EG"},    {"", "Anything", "SB"},
        {"Paneer & Soya", "x", "PN"},               {"  Soups ", "x", "SP"},
        {"South Indian", "Idli", "BF"},             {"Breads & Rotis", "x", "RT"},
        {"Other", "x", "SB"},                       {"Something else", "x", "SB"},
        {"Rice, Pulao & Biryani", "x", "RC"},
    };
    for (const auto& c : cases) EXPECT_EQ(rs::menu_code(c.category, c.name), c.code) << c.category << " / " << c.name;
}

TEST(RecipeMenu, MenuNamesAndLegacyCategories) {
    EXPECT_EQ(rs::menu_name("SW"), "Sweets & Desserts");
    EXPECT_EQ(rs::menu_name("XX"), "Sabzi & Curries");
    EXPECT_EQ(rs::CATEGORY_ORDER.front(), "Breakfast & Tiffin");
    EXPECT_EQ(rs::CATEGORY_ORDER.back(), "Beverages");

    EXPECT_EQ(rs::legacy_category("Paneer & Soya", std::nullopt), "Sabzi & Curries");
    EXPECT_EQ(rs::legacy_category("Rice Dishes", std::nullopt), "Rice Dishes");
    EXPECT_EQ(rs::legacy_category("", std::nullopt), "Recipe");
    EXPECT_EQ(rs::legacy_category("Chicken", std::nullopt), "Non-veg Dishes");
    EXPECT_EQ(rs::legacy_category("", std::optional<std::string_view>("BF")), "South Indian");
    EXPECT_EQ(rs::legacy_category("Soups", std::optional<std::string_view>("ML")), "Other");
    EXPECT_EQ(rs::legacy_category("Egg", std::optional<std::string_view>("ZZ")), "Egg");
}

TEST(RecipeMenu, VariantSplit) {
    struct Case {
        const char* name;
        const char* base;
        std::optional<int> variant;
    } cases[] = {
        {"Aloo Paratha (2)", "Aloo Paratha", 2}, {"Aloo Paratha (1)", "Aloo Paratha (1)", std::nullopt},
        {"Aloo Paratha", "Aloo Paratha", std::nullopt}, {"  Poha (12)  ", "Poha", 12},
        {"Poha (x)", "Poha (x)", std::nullopt},   {"(3)", "", 3},
        {"Dal (0)", "Dal (0)", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto v = rs::split_variant(c.name);
        EXPECT_EQ(v.base, c.base) << c.name;
        EXPECT_EQ(v.variant, c.variant) << c.name;
    }
}

TEST(RecipeMenu, MenuViewPrefersTheCuratedName) {
    const auto curated = rs::menu_view("Aloo Paratha (2)", "Breads & Rotis", std::string("Aloo Paratha"),
                                       std::string("Potato flatbread"), std::string("RT"));
    EXPECT_EQ(curated.display_name, "Aloo Paratha");
    EXPECT_EQ(curated.subtitle, "Potato flatbread");
    EXPECT_FALSE(curated.variant);
    EXPECT_EQ(curated.category, "Rotis & Parathas");

    const auto derived = rs::menu_view("Aloo Paratha (2)", "Breads & Rotis", std::string(""), std::nullopt, std::nullopt);
    EXPECT_EQ(derived.display_name, "Aloo Paratha");
    EXPECT_EQ(derived.variant, 2);
    EXPECT_EQ(derived.category, "Rotis & Parathas");
}

// ---------------------------------------------------------------- nutrition

TEST(RecipeNutrition, StoredMacrosSkipWrappingAndPropagateUnknowns) {
    RecipeDb db;
    auto c = db.conn();
    add_master(*c, "Rice", RICE);
    // A banana leaf weighs nothing; a 0 g line of an unknown item changes nothing.
    const long long wrapped = add_recipe(*c, {{"name", "Leaf Rice"}, {"servings", 2}, {"yield_factor", 2}},
                                         Json::array({Json::array({"Banana Leaf ", 20}), Json::array({"rice", 100}),
                                                      Json::array({"mystery", 0})}));
    rs::recompute_stored_macros(*c, wrapped);
    EXPECT_DOUBLE_EQ(recipe_value(*c, wrapped, "total_raw_weight_g").get<double>(), 100);
    EXPECT_DOUBLE_EQ(recipe_value(*c, wrapped, "estimated_cooked_weight_g").get<double>(), 200);
    EXPECT_DOUBLE_EQ(recipe_value(*c, wrapped, "energy_kcal").get<double>(), 65);       // 130 / 2 servings
    EXPECT_DOUBLE_EQ(recipe_value(*c, wrapped, "energy_kcal_100g").get<double>(), 65);  // 130 per 200 g cooked
    EXPECT_DOUBLE_EQ(recipe_value(*c, wrapped, "protein_g").get<double>(), 1.2);        // 1.25, ties to even

    // An item the master lacks, with weight, makes every macro unknown.
    const long long unknown = add_recipe(*c, {{"name", "Wrapped Rice"}},
                                         Json::array({Json::array({"banana leaf (for wrapping)", 30}),
                                                      Json::array({"rice", 100})}));
    rs::recompute_stored_macros(*c, unknown);
    EXPECT_TRUE(recipe_value(*c, unknown, "energy_kcal").is_null());
    EXPECT_TRUE(recipe_value(*c, unknown, "fiber_g_100g").is_null());
    EXPECT_DOUBLE_EQ(recipe_value(*c, unknown, "total_raw_weight_g").get<double>(), 130);
}

TEST(RecipeNutrition, FullReadingKeepsStrictAndPartialApart) {
    RecipeDb db;
    auto c = db.conn();
    add_master(*c, "Rice", RICE);
    const long long id = add_recipe(*c, {{"name", "Rice and Mystery"}, {"servings", 2}},
                                    Json::array({Json::array({"Rice", 100}), Json::array({"mystery", 100}),
                                                 Json::array({"unknown at zero", 0})}));
    const Json full = rs::full_nutrition_100g(*c, id);
    EXPECT_TRUE(full["strict"]["energy_kcal"].is_null());
    EXPECT_DOUBLE_EQ(full["partial"]["energy_kcal"].get<double>(), 65);  // 130 kcal over 200 g
    EXPECT_DOUBLE_EQ(full["partial"]["potassium_mg"].get<double>(), 17.5);
    EXPECT_TRUE(full["partial"]["vitamin_c_mg"].is_null());  // no line knew it
    EXPECT_EQ(full["unknown"].size(), 30u);
    EXPECT_EQ(full["cooked_weight"], 200);
    EXPECT_EQ(full["serving_weight"], 100);

    // Without the unknown line the strict values are the partial ones, and a value no line
    // records is unknown rather than zero.
    const long long known = add_recipe(*c, {{"name", "Plain Rice"}}, Json::array({Json::array({"rice", 200})}));
    const Json k = rs::full_nutrition_100g(*c, known);
    EXPECT_DOUBLE_EQ(k["strict"]["energy_kcal"].get<double>(), 130);
    EXPECT_TRUE(k["strict"]["vitamin_c_mg"].is_null());
    EXPECT_EQ(k["unknown"].size(), 24u);  // the 24 nutrients the rice row does not record

    const long long empty = add_recipe(*c, {{"name", "Nothing"}});
    EXPECT_DOUBLE_EQ(rs::full_nutrition_100g(*c, empty)["strict"]["iron_mg"].get<double>(), 0);
    EXPECT_TRUE(rs::full_nutrition_100g(*c, 999999).is_null());
}

// ---------------------------------------------------------------- library listing

TEST(RecipeLibrary, FacetsVisibilityAndHiddenTotal) {
    RecipeDb db;
    auto c = db.conn();
    const long long shown = add_recipe(*c, {{"name", "Butter Chicken"}, {"category", "Non-veg Dishes"}});
    const long long hidden = add_recipe(*c, {{"name", "Chicken Duplicate"}, {"category", "Non-veg Dishes"}});
    const long long edited = add_recipe(*c, {{"name", "Edited Poha"}, {"category", "South Indian"}, {"edited", 1}});
    add_recipe(*c, {{"name", "Jeera Rice"}, {"category", "Rice Dishes"}});
    add_curation(*c, shown, 0, std::string("Butter Chicken"), std::string("Murgh makhani"), std::string("CH"));
    add_curation(*c, hidden, 1);
    add_curation(*c, edited, 1);

    const Json m = rs::list_recipes("", "", "1", "name", false);
    EXPECT_EQ(m["grand_total"], 3);
    EXPECT_EQ(m["hidden_total"], 1);
    EXPECT_EQ(m["facets"], Json::parse(R"([["Breakfast & Tiffin",1],["Rice, Pulao & Biryani",1],["Chicken",1]])"));
    EXPECT_EQ(names_of(m), (std::vector<std::string>{"Butter Chicken", "Edited Poha", "Jeera Rice"}));
    EXPECT_EQ(m["recipes"][0]["subtitle"], "Murgh makhani");
    EXPECT_EQ(m["active_category"], "all");
    EXPECT_EQ(m["show_all"], false);

    const Json all = rs::list_recipes("", "", "1", "name", true);
    EXPECT_EQ(all["grand_total"], 4);
    EXPECT_EQ(all["hidden_total"], 1);
    for (const auto& card : all["recipes"])
        EXPECT_EQ(card["hidden"], card["id"] == hidden || card["id"] == edited) << card["name"];

    const auto [facets, total] = rs::category_facets(false);
    EXPECT_EQ(total, 3);
    EXPECT_EQ(facets.size(), 3u);
}

TEST(RecipeLibrary, SearchAndCategoryFilters) {
    RecipeDb db;
    auto c = db.conn();
    add_recipe(*c, {{"name", "Tikka Masala with Paneer"}, {"category", "Paneer & Soya"}});
    add_recipe(*c, {{"name", "Paneer Bhurji"}, {"category", "Paneer & Soya"}});
    add_recipe(*c, {{"name", "Chicken Tikka"}, {"category", "Non-veg Dishes"}});

    EXPECT_EQ(names_of(rs::list_recipes("  PANEER tikka ", "", "1", "name", false)),
              std::vector<std::string>{"Tikka Masala with Paneer"});
    EXPECT_EQ(rs::list_recipes("", "ALL", "1", "name", false)["total"], 3);
    EXPECT_EQ(rs::list_recipes("", "ALL", "1", "name", false)["active_category"], "ALL");
    EXPECT_EQ(names_of(rs::list_recipes("", "Chicken", "1", "name", false)), std::vector<std::string>{"Chicken Tikka"});
    EXPECT_EQ(rs::list_recipes("", "chicken", "1", "name", false)["total"], 0);  // exact category names only
    const Json none = rs::list_recipes("no such dish", "", "1", "name", false);
    EXPECT_EQ(none["total"], 0);
    EXPECT_EQ(none["range_lo"], 0);
    EXPECT_EQ(none["range_hi"], 0);
    EXPECT_EQ(none["pages"], 1);
}

TEST(RecipeLibrary, PagesAreClampedAndSortsAreStable) {
    RecipeDb db;
    auto c = db.conn();
    for (int i = 0; i < 30; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Recipe %02d", i);
        add_recipe(*c, {{"name", name}, {"protein_g", i % 3 == 0 ? Json(nullptr) : Json(i)}, {"energy_kcal", 300 - i}});
    }
    const Json last = rs::list_recipes("", "", "99", "name", false);
    EXPECT_EQ(last["page"], 2);
    EXPECT_EQ(last["pages"], 2);
    EXPECT_EQ(last["range_lo"], 25);
    EXPECT_EQ(last["range_hi"], 30);
    EXPECT_EQ(last["recipes"].size(), 6u);
    EXPECT_EQ(rs::list_recipes("", "", "abc", "name", false)["page"], 1);
    EXPECT_EQ(rs::list_recipes("", "", "-3", "name", false)["page"], 1);

    const Json unknown = rs::list_recipes("", "", "1", "calories", false);
    EXPECT_EQ(unknown["sort"], "name");
    EXPECT_EQ(unknown["recipes"][0]["name"], "Recipe 00");

    // Protein high first; an unknown protein sorts as 0, after every known value, by name.
    const Json protein = rs::list_recipes("", "", "1", "protein", false);
    EXPECT_EQ(protein["recipes"][0]["name"], "Recipe 29");
    EXPECT_EQ(protein["recipes"][19]["name"], "Recipe 01");
    EXPECT_EQ(protein["recipes"][20]["name"], "Recipe 00");
    EXPECT_EQ(protein["recipes"][21]["name"], "Recipe 03");
    EXPECT_EQ(rs::list_recipes("", "", "2", "protein", false)["recipes"][0]["name"], "Recipe 12");

    EXPECT_EQ(rs::list_recipes("", "", "1", "kcal_low", false)["recipes"][0]["name"], "Recipe 29");
    EXPECT_EQ(rs::list_recipes("", "", "1", "kcal_high", false)["recipes"][0]["name"], "Recipe 00");

    // The sort menu shows these exact labels.
    const Json labels = Json::array({Json::array({"name", "A\u2013Z"}), Json::array({"protein", "Highest protein"}),
                                     Json::array({"kcal_low", "Lowest calorie"}),
                                     Json::array({"kcal_high", "Highest calorie"})});
    EXPECT_EQ(unknown["sort_options"], labels);
}

TEST(RecipeLibrary, CardsShowKnownSubtotalsForMissingMacros) {
    RecipeDb db;
    auto c = db.conn();
    add_master(*c, "Rice", RICE);
    add_master(*c, "Ghee", {{"energy_kcal", 900}, {"fat_g", 100}});  // protein unknown
    add_recipe(*c, {{"name", "Ghee Rice"}, {"servings", 2}, {"energy_kcal", 150.4}, {"protein_g", nullptr}},
               Json::array({Json::array({"rice", 200}), Json::array({"ghee", 10}), Json::array({"banana leaf", 5}),
                            Json::array({"mystery", 50})}));
    const Json card = rs::list_recipes("", "", "1", "name", false)["recipes"][0];
    EXPECT_EQ(card["kcal"], 150);
    EXPECT_EQ(card["protein"], 2);  // 5 g from the rice over 2 servings; ghee and mystery know none
    EXPECT_EQ(card["partial"], Json::array({"protein", "carbs", "fat", "fiber"}));
    EXPECT_EQ(card["fat"], 5);    // rice 0.6 g and ghee 10 g over 2 servings
    EXPECT_EQ(card["fiber"], 0);  // 0.4 g a serving: known, so shown as 0 and marked
}

// ---------------------------------------------------------------- detail

TEST(RecipeDetail, ModelCarriesPartialValuesAndTheMacroPicture) {
    RecipeDb db;
    auto c = db.conn();
    add_master(*c, "Rice", RICE);
    add_master(*c, "Dal", DAL);
    const long long id = add_recipe(
        *c,
        {{"name", "Dal Chawal (2)"}, {"category", "Dal & Legumes"}, {"veg", 1}, {"servings", 2}, {"yield_factor", 0},
         {"energy_kcal", 246}, {"protein_g", 11.5}, {"carbs_g", 48}, {"fat_g", 0.7}, {"fiber_g", nullptr},
         {"energy_kcal_100g", 123}, {"instructions", "not json"}},
        Json::array({Json::array({"Rice", 100}), Json::array({"dal", 100}), Json::array({"salt", 2}),
                     Json::object({{"item", "banana leaf"}, {"qty", "1"}, {"unit", "piece"}, {"weight_g", 15}})}));
    const Json d = rs::get_recipe(id);
    EXPECT_EQ(d["display_name"], "Dal Chawal");
    EXPECT_EQ(d["variant"], 2);
    EXPECT_EQ(d["category"], "Dal & Legumes");
    EXPECT_EQ(d["yield_factor"], 1.0);
    EXPECT_EQ(d["instructions"], Json::array());
    EXPECT_EQ(d["nutrition"]["kcal"], 246);
    EXPECT_EQ(d["nutrition"]["protein"], 12);  // 11.5 ties to even
    // Fibre is not stored but two lines know it: 8.4 g over 202 g cooked, 101 g a serving.
    EXPECT_EQ(d["nutrition_partial"], Json::array({"fiber"}));
    EXPECT_DOUBLE_EQ(d["nutrition_100g"]["fiber"].get<double>(), 4.1584);
    EXPECT_EQ(d["nutrition"]["fiber"], 4);
    EXPECT_EQ(d["cooked_weight"], 202);
    EXPECT_EQ(d["serving_weight"], 101);
    EXPECT_EQ(d["lines"].size(), 4u);
    EXPECT_EQ(d["lines"][0]["kcal"], 130);
    EXPECT_DOUBLE_EQ(d["lines"][1]["per100"]["protein"].get<double>(), 9);
    EXPECT_TRUE(d["lines"][2]["kcal"].is_null());
    EXPECT_TRUE(d["lines"][2]["per100"]["energy"].is_null());
    EXPECT_EQ(d["lines"][3]["qty"], "1");
    EXPECT_TRUE(d["full_100g"]["energy_kcal"].is_number());
    EXPECT_EQ(d["nutrient_meta"].size(), 4u);
    // Energy shares from 11.5 g protein, 48 g carbs and 0.7 g fat.
    EXPECT_EQ(d["donut"], Json::parse(R"({"p":19,"c":79,"f":3})"));
    EXPECT_EQ(d["bars"], Json::parse(R"({"p":24,"c":100,"f":1,"fiber":0})"));

    const Json blank = rs::get_recipe(add_recipe(*c, {{"name", "No Fat Known"}, {"protein_g", 5}, {"carbs_g", 5}}));
    EXPECT_EQ(blank["donut"], Json::parse(R"({"p":0,"c":0,"f":0})"));
    EXPECT_EQ(blank["bars"], Json::parse(R"({"p":0,"c":0,"f":0,"fiber":0})"));
    EXPECT_TRUE(rs::get_recipe(999999).is_null());
}

TEST(RecipeDetail, LinesCarryTheStoredWeightSoASaveKeepsSmallAmounts) {
    RecipeDb db;
    auto c = db.conn();
    add_master(*c, "Dal", DAL);
    const long long id =
        add_recipe(*c, {{"name", "Kesar Dal"}}, Json::array({Json::array({"Saffron", 0.01}), Json::array({"dal", 100.25})}));
    const Json d = rs::get_recipe(id);
    EXPECT_EQ(d["lines"][0]["weight_g"], 0.0);
    EXPECT_EQ(d["lines"][0]["stored_weight_g"], 0.01);
    EXPECT_EQ(d["lines"][1]["stored_weight_g"], 100.25);
    // The panel sends the lines back as it read them; nothing may shrink or vanish.
    Json lines = Json::array();
    for (const auto& l : d["lines"])
        lines.push_back({{"item", l["item"]}, {"qty", l["qty"]}, {"unit", l["unit"]}, {"weight_g", l["stored_weight_g"]}});
    const Json saved = rs::save_recipe(id, lines);
    ASSERT_EQ(saved["lines"].size(), 2u);
    EXPECT_EQ(saved["lines"][0]["stored_weight_g"], 0.01);
    EXPECT_EQ(saved["lines"][1]["stored_weight_g"], 100.25);
}

TEST(RecipeDetail, HiddenOnlyForUntouchedCatalogRecipes) {
    RecipeDb db;
    auto c = db.conn();
    const long long catalog = add_recipe(*c, {{"name", "A"}});
    const long long custom = add_recipe(*c, {{"name", "B"}, {"source", "Custom"}});
    const long long edited = add_recipe(*c, {{"name", "C"}, {"edited", 1}});
    for (const long long id : {catalog, custom, edited}) add_curation(*c, id, 1);
    EXPECT_EQ(rs::get_recipe(catalog)["hidden"], true);
    EXPECT_EQ(rs::get_recipe(custom)["hidden"], false);
    EXPECT_EQ(rs::get_recipe(edited)["hidden"], false);
}

TEST(RecipeDetail, TheEditedMarkFollowsASaveOfAShippedRecipe) {
    RecipeDb db;
    auto c = db.conn();
    const long long shipped = add_recipe(*c, {{"name", "Poha"}}, Json::array({Json::array({"poha", 50})}));
    const long long custom = add_recipe(*c, {{"name", "Mine"}, {"source", "Custom"}, {"edited", 1}});
    const auto card_edited = [](long long id) {
        const Json page = rs::list_recipes("", "", "1", "name", true);
        for (const auto& r : page["recipes"])
            if (r["id"] == id) return r["edited"];
        return Json();
    };
    EXPECT_EQ(card_edited(shipped), false);
    EXPECT_EQ(rs::save_recipe(shipped, Json::parse(R"([{"item": "poha", "weight_g": 60}])"))["edited"], true);
    EXPECT_EQ(card_edited(shipped), true);
    EXPECT_EQ(card_edited(custom), false);  // the dietitian's own recipe is not an edit of ours
}

// ---------------------------------------------------------------- vegetarian flags

TEST(RecipeVegFlags, NameAndLineTests) {
    struct Case {
        const char* text;
        bool non_veg;
    };
    const Case names[] = {
        {"Egg Curry", true},          {"Eggless Cake", false},        {"Egg-free Brownie", false},
        {"Egg free Muffin", false},   {"Soya Keema", false},          {"Veg Fish Fry", false},
        {"Murgh Makhani", true},      {"Laal  Maas", true},           {"Nonveg Chicken Thali", true},
        {"Fisherman's Stew", false},  {"Machli Fry", true},           {"Kheer", false},
    };
    for (const auto& c : names) EXPECT_EQ(rs::name_is_non_veg(c.text), c.non_veg) << "name: " << c.text;
    const Case items[] = {
        {"soya keema", false},          {"chicken masala powder", false}, {"chicken breast", true},
        {"eggs", true},                 {"egg replacer", false},          {"egg free mayo", false},
        {"egg-free mayo", true},        {"Egg   White", true},            {"fish curry  masala", false},
        {"fish sauce", true},           {"goat cheese", false},           {"goat meat", true},
        {"meat masala", false},         {"anchovies", true},              {"gelatine", true},
        {"no egg", false},              {"vegan egg", false},             {"plant mince", false},
        {"minced ginger", false},       {"graham crackers", false},       {"Ham", true},
        {"eggplant", false},            {"prawns", true},                 {"mock chicken", false},
    };
    for (const auto& c : items) EXPECT_EQ(rs::item_is_non_veg(c.text), c.non_veg) << "item: " << c.text;
}

TEST(RecipeVegFlags, OnlyUntouchedCatalogRecipesChangeAndOnlyOnce) {
    RecipeDb db;
    auto c = db.conn();
    const long long egg_curry = add_recipe(*c, {{"name", "Egg Curry"}, {"veg", 1}});
    const long long cake = add_recipe(*c, {{"name", "Eggless Cake"}, {"veg", 1}});
    const long long by_line = add_recipe(*c, {{"name", "Fried Rice"}, {"veg", 1}},
                                         Json::array({Json::array({"rice", 100}), Json::array({"eggs", 50})}));
    const long long soya = add_recipe(*c, {{"name", "Soya Pulao"}, {"veg", 1}},
                                      Json::array({Json::array({"soya keema", 100})}));
    const long long custom = add_recipe(*c, {{"name", "My Egg Curry"}, {"veg", 1}, {"source", "Custom"}});
    const long long edited = add_recipe(*c, {{"name", "Chicken Curry"}, {"veg", 1}, {"edited", 1}});

    EXPECT_EQ(rs::fix_catalog_veg_flags(*c), 2);
    EXPECT_EQ(recipe_value(*c, egg_curry, "veg"), 0);
    EXPECT_EQ(recipe_value(*c, by_line, "veg"), 0);
    for (const long long id : {cake, soya, custom, edited}) EXPECT_EQ(recipe_value(*c, id, "veg"), 1) << id;
    EXPECT_EQ(rs::fix_catalog_veg_flags(*c), 0);
}

// ---------------------------------------------------------------- editing

TEST(RecipeEditing, SaveReplacesLinesAddsNewIngredientsAndRecomputes) {
    RecipeDb db;
    auto c = db.conn();
    add_master(*c, "Dal", DAL);
    const long long id = add_recipe(*c, {{"name", "Khichdi"}, {"servings", 2}, {"yield_factor", 1}},
                                    Json::array({Json::object({{"item", "dal"}, {"qty", "1/2"}, {"unit", "cup"},
                                                               {"weight_g", 100}})}));
    const Json lines = Json::parse(R"([
        {"item": " Rice ", "qty": "1", "unit": "cup", "weight_g": "100.456",
         "per100": {"energy": 130, "protein": "2.5", "carbs": 28, "fat": "bad", "fiber": null}},
        {"item": "", "weight_g": 50},
        {"item": "dal", "qty": "1/2", "unit": " cup ", "weight_g": 100},
        "not a line"
    ])");
    const Json d = rs::save_recipe(id, lines);
    ASSERT_FALSE(d.is_null());
    ASSERT_EQ(d["lines"].size(), 2u);
    EXPECT_EQ(d["lines"][0]["item"], "Rice");
    EXPECT_DOUBLE_EQ(d["lines"][0]["weight_g"].get<double>(), 100.5);
    EXPECT_EQ(d["lines"][0]["qty"], 1.0);
    EXPECT_EQ(d["lines"][1]["qty"], "1/2");  // a household amount written as text stays as written
    EXPECT_EQ(d["lines"][1]["unit"], "cup");
    EXPECT_EQ(recipe_value(*c, id, "edited"), 1);
    const Json rice = rows::query_one(*c, "SELECT * FROM recipe_ingredients_master WHERE name_key = 'rice'");
    ASSERT_FALSE(rice.is_null());
    EXPECT_EQ(rice["source"], "Custom");
    EXPECT_EQ(rice["name"], "Rice");
    EXPECT_DOUBLE_EQ(rice["protein_g"].get<double>(), 2.5);
    EXPECT_DOUBLE_EQ(rice["fat_g"].get<double>(), 0);
    EXPECT_DOUBLE_EQ(rice["fiber_g"].get<double>(), 0);
    // (130 x 1.0046 + 116) / 2 servings
    EXPECT_DOUBLE_EQ(recipe_value(*c, id, "energy_kcal").get<double>(), 123.3);
    EXPECT_DOUBLE_EQ(recipe_value(*c, id, "total_raw_weight_g").get<double>(), 200.5);

    // An empty line set is accepted and leaves zero macros.
    const Json empty = rs::save_recipe(id, Json("not a list"));
    EXPECT_EQ(empty["lines"].size(), 0u);
    EXPECT_DOUBLE_EQ(recipe_value(*c, id, "energy_kcal").get<double>(), 0);
    EXPECT_TRUE(rs::save_recipe(999999, Json::array()).is_null());
}

// A named line whose grams would be dropped or would swamp the totals refuses the whole save,
// naming the row, and leaves the stored lines as they were.
TEST(RecipeEditing, ANamedLineWithoutUsableGramsRefusesTheSave) {
    RecipeDb db;
    auto c = db.conn();
    add_master(*c, "Dal", DAL);
    const long long id = add_recipe(*c, {{"name", "Khichdi"}},
                                    Json::array({Json::object({{"item", "dal"}, {"weight_g", 100}})}));
    for (const char* grams : {"-5", "0", "\"\"", "\"abc\"", "null", "1e20", "100000.5"}) {
        SCOPED_TRACE(grams);
        const Json lines = Json::parse(std::string(R"([{"item": "dal", "weight_g": 50}, {"item": " Salt ", "weight_g": )") +
                                       grams + "}]");
        try {
            rs::save_recipe(id, lines);
            ADD_FAILURE() << "saved";
        } catch (const ValidationError& e) {
            EXPECT_STREQ(e.what(), "Ingredient row 2 (Salt): enter its grams as a number above 0 and at most 100000.");
        }
        const Json kept = rows::query(*c, "SELECT item, weight_g FROM recipe_lines WHERE recipe_id = ?", {id});
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_DOUBLE_EQ(kept[0]["weight_g"].get<double>(), 100);
        const Json created = rs::create_recipe(
            Json::parse(std::string(R"({"name": "Poha", "ingredients": [{"item": "poha", "grams": 50}, {"item": "Salt", "grams": )") +
                        grams + "}]}"));
        EXPECT_EQ(created["error"], "Ingredient row 2 (Salt): enter its grams as a number above 0 and at most 100000.");
    }
    EXPECT_TRUE(rows::query(*c, "SELECT id FROM recipes WHERE name_key LIKE 'poha%'").empty());
    // The heaviest line a kitchen could weigh still saves.
    EXPECT_EQ(rs::save_recipe(id, Json::parse(R"([{"item": "dal", "weight_g": 100000}])"))["lines"].size(), 1u);
}

TEST(RecipeEditing, AnItemWithoutValuesStaysUnknownInsteadOfBecomingZero) {
    RecipeDb db;
    auto c = db.conn();
    add_master(*c, "Rice", RICE);
    const long long id = add_recipe(*c, {{"name", "Rice Bowl"}}, Json::array({Json::array({"rice", 100})}));
    rs::save_recipe(id, Json::parse(R"([{"item": "rice", "weight_g": 100}, {"item": "Tamarind pulp", "weight_g": 10}])"));
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM recipe_ingredients_master WHERE name_key = 'tamarind pulp'"), 0);
    EXPECT_TRUE(recipe_value(*c, id, "energy_kcal").is_null());
}

TEST(RecipeEditing, ResetRestoresTheShippedStateNotTheFirstSave) {
    RecipeDb db;
    auto c = db.conn();
    add_master(*c, "Rice", RICE);
    add_master(*c, "Dal", DAL);
    const long long id = add_recipe(*c, {{"name", "Dal Rice"}, {"servings", 3}, {"yield_factor", 1.5}},
                                    Json::array({Json::object({{"item", "Rice"}, {"qty", "1/2"}, {"unit", "cup"},
                                                               {"weight_g", 90}}),
                                                 Json::array({"dal", 60})}));
    rs::save_recipe(id, Json::parse(R"([{"item": "rice", "weight_g": 10}])"));
    rs::save_recipe(id, Json::parse(R"([{"item": "dal", "weight_g": 20}])"));
    rows::exec(*c, "UPDATE recipes SET servings = 9, yield_factor = 4 WHERE id = ?", {id});

    const Json d = rs::reset_recipe(id);
    ASSERT_EQ(d["lines"].size(), 2u);
    EXPECT_EQ(d["lines"][0]["item"], "Rice");
    EXPECT_EQ(d["lines"][0]["qty"], "1/2");
    EXPECT_DOUBLE_EQ(d["lines"][0]["weight_g"].get<double>(), 90);
    EXPECT_EQ(d["servings"], 3.0);
    EXPECT_EQ(d["yield_factor"], 1.5);
    EXPECT_EQ(recipe_value(*c, id, "edited"), 1);
    EXPECT_DOUBLE_EQ(recipe_value(*c, id, "estimated_cooked_weight_g").get<double>(), 225);
    EXPECT_TRUE(rs::reset_recipe(999999).is_null());
}

TEST(RecipeEditing, ResetWithoutBaselineChangesNothingAndDeleteReports) {
    RecipeDb db;
    auto c = db.conn();
    const long long id = add_recipe(*c, {{"name", "Untouched"}, {"energy_kcal", 99}},
                                    Json::array({Json::array({"rice", 100})}));
    const Json before = rs::get_recipe(id);
    EXPECT_EQ(rs::reset_recipe(id), before);
    EXPECT_EQ(recipe_value(*c, id, "edited"), 0);
    rows::exec(*c, "UPDATE recipes SET original_json = 'garbage' WHERE id = ?", {id});
    EXPECT_EQ(rs::reset_recipe(id), before);

    EXPECT_TRUE(rs::delete_recipe(id));
    EXPECT_FALSE(rs::delete_recipe(id));
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM recipe_lines WHERE recipe_id = ?", {id}), 0);
}

TEST(RecipeEditing, IngredientSearchRanksTheMasterFirst) {
    RecipeDb db;
    auto c = db.conn();
    add_master(*c, "Moong dal", {{"energy_kcal", 348.123}});
    add_master(*c, "Dal makhani mix", {});
    add_master(*c, "Dal", DAL);
    add_master(*c, "Toor dal", {});
    rows::exec(*c, "INSERT INTO ingredients (name, source, calories, protein_g) VALUES ('Dalia', 'IFCT', 342, 11.8), "
                   "('dal', 'IFCT', 1, 1), ('Urad dal', 'IFCT', 341, 24)");

    const Json r = rs::search_ingredients(" dal ");
    std::vector<std::string> names;
    for (const auto& x : r) names.push_back(x["name"].get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"Dal", "Dal makhani mix", "Toor dal", "Moong dal", "Dalia", "Urad dal"}));
    EXPECT_DOUBLE_EQ(r[3]["energy"].get<double>(), 348.12);
    EXPECT_TRUE(r[1]["energy"].is_null());
    EXPECT_EQ(r[4]["source"], "IFCT");

    // A full page from the master does not look at the food catalog.
    for (int i = 0; i < 10; ++i) add_master(*c, "dal " + std::to_string(i), {});
    for (const auto& x : rs::search_ingredients("dal")) EXPECT_NE(x["source"], "IFCT");
    EXPECT_EQ(rs::search_ingredients("dal").size(), 10u);
    EXPECT_EQ(rs::search_ingredients("dal", 3).size(), 3u);
    EXPECT_EQ(rs::search_ingredients("   "), Json::array());
}

// ---------------------------------------------------------------- creation

TEST(RecipeCreation, ValidationMessages) {
    RecipeDb db;
    EXPECT_EQ(rs::create_recipe(Json::array({1}))["error"], "Invalid data.");
    EXPECT_EQ(rs::create_recipe(Json::object())["error"], "Please enter a recipe name.");
    EXPECT_EQ(rs::create_recipe({{"name", "  "}})["error"], "Please enter a recipe name.");
    EXPECT_EQ(rs::create_recipe(Json::parse(R"({"name": "Poha", "ingredients": [
              {"item": " ", "grams": 50}, "x"]})"))["error"],
              "Add at least one ingredient with grams.");
    EXPECT_EQ(rs::create_recipe(Json::parse(R"({"name": "Poha", "servings": 1e300,
              "ingredients": [{"item": "poha", "grams": 50}]})"))["error"],
              "Servings can be at most 1000.");
}

TEST(RecipeCreation, NamesServingsFlagsAndBaseline) {
    RecipeDb db;
    auto c = db.conn();
    add_master(*c, "Poha", {{"energy_kcal", 350}, {"protein_g", 6.6}, {"carbs_g", 77}, {"fat_g", 1.2}, {"fiber_g", 2}});
    add_recipe(*c, {{"name", "poha"}});
    const auto make = [&](const Json& extra) {
        Json payload = Json::parse(R"({"name": "Poha", "ingredients": [
            {"item": "Poha", "qty": "1", "unit": "cup", "grams": 100.004},
            {"item": "banana leaf", "grams": 20}]})");
        for (const auto& [k, v] : extra.items()) payload[k] = v;
        const Json r = rs::create_recipe(payload);
        return r["id"].get<long long>();
    };
    const long long a = make({{"servings", "abc"}, {"veg", false}, {"category", ""}});
    const long long b = make({{"servings", 0}});
    const long long third = make({{"servings", 2.7}, {"instructions", Json::array({" Wash ", "", 3})}});
    EXPECT_EQ(recipe_value(*c, a, "name"), "Poha (2)");
    EXPECT_EQ(recipe_value(*c, a, "name_key"), "poha-2");
    EXPECT_EQ(recipe_value(*c, b, "name"), "Poha (3)");
    EXPECT_EQ(recipe_value(*c, b, "name_key"), "poha-3");
    EXPECT_EQ(recipe_value(*c, a, "servings"), 1.0);
    EXPECT_EQ(recipe_value(*c, b, "servings"), 1.0);
    EXPECT_EQ(recipe_value(*c, third, "servings"), 2.0);
    EXPECT_EQ(recipe_value(*c, a, "veg"), 0);
    EXPECT_EQ(recipe_value(*c, b, "veg"), 1);
    EXPECT_EQ(recipe_value(*c, a, "category"), "Other");
    EXPECT_EQ(recipe_value(*c, a, "source"), "Custom");
    EXPECT_EQ(Json::parse(recipe_value(*c, third, "instructions").get<std::string>()), Json::parse(R"(["Wash","3"])"));
    // The banana leaf stays on the recipe but weighs nothing.
    EXPECT_DOUBLE_EQ(recipe_value(*c, a, "total_raw_weight_g").get<double>(), 100);
    EXPECT_DOUBLE_EQ(recipe_value(*c, third, "energy_kcal").get<double>(), 175);
    EXPECT_DOUBLE_EQ(recipe_value(*c, third, "energy_kcal_100g").get<double>(), 350);
    EXPECT_EQ(rs::get_recipe(a)["lines"].size(), 2u);

    rs::save_recipe(a, Json::parse(R"([{"item": "poha", "weight_g": 10}])"));
    const Json reset = rs::reset_recipe(a);
    ASSERT_EQ(reset["lines"].size(), 2u);
    EXPECT_DOUBLE_EQ(reset["lines"][0]["weight_g"].get<double>(), 100);
}

// ---------------------------------------------------------------- recipe to dish

TEST(RecipeToDish, ConversionIsIdempotentAndRefreshes) {
    RecipeDb db;
    auto c = db.conn();
    add_master(*c, "Potato", {{"energy_kcal", 77}, {"protein_g", 2}, {"carbs_g", 17}, {"fat_g", 0.1}, {"fiber_g", 2.2},
                              {"iron_mg", 0.8}});
    const long long id = add_recipe(
        *c, {{"name", "Aloo Paratha (2)"}, {"category", "Breads & Rotis"}, {"veg", 1}, {"servings", 2},
             {"energy_kcal", 77}, {"protein_g", 2}, {"carbs_g", 17}, {"fat_g", nullptr}, {"fiber_g", 2.24}},
        Json::array({Json::array({"potato", 200})}));
    const Json a = rs::materialize_as_dish(id);
    EXPECT_EQ(a["name"], "Aloo Paratha (Recipe 2)");
    EXPECT_EQ(a["serving_desc"], "1 serving (~100 g)");
    EXPECT_EQ(a["serving_grams"], 100.0);
    EXPECT_EQ(a["category"], "Breads & Rotis");
    EXPECT_EQ(a["nutrition_basis"], "per_serving");
    EXPECT_EQ(a["seasoning"], false);
    EXPECT_DOUBLE_EQ(a["nutrition"]["calories"].get<double>(), 77);
    EXPECT_TRUE(a["nutrition"]["fat_g"].is_null());
    EXPECT_DOUBLE_EQ(a["nutrition"]["fiber_g"].get<double>(), 2.2);
    EXPECT_DOUBLE_EQ(a["nutrition"]["iron_mg"].get<double>(), 0.8);
    EXPECT_TRUE(a["nutrition"]["potassium_mg"].is_null());  // unknown, not 0
    EXPECT_EQ(a["nutrition"].size(), 27u);
    const Json row = rows::query_one(*c, "SELECT * FROM dishes WHERE id = ?", Json::array({a["id"]}));
    EXPECT_EQ(row["source"], "Recipe");
    EXPECT_EQ(row["recipe_ref"], id);
    EXPECT_EQ(row["meal_type"], "any");
    EXPECT_TRUE(row["potassium_mg"].is_null());

    rs::save_recipe(id, Json::parse(R"([{"item": "potato", "weight_g": 400}])"));
    add_curation(*c, id, 0, std::string("Aloo Paratha"), std::string(""), std::string("RT"));
    const Json b = rs::materialize_as_dish(id);
    EXPECT_EQ(b["id"], a["id"]);
    EXPECT_EQ(b["name"], "Aloo Paratha");
    EXPECT_EQ(b["serving_desc"], "1 serving (~200 g)");
    EXPECT_DOUBLE_EQ(b["nutrition"]["calories"].get<double>(), 154);
    EXPECT_DOUBLE_EQ(b["nutrition"]["iron_mg"].get<double>(), 1.6);
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM dishes"), 1);
    EXPECT_TRUE(rs::materialize_as_dish(999999).is_null());
}

TEST(RecipeToDish, EmptyRecipeAndConcurrentRequestsGiveOneDish) {
    RecipeDb db;
    auto c = db.conn();
    const long long id = add_recipe(*c, {{"name", "Plain Water"}, {"category", ""}, {"servings", 4}});
    std::vector<long long> ids(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&, i] { ids[i] = rs::materialize_as_dish(id)["id"].get<long long>(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<long long>(ids.begin(), ids.end()).size(), 1u);
    EXPECT_EQ(count(*c, "SELECT COUNT(*) FROM dishes WHERE recipe_ref = ?", {id}), 1);
    const Json e = rs::materialize_as_dish(id);
    EXPECT_EQ(e["serving_desc"], "1 serving");  // a cooked weight of 1 g is 0 g a serving
    EXPECT_EQ(e["serving_grams"], 100.0);
    EXPECT_EQ(e["category"], "Recipe");
}
