#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/rows.hpp"
#include "exports/export_config.hpp"
#include "exports/export_settings_service.hpp"
#include "exports/export_snapshot.hpp"
#include "support/export_fixtures.hpp"
#include "support/fixtures.hpp"

namespace ex = export_snapshot;
namespace ec = export_config;
using test_support::insert_dish;
using test_support::insert_row;

namespace {

class ExportSnapshot : public test_support::DbTest {
protected:
    decltype(db_.conn()) conn_ = db_.conn();
    long long client_ = test_support::insert_client(*conn_, {{"breakfast_time", "7:5"}, {"goal", "loss"}});
    long long plan_ = test_support::insert_plan(*conn_, client_,
                                                {{"name", "Summer plan"}, {"days", 7}, {"start_date", "2025-03-05 09:00:00"},
                                                 {"target_calories", 1650.0}, {"target_protein", 72.456}});
    long long dal_ = insert_dish(*conn_, {{"name", "Moong dal"}, {"calories", 120.0}, {"protein_g", 7.0}, {"calcium_mg", 30.0}});
    long long rice_ = insert_dish(*conn_, {{"name", "Jeera rice"}, {"calories", 200.0}, {"protein_g", 4.0}, {"calcium_mg", 10.0}});

    void add_item(int day, const std::string& slot, long long dish, double servings = 1) {
        insert_row(*conn_, "plan_meals",
                   {{"plan_id", plan_}, {"day_number", day}, {"meal_slot", slot}, {"dish_id", dish}, {"quantity_g", servings}});
    }
    void add_note(int day, const std::string& slot, const std::string& note) {
        insert_row(*conn_, "plan_meal_notes", {{"plan_id", plan_}, {"day_number", day}, {"meal_slot", slot}, {"note", note}});
    }
    Json config(const char* preset = "quick_share") { return ec::get_builtin_preset(preset, 7); }
    Json snap(const Json& cfg = Json()) { return ex::build_export_snapshot(plan_, cfg, "2025-03-05 10:00:00"); }

    static std::vector<std::string> keys_of(const Json& blocks) {
        std::vector<std::string> out;
        for (const auto& b : blocks) out.push_back(b["key"]);
        return out;
    }
};

}  // namespace

TEST_F(ExportSnapshot, ConfigurationComesFromTheRequestTheStoredSettingsOrTheDefaults) {
    const Json d = snap();
    EXPECT_EQ(d["config_source"], "default");
    EXPECT_EQ(d["config"], ec::default_config(7));
    EXPECT_EQ(d["snapshot_version"], 1);
    EXPECT_EQ(d["generated_at"], "2025-03-05T10:00:00");
    EXPECT_EQ(d["generated_date"], "05 Mar 2025");

    export_settings_service::save_plan_export_settings(plan_, config("compact"));
    EXPECT_EQ(snap()["config_source"], "saved");
    EXPECT_EQ(snap()["config"]["preset_key"], "compact");
    rows::exec(*conn_, "UPDATE plan_export_settings SET config_json = '{broken' WHERE plan_id = ?", {plan_});
    EXPECT_EQ(snap()["config"], ec::default_config(7));

    const Json p = snap(config("full_report"));
    EXPECT_EQ(p["config_source"], "provided");
    EXPECT_EQ(p["config"]["preset_key"], "full_report");
    EXPECT_THROW(snap({{"version", 1}, {"layout", {{"selected_days", {8}}}}}), ec::ExportConfigError);

    const Json members = ex::build_export_snapshot(plan_, Json(), "2025-03-05");
    EXPECT_EQ(members["generated_at"], "2025-03-05T00:00:00");
    std::vector<std::string> order;
    for (const auto& [k, _] : members.items()) order.push_back(k);
    EXPECT_EQ(order, (std::vector<std::string>{"snapshot_version", "config_version", "generated_at", "generated_date",
                                               "config_source", "config", "plan", "client", "practice", "meal_slots",
                                               "days", "nutrition", "recommendations", "guidelines", "recipes", "meta"}));
    // Without a time the local time carries its offset.
    const std::string now = ex::build_export_snapshot(plan_)["generated_at"];
    EXPECT_EQ(now.size(), 25u) << now;

    EXPECT_THROW(ex::build_export_snapshot(plan_, Json(), "yesterday"), std::invalid_argument);
    try {
        ex::build_export_snapshot(9999);
        ADD_FAILURE();
    } catch (const ex::ExportSnapshotPlanNotFoundError& e) {
        EXPECT_STREQ(e.what(), "Diet plan not found.");
    }
    conn_->exec("PRAGMA foreign_keys = OFF");
    const long long orphan = test_support::insert_plan(*conn_, 4242);
    try {
        ex::build_export_snapshot(orphan);
        ADD_FAILURE();
    } catch (const ex::ExportSnapshotPlanNotFoundError&) {
        ADD_FAILURE() << "a missing client is not a missing plan";
    } catch (const ex::ExportSnapshotError& e) {
        EXPECT_STREQ(e.what(), "Diet plan client not found.");
    }
}

TEST_F(ExportSnapshot, MealBlocksFollowTheSlotContractAndTheNoteSwitches) {
    add_item(1, "breakfast", dal_);
    add_item(1, "breakfast", rice_, 2);
    add_note(1, "lunch", "Salad first");
    add_item(6, "bedtime", dal_);  // switched off by default
    add_note(3, "pre_workout", "Banana");
    rows::exec(*conn_, "UPDATE diet_plans SET day_notes_json = ?, meal_times_json = ? WHERE id = ?",
               {R"({"1": "Water", "2": "  "})", R"({"lunch": "12:30", "dinner": "25:00"})", plan_});

    Json cfg = config();
    cfg["layout"]["selected_days"] = {1};
    Json s = snap(cfg);
    ASSERT_EQ(s["days"].size(), 1u);
    const Json& day = s["days"][0];
    EXPECT_EQ(keys_of(day["meals"]), (std::vector<std::string>{"breakfast", "lunch"}));
    EXPECT_FALSE(day["meals"][0]["is_empty"]);
    EXPECT_TRUE(day["meals"][1]["is_empty"]);
    EXPECT_EQ(day["meals"][1]["note"], "Salad first");
    EXPECT_EQ(day["note"], "Water");
    EXPECT_EQ(day["heading"], "Day 1 \u2014 Monday");
    // Switched-off slots that hold food or a note on any day are listed after the enabled ones.
    const auto contract = keys_of(s["meal_slots"]);
    ASSERT_EQ(contract.size(), 9u);
    EXPECT_EQ(contract[7], "bedtime");
    EXPECT_EQ(contract[8], "pre_workout");
    // Times: the plan's own, the client's, the slot default; unusable ones are null.
    for (const auto& slot : s["meal_slots"]) {
        if (slot["key"] == "breakfast") EXPECT_EQ(slot["time_display"], "7:05 AM");
        if (slot["key"] == "lunch") EXPECT_EQ(slot["time"], "12:30");
        if (slot["key"] == "lunch") EXPECT_EQ(slot["time_display"], "12:30 PM");
        // The plan's own time wins even when it is unusable.
        if (slot["key"] == "dinner") EXPECT_TRUE(slot["time"].is_null());
        if (slot["key"] == "dinner") EXPECT_TRUE(slot["time_display"].is_null());
        if (slot["key"] == "early_morning") EXPECT_EQ(slot["time_display"], "6:00 AM");
    }

    const Json& item = day["meals"][0]["items"][1];
    EXPECT_EQ(item["name"], "Jeera rice");
    EXPECT_EQ(item["servings"], 2.0);
    EXPECT_EQ(item["nutrition"]["calories"], 400.0);
    EXPECT_EQ(item["verified"], true);
    EXPECT_EQ(item["vegetarian"], true);
    EXPECT_EQ(day["meals"][0]["totals"]["calories"], 520.0);
    EXPECT_EQ(day["totals"]["calories"], 520.0);
    EXPECT_EQ(s["meta"]["food_item_count"], 2);

    // Without notes: no per-meal notes, no day note, no slot used only by notes.
    cfg["content"]["include_meal_notes"] = false;
    s = snap(cfg);
    EXPECT_EQ(keys_of(s["days"][0]["meals"]), (std::vector<std::string>{"breakfast"}));
    EXPECT_TRUE(s["days"][0]["note"].is_null());
    const auto without_notes = keys_of(s["meal_slots"]);
    EXPECT_EQ(std::count(without_notes.begin(), without_notes.end(), "pre_workout"), 0);

    // Showing empty meals gives every contract slot a block on every day.
    cfg["layout"]["hide_empty_meals"] = false;
    cfg["layout"]["selected_days"] = Json::array();
    s = snap(cfg);
    ASSERT_EQ(s["days"].size(), 7u);
    for (const auto& d : s["days"]) EXPECT_EQ(d["meals"].size(), s["meal_slots"].size());
    EXPECT_EQ(s["meta"]["empty_selected_days"], Json({2, 3, 4, 5, 7}));
}

TEST_F(ExportSnapshot, HeadingsDatesAndSelectedDays) {
    add_item(2, "lunch", dal_);
    add_item(5, "lunch", rice_);
    struct Case {
        const char* mode;
        std::string heading;
    };
    const Case cases[] = {
        {"number_label", "Day 3 \u2014 Wednesday"}, {"label_only", "Wednesday"},
        {"number_only", "Day 3"},                    {"number_date", "Day 3 \u2014 12 Mar 2025"},
        {"label_date", "Wednesday \u2014 12 Mar 2025"},
    };
    for (const auto& c : cases) {
        Json cfg = config();
        cfg["layout"]["day_heading"] = c.mode;
        cfg["layout"]["selected_days"] = {3};
        const Json s = snap(cfg);
        EXPECT_EQ(s["days"][0]["heading"], c.heading) << c.mode;
        // Made on Wednesday 5 March with the Monday labels: the week starts on Monday 10 March,
        // so day 3 is a Wednesday by its label and by its date.
        EXPECT_EQ(s["days"][0]["date"], "2025-03-12");
        EXPECT_EQ(s["days"][0]["date_display"], "12 Mar 2025");
    }
    rows::exec(*conn_, "UPDATE diet_plans SET start_date = 'someday' WHERE id = ?", {plan_});
    Json cfg = config();
    cfg["layout"]["day_heading"] = "number_date";
    cfg["layout"]["selected_days"] = {5, 2};
    const Json s = snap(cfg);
    ASSERT_EQ(s["days"].size(), 2u);
    EXPECT_EQ(s["days"][0]["heading"], "Day 2");
    EXPECT_TRUE(s["days"][0]["date"].is_null());
    EXPECT_EQ(s["meta"]["selected_days"], Json({2, 5}));
    EXPECT_EQ(s["nutrition"]["selected_days_total"]["calories"], 320.0);
    EXPECT_EQ(s["nutrition"]["daily_average"]["calories"], 160.0);
    EXPECT_EQ(s["plan"]["targets"]["protein_g"], 72.5);
    EXPECT_TRUE(s["plan"]["targets"]["fiber_g"].is_null());
    EXPECT_EQ(s["nutrition"]["targets"], s["plan"]["targets"]);
}

TEST_F(ExportSnapshot, UnknownValuesStayUnknownThroughEverySum) {
    const long long curd = insert_dish(*conn_, {{"name", "Curd"}, {"source", "Recipe"}, {"calories", 60.0}, {"calcium_mg", nullptr}});
    add_item(1, "breakfast", dal_);
    add_item(1, "breakfast", curd);
    add_item(1, "lunch", rice_);
    add_item(2, "lunch", rice_);
    const Json s = snap();
    const Json& d1 = s["days"][0];
    EXPECT_TRUE(d1["meals"][0]["totals"]["calcium_mg"].is_null());
    EXPECT_EQ(d1["meals"][1]["totals"]["calcium_mg"], 10.0);
    EXPECT_TRUE(d1["totals"]["calcium_mg"].is_null());
    EXPECT_EQ(d1["totals"]["calories"], 380.0);
    EXPECT_EQ(s["days"][1]["totals"]["calcium_mg"], 10.0);
    EXPECT_TRUE(s["nutrition"]["selected_days_total"]["calcium_mg"].is_null());
    EXPECT_TRUE(s["nutrition"]["daily_average"]["calcium_mg"].is_null());
    EXPECT_EQ(s["nutrition"]["daily_average"]["calories"], 82.9);  // 580 over 7 days
}

TEST_F(ExportSnapshot, ClientDetailsAndMissingFields) {
    rows::exec(*conn_,
               "UPDATE clients SET height_cm = 160, weight_kg = 64, gender = 'female', food_preference = 'veg', "
               "allergies = '  ', waist_cm = 81.5, target_weight_kg = 58.25, medical_conditions_json = '[\"Diabetes\"]' "
               "WHERE id = ?",
               {client_});
    Json cfg = config();
    cfg["content"]["client_fields"] = {"bmi",    "gender",   "goal_type", "diet_preference", "allergies", "body_measurements",
                                       "target_weight", "medical_conditions", "pregnancy_status", "age"};
    Json s = snap(cfg);
    std::map<std::string, std::string> shown;
    for (const auto& d : s["client"]["details"]) shown[d["key"]] = d["display_value"];
    EXPECT_EQ(shown["bmi"], "25");
    EXPECT_EQ(shown["gender"], "Female");
    EXPECT_EQ(shown["goal_type"], "Weight Loss");
    EXPECT_EQ(shown["diet_preference"], "Vegetarian");
    EXPECT_EQ(shown["body_measurements"], "Waist 81.5 cm");
    EXPECT_EQ(shown["target_weight"], "58.2 kg");
    EXPECT_EQ(shown["medical_conditions"], "Diabetes");
    EXPECT_EQ(shown["age"], "34 years");
    EXPECT_EQ(s["client"]["details"][0]["label"], "BMI");
    EXPECT_EQ(s["client"]["fields"]["bmi"], 25.0);
    EXPECT_EQ(s["meta"]["missing_client_fields"], Json({"allergies", "pregnancy_status"}));
    EXPECT_EQ(s["client"]["selected_fields"], cfg["content"]["client_fields"]);

    rows::exec(*conn_, "UPDATE clients SET height_cm = NULL, goal = 'some_new_goal', name = '' WHERE id = ?", {client_});
    s = snap(cfg);
    EXPECT_EQ(s["meta"]["missing_client_fields"], Json({"bmi", "allergies", "pregnancy_status"}));
    EXPECT_EQ(s["client"]["details"][1]["display_value"], "Some New Goal");
    EXPECT_EQ(s["client"]["name"], "Unnamed client");
}

TEST_F(ExportSnapshot, PracticeBrandingIsFilteredBySwitches) {
    rows::exec(*conn_, "DELETE FROM practice");
    insert_row(*conn_, "practice",
               {{"id", 1}, {"name", "Sunrise Clinic"}, {"dietitian_name", ""}, {"phone", "98450"}, {"email", "a@b.in"},
                {"address", " 12 MG Road "}, {"city", "Pune"}, {"pincode", "411001"}, {"logo_file", "practice_logo.png"}});
    Json cfg = config();
    cfg["branding"]["show_address"] = true;
    cfg["branding"]["show_email"] = false;
    cfg["branding"]["show_logo"] = false;
    cfg["branding"]["show_disclaimer"] = false;
    const Json p = snap(cfg)["practice"];
    EXPECT_EQ(p["name"], "Sunrise Clinic");
    EXPECT_TRUE(p["logo_file"].is_null());
    EXPECT_EQ(p["contact"], Json({{"phone", "98450"}, {"address", "12 MG Road, Pune, 411001"}}));
    EXPECT_EQ(p["prepared_by"], "Sunrise Clinic");  // no dietitian name
    EXPECT_EQ(p["signature_label"], "Dietitian Signature");
    EXPECT_TRUE(p["disclaimer"].is_null());
    EXPECT_EQ(p["accent_color"], "#0c7c90");
}

TEST_F(ExportSnapshot, RecipesAndRecommendations) {
    const long long recipe = test_support::insert_recipe(*conn_, {{"name", "Dal tadka"}, {"instructions", R"(["  Soak. ", "", 3])"}});
    insert_row(*conn_, "recipe_lines", {{"recipe_id", recipe}, {"seq", 2}, {"item", "Salt"}, {"qty", "1/2"}, {"unit", "tsp"}});
    insert_row(*conn_, "recipe_lines", {{"recipe_id", recipe}, {"seq", 1}, {"item", "Dal"}, {"qty", 1}, {"unit", "cup"}});
    const long long a = insert_dish(*conn_, {{"name", "Dal tadka"}, {"recipe_ref", recipe}});
    const long long b = insert_dish(*conn_, {{"name", "Plain dal"}, {"verified", 0}});
    add_item(1, "lunch", a);
    add_item(2, "dinner", a);
    add_item(2, "dinner", b);
    add_item(3, "dinner", b);
    rows::exec(*conn_, "UPDATE clients SET medical_condition = 'type 2 diabetes' WHERE id = ?", {client_});
    insert_row(*conn_, "recommendations",
               {{"condition", "Diabetes"}, {"keywords", "diabetes"}, {"eat", "Millets"}, {"avoid", "Sugar"}, {"notes", ""}});

    Json s = snap(config("full_report"));
    ASSERT_EQ(s["recipes"].size(), 1u);
    EXPECT_EQ(s["recipes"][0]["name"], "Dal tadka");
    EXPECT_EQ(s["recipes"][0]["instructions"], Json({"Soak.", "3"}));
    EXPECT_EQ(s["recipes"][0]["ingredients"][0]["item"], "Dal");
    EXPECT_EQ(s["recipes"][0]["ingredients"][1]["quantity"], "1/2");
    EXPECT_EQ(s["meta"]["unverified_foods"], Json({"Plain dal"}));
    ASSERT_EQ(s["recommendations"].size(), 1u);
    EXPECT_EQ(s["recommendations"][0], Json({{"condition", "Diabetes"}, {"eat", "Millets"}, {"avoid", "Sugar"}, {"notes", ""}}));

    Json cfg = config("full_report");
    cfg["content"]["include_recommendations"] = false;
    cfg["content"]["enabled_sections"] = {"meal_plan", "recommendations"};
    s = snap(cfg);
    EXPECT_EQ(s["recommendations"], Json::array());
    EXPECT_EQ(s["recipes"], Json::array());
}

TEST_F(ExportSnapshot, EveryPresetSnapshotsAThirtyDayPlan) {
    const long long big = test_support::insert_sample_plan(*conn_, 30, 10, 3);
    for (auto key : ec::PRESET_KEYS) {
        const Json s = ex::build_export_snapshot(big, ec::get_builtin_preset(key, 30), "2025-03-05 10:00:00");
        EXPECT_EQ(s["days"].size(), 30u) << key;
        EXPECT_EQ(s["meal_slots"].size(), 10u) << key;
        EXPECT_EQ(s["meta"]["food_item_count"], 900) << key;
        EXPECT_EQ(s["config"], ec::get_builtin_preset(key, 30)) << key;
    }
}
