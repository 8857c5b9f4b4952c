// "Or" alternatives of plan items: stored with their item, read back with names and portions,
// carried by duplication, flattening and saved meals, never counted in a total; and the
// equivalent swaps offered for an item.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.hpp"
#include "db/rows.hpp"
#include "services/catalog/foods_service.hpp"
#include "services/plans/plans_service.hpp"
#include "services/plans/swaps_service.hpp"
#include "services/plans/templates_service.hpp"
#include "support/fixtures.hpp"

namespace ps = plans_service;
using test_support::insert_client;
using test_support::insert_dish;
using test_support::insert_ingredient;
using test_support::insert_plan;
using test_support::insert_recipe_item;
using test_support::insert_row;

namespace {

class Alternatives : public test_support::DbTest {
protected:
    std::unique_ptr<SQLite::Database> conn_ = db_.conn();
    long long client = 0, plan = 0;
    long long dal = 0, curd = 0, chilla = 0;

    void SetUp() override {
        client = insert_client(*conn_, {{"name", "Meera"}});
        plan = insert_plan(*conn_, client, {{"days", 2}});
        dal = insert_dish(*conn_, {{"name", "Moong dal"}, {"source", "INDB"}, {"calories", 100}, {"protein_g", 7}});
        curd = insert_dish(*conn_, {{"name", "Curd"}, {"source", "INDB"}, {"calories", 60}, {"protein_g", 3}});
        chilla = insert_dish(*conn_, {{"name", "Besan chilla"}, {"serving_desc", "2 chilla (120 g)"},
                                      {"serving_grams", 120}, {"calories", 150}, {"protein_g", 8}});
    }

    static Json dal_with(long long day, Json alternatives) {
        return {{"day", day},
                {"slot", "lunch"},
                {"dish_id", 0},
                {"measure_label", "1 katori"},
                {"measure_quantity", 1},
                {"measure_grams", 150},
                {"measure_unit", "g"},
                {"alternatives", std::move(alternatives)}};
    }
    Json stored_alternatives() {
        return rows::query(*conn_, "SELECT alternatives_json FROM plan_meals WHERE plan_id = ? ORDER BY id", {plan});
    }
};

TEST_F(Alternatives, StoredWithTheirItemReadBackAndLeftOutOfTheTotals) {
    Json item = dal_with(1, Json::array({
                                {{"dish_id", curd}, {"measure_label", "1 katori"}, {"measure_quantity", 1},
                                 {"measure_grams", 150}, {"measure_unit", "G"}},
                                {{"dish_id", chilla}, {"servings", 1}},
                                {{"dish_id", 999999}},  // no such food: dropped like an item would be
                            }));
    item["dish_id"] = dal;
    const Json plain = {{"day", 2}, {"slot", "lunch"}, {"dish_id", dal}, {"servings", 1.5}};
    ps::save_plan_meals(plan, Json::array({item, plain}));

    const Json meals = ps::get_plan_meals(plan);
    const Json& main = meals["1"]["lunch"][0];
    ASSERT_EQ(main["alternatives"].size(), 2u);
    EXPECT_EQ(main["alternatives"][0]["name"], "Curd");
    EXPECT_EQ(main["alternatives"][0]["portion_display"], "1 katori (150 g)");
    EXPECT_DOUBLE_EQ(main["alternatives"][0]["servings"].get<double>(), 1.5) << "recomputed from the snapshot";
    EXPECT_EQ(main["alternatives"][0]["nutrition"]["calories"], 90.0);
    EXPECT_EQ(main["alternatives"][1]["portion_display"], "2 chilla (120 g)");
    // The day counts the dal only: 150 kcal, not 150 + 90 + 150.
    EXPECT_EQ(ps::day_totals(meals["1"])["calories"], 150.0);
    EXPECT_EQ(ps::day_totals(meals["1"])["protein_g"], 10.5);
    // An item without alternatives reads exactly as before: no key, nothing stored.
    EXPECT_FALSE(meals["2"]["lunch"][0].contains("alternatives"));
    EXPECT_TRUE(stored_alternatives()[1]["alternatives_json"].is_null());

    // What the plan view's editor sends back saves to the same rows.
    const Json before = stored_alternatives();
    const auto counts = ps::save_plan_meals(plan, ps::flatten_plan_meals(meals));
    EXPECT_EQ(counts.inserted + counts.updated + counts.deleted, 0);
    EXPECT_EQ(stored_alternatives(), before);

    // Changing only an alternative rewrites that one row; removing them all clears the column.
    item["alternatives"] = Json::array({{{"dish_id", chilla}, {"servings", 2}}});
    EXPECT_EQ(ps::save_plan_meals(plan, Json::array({item, plain})).updated, 1);
    EXPECT_EQ(ps::get_plan_meals(plan)["1"]["lunch"][0]["alternatives"][0]["portion_display"], "4 chilla (240 g)");
    item["alternatives"] = Json::array();
    ps::save_plan_meals(plan, Json::array({item, plain}));
    EXPECT_TRUE(stored_alternatives()[0]["alternatives_json"].is_null());
}

TEST_F(Alternatives, MalformedAlternativesRefuseTheWholeSave) {
    Json good = dal_with(1, Json::array({{{"dish_id", curd}}}));
    good["dish_id"] = dal;
    ps::save_plan_meals(plan, Json::array({good}));
    const Json before = rows::query(*conn_, "SELECT * FROM plan_meals ORDER BY id");

    const struct {
        Json alternatives;
        const char* message;  // nullptr: the measure message
    } cases[] = {
        {"curd", "Alternatives must be a list of foods."},
        {Json::array({curd}), "Each alternative must be a food."},
        {Json::array({{{"dish_id", curd}, {"alternatives", Json::array({{{"dish_id", dal}}})}}}),
         "An alternative cannot have alternatives of its own."},
        {Json::array({{{"dish_id", curd}, {"measure_label", "1 katori"}, {"measure_quantity", 1},
                       {"measure_grams", 6000}, {"measure_unit", "g"}}}),
         nullptr},
    };
    for (const auto& c : cases) {
        Json bad = dal_with(2, c.alternatives);
        bad["dish_id"] = dal;
        try {
            ps::save_plan_meals(plan, Json::array({good, bad}), Json(2));
            ADD_FAILURE() << c.alternatives.dump() << " was saved";
        } catch (const ps::AlternativesError& e) {
            ASSERT_NE(c.message, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.message);
        } catch (const ValidationError& e) {
            EXPECT_EQ(c.message, nullptr) << e.what();
            EXPECT_STREQ(e.what(), "invalid measurement");
        }
        EXPECT_EQ(rows::query(*conn_, "SELECT * FROM plan_meals ORDER BY id"), before) << c.alternatives.dump();
    }
    // An empty list inside an alternative says nothing and is no nesting.
    Json fine = dal_with(2, Json::array({{{"dish_id", curd}, {"alternatives", Json::array()}}}));
    fine["dish_id"] = dal;
    EXPECT_NO_THROW(ps::save_plan_meals(plan, Json::array({good, fine})));
}

TEST_F(Alternatives, DuplicatesAndSavedMealsCarryThemAndAGoneFoodIsLeftOut) {
    Json item = dal_with(1, Json::array({{{"dish_id", curd}}, {{"dish_id", chilla}}}));
    item["dish_id"] = dal;
    ps::save_plan_meals(plan, Json::array({item}));
    const auto copy = ps::duplicate_plan(plan);
    ASSERT_TRUE(copy);
    EXPECT_EQ(ps::get_plan_meals(*copy)["1"]["lunch"][0]["alternatives"].size(), 2u);

    const Json meal = ps::create_saved_meal("Dal lunch", Json::array({item}));
    ASSERT_EQ(meal["items"][0]["alternatives"].size(), 2u);
    EXPECT_EQ(ps::list_saved_meals()[0]["items"][0]["alternatives"][1]["dish_id"], chilla);
    Json nested = item;
    nested["alternatives"][0]["alternatives"] = Json::array({{{"dish_id", dal}}});
    EXPECT_THROW(ps::create_saved_meal("Nested", Json::array({nested})), ps::AlternativesError);

    // The food database refuses to delete a food a plan offers as "or"; one gone all the same
    // disappears from the "or" list, not the plan.
    EXPECT_THROW(foods_service::delete_dish(curd), ConflictError);
    rows::exec(*conn_, "DELETE FROM dishes WHERE id = ?", {curd});
    const Json alts = ps::get_plan_meals(plan)["1"]["lunch"][0]["alternatives"];
    ASSERT_EQ(alts.size(), 1u);
    EXPECT_EQ(alts[0]["dish_id"], chilla);
}

TEST_F(Alternatives, ATemplateKeepsThemAndScalesThemWithTheirItem) {
    Json item = dal_with(1, Json::array({{{"dish_id", curd}, {"measure_label", "1 katori"}, {"measure_quantity", 1},
                                          {"measure_grams", 150}, {"measure_unit", "g"}},
                                         {{"dish_id", chilla}, {"servings", 1}}}));
    item["dish_id"] = dal;
    ps::save_plan_meals(plan, Json::array({item}));
    const long long id = templates_service::save_from_plan(plan, "Dal week", "");
    // 150 kcal a day to 300: the dal, and its "or" curd with it, go from 1 katori to 2.
    const Json draft = templates_service::draft_for(id, 300);
    const Json& main = draft["meals"]["1"]["lunch"][0];
    EXPECT_EQ(main["measure_quantity"], 2.0);
    ASSERT_EQ(main["alternatives"].size(), 2u);
    EXPECT_EQ(main["alternatives"][0]["measure_quantity"], 2.0);
    EXPECT_EQ(main["alternatives"][1]["dish_id"], chilla);
    EXPECT_EQ(draft["summary"], "Scaled \u00D72.00 from 150 to 300 kcal; protein 11 \u2192 21 g.") << "the main items only";
}

// A pulse group to swap within: the item is 1 katori (150 g) of moong dal, 150 kcal.
class Swaps : public test_support::DbTest {
protected:
    std::unique_ptr<SQLite::Database> conn_ = db_.conn();
    long long moong = 0;

    void SetUp() override {
        rows::exec(*conn_, "DELETE FROM portions");
        insert_row(*conn_, "portions", {{"label", "1 katori (medium)"}, {"grams", 150}, {"unit", "g"},
                                        {"applies_to", "Dal & Legumes,Dairy"}, {"sort_order", 0}, {"active", 1}});
        auto dal = [&](const char* name, double kcal, double p, double c, double f, bool veg = true) {
            return insert_dish(*conn_, {{"name", name}, {"source", "INDB"}, {"category", "Dal & Legumes"},
                                        {"veg", veg ? 1 : 0}, {"calories", kcal}, {"protein_g", p},
                                        {"carbs_g", c}, {"fat_g", f}});
        };
        moong = dal("Moong dal", 100, 7, 15, 1.5);
        dal("Masoor dal", 104, 7.2, 15.5, 1.6);           // nearly the same
        dal("Rajma curry", 96, 5, 11, 3.5);               // same energy, more fat: ranked after
        dal("Chana dal fry", 140, 8, 16, 5);               // no half katori within 10%
        dal("Peanut dal", 101, 7, 15, 1.5);               // the allergy
        dal("Fish dal", 100, 7, 15, 1.5, false);          // not vegetarian
        dal("Egg dal", 100, 7.1, 15, 1.5, false);         // eggs
        dal("Aloo dal", 100, 6.9, 15, 1.5);               // a root vegetable
        // Served by count: 2 chilla (120 g) of 150 kcal, so two of them match.
        insert_dish(*conn_, {{"name", "Besan chilla"}, {"category", "Dal & Legumes"}, {"serving_desc", "2 chilla (120 g)"},
                             {"serving_grams", 120}, {"calories", 150}, {"protein_g", 9}, {"carbs_g", 16}, {"fat_g", 5}});
        insert_dish(*conn_, {{"name", "Paneer"}, {"source", "INDB"}, {"category", "Dairy"}, {"calories", 100},
                             {"protein_g", 7}, {"carbs_g", 15}, {"fat_g", 1.5}});  // another group
        // Its allergen is in an ingredient, not the name.
        const long long hidden = insert_dish(*conn_, {{"name", "Mixed dal"}, {"source", "INDB"}, {"category", "Dal & Legumes"},
                                                      {"calories", 100}, {"protein_g", 7}, {"carbs_g", 15}, {"fat_g", 1.5}});
        insert_recipe_item(*conn_, hidden, insert_ingredient(*conn_, {{"name", "Groundnut oil"}}), 5);
    }

    std::vector<std::string> names_for(const Json& client_fields) {
        const long long c = insert_client(*conn_, client_fields);
        const long long p = insert_plan(*conn_, c);
        const Json got = swaps_service::equivalent_swaps(p, moong, 1.5, 20);
        std::vector<std::string> out;
        for (const auto& s : got["swaps"]) out.push_back(s["name"]);
        return out;
    }
};

TEST_F(Swaps, SameGroupWithinTenPercentRankedByMacrosInHouseholdMeasures) {
    const long long c = insert_client(*conn_, {{"name", "Asha"}, {"food_preference", "nonveg"}});
    const Json got = swaps_service::equivalent_swaps(insert_plan(*conn_, c), moong, 1.5);
    EXPECT_EQ(got["item"]["calories"], 150.0);
    ASSERT_GE(got["swaps"].size(), 3u);
    // Same macros first; the fattier rajma after them; the count food in whole pieces.
    EXPECT_EQ(got["swaps"][0]["name"], "Fish dal");
    std::vector<std::string> names;
    for (const auto& s : got["swaps"]) names.push_back(s["name"]);
    const auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_LT(at("Masoor dal"), at("Rajma curry"));
    EXPECT_EQ(at("Chana dal fry"), static_cast<long>(names.size())) << "150 g gives 210 kcal, 75 g 105 kcal";
    EXPECT_EQ(at("Paneer"), static_cast<long>(names.size())) << "another group";
    const Json& masoor = got["swaps"][at("Masoor dal")];
    EXPECT_EQ(masoor["portion_display"], "1 katori (medium) (150 g)");
    EXPECT_EQ(masoor["measure_quantity"], 1.0);
    EXPECT_EQ(masoor["nutrition"]["calories"], 156.0);
    EXPECT_EQ(got["swaps"][at("Besan chilla")]["portion_display"], "2 chilla (120 g)");
}

// Served by its own cup, a food is offered in half cups: whole cups of it miss by a third.
TEST_F(Swaps, AFoodServedByTheCupIsOfferedInHalfCups) {
    const long long item = insert_dish(*conn_, {{"name", "Kosambari"}, {"category", "Salads"}, {"serving_desc", "1 plate (150 g)"},
                                                {"serving_grams", 150}, {"calories", 150}, {"protein_g", 6}, {"carbs_g", 20}, {"fat_g", 5}});
    insert_dish(*conn_, {{"name", "Sprouts chaat"}, {"category", "Salads"}, {"serving_desc", "1 cup (100 g)"}, {"serving_grams", 100},
                         {"calories", 100}, {"protein_g", 4}, {"carbs_g", 13}, {"fat_g", 3.3}});
    const Json got = swaps_service::equivalent_swaps(insert_plan(*conn_, insert_client(*conn_)), item, 1);
    ASSERT_EQ(got["swaps"].size(), 1u) << got.dump();
    EXPECT_EQ(got["swaps"][0]["measure_label"], "1 cup");
    EXPECT_EQ(got["swaps"][0]["measure_quantity"], 1.5);
    EXPECT_EQ(got["swaps"][0]["nutrition"]["calories"], 150.0);
}

TEST_F(Swaps, TheClientsDietAndAllergiesAreKept) {
    const auto has = [](const std::vector<std::string>& v, const char* n) { return std::find(v.begin(), v.end(), n) != v.end(); };
    const struct {
        Json client;
        std::vector<const char*> shown, hidden;
    } cases[] = {
        {{{"food_preference", "nonveg"}}, {"Fish dal", "Egg dal", "Peanut dal", "Aloo dal"}, {}},
        {{{"food_preference", "veg"}}, {"Masoor dal", "Aloo dal"}, {"Fish dal", "Egg dal"}},
        {{{"food_preference", "egg"}}, {"Egg dal"}, {"Fish dal"}},
        {{{"food_preference", "jain"}}, {"Masoor dal"}, {"Aloo dal", "Egg dal", "Fish dal"}},
        {{{"food_preference", "veg"}, {"allergies", "Peanut"}}, {"Masoor dal"}, {"Peanut dal", "Mixed dal"}},
    };
    for (const auto& c : cases) {
        const auto names = names_for(c.client);
        for (const char* n : c.shown) EXPECT_TRUE(has(names, n)) << c.client.dump() << " should see " << n;
        for (const char* n : c.hidden) EXPECT_FALSE(has(names, n)) << c.client.dump() << " should not see " << n;
    }
}

TEST_F(Swaps, AFoodOfTheIngredientTablesSwapsWithinItsFoodGroupUsedOrNot) {
    auto pulse = [&](const char* name, double kcal, double p) {
        return insert_ingredient(*conn_, {{"name", name}, {"food_group", "Pulses & Legumes"}, {"veg", 1}, {"calories", kcal},
                                          {"protein_g", p}, {"carbs_g", 55}, {"fat_g", 1.5}});
    };
    const long long green = pulse("Green gram, dal", 330, 24);
    const long long red = pulse("Lentil, red", 340, 25);  // in no plan yet: no dish
    const long long black = pulse("Black gram, dal", 335, 24);
    insert_ingredient(*conn_, {{"name", "Rice, raw"}, {"food_group", "Cereals & Millets"}, {"calories", 330},
                               {"protein_g", 7}, {"carbs_g", 78}, {"fat_g", 0.5}});
    // As the picker makes them: the wrapper dish holds no nutrition, its ingredient does.
    auto wrap = [&](long long ingredient, const char* name) {
        return insert_dish(*conn_, {{"name", name}, {"ingredient_ref", ingredient}, {"category", "Pulses & Legumes"},
                                    {"serving_desc", "100 g"}, {"calories", 0}});
    };
    const long long green_dish = wrap(green, "Green gram, dal");
    const long long black_dish = wrap(black, "Black gram, dal");
    const long long p = insert_plan(*conn_, insert_client(*conn_, {{"food_preference", "veg"}}));
    const Json got = swaps_service::equivalent_swaps(p, green_dish, 0.3);  // 30 g, 99 kcal
    ASSERT_EQ(got["swaps"].size(), 2u) << got.dump();
    for (const auto& s : got["swaps"]) {
        EXPECT_EQ(s["measure_label"], "Custom grams") << "no household measure suits raw pulses here";
        EXPECT_EQ(s["total_grams"], 30.0);
        if (s["name"] == "Lentil, red") {
            EXPECT_TRUE(s["dish_id"].is_null());
            EXPECT_EQ(s["ingredient_id"], red);
        } else {
            EXPECT_EQ(s["dish_id"], black_dish);
        }
    }
}

// A custom ingredient saved without a food group is weighed against its own kind; a kind of
// unlike foods ("misc") gives none, and says why.
TEST_F(Swaps, AnIngredientWithoutAFoodGroupSwapsWithinItsKind) {
    auto raw = [&](const char* name, const char* kind, Json group, double kcal) {
        const long long i = insert_ingredient(*conn_, {{"name", name}, {"category", kind}, {"food_group", group}, {"veg", 1},
                                                       {"calories", kcal}, {"protein_g", 22}, {"carbs_g", 58}, {"fat_g", 1.5}});
        return insert_dish(*conn_, {{"name", name}, {"ingredient_ref", i}, {"category", kind}, {"serving_desc", "100 g"}, {"calories", 0}});
    };
    const long long mine = raw("Home-sprouted moth beans", "pulse", nullptr, 330);
    raw("Horse gram", "pulse", "Pulses & Legumes", 335);
    raw("Bajra", "cereal", "Cereals & Millets", 330);
    const long long spice = raw("Home masala", "misc", nullptr, 330);
    const long long p = insert_plan(*conn_, insert_client(*conn_));
    const Json got = swaps_service::equivalent_swaps(p, mine, 0.3);
    ASSERT_EQ(got["swaps"].size(), 1u) << got.dump();
    EXPECT_EQ(got["swaps"][0]["name"], "Horse gram");
    const Json none = swaps_service::equivalent_swaps(p, spice, 0.3);
    EXPECT_TRUE(none["swaps"].empty());
    EXPECT_NE(none["note"].get<std::string>().find("too unlike to compare"), std::string::npos) << none.dump();
}

TEST_F(Swaps, UnknownPlanOrFoodAndFoodsWithoutEnergy) {
    const long long p = insert_plan(*conn_, insert_client(*conn_));
    EXPECT_THROW(swaps_service::equivalent_swaps(p + 100, moong, 1), NotFoundError);
    EXPECT_THROW(swaps_service::equivalent_swaps(p, 999999, 1), NotFoundError);
    const long long water = insert_dish(*conn_, {{"name", "Water"}, {"category", "Dal & Legumes"}, {"calories", 0}});
    const Json got = swaps_service::equivalent_swaps(p, water, 1);
    EXPECT_TRUE(got["swaps"].empty());
    EXPECT_FALSE(got["note"].get<std::string>().empty());
}

}  // namespace
