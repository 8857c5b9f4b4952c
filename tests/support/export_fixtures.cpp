#include "support/export_fixtures.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "db/rows.hpp"
#include "exports/export_config.hpp"
#include "exports/export_snapshot.hpp"
#include "services/plans/meal_slots_service.hpp"
#include "support/fixtures.hpp"

namespace test_support {

namespace {

constexpr const char* DISHES[] = {"Vegetable poha", "Moong dal chilla", "Masala oats", "Jeera rice", "Palak paneer",
                                  "Phulka roti", "Sprouts salad", "Buttermilk", "Ragi dosa", "Curd rice"};
constexpr const char* PORTIONS[] = {"1 katori (medium) (150 g)", "2 × roti (60 g)", "1 glass (200 ml)", "150 g"};
constexpr const char* NUTRIENTS[] = {"calories", "protein_g", "carbs_g", "fat_g", "fiber_g",
                                     "potassium_mg", "sodium_mg", "calcium_mg", "iron_mg"};

Json nutrition(double scale) {
    const double base[] = {180, 6.5, 24, 5.2, 3.1, 220, 140, 60, 1.8};
    Json n = Json::object();
    for (int i = 0; i < 9; ++i) n[NUTRIENTS[i]] = static_cast<double>(static_cast<long long>(base[i] * scale * 10)) / 10.0;
    return n;
}

Json totals_of(const Json& parts, const char* member) {
    Json t = Json::object();
    for (const char* k : NUTRIENTS) {
        double sum = 0;
        for (const auto& p : parts) sum += p[member][k].get<double>();
        t[k] = static_cast<double>(static_cast<long long>(sum * 10 + 0.5)) / 10.0;
    }
    return t;
}

std::string two(int n) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d", n);
    return b;
}

}  // namespace

Json sample_snapshot(int days, int slots, int items, const Json& config) {
    const Json cfg = export_config::normalize_config(config, days);
    Json slot_list = Json::array();
    for (int s = 0; s < slots && s < 10; ++s) {
        const auto& def = meal_slots_service::SLOTS[static_cast<std::size_t>(s)];
        const auto t = export_snapshot::clean_time(std::string(def.default_time));
        slot_list.push_back({{"key", std::string(def.key)}, {"label", std::string(def.label)},
                             {"time", t ? Json(t->first) : Json()}, {"time_display", t ? Json(t->second) : Json()}});
    }
    Json day_list = Json::array();
    for (int d = 1; d <= days; ++d) {
        Json meals = Json::array();
        for (const auto& slot : slot_list) {
            Json list = Json::array();
            for (int i = 0; i < items; ++i) {
                const int k = (d + i + static_cast<int>(meals.size())) % 10;
                list.push_back({{"dish_id", k + 1},
                                {"name", DISHES[k]},
                                {"original_name", DISHES[k]},
                                {"custom_name", nullptr},
                                {"servings", 1},
                                {"serving_description", "1 serving"},
                                {"nutrition_basis", "per_serving"},
                                {"portion", {{"display", PORTIONS[k % 4]}}},
                                {"nutrition", nutrition(0.5 + 0.1 * k)},
                                {"verified", true},
                                {"recipe_id", k == 4 ? Json(1) : Json()}});
            }
            Json block = slot;
            block["note"] = slot["key"] == "lunch" ? Json("Add a small bowl of salad before the meal.") : Json();
            block["is_empty"] = list.empty();
            block["totals"] = totals_of(list, "nutrition");
            block["items"] = std::move(list);
            meals.push_back(std::move(block));
        }
        const std::string date = "2025-03-" + two(5 + (d - 1) % 20);
        static constexpr const char* WEEK[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
        const std::string label = d <= 7 ? std::string(WEEK[d - 1])
                                         : "Week " + std::to_string((d - 1) / 7 + 1) + " \u00b7 " + WEEK[(d - 1) % 7];
        Json day = {{"number", d},
                    {"label", label},
                    {"date", date},
                    {"date_display", export_snapshot::date_display(date).value_or("")},
                    {"heading", export_snapshot::day_heading(cfg["layout"]["day_heading"], d, label,
                                                             export_snapshot::date_display(date))},
                    {"meals", meals},
                    {"note", d == 1 ? Json("Drink 3 litres of water today.") : Json()},
                    {"is_empty", items == 0 || slots == 0},
                    {"totals", totals_of(meals, "totals")}};
        day_list.push_back(std::move(day));
    }
    Json total = day_list.empty() ? nutrition(0) : totals_of(day_list, "totals");
    Json average = Json::object();
    for (const char* k : NUTRIENTS) {
        average[k] = day_list.empty() ? 0.0 : static_cast<double>(static_cast<long long>(total[k].get<double>() / days * 10)) / 10.0;
    }
    Json targets = {{"calories", 1600.0}, {"protein_g", 70.0}, {"carbs_g", 200.0}, {"fat_g", 50.0}, {"fiber_g", nullptr},
                    {"potassium_mg", nullptr}, {"sodium_mg", nullptr}, {"calcium_mg", nullptr}, {"iron_mg", nullptr}};
    const Json& b = cfg["branding"];
    Json practice = {{"name", b["show_practice_name"].get<bool>() ? Json("Sunrise Nutrition Clinic") : Json()},
                     {"dietitian_name", "Dr. Meera Iyer"},
                     {"credentials", "MSc, RD"},
                     {"tagline", "Food that heals"},
                     {"logo_file", nullptr},
                     {"contact", {{"phone", "+91 98450 12345"}, {"email", "meera@example.in"}}},
                     {"accent_color", cfg["style"]["accent_color"]},
                     {"prepared_by", b["show_prepared_by"].get<bool>() ? Json("Dr. Meera Iyer") : Json()},
                     {"signature_label", b["show_signature_line"].get<bool>() ? b["signature_label"] : Json()},
                     {"disclaimer", b["show_disclaimer"].get<bool>() ? b["disclaimer_text"] : Json()}};
    const bool recipes_on = std::count(cfg["content"]["enabled_sections"].begin(), cfg["content"]["enabled_sections"].end(),
                                       Json("recipes")) > 0;
    const bool recs_on = cfg["content"]["include_recommendations"].get<bool>() &&
                         std::count(cfg["content"]["enabled_sections"].begin(), cfg["content"]["enabled_sections"].end(),
                                    Json("recommendations")) > 0;
    Json snapshot = {
        {"snapshot_version", 1},
        {"config_version", 1},
        {"generated_at", "2025-03-05T10:00:00+05:30"},
        {"generated_date", "05 Mar 2025"},
        {"config_source", "provided"},
        {"config", cfg},
        {"plan", {{"id", 1}, {"name", "Weight loss plan"}, {"status", "active"}, {"days", days}, {"targets", targets}}},
        {"client",
         {{"id", 1},
          {"name", "Asha Rao"},
          {"details",
           {{{"key", "age"}, {"label", "Age"}, {"display_value", "34 years"}},
            {{"key", "gender"}, {"label", "Gender"}, {"display_value", "Female"}},
            {{"key", "height"}, {"label", "Height"}, {"display_value", "160 cm"}},
            {{"key", "weight"}, {"label", "Weight"}, {"display_value", "64 kg"}},
            {{"key", "goal_type"}, {"label", "Goal"}, {"display_value", "Weight Loss"}}}}}},
        {"practice", practice},
        {"meal_slots", slot_list},
        {"days", day_list},
        {"nutrition", {{"targets", targets}, {"selected_days_total", total}, {"daily_average", average}}},
        {"recommendations",
         recs_on ? Json::array({{{"condition", "Diabetes"},
                                 {"eat", "Whole grains, leafy vegetables, dals"},
                                 {"avoid", "Sugar, maida, fried snacks"},
                                 {"notes", "Eat at fixed times."}}})
                 : Json::array()},
        {"guidelines", {"Walk 30 minutes after dinner.", "Avoid sugary drinks."}},
        {"recipes", recipes_on ? Json::array({{{"id", 1},
                                               {"name", "Palak paneer"},
                                               {"prep_time", "10 min"},
                                               {"cook_time", "20 min"},
                                               {"ingredients", {{{"item", "Spinach"}, {"quantity", 2}, {"unit", "cups"}},
                                                                {{"item", "Paneer"}, {"quantity", "100"}, {"unit", "g"}}}},
                                               {"instructions", {"Step 1: Blanch the spinach.", "2. Blend it smooth.",
                                                                 "Simmer with paneer."}}}})
                               : Json::array()},
        {"meta", {{"selected_day_count", days}}},
    };
    return snapshot;
}

long long insert_sample_plan(SQLite::Database& conn, int days, int slots, int items, const std::string& name) {
    const long long client = insert_client(conn, {{"medical_condition", "diabetes"}, {"breakfast_time", "7:30"}});
    const long long plan = insert_plan(conn, client,
                                       {{"name", name},
                                        {"days", days},
                                        {"start_date", "2025-03-05"},
                                        {"target_calories", 1600.0},
                                        {"target_protein", 70.0},
                                        {"target_carbs", 200.0},
                                        {"target_fat", 50.0},
                                        {"guidelines_json", R"(["Walk 30 minutes after dinner.", "Avoid sugary drinks."])"},
                                        {"day_notes_json", R"({"1": "Drink 3 litres of water today."})"}});
    const long long recipe = insert_recipe(conn, {{"name", "Palak paneer"}, {"prep_time", "10 min"}, {"cook_time", "20 min"},
                                                  {"instructions", R"(["Step 1: Blanch the spinach.", "Blend it smooth."])"}});
    insert_row(conn, "recipe_lines", {{"recipe_id", recipe}, {"seq", 1}, {"item", "Spinach"}, {"qty", 2}, {"unit", "cups"}});
    std::vector<long long> dishes;
    for (int k = 0; k < 10; ++k) {
        Json fields = {{"name", DISHES[k]}, {"serving_desc", "1 katori"}, {"serving_grams", 150.0}};
        const Json values = nutrition(0.5 + 0.1 * k);
        for (const auto& [key, v] : values.items()) fields[key] = v;
        if (k == 4) fields["recipe_ref"] = recipe;
        dishes.push_back(insert_dish(conn, fields));
    }
    SQLite::Statement ins(conn,
                          "INSERT INTO plan_meals (plan_id, day_number, meal_slot, dish_id, quantity_g) VALUES (?, ?, ?, ?, ?)");
    for (int d = 1; d <= days; ++d) {
        for (int s = 0; s < slots && s < 10; ++s) {
            for (int i = 0; i < items; ++i) {
                ins.bind(1, static_cast<std::int64_t>(plan));
                ins.bind(2, d);
                ins.bind(3, std::string(meal_slots_service::SLOTS[static_cast<std::size_t>(s)].key));
                ins.bind(4, static_cast<std::int64_t>(dishes[static_cast<std::size_t>((d + s + i) % 10)]));
                ins.bind(5, 1.0 + 0.5 * (i % 2));
                ins.exec();
                ins.reset();
            }
        }
    }
    rows::exec(conn, "INSERT INTO plan_meal_notes (plan_id, day_number, meal_slot, note) VALUES (?, 1, 'lunch', ?)",
               {plan, "Add a small bowl of salad before the meal."});
    return plan;
}

}  // namespace test_support
