#include <gtest/gtest.h>

#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "support/recipes_fixtures.hpp"
#include "support/test_app.hpp"

using recipes_fixtures::add_curation;
using recipes_fixtures::add_master;
using recipes_fixtures::add_recipe;
using test_support::TestServer;

namespace {

// A test server with a small library: two visible recipes, one hidden.
struct RecipesServer {
    TestServer server;
    long long dal = 0;
    long long hidden = 0;

    RecipesServer() {
        auto c = data_store::get_conn();
        add_master(*c, "Toor dal", {{"energy_kcal", 343}, {"protein_g", 22}, {"carbs_g", 57}, {"fat_g", 1.5}, {"fiber_g", 15}});
        dal = add_recipe(*c, {{"name", "Dal Tadka"}, {"category", "Dal & Legumes"}, {"veg", 1}, {"servings", 2}},
                         Json::array({Json::array({"Toor dal", 100})}));
        add_recipe(*c, {{"name", "Chicken Curry"}, {"category", "Non-veg Dishes"}, {"veg", 0}});
        hidden = add_recipe(*c, {{"name", "Broken Import Xyz"}, {"category", "Soups"}});
        add_curation(*c, hidden, 1);
    }

    httplib::Client& client() { return server.client(); }

    Json get_json(const std::string& path, int expected = 200) {
        auto res = client().Get(path, {{"Accept", "application/json"}});
        EXPECT_TRUE(res) << path;
        if (!res) return nullptr;
        EXPECT_EQ(res->status, expected) << path << ": " << res->body;
        return Json::parse(res->body, nullptr, false);
    }

    Json post_json(const std::string& path, const std::string& body, int expected = 200) {
        auto res = client().Post(path, {{"Accept", "application/json"}}, body, "application/json");
        EXPECT_TRUE(res) << path;
        if (!res) return nullptr;
        EXPECT_EQ(res->status, expected) << path << ": " << res->body;
        return Json::parse(res->body, nullptr, false);
    }

    std::string page(const std::string& path) {
        auto res = client().Get(path);
        EXPECT_TRUE(res) << path;
        if (!res) return {};
        EXPECT_EQ(res->status, 200) << path;
        return res->body;
    }
};

bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

}  // namespace

TEST(RecipesHttp, LibraryPageFiltersAndListsHiddenOnlyOnRequest) {
    RecipesServer s;
    const std::string all = s.page("/recipes");
    EXPECT_TRUE(has(all, "Dal Tadka"));
    EXPECT_TRUE(has(all, "Chicken Curry"));
    EXPECT_FALSE(has(all, "Broken Import Xyz"));
    EXPECT_TRUE(has(all, "Show hidden (1)"));
    EXPECT_TRUE(has(all, "/static/recipes.js"));

    EXPECT_TRUE(has(s.page("/recipes?all=1"), "Broken Import Xyz"));
    EXPECT_FALSE(has(s.page("/recipes?all=true"), "Broken Import Xyz"));

    const std::string chicken = s.page("/recipes?category=Chicken&sort=nonsense&page=abc");
    EXPECT_TRUE(has(chicken, "Chicken Curry"));
    EXPECT_FALSE(has(chicken, "Dal Tadka"));
    EXPECT_TRUE(has(chicken, "<option value=\"name\" selected>"));

    const std::string search = s.page("/recipes?q=tadka");
    EXPECT_TRUE(has(search, "Dal Tadka"));
    EXPECT_FALSE(has(search, "Chicken Curry"));
    EXPECT_TRUE(has(s.page("/recipes?q=nothing+like+this"), "No recipes found"));
}

TEST(RecipesHttp, FormPageAndCreate) {
    RecipesServer s;
    const std::string form = s.page("/recipes/new");
    EXPECT_TRUE(has(form, "Breakfast &amp; Tiffin"));
    EXPECT_TRUE(has(form, "Beverages"));

    EXPECT_EQ(s.post_json("/recipes/create", "", 400), Json::parse(R"({"error": "Please enter a recipe name."})"));
    EXPECT_EQ(s.post_json("/recipes/create", "{}", 400), Json::parse(R"({"error": "Please enter a recipe name."})"));
    EXPECT_EQ(s.post_json("/recipes/create", "[1, 2]", 400), Json::parse(R"({"error": "Invalid data."})"));
    EXPECT_EQ(s.post_json("/recipes/create", R"({"name": "Soup"})", 400),
              Json::parse(R"({"error": "Add at least one ingredient with grams."})"));

    const Json made = s.post_json("/recipes/create",
                                  R"({"name": "Dal Tadka", "category": "Dal & Legumes", "veg": "1", "servings": 2,
                                      "ingredients": [{"item": "toor dal", "qty": "1", "unit": "cup", "grams": 200}]})");
    ASSERT_TRUE(made["id"].is_number_integer());
    const Json detail = s.get_json("/recipes/" + std::to_string(made["id"].get<long long>()));
    EXPECT_EQ(detail["name"], "Dal Tadka (2)");
    EXPECT_EQ(detail["nutrition"]["kcal"], 343);
}

TEST(RecipesHttp, DetailSaveResetAndDelete) {
    RecipesServer s;
    const std::string base = "/recipes/" + std::to_string(s.dal);
    const Json detail = s.get_json(base);
    EXPECT_EQ(detail["display_name"], "Dal Tadka");
    EXPECT_EQ(detail["lines"].size(), 1u);
    EXPECT_EQ(s.get_json("/recipes/999999", 404)["error"], "Recipe not found.");

    const Json saved = s.post_json(base + "/save", R"({"lines": [{"item": "Toor dal", "qty": "1", "unit": "cup",
                                                      "weight_g": 200}]})");
    EXPECT_EQ(saved["nutrition"]["kcal"], 343);  // 686 kcal over 2 servings
    EXPECT_EQ(saved["lines"][0]["weight_g"], 200.0);
    s.post_json("/recipes/999999/save", R"({"lines": []})", 404);

    const Json reset = s.post_json(base + "/reset", "");
    EXPECT_EQ(reset["lines"][0]["weight_g"], 100.0);
    EXPECT_EQ(reset["nutrition"]["kcal"], 172);  // 171.5, ties to even
    s.post_json("/recipes/999999/reset", "", 404);

    EXPECT_EQ(s.post_json("/recipes/999999/delete", ""), Json::parse(R"({"ok": false})"));
    EXPECT_EQ(s.post_json(base + "/delete", ""), Json::parse(R"({"ok": true})"));
    s.get_json(base, 404);
}

TEST(RecipesHttp, SaveWithoutLinesEmptiesTheRecipe) {
    RecipesServer s;
    const Json saved = s.post_json("/recipes/" + std::to_string(s.dal) + "/save", "not json");
    EXPECT_EQ(saved["lines"], Json::array());
    EXPECT_EQ(saved["nutrition"]["kcal"], 0);
}

TEST(RecipesHttp, IngredientSearch) {
    RecipesServer s;
    EXPECT_EQ(s.get_json("/recipes/ingredients/search"), Json::array());
    const Json found = s.get_json("/recipes/ingredients/search?q=toor");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["name"], "Toor dal");
    EXPECT_DOUBLE_EQ(found[0]["energy"].get<double>(), 343);
}
