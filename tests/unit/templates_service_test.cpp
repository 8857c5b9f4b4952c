#include <gtest/gtest.h>

#include <string>

#include "common/errors.hpp"
#include "db/rows.hpp"
#include "nutrition/servable.hpp"
#include "services/plans/plans_service.hpp"
#include "services/plans/templates_service.hpp"
#include "support/fixtures.hpp"

namespace {

using test_support::insert_dish;
using test_support::insert_plan;
using test_support::insert_row;

// The one rounding table, case by case: templates are scaled by it and swaps offered by it.
TEST(Servable, EachMeasureRoundsToAPortionAPersonCanServe) {
    enum Kind { MEASURE, SERVING, GRAMS };
    const struct {
        Kind kind;
        const char* label;  // the measure's label, or the food's own serving
        double grams;       // one measure's (or serving's) weight; 0 when not known
        double amount;      // of the measure, in servings, or in grams
        double expected;
    } cases[] = {
        {MEASURE, "1 katori (small)", 0, 1.21, 1.0}, {MEASURE, "1 katori (small)", 0, 1.3, 1.5}, {MEASURE, "1 katori", 0, 0.2, 0.5},
        {MEASURE, "1 bowl", 0, 2.74, 2.5},           {MEASURE, "1 roti", 0, 2.42, 2.0},          {MEASURE, "1 roti", 0, 2.6, 3.0},
        {MEASURE, "1 chapati", 0, 0.3, 1.0},         {MEASURE, "2 chapatis", 0, 1.5, 2.0},       {MEASURE, "1 idli", 0, 3.5, 4.0},
        {MEASURE, "1 dosa", 0, 1.49, 1.0},           {MEASURE, "1 egg", 0, 1.7, 2.0},            {MEASURE, "1 medium banana", 0, 0.6, 1.0},
        {MEASURE, "1 glass", 0, 1.21, 1.0},          {MEASURE, "1 cup", 0, 0.8, 1.0},            {MEASURE, "1 tsp", 0, 2.2, 2.0},
        {MEASURE, "1 tbsp", 0, 0.1, 0.5},            {MEASURE, "1 serving", 0, 1.24, 1.0},       {MEASURE, "1 eggplant slice", 0, 2.4, 2.0},
        {MEASURE, "1 samosa", 0, 1.6, 2.0},          {MEASURE, "1 parantha", 140, 0.4, 1.0},     {MEASURE, "1 rolled oats cup", 0, 1.3, 1.5},
        // Half a teaspoon of oil is not served: 7 g is weighed to 5 g. Half a tablespoon is.
        {MEASURE, "1 tsp", 5, 1.4, 1.0},             {MEASURE, "1 tsp", 5, 2.6, 3.0},            {MEASURE, "1 tbsp", 15, 1.3, 1.5},
        // A food's own serving, in servings: its pieces whole, its bowl by halves, its teaspoon weighed.
        {SERVING, "2 idli (80 g)", 80, 1.3, 1.5},    {SERVING, "2 idli (80 g)", 80, 0.2, 0.5},   {SERVING, "1 bowl (150 g)", 150, 1.2, 1.0},
        {SERVING, "1 cup (200 ml)", 200, 1.3, 1.5},  {SERVING, "1/2 cup", 100, 1.6, 2.0},        {SERVING, "1 tsp (5 g)", 5, 2.4, 2.0},
        {SERVING, "100 g", 100, 1.23, 1.25},         {SERVING, "", 0, 1.3, 1.5},                 {SERVING, "Medium plate", 200, 0.6, 0.5},
        // Weighed amounts to 5 g; ties to the even step.
        {GRAMS, "", 0, 121, 120}, {GRAMS, "", 0, 6.3, 5}, {GRAMS, "", 0, 7.5, 10}, {GRAMS, "", 0, 12.5, 10}, {GRAMS, "", 0, 1, 5},
    };
    for (const auto& c : cases) {
        const double got = c.kind == MEASURE   ? servable::round_measure(c.label, c.amount, c.grams)
                           : c.kind == SERVING ? servable::round_servings(c.label, c.grams, c.amount)
                                               : servable::round_grams(c.amount);
        EXPECT_DOUBLE_EQ(got, c.expected) << c.label << " x " << c.amount;
    }
    const auto idli = servable::serving_measure("2 idli (80 g)");
    ASSERT_TRUE(idli);
    EXPECT_EQ(idli->label, "1 idli");
    EXPECT_EQ(idli->count, 2);
    EXPECT_FALSE(servable::serving_measure("250 ml"));
}

// A week of one client: dal by the katori, rotis counted, oil weighed, and a per-100 g curd.
class Templates : public test_support::DbTest {
protected:
    std::unique_ptr<SQLite::Database> conn_ = db_.conn();
    long long client = test_support::insert_client(*conn_, {{"name", "Asha Rao"}});
    long long dal = insert_dish(*conn_, {{"name", "Moong dal"}, {"serving_desc", "1 katori"}, {"serving_grams", 150},
                                         {"calories", 150}, {"protein_g", 9}});
    long long roti = insert_dish(*conn_, {{"name", "Phulka"}, {"serving_desc", "1 roti"}, {"serving_grams", 40},
                                          {"calories", 100}, {"protein_g", 3}});
    long long oil = insert_dish(*conn_, {{"name", "Groundnut oil"}, {"serving_desc", "1 tsp"}, {"serving_grams", 5},
                                         {"calories", 45}, {"protein_g", 0}});
    long long curd = insert_dish(*conn_, {{"name", "Curd"}, {"source", "INDB"}, {"serving_desc", "1 katori"},
                                          {"serving_grams", 100}, {"calories", 60}, {"protein_g", 3}});
    long long plan = insert_plan(*conn_, client, {{"name", "PCOS week"}, {"days", 2}});

    void SetUp() override {
        // Day 1: 1 katori dal (measure), 2 roti (measure), 2 tsp oil (servings); day 2 the same
        // with curd by weight. Energy: day 1 150 + 200 + 90 = 440; day 2 440 + 60 = 500.
        for (int day : {1, 2}) {
            add(day, "lunch", dal, 1, "1 katori", 1, 150);
            add(day, "lunch", roti, 2, "1 roti", 2, 40);
            add(day, "lunch", oil, 2);
        }
        add(2, "evening_snack", curd, 1);
        rows::exec(*conn_, "INSERT INTO plan_meal_notes (plan_id, day_number, meal_slot, note) VALUES (?, 1, 'lunch', 'Less salt')",
                   {plan});
    }

    void add(int day, const char* slot, long long dish, double servings, const char* label = nullptr, double q = 0,
             double g = 0) {
        Json row = {{"plan_id", plan}, {"day_number", day}, {"meal_slot", slot}, {"dish_id", dish}, {"quantity_g", servings}};
        if (label) row.update({{"measure_label", label}, {"measure_quantity", q}, {"measure_grams", g}, {"measure_unit", "g"}});
        insert_row(*conn_, "plan_meals", row);
    }

    static const Json* item(const Json& draft, const char* day, const char* slot, long long dish) {
        const Json& meals = draft["meals"];
        if (!meals.contains(day) || !meals[day].contains(slot)) return nullptr;
        for (const auto& it : meals[day][slot])
            if (it["dish_id"] == dish) return &it;
        return nullptr;
    }
};

TEST_F(Templates, ASavedPlanKeepsItsFoodsNotesTagsAndEnergyPerDay) {
    const long long id = templates_service::save_from_plan(plan, "  PCOS week, veg ", "Vegetarian, pcos,PCOS, ");
    const Json t = templates_service::get_template(id);
    EXPECT_EQ(t["name"], "PCOS week, veg");
    EXPECT_EQ(t["tags"], Json::parse(R"(["vegetarian", "pcos"])"));
    EXPECT_EQ(t["days"], 2);
    EXPECT_DOUBLE_EQ(t["energy_per_day"].get<double>(), 470);  // (440 + 500) / 2
    EXPECT_EQ(t["foods"], 7);
    EXPECT_EQ(t["notes"]["1"]["lunch"], "Less salt");

    EXPECT_EQ(templates_service::list_templates("pcos")[0]["id"], id);
    EXPECT_EQ(templates_service::list_templates("", "vegetarian").size(), 1u);
    EXPECT_TRUE(templates_service::list_templates("diabetes").empty());
    EXPECT_EQ(templates_service::all_tags(), Json::parse(R"(["pcos", "vegetarian"])"));
}

TEST_F(Templates, BadNamesTagsAndEmptyPlansAreRefusedAndNothingIsWritten) {
    const long long empty = insert_plan(*conn_, client, {{"name", "Empty"}});
    const struct {
        long long plan;
        Json name;
        Json tags;
        const char* message;
    } cases[] = {
        {plan, "   ", "", "Template name is required."},
        {plan, std::string(201, 'x'), "", "Template name must contain at most 200 characters."},
        {plan, "Week", std::string(41, 't'), "A tag must contain at most 40 characters."},
        {plan, "Week", "a,b,c,d,e,f,g,h,i,j,k,l,m", "A template takes at most 12 tags."},
        {empty, "Week", "", "This plan has no foods yet: add some before saving it as a template."},
    };
    for (const auto& c : cases) {
        try {
            templates_service::save_from_plan(c.plan, c.name, c.tags);
            ADD_FAILURE() << c.message;
        } catch (const ValidationError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_THROW(templates_service::save_from_plan(999999, "Week", ""), NotFoundError);
    EXPECT_TRUE(templates_service::list_templates().empty());
}

TEST_F(Templates, ANewPlanIsScaledByOneFactorAndEachPortionRoundedInItsMeasure) {
    const long long id = templates_service::save_from_plan(plan, "Week", "");
    const struct {
        double target;
        double dal_katori, roti, oil_servings, curd_servings;
        const char* summary;
    } cases[] = {
        // 470 kcal a day to 705: ×1.5 — 1.5 katori, 3 roti, 15 g oil (3 tsp of 5 g), 150 g curd.
        {705, 1.5, 3, 3, 1.5, "Scaled ×1.50 from 470 to 705 kcal; protein 17 → 25 g."},
        // To 565: ×1.20 — 1.2 katori is served as 1, 2.4 roti as 2, 12 g oil as 10 g, 120 g curd.
        {565, 1, 2, 2, 1.2, "Scaled ×1.20 from 470 to 476 kcal; protein 17 → 17 g."},
        // To 330: ×0.70 — 0.7 katori as half, 1.4 roti as 1, 7 g oil as 5 g, 70 g curd; the day comes to what was served.
        {330, 0.5, 1, 1, 0.7, "Scaled ×0.70 from 470 to 241 kcal; protein 17 → 9 g."},
    };
    for (const auto& c : cases) {
        const Json draft = templates_service::draft_for(id, c.target);
        EXPECT_NEAR(draft["factor"].get<double>(), c.target / 470.0, 1e-4) << c.target;
        EXPECT_EQ((*item(draft, "1", "lunch", dal))["measure_quantity"], c.dal_katori) << c.target;
        EXPECT_EQ((*item(draft, "1", "lunch", roti))["measure_quantity"], c.roti) << c.target;
        EXPECT_DOUBLE_EQ((*item(draft, "1", "lunch", oil))["servings"].get<double>(), c.oil_servings) << c.target;
        EXPECT_DOUBLE_EQ((*item(draft, "2", "evening_snack", curd))["servings"].get<double>(), c.curd_servings) << c.target;
        EXPECT_EQ(draft["summary"].get<std::string>(), c.summary);
        EXPECT_TRUE(draft["messages"].empty());
        EXPECT_EQ(draft["notes"]["1"]["lunch"], "Less salt");
    }
    // Nothing was written.
    EXPECT_EQ(rows::query_one(*conn_, "SELECT COUNT(*) AS n FROM plan_meals")["n"], 7);
}

TEST_F(Templates, NoTargetAFactorOutOfBoundsAndDeletedFoodsAreSaidNotHidden) {
    const long long id = templates_service::save_from_plan(plan, "Week", "");
    const Json unscaled = templates_service::draft_for(id, Json());
    EXPECT_EQ(unscaled["factor"], 1.0);
    EXPECT_EQ(unscaled["summary"], "");
    EXPECT_EQ(unscaled["messages"][0], "The client has no energy target, so the template opens as it was saved.");
    EXPECT_EQ((*item(unscaled, "1", "lunch", roti))["measure_quantity"], 2.0);

    const Json big = templates_service::draft_for(id, 2000);
    EXPECT_EQ(big["factor"], 2.0);
    EXPECT_EQ(big["messages"][0], "Reaching the target would take ×4.26; a plan is scaled by 0.50–2.00, so this one is scaled ×2.00.");

    rows::exec(*conn_, "DELETE FROM plan_meals WHERE dish_id = ?", {curd});
    rows::exec(*conn_, "DELETE FROM dishes WHERE id = ?", {curd});
    const Json without = templates_service::draft_for(id, 470);
    EXPECT_EQ(item(without, "2", "evening_snack", curd), nullptr);
    EXPECT_EQ(without["messages"][0], "1 food is no longer in the catalog and left out: food #" + std::to_string(curd) + ".");
    // A template from another device names a food that had gone there by no id at all.
    rows::exec(*conn_, "UPDATE plan_templates SET items_json = json_set(items_json, '$[0].dish_id', NULL) WHERE id = ?", {id});
    EXPECT_EQ(templates_service::draft_for(id, 470)["messages"][0],
              "2 foods are no longer in the catalog and left out: a food deleted since, food #" + std::to_string(curd) + ".");
    EXPECT_THROW(templates_service::draft_for(999999, 470), NotFoundError);
}

// A food served by its own count ("2 idli") is scaled in whole pieces, not in grams.
TEST_F(Templates, AFoodServedByCountScalesInWholePieces) {
    const long long idli = insert_dish(*conn_, {{"name", "Idli"}, {"serving_desc", "2 idli (80 g)"}, {"serving_grams", 80},
                                                 {"calories", 120}, {"protein_g", 4}});
    const long long breakfast = insert_plan(*conn_, client, {{"name", "Idli day"}, {"days", 1}});
    insert_row(*conn_, "plan_meals", {{"plan_id", breakfast}, {"day_number", 1}, {"meal_slot", "breakfast"}, {"dish_id", idli},
                                      {"quantity_g", 2}});
    const long long id = templates_service::save_from_plan(breakfast, "Idli day", "");
    // 240 kcal to 312: ×1.3 makes 5.2 idli, served as 5 (2.5 servings), never 208 g of idli.
    const Json draft = templates_service::draft_for(id, 312);
    EXPECT_DOUBLE_EQ((*item(draft, "1", "breakfast", idli))["servings"].get<double>(), 2.5);
}

TEST_F(Templates, RenameAndDeleteSayWhenTheTemplateIsGone) {
    const long long id = templates_service::save_from_plan(plan, "Week", "");
    templates_service::rename_template(id, " Veg week ");
    EXPECT_EQ(templates_service::get_template(id)["name"], "Veg week");
    EXPECT_THROW(templates_service::rename_template(id, " "), ValidationError);
    EXPECT_TRUE(templates_service::delete_template(id));
    EXPECT_FALSE(templates_service::delete_template(id));
    EXPECT_THROW(templates_service::rename_template(id, "Again"), NotFoundError);
    EXPECT_TRUE(templates_service::get_template(id).is_null());
}

}  // namespace
