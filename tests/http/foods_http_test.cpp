#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "support/fixtures.hpp"
#include "support/foods_fixtures.hpp"
#include "support/test_app.hpp"

using test_support::TestServer;

namespace {

class FoodsHttp : public ::testing::Test {
protected:
    TestServer s_;
    std::unique_ptr<SQLite::Database> conn_ = data_store::open_db(s_.data().db().string());
    test_support::FoodsCatalog c_ = test_support::insert_foods_catalog(*conn_);

    httplib::Result get(const std::string& path) { return s_.client().Get(path); }
    httplib::Result post_json(const std::string& path, const std::string& body) {
        return s_.client().Post(path, body, "application/json");
    }
    httplib::Result post_form(const std::string& path, const std::string& body) {
        return s_.client().Post(path, body, "application/x-www-form-urlencoded");
    }
    static Json body(const httplib::Result& res) { return Json::parse(res->body, nullptr, false); }

    // The page a redirect leads to, with the session cookie that carries its notices.
    std::string follow(const httplib::Result& res) {
        EXPECT_EQ(res->status, 302);
        std::string location = res->get_header_value("Location");
        const auto host = location.find("://");
        if (host != std::string::npos) location = location.substr(location.find('/', host + 3));
        auto next = s_.client().Get(location, {{"Cookie", test_support::cookie_from(res)}});
        return next ? next->body : std::string();
    }
    static bool has(const std::string& html, const std::string& text) { return html.find(text) != std::string::npos; }

    Json dish(long long id) { return rows::query_one(*conn_, "SELECT * FROM dishes WHERE id = ?", {id}); }
    std::string id(long long v) { return std::to_string(v); }
};

TEST_F(FoodsHttp, ListPageTakesAnyQueryWithout500) {
    struct Case {
        std::string query;
        std::string expect;  // text the page must show
    };
    const Case cases[] = {
        {"", "Showing 1–20 of 20"},
        {"?page=abc", "Showing 1–20 of 20"},
        {"?page=-3", "Showing 1–20 of 20"},
        {"?page=99999999999999999999999", "Showing 1–20 of 20"},
        {"?page=9223372036854775807", "past the end"},
        {"?page=2", "past the end"},
        {"?q=50%25", "Showing 1–1 of 1"},
        {"?q=a_b", "Showing 1–1 of 1"},
        {"?q=%5C", "Showing 1–1 of 1"},
        {"?q=%27", "Showing 1–1 of 1"},
        {"?q=%22best%22", "Showing 1–1 of 1"},
        {"?q=" + std::string(1000, 'z'), "No foods found"},
        {"?q=%3Cscript%3E", "No foods found"},
        {"?source=INDB", "Showing 1–1 of 1"},
        {"?source=%27%3B%20DROP%20TABLE%20dishes%3B", "No foods found"},
        {"?category=Fats%20%26%20Oils&q=%20%20ghee%20", "Showing 1–1 of 1"},
        {"?q=%FF%FE", "No foods found"},
    };
    for (const auto& k : cases) {
        auto res = get("/foods" + k.query);
        ASSERT_TRUE(res) << k.query;
        EXPECT_EQ(res->status, 200) << k.query;
        EXPECT_TRUE(has(res->body, k.expect)) << k.query.substr(0, 40) << " lacks " << k.expect;
        EXPECT_FALSE(has(res->body, "<script>")) << k.query;
    }
    EXPECT_FALSE(dish(c_.curd_rice).is_null());
}

TEST_F(FoodsHttp, ListPageEmbedsThePanelDataAndMeasures) {
    auto res = get("/foods?q=pulao");
    ASSERT_EQ(res->status, 200);
    EXPECT_TRUE(has(res->body, "data-food-key=\"d" + id(c_.pulao) + "\""));
    EXPECT_TRUE(has(res->body, "\"reference_unit\":\"g\""));
    EXPECT_TRUE(has(res->body, "\"calories\":156.0"));
    EXPECT_TRUE(has(res->body, "1 katori (small)"));  // seeded at start
    EXPECT_TRUE(has(res->body, "density-med"));
}

TEST_F(FoodsHttp, FoodDetail) {
    auto ing = get("/foods/detail/anything/" + id(c_.grain));
    ASSERT_EQ(ing->status, 200);
    const Json i = body(ing);
    EXPECT_EQ(i["type"], "ingredient");
    EXPECT_EQ(i["name"], "Basmati grain");
    EXPECT_EQ(i["category"], "cereal");  // the stored coarse category
    // A food opened from an address finds its household measures by the group the list shows.
    EXPECT_EQ(i["display_category"], "Cereals & Millets");
    EXPECT_EQ(i["source"], "IFCT");
    EXPECT_EQ(i["verified"], 1);
    EXPECT_TRUE(i["vit_d_ug"].is_null());
    EXPECT_EQ(i.size(), 33u + 15u);
    EXPECT_EQ(i["local_names"], Json::array());

    const Json d = body(get("/foods/detail/dish/" + id(c_.pulao)));
    EXPECT_EQ(d["calories"], 156.0);
    EXPECT_EQ(d["nutrition_basis"], "per_100g");
    EXPECT_EQ(d["reference_amount"], 100);
    EXPECT_EQ(d["serving_grams"], 250.0);
    EXPECT_EQ(d["category"], "Rice Dishes");
    EXPECT_EQ(body(get("/foods/detail/dish/" + id(c_.unverified)))["source"], "Unverified");
    EXPECT_EQ(body(get("/foods/detail/dish/" + id(c_.unverified)))["verified"], 0);
    EXPECT_FALSE(d.contains("piece"));
    // A dish served in pieces brings its own piece for the panel's measures.
    const long long idli = test_support::insert_dish(*conn_, {{"name", "Idli"}, {"serving_desc", "4 idli"}, {"serving_grams", 100}});
    EXPECT_EQ(body(get("/foods/detail/dish/" + std::to_string(idli)))["piece"],
              (Json{{"label", "1 idli"}, {"grams", 25.0}, {"kind", "idli"}}));

    for (const char* missing : {"/foods/detail/dish/999999", "/foods/detail/ingredient/999999",
                                "/foods/detail/dish/99999999999999999999999"}) {
        auto res = get(missing);
        ASSERT_TRUE(res) << missing;
        EXPECT_EQ(res->status, 404) << missing;
        if (res->get_header_value("Content-Type").find("json") != std::string::npos)
            EXPECT_EQ(body(res), Json({{"error", "not found"}})) << missing;
    }
    EXPECT_EQ(body(get("/foods/detail/dish/999999")), Json({{"error", "not found"}}));
}

TEST_F(FoodsHttp, QuickCustomFood) {
    for (const char* bad : {"not json", "", "[1,2]", "{\"name\": \"  \"}", "{\"name\": 7}"}) {
        auto res = s_.client().Post("/foods/custom", bad, "text/plain");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << bad;
        EXPECT_EQ(body(res), Json({{"error", "name required"}})) << bad;
    }
    auto res = post_json("/foods/custom", R"({"name": "Sprout chaat", "calories": "120", "verified": false})");
    ASSERT_EQ(res->status, 200);
    const Json e = body(res);
    EXPECT_EQ(e["name"], "Sprout chaat");
    EXPECT_EQ(e["verified"], 0);
    EXPECT_EQ(e["nutrition"]["calories"], 120.0);
    EXPECT_EQ(dish(e["id"])["source"], "Custom");
}

TEST_F(FoodsHttp, RenameDish) {
    const std::string custom = "/foods/dishes/" + id(c_.jeera_rice) + "/rename";
    for (const char* bad : {R"({"name": "  "})", R"({"name": 5})", "[]", "nonsense"}) {
        auto res = post_json(custom, bad);
        EXPECT_EQ(res->status, 400) << bad;
        EXPECT_EQ(body(res), Json({{"error", "name required"}}));
    }
    auto indb = post_json("/foods/dishes/" + id(c_.curd_rice) + "/rename", R"({"name": "Dahi chawal"})");
    EXPECT_EQ(indb->status, 404);
    EXPECT_EQ(body(indb), Json({{"error", "Custom dish not found"}}));
    EXPECT_EQ(post_json("/foods/dishes/999999/rename", R"({"name": "x"})")->status, 404);
    auto ok = post_json(custom, R"({"name": "  Zeera rice  "})");
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(body(ok), Json({{"success", true}, {"name", "Zeera rice"}}));
}

TEST_F(FoodsHttp, DishCreationAsJson) {
    auto bad = post_json("/foods/dishes/new", R"({"name": "   "})");
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(body(bad), Json({{"error", "Dish name is required."}}));
    EXPECT_EQ(post_json("/foods/dishes/new", "{broken")->status, 400);

    auto res = post_json("/foods/dishes/new", R"({"name": " Khichdi ", "serving_desc": "", "ingredient_ids": [)" +
                                                  id(c_.grain) + R"(, "x"], "quantities": ["150", 5]})");
    ASSERT_EQ(res->status, 200);
    const Json b = body(res);
    EXPECT_EQ(b["success"], true);
    const Json& d = b["dish"];
    EXPECT_EQ(d["name"], "Khichdi");
    EXPECT_EQ(d["serving_desc"], "1 serving");
    EXPECT_EQ(d["meal_type"], "any");
    EXPECT_EQ(d["seasoning"], false);
    EXPECT_EQ(d["source"], "Custom");
    EXPECT_EQ(d["verified"], 1);
    EXPECT_EQ(d["nutrition"]["calories"], 180.0);  // 150 g of 120 kcal/100 g
    EXPECT_EQ(d["category"], "Rice Dishes");
}

TEST_F(FoodsHttp, DishFormSaves) {
    auto blank = post_form("/foods/dishes/new", "name=++&ingredient_id=1&quantity_g=10");
    ASSERT_EQ(blank->status, 302);
    EXPECT_TRUE(has(blank->get_header_value("Location"), "/foods/dishes/new"));
    EXPECT_TRUE(has(follow(blank), "Dish name is required."));

    auto added = post_form("/foods/dishes/new", "name=Ghee+rice&veg=1&meal_type=lunch&serving_grams=abc&ingredient_id=" +
                                                    id(c_.grain) + "&quantity_g=100&ingredient_id=" + id(c_.ghee) +
                                                    "&quantity_g=10");
    EXPECT_TRUE(has(follow(added), "Dish added."));
    const Json row = rows::query_one(*conn_, "SELECT * FROM dishes WHERE name = 'Ghee rice'");
    ASSERT_FALSE(row.is_null());
    EXPECT_EQ(row["serving_grams"], 100.0);
    EXPECT_EQ(row["meal_type"], "lunch");
    EXPECT_EQ(rows::query(*conn_, "SELECT * FROM recipe_items WHERE dish_id = ?", Json::array({row["id"]})).size(), 2u);

    EXPECT_EQ(get("/foods/dishes/" + id(c_.pulao) + "/edit")->status, 200);
    EXPECT_EQ(get("/foods/dishes/new?name=%3Cb%3E")->status, 200);
    EXPECT_FALSE(has(get("/foods/dishes/new?name=%3Cb%3E")->body, "value=\"<b>\""));
    auto missing = get("/foods/dishes/999999/edit");
    EXPECT_TRUE(has(follow(missing), "Dish not found."));

    auto updated = post_form("/foods/dishes/" + id(c_.unverified) + "/edit",
                             "name=Quick+poha&veg=on&ingredient_id=" + id(c_.grain) + "&quantity_g=50");
    EXPECT_TRUE(has(follow(updated), "Dish updated."));
    EXPECT_EQ(dish(c_.unverified)["verified"], 1);
    auto blank_edit = post_form("/foods/dishes/" + id(c_.unverified) + "/edit", "name=");
    EXPECT_TRUE(has(blank_edit->get_header_value("Location"), "/foods/dishes/" + id(c_.unverified) + "/edit"));
}

TEST_F(FoodsHttp, DeletingDishes) {
    EXPECT_TRUE(has(follow(post_form("/foods/dishes/" + id(c_.pulao) + "/delete", "")), "Dish deleted."));
    EXPECT_TRUE(dish(c_.pulao).is_null());
    EXPECT_TRUE(has(follow(post_form("/foods/dishes/999999/delete", "")), "Dish deleted."));

    const long long client = test_support::insert_client(*conn_);
    const long long plan = test_support::insert_plan(*conn_, client);
    test_support::insert_row(*conn_, "plan_meals", {{"plan_id", plan}, {"day_number", 1}, {"meal_slot", "lunch"},
                                                    {"dish_id", c_.jeera_rice}, {"quantity_g", 1.0}});
    auto refused = post_form("/foods/dishes/" + id(c_.jeera_rice) + "/delete", "");
    EXPECT_TRUE(has(follow(refused), "This dish is used in 1 diet plan(s); remove it there first."));
    EXPECT_FALSE(dish(c_.jeera_rice).is_null());
}

TEST_F(FoodsHttp, IngredientsListRedirectsToTheUnifiedList) {
    auto with_q = get("/foods/ingredients?q=dal");
    EXPECT_EQ(with_q->status, 302);
    EXPECT_TRUE(has(with_q->get_header_value("Location"), "/foods?q=dal"));
    auto without = get("/foods/ingredients");
    EXPECT_TRUE(has(without->get_header_value("Location"), "/foods?q="));
}

TEST_F(FoodsHttp, IngredientCreationAsJsonAlsoMakesAPlanFood) {
    auto bad = post_json("/foods/ingredients/new", R"({"name": ""})");
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(body(bad), Json({{"error", "Ingredient name is required."}}));

    auto res = post_json("/foods/ingredients/new",
                         R"({"name": "Kodo millet", "category": "cereal", "veg": true, "calories": 353, "protein_g": "8.3"})");
    ASSERT_EQ(res->status, 200);
    const Json b = body(res);
    EXPECT_EQ(b["success"], true);
    EXPECT_EQ(b["ingredient"]["source"], "Custom");
    EXPECT_EQ(b["ingredient"]["food_group"], "Cereals & Millets");
    EXPECT_EQ(b["dish"]["serving_desc"], "1 serving (100g)");
    EXPECT_EQ(b["dish"]["nutrition"]["protein_g"], 8.3);
    EXPECT_EQ(b["ing_entry"]["sodium_mg"], 0.0);
    EXPECT_EQ(b["ing_entry"]["id"], b["ingredient"]["id"]);
    const Json d = dish(b["dish"]["id"]);
    EXPECT_EQ(d["serving_grams"], 100.0);
    EXPECT_EQ(d["source"], "Custom");
    EXPECT_EQ(rows::query(*conn_, "SELECT id FROM ingredients WHERE name = 'Kodo millet'").size(), 1u);
}

TEST_F(FoodsHttp, IngredientForms) {
    auto blank = post_form("/foods/ingredients/new?name=Pre", "name=+");
    EXPECT_EQ(blank->status, 400);
    EXPECT_TRUE(has(blank->body, "Ingredient name is required."));
    EXPECT_TRUE(has(blank->body, "value=\"Pre\""));

    auto added = post_form("/foods/ingredients/new", "name=Amla&category=fruit&veg=1&calories=58&protein_g=x");
    EXPECT_TRUE(has(follow(added), "Ingredient added."));
    const Json amla = rows::query_one(*conn_, "SELECT * FROM ingredients WHERE name = 'Amla'");
    EXPECT_EQ(amla["food_group"], "Fruits");
    EXPECT_EQ(amla["protein_g"], 0.0);

    EXPECT_EQ(get("/foods/ingredients/" + id(c_.ghee) + "/edit")->status, 200);
    EXPECT_TRUE(has(follow(get("/foods/ingredients/999999/edit")), "Ingredient not found."));
    auto blank_edit = post_form("/foods/ingredients/" + id(c_.ghee) + "/edit", "name=");
    EXPECT_EQ(blank_edit->status, 400);
    EXPECT_TRUE(has(blank_edit->body, "value=\"Ghee\""));
    auto updated = post_form("/foods/ingredients/" + id(c_.ghee) + "/edit", "name=Desi+ghee&category=fat&calories=900");
    EXPECT_TRUE(has(follow(updated), "Ingredient updated."));

    auto refused = post_form("/foods/ingredients/" + id(c_.ghee) + "/delete", "");
    EXPECT_TRUE(has(follow(refused), "This ingredient is used in 1 dish(es); remove it there first."));
    EXPECT_FALSE(rows::query_one(*conn_, "SELECT id FROM ingredients WHERE id = ?", {c_.ghee}).is_null());
    EXPECT_TRUE(has(follow(post_form("/foods/ingredients/" + id(c_.axb) + "/delete", "")), "Ingredient deleted."));
}

// An amount no food can hold would be stored and swamp every total and page it joins: each
// form refuses it with the field named and stores nothing.
TEST_F(FoodsHttp, AbsurdAmountsAreRefusedAndNothingIsStored) {
    const std::string grain = id(c_.grain);
    const struct {
        std::string path, form, message;
    } cases[] = {
        {"/foods/ingredients/new", "name=Huge&calories=1e300", "Energy must be between 0 and 100000."},
        {"/foods/ingredients/new", "name=Huge&sodium_mg=-5", "Sodium must be between 0 and 100000."},
        {"/foods/ingredients/" + id(c_.ghee) + "/edit", "name=Huge&fat_g=100001", "Total Fat must be between 0 and 100000."},
        {"/foods/dishes/new", "name=Huge&serving_grams=1e300", "Serving grams must be between 0 and 100000."},
        {"/foods/dishes/new", "name=Huge&ingredient_id=" + grain + "&quantity_g=1e300",
         "Ingredient grams must be between 0 and 100000."},
        {"/foods/dishes/" + id(c_.pulao) + "/edit", "name=Huge&ingredient_id=" + grain + "&quantity_g=-5",
         "Ingredient grams must be between 0 and 100000."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.form);
        auto res = post_form(c.path, c.form);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_TRUE(has(res->body, c.message)) << res->body.substr(0, 400);
        EXPECT_TRUE(rows::query(*conn_, "SELECT id FROM ingredients WHERE name = 'Huge'").empty());
        EXPECT_TRUE(rows::query(*conn_, "SELECT id FROM dishes WHERE name = 'Huge'").empty());
    }
    auto custom = post_json("/foods/custom", R"({"name": "Huge", "calories": 1e300})");
    EXPECT_EQ(custom->status, 400);
    EXPECT_TRUE(rows::query(*conn_, "SELECT id FROM dishes WHERE name = 'Huge'").empty());
    // The largest real values still save: table salt's sodium.
    auto salt = post_form("/foods/ingredients/new", "name=Salt&sodium_mg=39300");
    EXPECT_TRUE(has(follow(salt), "Ingredient added."));
}

TEST_F(FoodsHttp, PortionSettingsRoutes) {
    auto page = get("/settings");
    ASSERT_EQ(page->status, 200);
    EXPECT_TRUE(has(page->body, "1 katori (small)"));

    const Json rows_now = rows::query(*conn_, "SELECT id, label, grams, unit, applies_to FROM portions ORDER BY sort_order");
    ASSERT_EQ(rows_now.size(), 18u);
    Json submitted = rows_now;
    submitted[0]["label"] = "1 small katori";
    auto ok = post_json("/settings/portions/save", Json({{"portions", submitted}, {"deleted_ids", Json::array()}}).dump());
    ASSERT_EQ(ok->status, 200);
    EXPECT_EQ(body(ok)["ok"], true);
    EXPECT_EQ(body(ok)["portions"][0]["label"], "1 small katori");

    submitted[1]["unit"] = "oz";
    auto bad = post_json("/settings/portions/save", Json({{"portions", submitted}}).dump());
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(body(bad), Json({{"ok", false}, {"error", "Choose g or ml for \"1 katori (medium)\"."}}));
    EXPECT_EQ(body(post_json("/settings/portions/save", "garbage"))["error"], "Add at least one food measurement.");

    Json stale = rows_now;
    stale.erase(5);
    auto conflict = post_json("/settings/portions/save", Json({{"portions", stale}}).dump());
    EXPECT_EQ(conflict->status, 409);
    EXPECT_EQ(body(conflict)["error"], "Food measurements changed elsewhere. Refresh and try again.");

    auto restored = post_form("/settings/portions/restore", "");
    ASSERT_EQ(restored->status, 302);
    EXPECT_TRUE(has(restored->get_header_value("Location"), "/settings#portions"));
    EXPECT_TRUE(has(follow(restored), "Default food measurements restored."));
    EXPECT_EQ(rows::query_one(*conn_, "SELECT label FROM portions ORDER BY sort_order")["label"], "1 katori (small)");
}

}  // namespace
