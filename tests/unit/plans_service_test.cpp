#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "db/rows.hpp"
#include "services/plans/plans_service.hpp"
#include "support/fixtures.hpp"

namespace ps = plans_service;
using test_support::insert_client;
using test_support::insert_dish;
using test_support::insert_ingredient;
using test_support::insert_plan;
using test_support::insert_recipe_item;
using test_support::insert_row;

namespace {

constexpr const char* NOW = "2026-03-10 12:00:00";

// A small catalog in which each dish shows one reading rule, and a 7-day plan to fill.
class Plans : public test_support::DbTest {
protected:
    std::unique_ptr<SQLite::Database> conn_ = db_.conn();
    long long client = 0;
    long long plan = 0;
    long long pulao = 0;    // per serving: 250 kcal in a 250 g plate
    long long dal = 0;      // INDB, per 100 g: 120 kcal
    long long idli = 0;     // "2 idli (80 g)"
    long long recipe = 0;   // source Recipe, calcium unknown
    long long plain = 0;    // no serving description
    long long lines = 0;    // two recipe lines: 200 g + 50 g

    void SetUp() override {
        clock_util::set_fixed_now(std::string(NOW));
        client = insert_client(*conn_, {{"name", "Meera"}});
        plan = insert_plan(*conn_, client, {{"days", 7}, {"name", "Week plan"}});
        pulao = insert_dish(*conn_, {{"name", "Veg pulao"}, {"serving_desc", "1 plate"}, {"serving_grams", 250},
                                     {"calories", 250}, {"calcium_mg", 40}});
        dal = insert_dish(*conn_, {{"name", "Dal"}, {"source", "INDB"}, {"serving_desc", "1 katori"},
                                   {"serving_grams", 150}, {"calories", 120}});
        idli = insert_dish(*conn_, {{"name", "Idli"}, {"serving_desc", "2 idli (80 g)"}, {"serving_grams", 80},
                                    {"calories", 160}});
        recipe = insert_dish(*conn_, {{"name", "Paneer tikka"}, {"source", "Recipe"}, {"calories", 300},
                                      {"calcium_mg", nullptr}});
        plain = insert_dish(*conn_, {{"name", "Plain"}, {"serving_desc", ""}, {"calories", 10}});
        lines = insert_dish(*conn_, {{"name", "Pulao with lines"}});
        const long long grain = insert_ingredient(*conn_, {{"calories", 120}});
        const long long ghee = insert_ingredient(*conn_, {{"calories", 300}});
        insert_recipe_item(*conn_, lines, grain, 200);
        insert_recipe_item(*conn_, lines, ghee, 50);
        // Counts every write to plan rows, whoever makes it.
        conn_->exec("CREATE TABLE writes (n INTEGER); INSERT INTO writes VALUES (0);"
                    "CREATE TRIGGER w_ins AFTER INSERT ON plan_meals BEGIN UPDATE writes SET n = n + 1; END;"
                    "CREATE TRIGGER w_upd AFTER UPDATE ON plan_meals BEGIN UPDATE writes SET n = n + 1; END;"
                    "CREATE TRIGGER w_del AFTER DELETE ON plan_meals BEGIN UPDATE writes SET n = n + 1; END;");
    }
    void TearDown() override { clock_util::set_fixed_now(std::nullopt); }

    long long writes() { return rows::query_one(*conn_, "SELECT n FROM writes")["n"].get<long long>(); }

    Json item_rows() {
        return rows::query(*conn_,
                           "SELECT id, day_number, meal_slot, dish_id, quantity_g, custom_name, measure_label, "
                           "measure_quantity, measure_grams, measure_unit, total_grams FROM plan_meals "
                           "WHERE plan_id = ? ORDER BY id",
                           {plan});
    }
    Json plan_row() { return rows::query_one(*conn_, "SELECT * FROM diet_plans WHERE id = ?", {plan}); }

    static Json item(long long day, const std::string& slot, long long dish, Json servings = 1) {
        return {{"day", day}, {"slot", slot}, {"dish_id", dish}, {"servings", servings}};
    }
    static Json measured(Json base, const std::string& label, Json q, Json g, Json unit) {
        base["measure_label"] = label;
        base["measure_quantity"] = q;
        base["measure_grams"] = g;
        base["measure_unit"] = unit;
        return base;
    }
    static Json with(Json base, const std::string& key, Json value) {
        base[key] = std::move(value);
        return base;
    }
};

// ==================================================================== read-back

TEST_F(Plans, ItemNutritionIsTheDishBaseTimesServingsWithUnknownKeptUnknown) {
    ps::save_plan_meals(plan, Json::array({item(1, "lunch", pulao, 2), item(1, "lunch", dal, 2),
                                           item(1, "dinner", recipe, 1), item(1, "dinner", lines, 0.5)}));
    const Json meals = ps::get_plan_meals(plan);
    const Json& lunch = meals["1"]["lunch"];
    EXPECT_EQ(lunch[0]["nutrition"]["calories"], 500.0);
    EXPECT_EQ(lunch[0]["nutrition"]["calcium_mg"], 80.0);
    EXPECT_EQ(lunch[1]["portion_display"], "200 g");  // 2 servings of a per-100 g dish
    EXPECT_EQ(lunch[1]["serving_desc"], "100 g");
    EXPECT_EQ(lunch[1]["nutrition_basis"], "per_100g");
    EXPECT_EQ(lunch[1]["_view_index"], 1);
    const Json& dinner = meals["1"]["dinner"];
    EXPECT_TRUE(dinner[0]["nutrition"]["calcium_mg"].is_null());
    EXPECT_EQ(dinner[1]["nutrition"]["calories"], 195.0);  // (240 + 150) x 0.5

    const Json totals = ps::day_totals(meals["1"]);
    EXPECT_TRUE(totals["calcium_mg"].is_null());
    EXPECT_EQ(totals["calories"], 500.0 + 240.0 + 300.0 + 195.0);
    EXPECT_EQ(ps::day_totals(Json::object())["calories"], 0.0);
}

TEST_F(Plans, ReadBackSkipsRowsWhoseDishIsGoneAndMissingPlansAreEmpty) {
    insert_row(*conn_, "plan_meals", {{"plan_id", plan}, {"day_number", 1}, {"meal_slot", "lunch"},
                                      {"dish_id", pulao}, {"quantity_g", 0}});
    conn_->exec("PRAGMA foreign_keys = OFF");
    insert_row(*conn_, "plan_meals", {{"plan_id", plan}, {"day_number", 1}, {"meal_slot", "lunch"},
                                      {"dish_id", 99999}, {"quantity_g", 1}});
    const Json meals = ps::get_plan_meals(plan);
    ASSERT_EQ(meals["1"]["lunch"].size(), 1u);
    EXPECT_EQ(meals["1"]["lunch"][0]["servings"], 1.0);  // a stored 0 reads as 1
    EXPECT_EQ(ps::get_plan_meals(424242), Json::object());
    EXPECT_TRUE(ps::get_plan_row(424242).is_null());
}

TEST(PlanPortions, PortionTexts) {
    struct Case {
        const char* name;
        Json item;
        const char* expected;
    };
    auto legacy = [](Json servings, const char* basis, Json desc) {
        return Json{{"servings", servings}, {"nutrition_basis", basis}, {"serving_desc", desc}};
    };
    auto snap = [](const char* label, Json q, Json g, Json total, const char* unit) {
        return Json{{"servings", 1},          {"nutrition_basis", "per_serving"}, {"serving_desc", "1 serving"},
                    {"measure_label", label}, {"measure_quantity", q},            {"measure_grams", g},
                    {"total_grams", total},   {"measure_unit", unit}};
    };
    const Case cases[] = {
        {"per 100 g", legacy(1.5, "per_100g", "1 katori"), "150 g"},
        {"count scaled", legacy(2, "per_serving", "2 idli"), "4 idli"},
        {"one serving", legacy(1, "per_serving", "2  idli"), "2 idli"},
        {"no description", legacy(1, "per_serving", ""), "serving"},
        {"null description", legacy(3, "per_serving", nullptr), "3 serving"},
        {"fraction", legacy(0.5, "per_serving", "bowl"), "0.5 bowl"},
        {"two decimals", legacy(1.0 / 3.0, "per_serving", "bowl"), "0.33 bowl"},
        {"decimal count", legacy(2, "per_serving", "1.5 cups"), "3 cups"},
        // The weight in the description is one serving's: the text gives what is served.
        {"weight scaled", legacy(2, "per_serving", "1 serving (~27 g)"), "2 serving (~54 g)"},
        {"count and weight scaled", legacy(2, "per_serving", "2 idli (80 g)"), "4 idli (160 g)"},
        {"katori x2", snap("1 katori (medium)", 2, 200, 400, "g"), "2 katori (medium) (400 g)"},
        {"katori x1", snap("1 katori (medium)", 1, 200, 200, "g"), "1 katori (medium) (200 g)"},
        {"custom grams", snap("Custom grams", 1, 135, 135, "g"), "135 g"},
        {"glass", snap("1 glass", 1, 200, 200, "ml"), "1 glass (200 ml)"},
        {"times sign", snap("small bowl", 1.5, 100, 150, "g"), "1.5 \u00D7 small bowl (150 g)"},
        {"total missing", snap("1 roti", 3, 40, nullptr, "g"), "3 roti (120 g)"},
        {"bad unit falls back", snap("1 cup", 2, 100, 200, "cup"), "1 serving"},
        {"no quantity falls back", snap("1 cup", nullptr, 100, 200, "g"), "1 serving"},
    };
    for (const auto& c : cases) EXPECT_EQ(ps::portion_display(c.item), c.expected) << c.name;
}

TEST_F(Plans, WrongCountLabelsOfAnEarlierBuilderAreRepairedOnRead) {
    ps::save_plan_meals(plan, Json::array({measured(item(1, "lunch", idli), "1 idli", 1, 80, "g"),
                                           measured(item(1, "lunch", idli), "1 idli", 1, 40, "g"),
                                           measured(item(1, "lunch", dal), "1 idli", 1, 80, "g")}));
    const Json lunch = ps::get_plan_meals(plan)["1"]["lunch"];
    EXPECT_EQ(lunch[0]["measure_label"], "2 idli");
    EXPECT_EQ(lunch[0]["portion_display"], "2 idli (80 g)");
    EXPECT_EQ(lunch[1]["measure_label"], "1 idli");  // grams differ from the serving
    EXPECT_EQ(lunch[2]["measure_label"], "1 idli");  // per-100 g dishes are never repaired
    // The stored label is untouched until the builder saves again.
    EXPECT_EQ(item_rows()[0]["measure_label"], "1 idli");
}

TEST_F(Plans, FlattenGivesBackSaveItemsThatResaveToTheSameRows) {
    ps::save_plan_meals(plan, Json::array({item(2, "lunch", pulao, 2), measured(item(2, "lunch", idli), "1 idli", 2, 80, "g"),
                                           item(1, "breakfast", plain, 1)}));
    const Json before = item_rows();
    const Json flat = ps::flatten_plan_meals(ps::get_plan_meals(plan));
    ASSERT_EQ(flat.size(), 3u);
    EXPECT_EQ(flat[0]["day"], 1);
    EXPECT_EQ(flat[2]["_view_index"], 1);
    const long long w = writes();
    ps::save_plan_meals(plan, flat);
    // The repaired label ("2 idli") is the only change the resave stores.
    EXPECT_EQ(writes() - w, 1);
    Json after = item_rows();
    EXPECT_EQ(after[2]["measure_label"], "2 idli");
    after[2]["measure_label"] = before[2]["measure_label"];
    EXPECT_EQ(after, before);
}

TEST(PlanDayLabels, DefaultAndScheduledLabels) {
    EXPECT_EQ(ps::day_label(1), "Monday");
    EXPECT_EQ(ps::day_label(7), "Sunday");
    EXPECT_EQ(ps::day_label(8), "Week 2 \u00B7 Monday");
    EXPECT_EQ(ps::day_label(15), "Week 3 \u00B7 Monday");
    const Json labels = ps::day_labels_from_start(10, 2);
    EXPECT_EQ(labels[0], "Wednesday");
    EXPECT_EQ(labels[7], "Week 2 \u00B7 Wednesday");
    EXPECT_EQ(labels.size(), 10u);
    for (const auto& [days, start] : std::vector<std::pair<int, int>>{{0, 0}, {31, 0}, {7, -1}, {7, 7}})
        EXPECT_THROW(ps::day_labels_from_start(days, start), ValidationError) << days << "/" << start;
}

TEST(PlanDayLabels, StoredLabelsAreCleanedAndDuplicateDaysReplaced) {
    EXPECT_EQ(ps::day_labels(3, "[\"Mon\", \"Monday\", \"Rest day\"]"), Json::array({"Mon", "Tuesday", "Rest day"}));
    EXPECT_EQ(ps::day_labels(2, "[\"Mon\"]"), Json::array({"Monday", "Tuesday"}));
    EXPECT_EQ(ps::day_labels(2, "not json"), Json::array({"Monday", "Tuesday"}));
    EXPECT_EQ(ps::day_labels(2, nullptr), Json::array({"Monday", "Tuesday"}));
    EXPECT_EQ(ps::day_labels(2, Json::array({"  Cheat   day ", "x"})), Json::array({"Cheat day", "x"}));
    // "W2 Tue" and "Week 2 · Tuesday" name one day; "Week 1 · Monday" is a custom label.
    EXPECT_EQ(ps::clean_day_labels(Json::array({"Week 2 \u00B7 Tuesday", "W2 Tue", "Week 1 \u00B7 Monday", "rest",
                                                "REST"}),
                                   5),
              Json::array({"Week 2 \u00B7 Tuesday", "Monday", "Week 1 \u00B7 Monday", "rest", "Tuesday"}));
    EXPECT_TRUE(ps::clean_day_labels(Json::array({"a", ""}), 2).is_null());
    EXPECT_TRUE(ps::clean_day_labels(Json::array({"a", 3}), 2).is_null());
    EXPECT_EQ(ps::clean_day_labels(Json::array({std::string(50, 'x')}), 1)[0], std::string(40, 'x'));
}

TEST(PlanTimeAgo, ElapsedTexts) {
    clock_util::set_fixed_now(std::string(NOW));
    const std::pair<Json, const char*> cases[] = {
        {"2026-03-10 11:59:30", "just now"},   {"2026-03-10 11:58:30", "1 min ago"},
        {"2026-03-10 10:00:00", "2 hours ago"}, {"2026-03-09 11:00:00", "1 day ago"},
        {"2026-03-02 12:00:00", "1 week ago"},  {"2026-01-01", "2 months ago"},
        {"2025-02-03 12:00:00", "1 year ago"},  {"2026-03-11 12:00:00", "just now"},
        {"garbage", ""},                        {"", ""},
        {nullptr, ""},
    };
    for (const auto& [when, expected] : cases) EXPECT_EQ(ps::time_ago(when), expected) << when;
    clock_util::set_fixed_now(std::nullopt);
}

TEST_F(Plans, ExtrasReadUnusableStoredTextAsEmpty) {
    EXPECT_EQ(ps::plan_extras(plan_row()),
              (Json{{"meal_times", Json::object()}, {"guidelines", Json::array()}, {"day_notes", Json::object()}}));
    const Json row = {{"meal_times_json", "[]"}, {"guidelines_json", "{\"a\":1}"}, {"day_notes_json", "{oops"}};
    EXPECT_EQ(ps::plan_extras(row),
              (Json{{"meal_times", Json::object()}, {"guidelines", Json::array()}, {"day_notes", Json::object()}}));
    const Json good = {{"meal_times_json", "{\"lunch\":\"13:00\"}"}, {"guidelines_json", "[\"Drink water\"]"}};
    EXPECT_EQ(ps::plan_extras(good)["meal_times"]["lunch"], "13:00");
    EXPECT_EQ(ps::plan_extras(good)["guidelines"][0], "Drink water");
}

TEST_F(Plans, PlanListNewestFirstWithStatusAndAgo) {
    const long long orphan_client = insert_client(*conn_, {{"name", "Gone"}});
    insert_plan(*conn_, orphan_client, {{"updated_at", "2026-03-10 11:00:00"}});
    conn_->exec("PRAGMA foreign_keys = OFF; DELETE FROM clients WHERE name = 'Gone'");
    const long long older = insert_plan(*conn_, client, {{"status", nullptr}, {"updated_at", "2026-03-01 12:00:00"}});
    rows::exec(*conn_, "UPDATE diet_plans SET updated_at = '2026-03-10 11:58:00', status = 'active' WHERE id = ?", {plan});
    const Json plans = ps::list_all_plans();
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[0]["id"], plan);
    EXPECT_EQ(plans[0]["ago"], "2 min ago");
    EXPECT_EQ(plans[0]["client_name"], "Meera");
    EXPECT_EQ(plans[1]["id"], older);
    EXPECT_EQ(plans[1]["status"], "draft");
    EXPECT_EQ(ps::plan_stats(plans), (Json{{"total", 2}, {"active", 1}, {"drafts", 1}}));
}

// ==================================================================== creation and the save protocol

TEST_F(Plans, CreatePlanCopiesTargetsAndStoresLabelsOnlyOffMonday) {
    const Json target = {{"target_calories", 1850.0}, {"macros", {{"protein_g", 92.0}, {"carbs_g", 231.0}}}};
    const long long monday = ps::create_plan(client, "A", 7, target);
    const Json row = rows::query_one(*conn_, "SELECT * FROM diet_plans WHERE id = ?", {monday});
    EXPECT_TRUE(row["day_labels_json"].is_null());
    EXPECT_EQ(row["target_calories"], 1850.0);
    EXPECT_EQ(row["target_carbs"], 231.0);
    EXPECT_TRUE(row["target_fat"].is_null());
    EXPECT_EQ(row["status"], "draft");
    EXPECT_EQ(row["start_date"], "2026-03-10");
    EXPECT_EQ(row["updated_at"], NOW);

    const long long wednesday = ps::create_plan(client, "B", 3, nullptr, 2);
    const Json labels = rows::query_one(*conn_, "SELECT day_labels_json FROM diet_plans WHERE id = ?", {wednesday});
    EXPECT_EQ(labels["day_labels_json"], "[\"Wednesday\",\"Thursday\",\"Friday\"]");
    EXPECT_THROW(ps::create_plan(client, "C", 31, nullptr), ValidationError);
}

TEST_F(Plans, SameSaveTwiceWritesItemRowsOnlyTheFirstTime) {
    const Json meals = Json::array({item(1, "lunch", pulao, 2), item(1, "lunch", dal),
                                    measured(item(2, "dinner", idli), "1 katori", 2, 100.5, "g")});
    ps::save_plan_meals(plan, meals);
    EXPECT_EQ(writes(), 3);
    clock_util::set_fixed_now(std::string("2026-03-10 12:30:00"));
    ps::save_plan_meals(plan, meals);
    EXPECT_EQ(writes(), 3);
    EXPECT_EQ(plan_row()["updated_at"], "2026-03-10 12:30:00");
}

TEST_F(Plans, RowsArePairedByPositionWithinTheirSlot) {
    ps::save_plan_meals(plan, Json::array({item(1, "lunch", pulao), item(1, "lunch", dal), item(1, "lunch", idli)}));
    const Json before = item_rows();
    long long w = writes();
    // Removing the second item updates the second row with the third and deletes the third.
    ps::save_plan_meals(plan, Json::array({item(1, "lunch", pulao), item(1, "lunch", idli)}));
    EXPECT_EQ(writes() - w, 2);
    Json after = item_rows();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1]["id"], before[1]["id"]);
    EXPECT_EQ(after[1]["dish_id"], idli);

    // Swapping two items rewrites both rows in place, and new ids keep the payload's order.
    w = writes();
    ps::save_plan_meals(plan, Json::array({item(1, "lunch", idli), item(1, "lunch", pulao), item(1, "lunch", plain),
                                           item(1, "lunch", dal)}));
    EXPECT_EQ(writes() - w, 4);
    after = item_rows();
    EXPECT_EQ(after[0]["id"], before[0]["id"]);
    EXPECT_EQ(after[0]["dish_id"], idli);
    EXPECT_EQ(after[2]["dish_id"], plain);
    EXPECT_EQ(after[3]["dish_id"], dal);

    ps::save_plan_meals(plan, Json::array());
    EXPECT_EQ(item_rows().size(), 0u);
}

TEST_F(Plans, UnusableItemsAreDroppedAndTheRestSaved) {
    const Json meals = Json::array({
        item(1, "lunch", pulao, 0), item(1, "lunch", pulao, -1), item(1, "lunch", pulao, "abc"),
        item(1, "lunch", pulao, nullptr), item(8, "lunch", pulao), item(0, "lunch", pulao),
        item(1, "brunch", pulao), item(1, "lunch", 99999), item(1, "lunch", pulao, std::numeric_limits<double>::infinity()),
        Json{{"day", 1}, {"dish_id", pulao}}, Json{{"day", "1.5"}, {"slot", "lunch"}, {"dish_id", pulao}},
        Json{{"day", true}, {"slot", "lunch"}, {"dish_id", pulao}}, Json{{"day", 1}, {"slot", 5}, {"dish_id", pulao}},
        Json{{"day", {{"x", 1}}}, {"slot", "lunch"}, {"dish_id", pulao}}, "junk", Json::array({1, 2}), nullptr,
        // Kept: a switched-off slot, numbers as text, a fractional day cut to its integer part.
        item(1, "bedtime", pulao), Json{{"day", "2"}, {"slot", "lunch"}, {"dish_id", std::to_string(dal)}, {"servings", "1.5"}},
        Json{{"day", 3.7}, {"slot", "dinner"}, {"dish_id", idli}},
        Json{{"day", 4}, {"slot", "evening"}, {"dish_id", idli}, {"custom_name", "  My idli  "}, {"_view_index", 9}},
        Json{{"day", 4}, {"slot", "evening"}, {"dish_id", idli}, {"custom_name", "   "}},
    });
    ps::save_plan_meals(plan, meals);
    const Json rows_now = item_rows();
    ASSERT_EQ(rows_now.size(), 5u) << rows_now.dump();
    EXPECT_EQ(rows_now[0]["meal_slot"], "bedtime");
    EXPECT_EQ(rows_now[1]["day_number"], 2);
    EXPECT_EQ(rows_now[1]["quantity_g"], 1.5);
    EXPECT_EQ(rows_now[2]["day_number"], 3);
    EXPECT_EQ(rows_now[3]["custom_name"], "My idli");
    EXPECT_TRUE(rows_now[4]["custom_name"].is_null());
}

TEST_F(Plans, MeasureSnapshotsRecomputeServingsFromTheirGrams) {
    ps::save_plan_meals(plan, Json::array({measured(item(1, "lunch", pulao, 9), " 1 katori ", 2, 200, " G "),
                                           measured(item(1, "lunch", dal, 9), "1 katori", "2", "200", "g"),
                                           measured(item(1, "lunch", plain), "1 katori", 1.23456, 100, "ml")}));
    const Json r = item_rows();
    EXPECT_EQ(r[0]["measure_unit"], "g");
    EXPECT_EQ(r[0]["measure_label"], "1 katori");
    EXPECT_EQ(r[0]["total_grams"], 400.0);
    EXPECT_DOUBLE_EQ(r[0]["quantity_g"].get<double>(), 1.6);  // 400 g of a 250 g serving
    EXPECT_DOUBLE_EQ(r[1]["quantity_g"].get<double>(), 4.0);  // 400 g of a per-100 g dish
    EXPECT_EQ(r[2]["measure_quantity"], 1.235);
    EXPECT_EQ(r[2]["total_grams"], 123.456);
}

TEST_F(Plans, AnInvalidSnapshotFailsTheWholeSaveAndWritesNothing) {
    ps::save_plan_meals(plan, Json::array({item(1, "lunch", pulao)}), 7, Json::array({"A", "B", "C", "D", "E", "F", "G"}));
    const Json rows_before = item_rows();
    const Json plan_before = plan_row();
    const long long w = writes();
    const Json base = item(1, "lunch", dal);
    const std::pair<const char*, Json> cases[] = {
        {"grams over 5000", measured(base, "1 katori", 1, 6000, "g")},
        {"quantity over 1000", measured(base, "1 katori", 1001, 1, "g")},
        {"total over 50000", measured(base, "1 katori", 1000, 51, "g")},
        {"zero quantity", measured(base, "1 katori", 0, 100, "g")},
        {"negative grams", measured(base, "1 katori", 1, -5, "g")},
        {"unit cup", measured(base, "1 katori", 1, 100, "cup")},
        {"unit missing", measured(base, "1 katori", 1, 100, nullptr)},
        {"no label", measured(base, "  ", 1, 100, "g")},
        {"text NaN", measured(base, "1 katori", "nan", 100, "g")},
        {"infinite", measured(base, "1 katori", std::numeric_limits<double>::infinity(), 100, "g")},
        {"nested junk", measured(base, "1 katori", Json{{"a", 1}}, 100, "g")},
        {"label object", with(measured(base, "x", 1, 100, "g"), "measure_label", Json{{"a", 1}})},
        {"only a total", with(base, "total_grams", 100)},
    };
    for (const auto& [name, bad] : cases) {
        Json meals = Json::array({item(2, "lunch", idli), bad});
        try {
            ps::save_plan_meals(plan, meals, 3, Json::array({"x", "y", "z"}));
            ADD_FAILURE() << name << " was saved";
        } catch (const ValidationError& e) {
            EXPECT_STREQ(e.what(), "invalid measurement") << name;
        }
        EXPECT_EQ(item_rows(), rows_before) << name;
        EXPECT_EQ(plan_row(), plan_before) << name;
    }
    EXPECT_EQ(writes(), w);
    EXPECT_THROW(ps::save_plan_meals(plan, Json::object()), ValidationError);
    EXPECT_THROW(ps::save_plan_meals(424242, Json::array()), NotFoundError);
}

TEST_F(Plans, DayCountAndLabelsOfASave) {
    ps::save_plan_meals(plan, Json::array({item(7, "lunch", pulao), item(2, "lunch", pulao)}), 40);
    EXPECT_EQ(plan_row()["days"], 30);
    ps::save_plan_meals(plan, Json::array({item(7, "lunch", pulao), item(2, "lunch", pulao)}), "abc");
    EXPECT_EQ(plan_row()["days"], 30);
    // Reducing the count drops the later days' items.
    ps::save_plan_meals(plan, Json::array({item(7, "lunch", pulao), item(2, "lunch", pulao)}), "3",
                        Json::array({"Mon", "Monday", "Rest day"}));
    EXPECT_EQ(plan_row()["days"], 3);
    EXPECT_EQ(item_rows().size(), 1u);
    EXPECT_EQ(plan_row()["day_labels_json"], "[\"Mon\",\"Tuesday\",\"Rest day\"]");
    // Labels left out stay; labels of the wrong length bring back the defaults.
    ps::save_plan_meals(plan, Json::array());
    EXPECT_EQ(plan_row()["day_labels_json"], "[\"Mon\",\"Tuesday\",\"Rest day\"]");
    ps::save_plan_meals(plan, Json::array(), std::nullopt, Json::array({"a", "b"}));
    EXPECT_TRUE(plan_row()["day_labels_json"].is_null());
}

TEST_F(Plans, TwoConcurrentSavesOfOnePlanNeitherLoseNorDuplicateRows) {
    const Json a = Json::array({item(1, "lunch", pulao), item(1, "lunch", dal), item(2, "dinner", idli)});
    const Json b = Json::array({item(1, "lunch", idli), item(3, "evening", plain), item(3, "evening", dal),
                                item(3, "evening", pulao)});
    std::atomic<int> failures{0};
    auto run = [&](const Json& meals) {
        for (int i = 0; i < 25; ++i) {
            try {
                ps::save_plan_meals(plan, meals);
            } catch (const std::exception&) {
                ++failures;
            }
        }
    };
    std::thread t1(run, a), t2(run, b);
    t1.join();
    t2.join();
    EXPECT_EQ(failures.load(), 0);
    Json dishes = Json::array();
    for (const auto& r : item_rows()) dishes.push_back(r["dish_id"]);
    const Json as_a = Json::array({pulao, dal, idli});
    const Json as_b = Json::array({idli, plain, dal, pulao});
    EXPECT_TRUE(dishes == as_a || dishes == as_b) << dishes.dump();
}

// ==================================================================== extras and notes

TEST_F(Plans, ExtrasAreCleanedEntryByEntry) {
    Json guidelines = Json::array({"  Drink   water  ", "", 5, std::string(600, 'g')});
    for (int i = 0; i < 45; ++i) guidelines.push_back("Line " + std::to_string(i));
    EXPECT_TRUE(ps::save_plan_extras(plan,
                                     {{"breakfast", "7:30"}, {"lunch", " 13:05 "}, {"dinner", "24:00"}, {"brunch", "10:00"},
                                      {"evening", 1300}, {"bedtime", "22:60"}},
                                     guidelines, {{"01", " Fast "}, {"0", "x"}, {"8", "x"}, {"2", ""}, {"x", "y"}, {"3", 4}}));
    const Json row = plan_row();
    EXPECT_EQ(row["meal_times_json"], "{\"lunch\":\"13:05\"}");
    const Json stored = Json::parse(row["guidelines_json"].get<std::string>());
    ASSERT_EQ(stored.size(), 40u);
    EXPECT_EQ(stored[0], "Drink water");
    EXPECT_EQ(stored[1], std::string(500, 'g'));
    EXPECT_EQ(stored[39], "Line 37");
    EXPECT_EQ(row["day_notes_json"], "{\"1\":\"Fast\"}");
    // Nothing changed, nothing written; a null argument leaves its column alone.
    EXPECT_FALSE(ps::save_plan_extras(plan, {{"lunch", "13:05"}}, nullptr, nullptr));
    EXPECT_THROW(ps::save_plan_extras(424242, Json::object()), NotFoundError);
}

TEST_F(Plans, EmptyExtrasNeverFillANullColumn) {
    EXPECT_FALSE(ps::save_plan_extras(plan, Json::object(), Json::array(), "not an object"));
    EXPECT_TRUE(plan_row()["meal_times_json"].is_null());
    EXPECT_TRUE(plan_row()["day_notes_json"].is_null());
    ps::save_plan_extras(plan, {{"lunch", "13:00"}});
    EXPECT_TRUE(ps::save_plan_extras(plan, Json::object()));
    EXPECT_EQ(plan_row()["meal_times_json"], "{}");
    EXPECT_EQ(plan_row()["updated_at"], nullptr);  // extras do not touch updated_at
}

TEST_F(Plans, NotesKeepOneRowPerMealAndWriteOnlyChanges) {
    insert_row(*conn_, "plan_meal_notes", {{"plan_id", plan}, {"day_number", 1}, {"meal_slot", "lunch"}, {"note", "old"}});
    insert_row(*conn_, "plan_meal_notes", {{"plan_id", plan}, {"day_number", 1}, {"meal_slot", "lunch"}, {"note", "dup"}});
    const Json notes = Json::array({
        Json{{"day", 1}, {"slot", "lunch"}, {"note", "first"}}, Json{{"day", 1}, {"slot", "lunch"}, {"note", " later "}},
        Json{{"day", 2}, {"slot", "dinner"}, {"note", std::string(1200, 'n')}}, Json{{"day", 8}, {"slot", "lunch"}, {"note", "x"}},
        Json{{"day", "x"}, {"slot", "lunch"}, {"note", "x"}}, Json{{"day", 3}, {"slot", "brunch"}, {"note", "x"}},
        Json{{"day", 3}, {"slot", "lunch"}, {"note", 5}}, "junk",
    });
    EXPECT_EQ(ps::save_plan_notes(plan, notes), 3);  // one update, one delete, one insert
    const Json got = ps::get_plan_notes(plan);
    EXPECT_EQ(got["1"]["lunch"], "later");
    EXPECT_EQ(got["2"]["dinner"].get<std::string>().size(), 1000u);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(ps::save_plan_notes(plan, notes), 0);
    EXPECT_EQ(ps::save_plan_notes(plan, Json::array()), 2);
    EXPECT_THROW(ps::save_plan_notes(plan, "x"), ValidationError);
    EXPECT_THROW(ps::save_plan_notes(424242, Json::array()), NotFoundError);
}

// ==================================================================== status, copies, deletion, saved meals

TEST_F(Plans, StatusChanges) {
    EXPECT_TRUE(ps::set_plan_status(plan, "active"));
    EXPECT_EQ(plan_row()["status"], "active");
    EXPECT_EQ(plan_row()["updated_at"], NOW);
    EXPECT_FALSE(ps::set_plan_status(424242, "completed"));
    EXPECT_THROW(ps::set_plan_status(plan, "archived"), ValidationError);
}

TEST_F(Plans, DuplicateCopiesEverythingButExportSettingsIntoANewDraft) {
    const std::string long_name(118, 'n');
    rows::exec(*conn_,
               "UPDATE diet_plans SET name = ?, status = 'active', target_calories = 1500, target_protein = 60, "
               "day_labels_json = '[\"a\"]', guidelines_json = '[\"g\"]' WHERE id = ?",
               {long_name, plan});
    ps::save_plan_meals(plan, Json::array({item(1, "lunch", idli), measured(item(1, "lunch", pulao), "1 plate", 2, 250, "g"),
                                           item(1, "dinner", dal)}));
    ps::save_plan_notes(plan, Json::array({Json{{"day", 1}, {"slot", "lunch"}, {"note", "less oil"}}}));
    insert_row(*conn_, "plan_export_settings", {{"plan_id", plan}, {"config_json", "{}"}});

    const auto copy = ps::duplicate_plan(plan, {{"target_calories", 1800.0}, {"macros", {{"protein_g", 0}}}});
    ASSERT_TRUE(copy);
    const Json row = rows::query_one(*conn_, "SELECT * FROM diet_plans WHERE id = ?", {*copy});
    EXPECT_EQ(row["name"], long_name + " (");
    EXPECT_EQ(row["status"], "draft");
    EXPECT_EQ(row["target_calories"], 1800.0);
    EXPECT_EQ(row["target_protein"], 60.0);
    EXPECT_EQ(row["day_labels_json"], "[\"a\"]");
    EXPECT_EQ(row["guidelines_json"], "[\"g\"]");
    EXPECT_EQ(ps::get_plan_meals(*copy), ps::get_plan_meals(plan));
    EXPECT_EQ(ps::get_plan_notes(*copy), ps::get_plan_notes(plan));
    EXPECT_TRUE(rows::query_one(*conn_, "SELECT * FROM plan_export_settings WHERE plan_id = ?", {*copy}).is_null());
    EXPECT_FALSE(ps::duplicate_plan(424242));

    rows::exec(*conn_, "UPDATE diet_plans SET name = '' WHERE id = ?", {plan});
    EXPECT_EQ(ps::get_plan_row(*ps::duplicate_plan(plan))["name"], "Diet Plan (copy)");

    ps::delete_plan(plan);
    EXPECT_TRUE(ps::get_plan_row(plan).is_null());
    EXPECT_TRUE(rows::query(*conn_, "SELECT * FROM plan_meals WHERE plan_id = ?", {plan}).empty());
    EXPECT_TRUE(rows::query(*conn_, "SELECT * FROM plan_meal_notes WHERE plan_id = ?", {plan}).empty());
    EXPECT_TRUE(rows::query(*conn_, "SELECT * FROM plan_export_settings WHERE plan_id = ?", {plan}).empty());
    EXPECT_NO_THROW(ps::delete_plan(plan));
}

TEST_F(Plans, SavedMealsStoreOnlyNamedUsableGroups) {
    EXPECT_TRUE(ps::create_saved_meal("  ", Json::array({item(1, "lunch", pulao)})).is_null());
    EXPECT_TRUE(ps::create_saved_meal(5, Json::array({item(1, "lunch", pulao)})).is_null());
    EXPECT_TRUE(ps::create_saved_meal("Breakfast", Json::array({Json{{"dish_id", "x"}}, Json{{"servings", 1}},
                                                                Json{{"dish_id", pulao}, {"servings", 0}}, "junk"}))
                    .is_null());
    EXPECT_TRUE(ps::create_saved_meal("Breakfast", "not a list").is_null());
    EXPECT_TRUE(ps::list_saved_meals().empty());
    EXPECT_THROW(ps::create_saved_meal("Breakfast", Json::array({measured(item(1, "x", pulao), "1 cup", 1, 9000, "g")})),
                 ValidationError);
    EXPECT_TRUE(ps::list_saved_meals().empty());

    const Json meal = ps::create_saved_meal(
        " " + std::string(130, 'm'), Json::array({Json{{"dish_id", 99999}}, measured(Json{{"dish_id", std::to_string(idli)}},
                                                                                       "1 idli", 2, 40, "G")}));
    ASSERT_FALSE(meal.is_null());
    EXPECT_EQ(meal["name"], std::string(120, 'm'));
    EXPECT_EQ(meal["items"][0], (Json{{"dish_id", 99999}, {"servings", 1.0}}));
    EXPECT_EQ(meal["items"][1]["total_grams"], 80.0);
    EXPECT_EQ(meal["items"][1]["measure_unit"], "g");
    insert_row(*conn_, "saved_meals", {{"name", "Broken"}, {"items_json", "{oops"}});
    const Json list = ps::list_saved_meals();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["items"], Json::array());
    EXPECT_EQ(list[1], meal);
    ps::delete_saved_meal(meal["id"].get<long long>());
    ps::delete_saved_meal(424242);
    EXPECT_EQ(ps::list_saved_meals().size(), 1u);
}

TEST(PrintedPortion, ReadsAsAClientWouldSayIt) {
    const std::pair<const char*, const char*> cases[] = {
        {"1 katori (small) (150 g)", "1 katori (small), 150 g"},
        {"2 serving (~54 g)", "2 servings, ~54 g"},
        {"1.5 cup (225 ml)", "1.5 cups, 225 ml"},
        {"2 glass (400 ml)", "2 glasses, 400 ml"},
        {"3 piece (medium) (180 g)", "3 pieces (medium), 180 g"},
        {"1 serving (~27 g)", "1 serving, ~27 g"},    // one stays one
        {"2 servings (~54 g)", "2 servings, ~54 g"},  // already plural
        {"2 roti (60 g)", "2 roti, 60 g"},            // Indian measure names as the kitchen says them
        {"2 \u00D7 Big bowl (600 g)", "2 \u00D7 Big bowl, 600 g"},
        {"150 g", "150 g"},
    };
    for (const auto& [stored, printed] : cases) EXPECT_EQ(ps::printed_portion(stored), printed) << stored;
}

}  // namespace
