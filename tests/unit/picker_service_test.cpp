#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/rows.hpp"
#include "nutrition/portions.hpp"
#include "services/plans/picker_service.hpp"
#include "support/fixtures.hpp"

namespace pk = picker_service;
using test_support::insert_dish;
using test_support::insert_ingredient;
using test_support::insert_recipe;
using test_support::insert_recipe_item;
using test_support::insert_row;

namespace {

using Groups = std::vector<std::vector<std::string>>;

TEST(PickerTokens, SynonymGroupsPhrasesAndStems) {
    const std::pair<const char*, Groups> cases[] = {
        {"roti jowar", {{"chapati", "chapatti", "fulka", "phulka", "roti", "rotli"}, {"jowar", "jowari", "jwari", "sorghum"}}},
        {"kidney bean curry", {{"kidney bean", "rajma", "rajmah"}, {"curry"}}},
        {"kidney beans", {{"kidney"}, {"bean", "beans"}}},
        {"peas", {{"matar", "mutter", "pea", "peas"}}},
        {"Dahi!", {{"curd", "dahi", "perugu", "thayir", "yoghurt", "yogurt"}}},
        {"tomatoes", {{"tamatar", "tomato", "tomatoe", "tomatoes"}}},
        {"a b", {}},
        {"Fox-Nut", {{"fox nut", "lotus seed", "makhana"}}},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(pk::search_tokens(query), expected) << query;
}

// A catalog whose rows each exist to show one rule of picker search and the builder entries.
class Picker : public test_support::DbTest {
protected:
    std::unique_ptr<SQLite::Database> conn_ = db_.conn();
    long long potato = 0, potatoes = 0, sweet_potato = 0, chips = 0, curd = 0, yogurt = 0, rice = 0, paneer_ing = 0;
    long long potato_curry = 0, aloo_gobi = 0, curd_rice = 0, khichdi = 0, paneer_wrap = 0, dum_aloo = 0, masala = 0;
    long long paratha = 0, paratha2 = 0, hidden = 0, dum_aloo_recipe = 0;

    void SetUp() override {
        auto ing = [&](const char* name, const char* source, Json extra = Json::object()) {
            extra["name"] = name;
            extra["source"] = source;
            return insert_ingredient(*conn_, extra);
        };
        potato = ing("Potato", "IFCT");
        potatoes = ing("Potatoes, boiled", "USDA");
        sweet_potato = ing("Sweet potato", "IFCT");
        chips = ing("Snacks, potato chips, plain", "USDA");
        curd = ing("Curd", "IFCT", {{"calories", nullptr}});
        yogurt = ing("Yogurt, plain", "USDA");
        rice = ing("Rice, raw", "IFCT");
        paneer_ing = ing("Paneer", "IFCT");
        auto dish = [&](const char* name, Json extra = Json::object()) {
            extra["name"] = name;
            return insert_dish(*conn_, extra);
        };
        potato_curry = dish("Potato curry", {{"source", "INDB"}});
        aloo_gobi = dish("Aloo gobi", {{"source", "INDB"}, {"calories", 95.0}, {"protein_g", 0.0}});
        curd_rice = dish("Curd rice", {{"source", "INDB"}});
        khichdi = dish("Khichdi", {{"source", nullptr}, {"serving_desc", nullptr}});
        insert_recipe_item(*conn_, khichdi, rice, 50);
        paneer_wrap = dish("Paneer", {{"source", "IFCT"}, {"ingredient_ref", paneer_ing}, {"serving_desc", "100 g"}});
        insert_recipe_item(*conn_, paneer_wrap, paneer_ing, 100);
        masala = dish("Garam masala", {{"source", "INDB"}, {"calories", 0.0}});
        dum_aloo_recipe = insert_recipe(*conn_, {{"name", "Dum aloo"}, {"energy_kcal", 200.0}});
        dum_aloo = dish("Dum aloo", {{"source", "Recipe"}, {"recipe_ref", dum_aloo_recipe}, {"calories", nullptr}});
        paratha = insert_recipe(*conn_, {{"name", "Aloo paratha"}, {"servings", 2.0}, {"estimated_cooked_weight_g", 450.0},
                                         {"energy_kcal", 250.25}, {"fiber_g", nullptr}, {"category", "Breakfast"}});
        paratha2 = insert_recipe(*conn_, {{"name", "Aloo paratha (2)"}, {"servings", nullptr}, {"energy_kcal", 180.0}});
        hidden = insert_recipe(*conn_, {{"name", "Aloo hidden"}});
        insert_row(*conn_, "recipe_curation", {{"recipe_id", hidden}, {"hidden", 1}});
        const long long lined = insert_recipe(*conn_, {{"name", "Mixed veg"}});
        insert_row(*conn_, "recipe_lines", {{"recipe_id", lined}, {"seq", 1}, {"item", "Boiled potato"}, {"weight_g", 50}});
    }

    std::vector<std::string> names(const Json& answer) {
        std::vector<std::string> out;
        for (const auto& r : answer["results"]) out.push_back(r["name"].get<std::string>());
        return out;
    }
};

TEST_F(Picker, RankingPutsTheFoodNamedFirstThenItsKindsThenWhatItFlavours) {
    const Json answer = pk::picker_search("Potato");
    const std::vector<std::string> expected = {
        "Potato",                       // the whole name
        "Sweet potato",                 // the food's own noun, Indian table
        "Dum aloo",                     // the same, a recipe-derived dish
        "Potatoes, boiled",             // the name's head, a plural, but of an international table
        "Aloo gobi", "Potato curry",    // a modifier of another food, dishes tied by name
        "Aloo paratha", "Aloo paratha (2)",  // the same, recipes after dishes
        "Snacks, potato chips, plain",  // the same, processed food of an international table
        "Mixed veg",                    // found only through a recipe line
    };
    EXPECT_EQ(names(answer), expected);
    ASSERT_EQ(answer["ids"].size(), expected.size());
    EXPECT_EQ(answer["ids"][0], pk::INGREDIENT_ID_BASE + potato);
    EXPECT_EQ(answer["ranks"][std::to_string(pk::INGREDIENT_ID_BASE + potato)], 0);
    EXPECT_EQ(answer["ids"][6], pk::RECIPE_ID_BASE + paratha);
    EXPECT_TRUE(answer["ingredients"].contains(std::to_string(pk::INGREDIENT_ID_BASE + sweet_potato)));
    EXPECT_FALSE(answer["ingredients"].contains(std::to_string(potato_curry)));

    EXPECT_EQ(pk::picker_search("Potato", 2)["ids"].size(), 2u);
    EXPECT_EQ(pk::picker_search("Potato", -5)["ids"].size(), 1u);
}

TEST_F(Picker, SynonymsWidenAndEveryGroupMustMatch) {
    EXPECT_EQ(names(pk::picker_search("dahi")), (std::vector<std::string>{"Curd", "Yogurt, plain", "Curd rice"}));
    EXPECT_EQ(names(pk::picker_search("curd rice")), std::vector<std::string>{"Curd rice"});
    // A dish found through the ingredient of a recipe line, by the whole query.
    EXPECT_EQ(names(pk::picker_search("rice, raw")), (std::vector<std::string>{"Rice, raw", "Khichdi"}));
}

TEST_F(Picker, WrappedIngredientsAndMaterialisedRecipesAreListedOnceAsTheirDish) {
    const Json paneer = pk::picker_search("paneer");
    EXPECT_EQ(paneer["ids"], Json::array({paneer_wrap}));
    EXPECT_EQ(paneer["results"][0]["item_type"], "ingredient");
    EXPECT_EQ(paneer["ingredients"], Json::object());

    const Json dum = pk::picker_search("dum aloo");
    EXPECT_EQ(dum["ids"], Json::array({dum_aloo}));
    const Json& row = dum["results"][0];
    EXPECT_EQ(row["item_type"], "dish");
    EXPECT_EQ(row["source"], "Recipe");
    EXPECT_EQ(row["calories"], 0.0);  // unknown shows 0 in a result row
}

TEST_F(Picker, ResultRowsAndIngredientEntries) {
    const Json a = pk::picker_search("aloo gobi");
    EXPECT_EQ(a["results"][0], (Json{{"id", aloo_gobi}, {"ref", aloo_gobi}, {"name", "Aloo gobi"}, {"item_type", "dish"},
                                     {"source", "INDB"}, {"serving_desc", "1 serving"}, {"calories", 95.0}}));
    const Json k = pk::picker_search("khichdi");
    EXPECT_EQ(k["results"][0]["source"], "INDB");  // a dish without source
    const Json c = pk::picker_search("curd");
    const Json& entry = c["ingredients"][std::to_string(pk::INGREDIENT_ID_BASE + curd)];
    EXPECT_EQ(entry["nutrition"]["calories"], 0.0);  // unknown as 0 in an ingredient entry
    EXPECT_EQ(entry["_virtual_ingredient"], true);
    EXPECT_EQ(entry["category"], "Vegetables");
    EXPECT_EQ(entry["serving_desc"], "100 g");
    const Json p = pk::picker_search("aloo paratha");
    EXPECT_EQ(p["results"][0]["serving_desc"], "1 serving");
    EXPECT_EQ(p["results"][0]["calories"], 250.2);
    EXPECT_EQ(p["results"][0]["ref"], paratha);
}

TEST_F(Picker, TheBoundOnCandidatesNeverDropsTheFoodNamed) {
    // More than 500 names hold "tea" ("Steak ..."); the ingredient named Tea, added last, must
    // still be among the candidates and come first.
    SQLite::Transaction tx(*conn_);
    for (int n = 0; n < 600; ++n)
        insert_ingredient(*conn_, {{"name", "Beef steak, grilled, cut " + std::to_string(n)}, {"source", "USDA"}});
    const long long tea = insert_ingredient(*conn_, {{"name", "Tea"}, {"source", "IFCT"}});
    tx.commit();
    const Json answer = pk::picker_search("tea");
    ASSERT_FALSE(answer["ids"].empty());
    EXPECT_EQ(answer["ids"][0], pk::INGREDIENT_ID_BASE + tea);
}

TEST_F(Picker, SearchFollowsEveryCatalogEditAndIgnoresCase) {
    EXPECT_EQ(names(pk::picker_search("POTATO")), names(pk::picker_search("potato")));
    ASSERT_EQ(pk::picker_search("potato")["ids"].size(), 10u);  // read once, then kept for the catalog
    conn_->exec("UPDATE ingredients SET name = 'Yam' WHERE id = " + std::to_string(sweet_potato));
    insert_dish(*conn_, {{"name", "Potato wedges"}, {"source", "INDB"}});
    insert_row(*conn_, "recipe_curation", {{"recipe_id", paratha}, {"hidden", 1}});
    conn_->exec("UPDATE recipe_lines SET item = 'Boiled peas'");
    insert_recipe_item(*conn_, aloo_gobi, rice, 30);
    const auto found = names(pk::picker_search("potato"));
    const auto has = [&found](const char* n) { return std::find(found.begin(), found.end(), n) != found.end(); };
    EXPECT_TRUE(has("Potato wedges"));
    EXPECT_FALSE(has("Sweet potato"));
    EXPECT_FALSE(has("Aloo paratha")) << "hidden since";
    EXPECT_FALSE(has("Mixed veg")) << "its line no longer names it";
    EXPECT_EQ(names(pk::picker_search("Rice, RAW")), (std::vector<std::string>{"Rice, raw", "Khichdi", "Aloo gobi"}));
}

TEST_F(Picker, ShortAndEmptyQueries) {
    // One letter: the whole query is the only group, so everything containing it matches.
    const Json a = pk::picker_search("a");
    EXPECT_GT(a["ids"].size(), 5u);
    EXPECT_EQ(pk::picker_search("   "), (Json{{"ids", Json::array()}, {"ingredients", Json::object()}, {"ranks", Json::object()}}));
    EXPECT_EQ(pk::picker_search(42)["ids"], Json::array());
    EXPECT_EQ(pk::picker_search("%")["ids"], Json::array());  // LIKE wildcards are literal
    EXPECT_EQ(pk::picker_search("_")["ids"], Json::array());
}

TEST_F(Picker, DishEntriesForTheBuilder) {
    const Json all = pk::dishes_for_js();
    EXPECT_EQ(all.begin().key(), std::to_string(aloo_gobi));  // ordered by name
    const Json& gobi = all[std::to_string(aloo_gobi)];
    EXPECT_EQ(gobi["serving_desc"], "100 g");
    EXPECT_EQ(gobi["nutrition_basis"], "per_100g");
    EXPECT_EQ(gobi["nutrition"]["calories"], 95.0);
    EXPECT_FALSE(gobi["nutrition"].contains("protein_g"));  // zeros left out
    EXPECT_EQ(gobi["item_type"], "dish");
    EXPECT_EQ(all[std::to_string(masala)]["seasoning"], true);
    EXPECT_EQ(all[std::to_string(paneer_wrap)]["item_type"], "ingredient");
    EXPECT_EQ(all[std::to_string(paneer_wrap)]["_ingredient"], paneer_ing);
    EXPECT_TRUE(all[std::to_string(dum_aloo)]["nutrition"]["calories"].is_null());
    EXPECT_EQ(Json::parse(pk::dishes_for_js_text()), all);
    EXPECT_EQ(Json::parse(*pk::dishes_for_js_script()), all);

    const Json some = pk::dishes_for_js(Json::array({khichdi, 99999}));
    EXPECT_EQ(some.size(), 1u);
    EXPECT_EQ(some[std::to_string(khichdi)]["serving_desc"], nullptr);
    EXPECT_EQ(pk::dishes_for_js(Json::array()), Json::object());

    // Cut from the shared text: the same entries, each once, unknown ids left out.
    EXPECT_EQ(Json::parse(pk::dishes_for_js_script_of({khichdi, 99999, aloo_gobi, khichdi})),
              pk::dishes_for_js(Json::array({khichdi, aloo_gobi})));
    EXPECT_EQ(pk::dishes_for_js_script_of({}), "{}");
}

// A food served in counted pieces carries its own piece for the builder's measures; the
// household count measures say which piece they count, so the builder sets the same one aside.
TEST_F(Picker, APieceOfADishIsTheDishsOwn) {
    const long long idli = insert_dish(*conn_, {{"name", "Idli"}, {"source", "INDB"}, {"serving_desc", "4 idli"}, {"serving_grams", 100}});
    const Json all = pk::dishes_for_js();
    EXPECT_EQ(all[std::to_string(idli)]["piece"], (Json{{"label", "1 idli"}, {"grams", 25.0}, {"kind", "idli"}}));
    EXPECT_FALSE(all[std::to_string(aloo_gobi)].contains("piece"));
    portions::seed_portions();
    Json kinds = Json::object();
    for (const auto& p : pk::builder_portions()) kinds[p["label"].get<std::string>()] = p.value("piece", Json());
    EXPECT_EQ(kinds["1 idli"], "idli");
    EXPECT_EQ(kinds["1 roti / chapati"], "roti");
    EXPECT_TRUE(kinds["1 katori (small)"].is_null());
}

TEST_F(Picker, RecipeEntriesForTheBuilder) {
    const Json all = pk::recipes_for_js();
    EXPECT_FALSE(all.contains(std::to_string(pk::RECIPE_ID_BASE + hidden)));
    EXPECT_FALSE(all.contains(std::to_string(pk::RECIPE_ID_BASE + dum_aloo_recipe)));  // has its dish
    const Json& first = all[std::to_string(pk::RECIPE_ID_BASE + paratha)];
    EXPECT_EQ(first, (Json{{"name", "Aloo paratha"},
                           {"veg", 1},
                           {"serving_desc", "1 serving (~225 g)"},
                           {"meal_type", "any"},
                           {"category", first["category"]},
                           {"seasoning", false},
                           {"_recipe", paratha},
                           {"item_type", "recipe"},
                           {"source", "Recipe"},
                           {"var_label", "Recipe 1"},
                           {"nutrition",
                            {{"calories", 250.2}, {"protein_g", nullptr}, {"carbs_g", nullptr}, {"fat_g", nullptr},
                             {"fiber_g", nullptr}}}}));
    const Json& second = all[std::to_string(pk::RECIPE_ID_BASE + paratha2)];
    EXPECT_EQ(second["name"], "Aloo paratha");
    EXPECT_EQ(second["var_label"], "Recipe 2");
    EXPECT_EQ(second["serving_desc"], "1 serving");
    EXPECT_TRUE(all[std::to_string(pk::RECIPE_ID_BASE +
                                   rows::query_one(*conn_, "SELECT id FROM recipes WHERE name = 'Mixed veg'")["id"]
                                       .get<long long>())]["var_label"]
                    .is_null());
    EXPECT_EQ(Json::parse(pk::recipes_for_js_text()), all);
    EXPECT_EQ(Json::parse(*pk::recipes_for_js_script()), all);
}

}  // namespace
