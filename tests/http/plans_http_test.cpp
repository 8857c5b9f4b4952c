#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "support/fixtures.hpp"
#include "support/test_app.hpp"

using test_support::TestServer;

namespace {

struct Answer {
    int status = 0;
    Json body;
    std::string location;
};

// The real application with one client, a 7-day plan and a few foods.
struct PlansServer {
    TestServer server;
    long long client = 0, plan = 0, dish = 0, other = 0, ingredient = 0, recipe = 0;

    PlansServer() {
        auto c = data_store::get_conn();
        client = test_support::insert_client(*c, {{"name", "Meera"}});
        plan = test_support::insert_plan(*c, client, {{"days", 7}});
        dish = test_support::insert_dish(*c, {{"name", "Veg pulao"}, {"serving_grams", 250}});
        other = test_support::insert_dish(*c, {{"name", "Aloo gobi"}, {"source", "INDB"}});
        ingredient = test_support::insert_ingredient(*c, {{"name", "Ragi flour"}, {"source", "IFCT"}});
        recipe = test_support::insert_recipe(*c, {{"name", "Aloo paratha"}, {"energy_kcal", 250.0}});
    }

    Answer send(const std::string& path, const std::string& body) {
        auto res = server.client().Post(path, body, "application/json");
        if (!res) return {};
        return {res->status, Json::parse(res->body, nullptr, false), res->get_header_value("Location")};
    }
    Answer post(const std::string& path, const Json& body) { return send(path, body.dump()); }
    Answer get(const std::string& path) {
        auto res = server.client().Get(path, {{"Accept", "application/json"}});
        if (!res) return {};
        return {res->status, Json::parse(res->body, nullptr, false), ""};
    }
    std::string save_path() const { return "/plans/" + std::to_string(plan) + "/save"; }
    Json items() {
        auto c = data_store::get_conn();
        return rows::query(*c, "SELECT * FROM plan_meals WHERE plan_id = ? ORDER BY id", {plan});
    }
    Json plan_row(long long id) {
        auto c = data_store::get_conn();
        return rows::query_one(*c, "SELECT * FROM diet_plans WHERE id = ?", {id});
    }
};

Json error(const std::string& message) { return {{"ok", false}, {"error", message}}; }

TEST(PlansHttp, CreateRefusesEachBadFieldWithItsMessage) {
    PlansServer s;
    const std::string long_name = std::string(60, 'a') + "    " + std::string(61, 'b');  // 122 after collapsing
    const struct {
        const char* name;
        std::string body;
        int status;
        const char* message;
    } cases[] = {
        {"not an object", "[1]", 400, "Invalid plan details."},
        {"not json", "{oops", 400, "Invalid plan details."},
        {"no client", Json{{"days", 7}}.dump(), 400, "Choose a client and valid plan schedule."},
        {"days as words", Json{{"client_id", s.client}, {"days", "week"}}.dump(), 400,
         "Choose a client and valid plan schedule."},
        {"unknown client", Json{{"client_id", 9999}, {"days", 7}}.dump(), 404, "The selected client no longer exists."},
        {"5 days", Json{{"client_id", s.client}, {"days", 5}}.dump(), 400, "Choose a valid duration and start day."},
        {"start day 7", Json{{"client_id", s.client}, {"days", 7}, {"start_day", 7}}.dump(), 400,
         "Choose a valid duration and start day."},
        {"name a number", Json{{"client_id", s.client}, {"days", 7}, {"name", 5}}.dump(), 400, "Enter a valid plan name."},
        {"name too long", Json{{"client_id", s.client}, {"days", 7}, {"name", long_name}}.dump(), 400,
         "Plan name must be 120 characters or fewer."},
    };
    for (const auto& c : cases) {
        const Answer a = s.send("/plans/new", c.body);
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.body, error(c.message)) << c.name;
    }
    auto conn = data_store::get_conn();
    EXPECT_EQ(rows::query_one(*conn, "SELECT COUNT(*) AS n FROM diet_plans")["n"], 1);
}

TEST(PlansHttp, CreateNamesThePlanAfterTheClientAndOpensTheBuilder) {
    PlansServer s;
    const Answer a = s.post("/plans/new", Json{{"client_id", std::to_string(s.client)}, {"days", 14}, {"start_day", 2}, {"name", "  "}});
    ASSERT_EQ(a.status, 201);
    EXPECT_EQ(a.body["ok"], true);
    const std::string redirect = a.body["redirect"];
    const long long id = std::stoll(redirect.substr(7));
    EXPECT_EQ(redirect, "/plans/" + std::to_string(id) + "/edit");
    const Json row = s.plan_row(id);
    EXPECT_EQ(row["name"], "Meera's Diet Plan");
    EXPECT_EQ(row["days"], 14);
    EXPECT_EQ(Json::parse(row["day_labels_json"].get<std::string>())[0], "Wednesday");

    const Answer named = s.post("/plans/new", Json{{"client_id", s.client}, {"days", 7}, {"name", "  Summer   cut "}});
    ASSERT_EQ(named.status, 201);
    EXPECT_EQ(s.plan_row(std::stoll(named.body["redirect"].get<std::string>().substr(7)))["name"], "Summer cut");
}

TEST(PlansHttp, SaveStoresTheWholePlan) {
    PlansServer s;
    const Json body = {
        {"meals", Json::array({Json{{"day", 1}, {"slot", "lunch"}, {"dish_id", s.dish}, {"servings", 2}},
                               Json{{"day", 2}, {"slot", "dinner"}, {"dish_id", s.other}, {"measure_label", "1 katori"},
                                    {"measure_quantity", 1.5}, {"measure_grams", 100}, {"measure_unit", "g"}}})},
        {"days", 7},
        {"meal_times", {{"lunch", "13:30"}}},
        {"guidelines", Json::array({"Walk daily"})},
        {"day_notes", {{"1", "Fasting day"}}},
        {"notes", Json::array({Json{{"day", 1}, {"slot", "lunch"}, {"note", "Less oil"}}})},
    };
    const Answer a = s.post(s.save_path(), body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, (Json{{"ok", true}}));
    const Json items = s.items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1]["quantity_g"], 1.5);
    const Json row = s.plan_row(s.plan);
    EXPECT_EQ(row["meal_times_json"], "{\"lunch\":\"13:30\"}");
    EXPECT_EQ(row["guidelines_json"], "[\"Walk daily\"]");
    EXPECT_EQ(row["day_notes_json"], "{\"1\":\"Fasting day\"}");
    auto c = data_store::get_conn();
    EXPECT_EQ(rows::query_one(*c, "SELECT note FROM plan_meal_notes WHERE plan_id = ?", {s.plan})["note"], "Less oil");
}

TEST(PlansHttp, RefusedSavesChangeNothing) {
    PlansServer s;
    ASSERT_EQ(s.post(s.save_path(), Json{{"meals", Json::array({Json{{"day", 1}, {"slot", "lunch"}, {"dish_id", s.dish}}})}}).status,
              200);
    const Json before = s.items();
    const Json plan_before = s.plan_row(s.plan);
    std::string deep;
    for (int i = 0; i < 200; ++i) deep += "[";
    for (int i = 0; i < 200; ++i) deep += "]";
    const std::string bad_measure =
        Json{{"meals", Json::array({Json{{"day", 1}, {"slot", "lunch"}, {"dish_id", s.dish}, {"measure_label", "1 cup"},
                                         {"measure_quantity", 2}, {"measure_grams", 6000}, {"measure_unit", "g"}}})},
             {"days", 3}, {"meal_times", {{"lunch", "13:00"}}},
             {"notes", Json::array({Json{{"day", 1}, {"slot", "lunch"}, {"note", "x"}}})}}
            .dump();
    const std::pair<const char*, std::string> cases[] = {
        {"notes not a list", R"({"notes": "x"})"},
        {"meals not a list", R"({"meals": {"1": []}})"},
        {"meals null", R"({"meals": null})"},
        {"body a list", "[]"},
        {"body a string", "\"meals\""},
        {"garbled", "{\"meals\": [1, 2"},
        {"NaN", R"({"meals": [{"day": 1, "slot": "lunch", "dish_id": 1, "servings": NaN}]})"},
        {"nested past the limit", deep},
        {"invalid measure", bad_measure},
        {"servings past any plate", R"({"meals": [{"day": 1, "slot": "lunch", "dish_id": )" + std::to_string(s.dish) +
                                        R"(, "servings": 1e300}]})"},
        {"an alternative's servings past any plate",
         R"({"meals": [{"day": 1, "slot": "lunch", "dish_id": )" + std::to_string(s.dish) +
             R"(, "alternatives": [{"dish_id": )" + std::to_string(s.dish) + R"(, "servings": 1001}]}]})"},
    };
    for (const auto& [name, body] : cases) {
        const Answer a = s.send(s.save_path(), body);
        EXPECT_EQ(a.status, 400) << name;
        EXPECT_EQ(a.body, error("Invalid plan data.")) << name;
        EXPECT_EQ(s.items(), before) << name;
        EXPECT_EQ(s.plan_row(s.plan), plan_before) << name;
    }
    auto c = data_store::get_conn();
    EXPECT_EQ(rows::query_one(*c, "SELECT COUNT(*) AS n FROM plan_meal_notes")["n"], 0);
    EXPECT_EQ(s.post("/plans/9999/save", Json::object()).body, error("Plan not found."));
    EXPECT_EQ(s.post("/plans/9999/save", Json::object()).status, 404);
    EXPECT_EQ(s.post("/plans/99999999999999999999999/save", Json::object()).status, 404);
}

// Only an explicit empty list clears a plan: a body that lost its list (empty, or a misspelt
// key) keeps the items and still saves what it does carry.
TEST(PlansHttp, ASaveWithoutAMealsListKeepsTheItems) {
    PlansServer s;
    const Json labels = Json::array({"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"});
    ASSERT_EQ(s.post(s.save_path(), Json{{"meals", Json::array({Json{{"day", 1}, {"slot", "lunch"}, {"dish_id", s.dish}},
                                                                 Json{{"day", 7}, {"slot", "dinner"}, {"dish_id", s.other}}})},
                                         {"day_labels", labels}})
                  .status,
              200);
    const Json before = s.items();
    const struct {
        const char* what;
        Json body;
    } cases[] = {
        {"an empty body", Json::object()},
        {"a misspelt key", Json{{"meal", Json::array()}}},
        {"labels null", Json{{"day_labels", nullptr}, {"guidelines", Json::array({"Walk daily"})}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.post(s.save_path(), c.body).status, 200) << c.what;
        EXPECT_EQ(s.items(), before) << c.what;
        EXPECT_EQ(s.plan_row(s.plan)["day_labels_json"], labels.dump()) << c.what;
    }
    EXPECT_EQ(s.plan_row(s.plan)["guidelines_json"], "[\"Walk daily\"]") << "what the body carries is saved";

    ASSERT_EQ(s.post(s.save_path(), Json{{"days", 3}}).status, 200);
    EXPECT_EQ(s.items().size(), 1u) << "a shorter plan drops only the days it no longer has";
    ASSERT_EQ(s.post(s.save_path(), Json{{"meals", Json::array()}}).status, 200);
    EXPECT_EQ(s.items().size(), 0u);
}

TEST(PlansHttp, LargeAndOddSavesNeverFail) {
    PlansServer s;
    Json meals = Json::array();
    for (int i = 0; i < 10000; ++i)
        meals.push_back({{"day", 1 + i % 10}, {"slot", "lunch"}, {"dish_id", i % 3 ? Json(s.dish) : Json(std::to_string(s.other))},
                         {"servings", i % 7 ? Json(1) : Json("2")}, {"custom_name", i % 5 ? Json(nullptr) : Json(Json::array())}});
    const Answer a = s.post(s.save_path(), Json{{"meals", meals}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(s.items().size(), 7000u);  // days 8 to 10 lie beyond the plan
    const Answer odd = s.post(s.save_path(), Json{{"meals", Json::array({Json{{"day", 1e300}, {"slot", "lunch"}, {"dish_id", -1}},
                                                                          Json{{"day", "1"}, {"slot", {{"x", 1}}}, {"dish_id", s.dish}},
                                                                          Json{{"day", 1}, {"slot", "lunch"}, {"dish_id", 1e20}}})},
                                                  {"days", Json::array()}, {"day_labels", 7}, {"meal_times", "x"},
                                                  {"guidelines", {{"a", 1}}}, {"day_notes", Json::array({1})}});
    EXPECT_EQ(odd.status, 200);
    EXPECT_EQ(s.items().size(), 0u);
}

TEST(PlansHttp, StatusDuplicateAndDelete) {
    PlansServer s;
    const std::string base = "/plans/" + std::to_string(s.plan);
    EXPECT_EQ(s.post(base + "/status", Json{{"status", "archived"}}).body, error("Choose Draft, Active or Completed."));
    EXPECT_EQ(s.send(base + "/status", "nonsense").status, 400);
    const Answer missing = s.post("/plans/9999/status", Json{{"status", "active"}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, error("Plan not found."));
    EXPECT_EQ(s.post(base + "/status", Json{{"status", "active"}}).body, (Json{{"ok", true}, {"status", "active"}}));
    EXPECT_EQ(s.plan_row(s.plan)["status"], "active");

    const Answer nowhere = s.send("/plans/9999/duplicate", "");
    EXPECT_EQ(nowhere.status, 302);
    EXPECT_EQ(nowhere.location, "/plans");
    const Answer copy = s.send(base + "/duplicate", "");
    ASSERT_EQ(copy.status, 302);
    const long long copy_id = std::stoll(copy.location.substr(7));
    EXPECT_EQ(copy.location, "/plans/" + std::to_string(copy_id) + "/edit");
    EXPECT_EQ(s.plan_row(copy_id)["status"], "draft");

    {
        // A plan whose client row is gone (kept by an older database) is copied without one.
        auto c = data_store::get_conn();
        c->exec("PRAGMA foreign_keys = OFF");
        const long long orphan = test_support::insert_plan(*c, 4242, {{"days", 3}});
        c->exec("PRAGMA foreign_keys = ON");
        const Answer orphan_copy = s.send("/plans/" + std::to_string(orphan) + "/duplicate", "");
        ASSERT_EQ(orphan_copy.status, 302);
        const long long orphan_copy_id = std::stoll(orphan_copy.location.substr(7));
        EXPECT_TRUE(s.plan_row(orphan_copy_id)["client_id"].is_null());
        EXPECT_EQ(s.plan_row(orphan_copy_id)["days"], 3);
    }

    const Answer deleted = s.send(base + "/delete", "");
    EXPECT_EQ(deleted.status, 302);
    EXPECT_EQ(deleted.location, "/plans");
    EXPECT_TRUE(s.plan_row(s.plan).is_null());
    EXPECT_EQ(s.send(base + "/delete", "").status, 302);
}

TEST(PlansHttp, SavedMeals) {
    PlansServer s;
    const Json refused = error("A name and at least one food are required.");
    EXPECT_EQ(s.post("/plans/saved-meals", Json{{"name", ""}, {"items", Json::array({Json{{"dish_id", s.dish}}})}}).body, refused);
    EXPECT_EQ(s.post("/plans/saved-meals", Json{{"name", "Breakfast"}, {"items", "x"}}).body, refused);
    EXPECT_EQ(s.send("/plans/saved-meals", "[]").status, 400);
    const Answer bad = s.post("/plans/saved-meals",
                              Json{{"name", "Breakfast"}, {"items", Json::array({Json{{"dish_id", s.dish}, {"measure_label", "1 cup"},
                                                                                       {"measure_quantity", 1}, {"measure_grams", 0},
                                                                                       {"measure_unit", "g"}}})}});
    EXPECT_EQ(bad.status, 400);
    const Answer ok = s.post("/plans/saved-meals", Json{{"name", "Breakfast"}, {"items", Json::array({Json{{"dish_id", s.dish}}})}});
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body["ok"], true);
    EXPECT_EQ(ok.body["meal"]["name"], "Breakfast");
    EXPECT_EQ(ok.body["meal"]["items"], Json::array({Json{{"dish_id", s.dish}, {"servings", 1.0}}}));
    const std::string del = "/plans/saved-meals/" + std::to_string(ok.body["meal"]["id"].get<long long>()) + "/delete";
    EXPECT_EQ(s.send(del, "").body, (Json{{"ok", true}}));
    EXPECT_EQ(s.send(del, "").body, (Json{{"ok", true}}));
}

TEST(PlansHttp, PickerSearchAndDishEntries) {
    PlansServer s;
    const Answer found = s.get("/plans/picker-search?q=aloo");
    ASSERT_EQ(found.status, 200);
    EXPECT_EQ(found.body["ids"], Json::array({s.other, 10000000 + s.recipe}));
    EXPECT_EQ(found.body["results"][1]["item_type"], "recipe");
    EXPECT_EQ(s.get("/plans/picker-search").body,
              (Json{{"ids", Json::array()}, {"ingredients", Json::object()}, {"ranks", Json::object()}}));

    {
        auto c = data_store::get_conn();
        for (int i = 0; i < 6; ++i) test_support::insert_dish(*c, {{"name", "Dish " + std::to_string(i)}});
    }
    const Answer entries = s.get("/plans/dish-entries?ids=5,abc,10000000,%207%20,-1,0");
    ASSERT_EQ(entries.status, 200);
    Json keys = Json::array();
    for (const auto& [k, v] : entries.body["dishes"].items()) keys.push_back(k);
    EXPECT_EQ(keys, Json::array({"5", "7"}));
    EXPECT_EQ(s.get("/plans/dish-entries?ids=abc").body, (Json{{"dishes", Json::object()}}));
    EXPECT_EQ(s.get("/plans/dish-entries").body, (Json{{"dishes", Json::object()}}));
}

// The practice's name for a food, set from the builder, names it on the plan's own pages and
// in its PDF; the route refuses what it cannot keep.
TEST(PlansHttp, APracticeNameForAFoodNamesItOnEveryPageOfThePlan) {
    PlansServer s;
    ASSERT_EQ(s.post(s.save_path(), {{"meals", Json::array({{{"day", 1}, {"slot", "lunch"}, {"dish_id", s.dish}, {"servings", 1}}})}}).status, 200);
    const std::string route = "/plans/food-names/" + std::to_string(s.dish);
    const Answer set = s.post(route, {{"name", "Pulao (home style)"}});
    ASSERT_EQ(set.status, 200);
    EXPECT_EQ(set.body["practice_name"], "Pulao (home style)");
    EXPECT_EQ(set.body["catalog_name"], "Veg pulao");

    const std::string plan = "/plans/" + std::to_string(s.plan);
    for (const std::string page : {plan, plan + "/print", plan + "/edit"}) {
        auto res = s.server.client().Get(page);
        ASSERT_TRUE(res) << page;
        EXPECT_NE(res->body.find("Pulao (home style)"), std::string::npos) << page;
    }

    EXPECT_EQ(s.post(route, {{"name", std::string(201, 'x')}}).status, 400);
    EXPECT_EQ(s.send(route, "not json").status, 400);
    EXPECT_EQ(s.post("/plans/food-names/999999", {{"name", "X"}}).status, 404);
    const Answer back = s.post(route, {{"name", nullptr}});
    EXPECT_EQ(back.body["name"], "Veg pulao");
    EXPECT_TRUE(back.body["practice_name"].is_null());
}

TEST(PlansHttp, RecipesAndIngredientsBecomeDishesOnce) {
    PlansServer s;
    const Answer first = s.post("/plans/recipe-to-dish", Json{{"recipe_id", s.recipe}});
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body["nutrition_basis"], "per_serving");
    EXPECT_EQ(s.post("/plans/recipe-to-dish", Json{{"recipe_id", std::to_string(s.recipe)}}).body["id"], first.body["id"]);
    EXPECT_EQ(s.post("/plans/recipe-to-dish", Json{{"recipe_id", "abc"}}).body, error("Invalid recipe."));
    EXPECT_EQ(s.send("/plans/recipe-to-dish", "[]").status, 400);
    const Answer no_recipe = s.post("/plans/recipe-to-dish", Json{{"recipe_id", 9999}});
    EXPECT_EQ(no_recipe.status, 404);
    EXPECT_EQ(no_recipe.body, error("Recipe not found."));

    const Answer wrapped = s.post("/plans/ingredient-to-dish", Json{{"ingredient_id", s.ingredient}});
    ASSERT_EQ(wrapped.status, 200);
    EXPECT_EQ(wrapped.body["item_type"], "ingredient");
    EXPECT_EQ(wrapped.body["_ingredient"], s.ingredient);
    EXPECT_EQ(s.post("/plans/ingredient-to-dish", Json{{"ingredient_id", s.ingredient}}).body["id"], wrapped.body["id"]);
    EXPECT_EQ(s.post("/plans/ingredient-to-dish", Json{{"ingredient_id", nullptr}}).body, error("Invalid ingredient."));
    const Answer no_ing = s.post("/plans/ingredient-to-dish", Json{{"ingredient_id", 9999}});
    EXPECT_EQ(no_ing.status, 404);
    EXPECT_EQ(no_ing.body, error("Ingredient not found."));
}

}  // namespace

namespace {

TEST(PlansHttp, ConcurrentSavesOfOnePlanEndAsOneOfThem) {
    PlansServer s;
    auto payload = [&](long long dish, int n) {
        Json meals = Json::array();
        for (int i = 0; i < n; ++i) meals.push_back({{"day", 1 + i % 7}, {"slot", "lunch"}, {"dish_id", dish}});
        return Json{{"meals", meals}, {"notes", Json::array({Json{{"day", 1}, {"slot", "lunch"}, {"note", std::to_string(n)}}})}}.dump();
    };
    const std::string a = payload(s.dish, 40), b = payload(s.other, 25);
    std::atomic<int> not_ok{0};
    auto run = [&](const std::string& body) {
        httplib::Client client("127.0.0.1", s.server.port());
        for (int i = 0; i < 15; ++i) {
            auto res = client.Post(s.save_path(), body, "application/json");
            if (!res || res->status != 200) ++not_ok;
        }
    };
    std::thread t1(run, a), t2(run, b);
    t1.join();
    t2.join();
    EXPECT_EQ(not_ok.load(), 0);
    const Json items = s.items();
    ASSERT_TRUE(items.size() == 40u || items.size() == 25u) << items.size();
    for (const auto& r : items) EXPECT_EQ(r["dish_id"], items[0]["dish_id"]);
}

}  // namespace

namespace {

TEST(PlansHttp, AlternativesSaveShowAndRefuseNesting) {
    PlansServer s;
    const Json item = {{"day", 1}, {"slot", "lunch"}, {"dish_id", s.dish},
                       {"alternatives", Json::array({{{"dish_id", s.other}, {"servings", 1.5}}})}};
    ASSERT_EQ(s.post(s.save_path(), Json{{"meals", Json::array({item})}}).status, 200);
    const Json before = s.items();

    Json nested = item;
    nested["alternatives"][0]["alternatives"] = Json::array({{{"dish_id", s.dish}}});
    const Json other_day = {{"day", 2}, {"slot", "lunch"}, {"dish_id", s.other}};
    const Answer refused = s.post(s.save_path(), Json{{"meals", Json::array({other_day, nested})},
                                                      {"notes", Json::array({{{"day", 1}, {"slot", "lunch"}, {"note", "x"}}})}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, error("An alternative cannot have alternatives of its own."));
    EXPECT_EQ(s.items(), before) << "nothing saved half-way";

    const std::string plan = "/plans/" + std::to_string(s.plan);
    for (const std::string path : {plan, plan + "/print", plan + "/print?template=grid"}) {
        auto res = s.server.client().Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_NE(res->body.find("<em>or</em> Aloo gobi"), std::string::npos) << path;
    }
}

TEST(PlansHttp, EquivalentSwapsAnswerForAPlanItem) {
    PlansServer s;
    const std::string base = "/plans/" + std::to_string(s.plan) + "/swaps";
    const struct {
        std::string query;
        int status;
        const char* message;
    } cases[] = {
        {"", 400, "Choose a food to find swaps for."},
        {"?dish_id=abc", 400, "Choose a food to find swaps for."},
        {"?dish_id=" + std::to_string(s.dish) + "&servings=-1", 400, "Enter an amount above 0."},
        {"?dish_id=99999", 404, "Food not found."},
    };
    for (const auto& c : cases) {
        const Answer a = s.get(base + c.query);
        EXPECT_EQ(a.status, c.status) << c.query;
        EXPECT_EQ(a.body, error(c.message)) << c.query;
    }
    EXPECT_EQ(s.get("/plans/9999/swaps?dish_id=" + std::to_string(s.dish)).body, error("Plan not found."));
    const Answer ok = s.get(base + "?dish_id=" + std::to_string(s.dish) + "&servings=2");
    EXPECT_EQ(ok.status, 200);
    EXPECT_TRUE(ok.body["swaps"].is_array());
    EXPECT_EQ(ok.body["item"]["dish_id"], s.dish);
}

}  // namespace
