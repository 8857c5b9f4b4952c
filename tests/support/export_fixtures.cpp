#include "support/export_fixtures.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

namespace test_support {

namespace {

struct WeekDish {
    const char* name;
    const char* serving_desc;
    double serving_grams;
    double kcal, protein, carbs, fat;
    Json fiber;  // null: not known
    double calcium;
    const char* source;
};

// A measure as the builder stores it: label, how many, grams (or ml) each, unit, total.
struct Measure {
    const char* label;
    double quantity;
    double grams;
    const char* unit;
};

struct Placed {
    int dish;  // index into the week's dishes
    Measure measure;
    const char* custom_name;  // nullptr: the dish's own name
};

}  // namespace

long long insert_realistic_week(SQLite::Database& conn) {
    insert_row(conn, "practice", {{"id", 1}, {"name", "Sunrise Nutrition Clinic"}, {"dietitian_name", "Dr. Meera Iyer"},
                                  {"credentials", "MSc, RD"}, {"tagline", "Food that heals"}, {"phone", "+91 98450 12345"},
                                  {"email", "meera@example.in"}, {"address", "12 MG Road"}, {"city", "Pune"},
                                  {"logo_file", REALISTIC_LOGO}});
    const long long client = insert_client(conn, {{"name", "Sunita Deshpande"}, {"age", 52}, {"gender", "female"},
                                                  {"height_cm", 156.0}, {"weight_kg", 71.5}, {"target_weight_kg", 64.0},
                                                  {"goal", "loss"}, {"food_preference", "veg"},
                                                  {"medical_condition", "diabetes"}, {"breakfast_time", "8:30"},
                                                  {"lunch_time", "13:30"}, {"dinner_time", "20:30"}});
    const long long plan = insert_plan(
        conn, client,
        {{"name", "Sunita - diabetes week 1"},
         {"days", 7},
         {"start_date", "2026-12-31"},
         {"target_calories", 1500.0},
         {"target_protein", 60.0},
         {"target_carbs", 190.0},
         {"target_fat", 45.0},
         {"day_labels_json", R"(["Wednesday","Thursday","Friday","Saturday","Sunday","Monday","Tuesday"])"},
         {"meal_times_json", R"({"early_morning":"06:30","mid_morning":"11:00","evening":"17:00"})"},
         {"guidelines_json",
          R"(["Walk for 30 minutes after dinner.", "No sugar, jaggery or honey in tea.", "Drink 8 glasses of water a day.", "Check sugar before breakfast on Mondays."])"},
         {"day_notes_json", R"({"1": "Start the day with methi water.", "4": "Family lunch: keep rice to one katori and fill half the plate with salad."})"}});

    const long long dal_recipe = insert_recipe(
        conn, {{"name", "Moong dal chilla"}, {"servings", 3.0}, {"prep_time", "10 min"}, {"cook_time", "15 min"},
               {"source", "INDB"},
               {"instructions", R"(["Soak the dal for 4 hours.", "Step 2: Grind with ginger and chillies.", "3. Cook thin chillas on a tawa."])"}});
    insert_row(conn, "recipe_lines", {{"recipe_id", dal_recipe}, {"seq", 1}, {"item", "Moong dal"}, {"qty", 60}, {"unit", "g"}});
    insert_row(conn, "recipe_lines", {{"recipe_id", dal_recipe}, {"seq", 2}, {"item", "green chillies"}, {"qty", 6.666667}, {"unit", "g"}});
    insert_row(conn, "recipe_lines", {{"recipe_id", dal_recipe}, {"seq", 3}, {"item", "Ginger"}, {"qty", 3.333}, {"unit", "g"}});
    const long long sambar_recipe = insert_recipe(
        conn, {{"name", "Sambar"}, {"servings", 4.0}, {"prep_time", "15 min"}, {"cook_time", "30 min"}, {"source", "INDB"},
               {"instructions", R"(["Cook the dal soft.", "Add vegetables, tamarind and sambar powder.", "Temper with mustard seeds."])"}});
    insert_row(conn, "recipe_lines", {{"recipe_id", sambar_recipe}, {"seq", 1}, {"item", "Toor dal"}, {"qty", 80}, {"unit", "g"}});
    insert_row(conn, "recipe_lines", {{"recipe_id", sambar_recipe}, {"seq", 2}, {"item", "Drumstick"}, {"qty", 1}, {"unit", "piece"}});
    insert_row(conn, "recipe_lines", {{"recipe_id", sambar_recipe}, {"seq", 3}, {"item", "Tomato, ripe, hybrid"}, {"qty", 75}, {"unit", "g"}});
    const long long raita_recipe = insert_recipe(
        conn, {{"name", "Cucumber raita"}, {"servings", 2.0}, {"prep_time", "5 min"}, {"source", "INDB"}, {"instructions", "[]"}});
    insert_row(conn, "recipe_lines", {{"recipe_id", raita_recipe}, {"seq", 1}, {"item", "Curd"}, {"qty", 200}, {"unit", "g"}});
    insert_row(conn, "recipe_lines", {{"recipe_id", raita_recipe}, {"seq", 2}, {"item", "Cucumber"}, {"qty", 0.5}, {"unit", "cup"}});

    const WeekDish dishes[] = {
        {"Hot tea (Garam Chai)", "1 cup", 150, 60, 1.8, 8.5, 2.1, Json(0.0), 70, "Custom"},
        {"Moong dal chilla", "2 pieces", 120, 210, 12.4, 28.0, 5.5, Json(4.2), 40, "Recipe"},
        {"Sambar", "1 katori", 150, 95, 4.8, 12.6, 2.9, Json(3.1), 45, "Recipe"},
        {"Phulka roti", "1 roti", 30, 85, 2.9, 17.0, 0.6, Json(2.3), 10, "Custom"},
        {"Cucumber raita", "1 katori", 100, 70, 3.2, 5.5, 3.6, Json(), 110, "Recipe"},
        {"Vegetable dalia", "1 katori", 150, 160, 5.0, 28.0, 3.0, Json(4.5), 30, "Custom"},
        {"Roasted chana", "1 handful", 30, 110, 6.0, 17.0, 1.6, Json(5.0), 17, "Custom"},
        {"Brown rice", "1 katori", 150, 170, 3.8, 35.0, 1.4, Json(2.7), 15, "Custom"},
        {"Palak paneer", "1 katori", 150, 210, 11.0, 8.0, 15.0, Json(3.0), 290, "Custom"},
        {"Guava", "1 medium", 150, 100, 3.8, 21.0, 1.4, Json(8.1), 27, "Custom"},
        {"Buttermilk", "1 glass", 200, 40, 2.2, 4.8, 1.1, Json(0.0), 120, "Custom"},
        {"Mixed vegetable sabzi", "1 katori", 150, 120, 3.5, 14.0, 6.0, Json(4.0), 60, "Custom"},
    };
    std::vector<long long> ids;
    for (const auto& d : dishes) {
        Json fields = {{"name", d.name}, {"serving_desc", d.serving_desc}, {"serving_grams", d.serving_grams},
                       {"source", d.source}, {"calories", d.kcal}, {"protein_g", d.protein}, {"carbs_g", d.carbs},
                       {"fat_g", d.fat}, {"fiber_g", d.fiber}, {"calcium_mg", d.calcium}, {"potassium_mg", 180.0},
                       {"sodium_mg", 95.0}, {"iron_mg", 1.2}};
        if (std::string(d.name) == "Moong dal chilla") fields["recipe_ref"] = dal_recipe;
        if (std::string(d.name) == "Sambar") fields["recipe_ref"] = sambar_recipe;
        if (std::string(d.name) == "Cucumber raita") fields["recipe_ref"] = raita_recipe;
        ids.push_back(insert_dish(conn, fields));
    }

    const Measure cup{"1 cup", 1, 150, "ml"}, katori_s{"1 katori (small)", 1, 150, "g"}, roti{"1 roti", 2, 30, "g"},
        katori{"1 katori (medium)", 1, 180, "g"}, glass{"1 glass", 1, 200, "ml"}, handful{"1 handful", 1, 30, "g"},
        piece{"1 piece (medium)", 2, 60, "g"}, fruit{"1 medium", 1, 150, "g"};
    auto early = [&](int day) -> std::vector<Placed> {
        static const char* const drinks[] = {"\u092E\u0947\u0925\u0940 \u0926\u093E\u0928\u093E \u092A\u093E\u0928\u0940 (Methi water)",
                                             "Warm water with lemon", "Green tea"};
        return {{0, cup, drinks[(day - 1) % 3]}};
    };
    SQLite::Statement ins(conn,
                          "INSERT INTO plan_meals (plan_id, day_number, meal_slot, dish_id, quantity_g, custom_name, "
                          "measure_label, measure_quantity, measure_grams, measure_unit, total_grams) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    auto place = [&](int day, const char* slot, const Placed& p) {
        const WeekDish& d = dishes[p.dish];
        const double total = p.measure.quantity * p.measure.grams;
        ins.bind(1, static_cast<std::int64_t>(plan));
        ins.bind(2, day);
        ins.bind(3, slot);
        ins.bind(4, static_cast<std::int64_t>(ids[static_cast<std::size_t>(p.dish)]));
        ins.bind(5, total / d.serving_grams);
        if (p.custom_name) ins.bind(6, p.custom_name);
        else ins.bind(6);
        ins.bind(7, p.measure.label);
        ins.bind(8, p.measure.quantity);
        ins.bind(9, p.measure.grams);
        ins.bind(10, p.measure.unit);
        ins.bind(11, total);
        ins.exec();
        ins.reset();
        ins.clearBindings();
    };
    for (int day = 1; day <= 7; ++day) {
        for (const auto& p : early(day)) place(day, "early_morning", p);
        place(day, "breakfast", day % 2 ? Placed{1, piece, nullptr} : Placed{5, katori, nullptr});
        if (day % 2) place(day, "breakfast", {2, katori_s, nullptr});
        place(day, "mid_morning", day % 3 ? Placed{9, fruit, nullptr} : Placed{6, handful, nullptr});
        place(day, "lunch", {3, roti, nullptr});
        place(day, "lunch", {2, katori_s, nullptr});
        place(day, "lunch", {11, katori, nullptr});
        place(day, "lunch", {4, katori_s, nullptr});
        if (day == 4) {
            // The long day: a family lunch with more on the plate.
            place(day, "lunch", {7, katori_s, nullptr});
            place(day, "lunch", {8, katori, nullptr});
            place(day, "lunch", {10, glass, "Chaas with roasted jeera"});
        }
        place(day, "evening", {10, glass, nullptr});
        place(day, "evening", {6, handful, nullptr});
        place(day, "dinner", {3, roti, nullptr});
        place(day, "dinner", day % 2 ? Placed{8, katori, nullptr} : Placed{11, katori, nullptr});
        place(day, "dinner", {2, katori_s, nullptr});
    }
    rows::exec(conn, "INSERT INTO plan_meal_notes (plan_id, day_number, meal_slot, note) VALUES (?, 1, 'lunch', ?)",
               {plan, "Eat the salad first, then the roti."});
    rows::exec(conn, "INSERT INTO plan_meal_notes (plan_id, day_number, meal_slot, note) VALUES (?, 4, 'dinner', ?)",
               {plan, "Light dinner after the family lunch; no rice."});
    // Six meals: the post-dinner slot is switched off for this practice.
    meal_slots_service::seed_slots(conn);
    rows::exec(conn, "UPDATE meal_slots SET enabled = 0 WHERE key = 'post_dinner'");
    return plan;
}

}  // namespace test_support
