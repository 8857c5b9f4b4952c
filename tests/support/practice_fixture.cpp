#include "support/practice_fixture.hpp"

#include <stdexcept>
#include <string>

#include "db/rows.hpp"
#include "support/fixtures.hpp"

namespace test_support {

namespace {

long long scalar(SQLite::Database& c, const std::string& sql) {
    const Json row = rows::query_one(c, sql);
    if (row.is_null() || row.begin()->is_null()) throw std::runtime_error("practice fixture: no row for " + sql);
    return row.begin()->get<long long>();
}

}  // namespace

void build_practice(SQLite::Database& c, const PracticeSize& size) {
    SQLite::Transaction tx(c);
    // A few catalog rows to point at.
    const long long catalog_ingredient = scalar(c, "SELECT min(id) FROM ingredients WHERE source IS NOT NULL AND source <> 'Custom'");
    const long long catalog_dish = scalar(c, "SELECT min(id) FROM dishes WHERE ingredient_ref IS NULL AND source NOT IN ('Custom', 'Recipe')");
    const long long free_recipe = scalar(
        c, "SELECT min(id) FROM recipes WHERE source IS NULL AND id NOT IN (SELECT recipe_ref FROM dishes WHERE recipe_ref IS NOT NULL)");
    const long long edited_recipe = scalar(
        c, "SELECT max(id) FROM recipes WHERE source IS NULL AND id NOT IN (SELECT recipe_ref FROM dishes WHERE recipe_ref IS NOT NULL)");

    rows::exec(c, "INSERT OR REPLACE INTO practice (id, name, dietitian_name, credentials, tagline, phone, email, address, city, "
                  "state, pincode, logo_file, accent_color, plan_simple_mode, digest_enabled, digest_time, updated_at) VALUES "
                  "(1, 'Poshan Clinic', 'Dr. Meera Iyer', 'MSc, RD', 'Food that heals', '+91 98450 12345', 'meera@example.in', "
                  "'12, 4th Cross, Jayanagar', 'Bengaluru', 'Karnataka', '560041', 'logo.png', '#aa3355', 1, 1, '07:30', "
                  "'2026-12-01 10:00:00')");
    rows::exec(c, "UPDATE meal_slots SET custom_name = 'Chai time', default_time = '16:30' WHERE key = 'evening'");
    rows::exec(c, "UPDATE meal_slots SET enabled = 0 WHERE key = 'pre_workout'");

    insert_row(c, "portions", {{"label", "Katori"}, {"grams", 150}, {"unit", "katori"}, {"applies_to", "Dairy, Dairy,,Fruits"}, {"sort_order", 1}});
    insert_row(c, "portions", {{"label", "Roti"}, {"grams", 40}, {"unit", "piece"}, {"applies_to", "Cereals"}, {"sort_order", 2}, {"active", 0}});
    insert_row(c, "recommendations", {{"condition", "Diabetes"}, {"keywords", "diabetes,sugar"}, {"eat", "Millets"}, {"avoid", "Sweets"}, {"notes", "Small meals"}});
    insert_row(c, "recommendations", {{"condition", "Hypertension"}, {"keywords", "bp"}, {"eat", "Fruit"}, {"avoid", "Pickles"}});

    long long custom_ingredient = 0;
    for (int i = 0; i < 4; ++i)
        custom_ingredient = insert_row(c, "ingredients", {{"name", "Home ghee " + std::to_string(i)}, {"category", "Fats"}, {"veg", 1},
                                                          {"calories", 900 - i}, {"protein_g", 0}, {"fat_g", 99.5}, {"source", "Custom"},
                                                          {"food_group", "Fats and oils"}, {"vit_a_ug", nullptr}});
    for (int i = 0; i < 3; ++i)
        insert_row(c, "recipe_ingredients_master", {{"name", "Jaggery " + std::to_string(i)}, {"name_key", "jaggery " + std::to_string(i)},
                                                    {"source", "Custom"}, {"energy_kcal", 383}, {"carbs_g", 98.0}});

    long long custom_recipe = 0;
    for (int i = 0; i < 3; ++i) {
        custom_recipe = insert_row(c, "recipes", {{"name", "Ragi malt " + std::to_string(i)}, {"name_key", "ragi malt " + std::to_string(i)},
                                                  {"category", "Drinks"}, {"veg", 1}, {"servings", 2}, {"energy_kcal", 210.5},
                                                  {"instructions", "[\" Soak ragi \", \"\", \"Boil with milk\"]"}, {"source", "Custom"}});
        for (int s = 1; s <= 3; ++s)
            insert_row(c, "recipe_lines", {{"recipe_id", custom_recipe}, {"seq", s}, {"item", "jaggery " + std::to_string(i)},
                                           {"qty", s == 2 ? Json("1/2") : Json(s)}, {"unit", "tsp"}, {"weight_g", 5.0 * s}});
    }
    rows::exec(c, "UPDATE recipes SET name = 'Grandma''s poha', name_key = 'grandma''s poha', instructions = '[\"Rinse\",\"Temper\"]', "
                  "original_json = '{\"name\":\"Poha\"}', edited = 1 WHERE id = ?", {edited_recipe});

    // Custom dishes with their items, a dish made from a recipe, and two ingredient wrappers.
    for (int i = 0; i < 3; ++i) {
        const long long dish = insert_row(c, "dishes", {{"name", "Sprout salad " + std::to_string(i)}, {"veg", 1}, {"meal_type", "snack"},
                                                        {"serving_desc", "1 bowl"}, {"serving_grams", 120}, {"source", "Custom"},
                                                        {"category", "Salads"}, {"calories", 140.25}, {"protein_g", 8}});
        insert_row(c, "recipe_items", {{"dish_id", dish}, {"ingredient_id", custom_ingredient}, {"quantity_g", 5}});
        insert_row(c, "recipe_items", {{"dish_id", dish}, {"ingredient_id", catalog_ingredient}, {"quantity_g", 115}});
    }
    insert_row(c, "dishes", {{"name", "Ragi malt dish"}, {"veg", 1}, {"serving_desc", "1 glass"}, {"serving_grams", 250},
                             {"source", "Recipe"}, {"recipe_ref", custom_recipe}, {"calories", 105}});
    insert_row(c, "dishes", {{"name", "Poha dish"}, {"veg", 1}, {"serving_desc", "1 plate"}, {"serving_grams", 200},
                             {"source", "Recipe"}, {"recipe_ref", free_recipe}, {"calories", 250}});
    const Json catalog_source = rows::query_one(c, "SELECT source FROM ingredients WHERE id = ?", {catalog_ingredient})["source"];
    for (const auto& [ingredient, source] : {std::pair{custom_ingredient, Json("Custom")}, {catalog_ingredient, catalog_source}}) {
        const long long wrapper = insert_row(c, "dishes", {{"name", "Wrapped"}, {"veg", 1}, {"meal_type", "any"}, {"serving_desc", "100 g"},
                                                           {"serving_grams", 100}, {"source", source}, {"ingredient_ref", ingredient}});
        insert_row(c, "recipe_items", {{"dish_id", wrapper}, {"ingredient_id", ingredient}, {"quantity_g", 100}});
    }
    const long long account_dish = scalar(c, "SELECT min(id) FROM dishes WHERE source = 'Custom'");
    // The practice's own names for a shipped food and for one of its own.
    insert_row(c, "food_display_names", {{"dish_id", catalog_dish}, {"name", "Chaas (low-fat)"}});
    insert_row(c, "food_display_names", {{"dish_id", account_dish}, {"name", "Sprout salad (home)"}});

    insert_row(c, "export_presets", {{"name", "Clinic A4"}, {"config_version", 3},
                                     {"config_json", "{\"layout\":\"classic\",\"sections\":{\"guidelines\":true}}"}});
    insert_row(c, "export_presets", {{"name", "Compact"}, {"config_version", 3}, {"config_json", "{\"layout\":\"compact\"}"}});
    insert_row(c, "saved_meals", {{"name", "Light breakfast"},
                                  {"items_json", Json::array({{{"dish_id", catalog_dish}, {"servings", 1.5}},
                                                              {{"dish_id", account_dish}, {"servings", 1}, {"measure_label", "1 katori"},
                                                               {"measure_quantity", 1}, {"measure_grams", 150}, {"measure_unit", "katori"},
                                                               {"total_grams", 150}}})
                                                     .dump()}});

    // Templates: "or" choices of both kinds of dish, a food since deleted, and one saved before
    // tags and notes were kept.
    const Json template_items = Json::array(
        {{{"day", 1}, {"slot", "breakfast"}, {"dish_id", catalog_dish}, {"servings", 1.5}, {"custom_name", nullptr},
          {"alternatives", Json::array({{{"dish_id", account_dish}, {"servings", 1}, {"measure_label", "1 katori"},
                                         {"measure_quantity", 1}, {"measure_grams", 150}},
                                        {{"dish_id", 999999999}, {"servings", 1}}})}},
         {{"day", 2}, {"slot", "lunch"}, {"dish_id", account_dish}, {"servings", 1}, {"measure_label", "1 katori"},
          {"measure_quantity", 1}, {"measure_grams", 150}, {"measure_unit", "g"}},
         {{"day", 2}, {"slot", "dinner"}, {"dish_id", 999999999}, {"servings", 2}, {"custom_name", "Old khichdi"}}});
    insert_row(c, "plan_templates", {{"name", "PCOS week — veg"}, {"tags_json", "[\"pcos\",\"vegetarian\"]"}, {"days", 2},
                                     {"energy_per_day", 1412.5}, {"protein_per_day", 61.2}, {"items_json", template_items.dump()},
                                     {"notes_json", "{\"1\":{\"breakfast\":\"Soak overnight\"}}"},
                                     {"extras_json", "{\"guidelines\":[\"Walk daily\"],\"day_labels\":null}"}, {"source_plan_id", 1}});
    insert_row(c, "plan_templates", {{"name", "Plain day"}, {"days", 1}, {"items_json", Json::array({template_items[1]}).dump()}});

    for (int i = 1; i <= size.clients; ++i) {
        const std::string n = std::to_string(i);
        const long long client = insert_client(
            c, {{"name", "Client " + n}, {"age", 20 + i % 50}, {"gender", i % 2 ? "female" : "male"}, {"phone", "98450" + n},
                {"email", "client" + n + "@example.in"}, {"height_cm", 150 + i % 30}, {"weight_kg", 55.5 + i % 20},
                {"medical_conditions_json", i % 3 ? "[\"Diabetes\", \" PCOS \"]" : "[]"}, {"allergies", i % 5 ? nullptr : Json("Peanuts")},
                {"notes", "Prefers South Indian food — ದೋಸೆ"}, {"custom_calories", i % 7 ? Json() : Json(1600)}});
        for (int w = 0; w < 2; ++w)
            insert_row(c, "client_progress", {{"client_id", client}, {"entry_kind", "weigh_in"}, {"date", "2026-11-0" + std::to_string(w + 1)},
                                              {"weight_kg", 60.0 - w}, {"waist_cm", 80}, {"notes", "Steady"},
                                              {"next_followup", w ? Json("2026-12-15") : Json()}});
        insert_row(c, "client_progress", {{"client_id", client}, {"entry_kind", "issue"}, {"date", "2026-11-03"},
                                          {"issue_title", "Bloating"}, {"issue_action", "Less rajma"}, {"issue_status", "open"}});
        const long long recall = insert_row(c, "food_recalls", {{"client_id", client}, {"recall_type", "24h"}, {"recall_date", "2026-11-02"}});
        const Json foods = Json::array({{"ingredient", custom_ingredient}, {"dish", catalog_dish}, {"dish", account_dish},
                                        {"recipe", free_recipe}, {"ingredient", 999999999}, {"dish", nullptr}});
        int order = 0;
        for (const auto& f : foods)
            insert_row(c, "food_recall_entries", {{"recall_id", recall}, {"day_number", 1}, {"meal_slot", "breakfast"}, {"food_type", f[0]},
                                                  {"food_id", f[1]}, {"food_name", "Food " + std::to_string(order)}, {"quantity_g", 100},
                                                  {"sort_order", order++}, {"calories", 120.5}});
        insert_row(c, "appointments", {{"client_id", client}, {"date", "2027-01-0" + std::to_string(1 + i % 9)}, {"time", "10:30"},
                                       {"type", "Follow-up"}, {"note", "Bring reports"}, {"status", i % 4 ? Json() : Json("done")}});
    }
    insert_row(c, "appointments", {{"client_id", nullptr}, {"date", "2027-01-05"}, {"time", "09:00"}, {"type", "Camp"}, {"note", "School camp"}});

    const char* slots[] = {"early_morning", "breakfast", "lunch", "evening", "dinner", "bedtime"};
    for (int p = 1; p <= size.plans; ++p) {
        const long long client = 1 + (p - 1) % std::max(1, size.clients);
        const Json extras = p % 4 == 0 ? Json{{"day_labels_json", "[\" Monday \",\"\"]"}, {"meal_times_json", nullptr}, {"guidelines_json", "not json"}, {"day_notes_json", "[]"}}
                            : p % 4 == 1 ? Json{{"day_labels_json", nullptr}, {"meal_times_json", "{\"breakfast\":\"08:00\"}"}, {"guidelines_json", "[\"Walk daily\"]"}, {"day_notes_json", "{\"1\":\"Fast\"}"}}
                                         : Json{{"day_labels_json", "[]"}};
        Json fields = {{"name", "Plan " + std::to_string(p)}, {"days", size.days}, {"start_date", "2026-12-01"}, {"target_calories", 1800},
                       {"target_protein", 60.5}, {"status", p % 3 ? "draft" : "final"}, {"updated_at", "2026-12-02 09:00:00"}};
        for (const auto& [k, v] : extras.items()) fields[k] = v;
        const long long plan = insert_plan(c, client, fields);
        for (int d = 1; d <= size.days; ++d)
            for (int m = 0; m < size.meals_per_day; ++m)
                insert_row(c, "plan_meals", {{"plan_id", plan}, {"day_number", d}, {"meal_slot", slots[m % 6]},
                                             {"dish_id", m % 2 ? account_dish : catalog_dish}, {"quantity_g", 1.0 + m * 0.5},
                                             {"measure_label", m == 3 ? Json("1 katori") : Json()}, {"measure_grams", m == 3 ? Json(150) : Json()}});
        insert_row(c, "plan_meal_notes", {{"plan_id", plan}, {"day_number", 1}, {"meal_slot", "lunch"}, {"note", "No curd at night"}});
        if (p % 2)
            insert_row(c, "plan_export_settings", {{"plan_id", plan}, {"config_version", 3}, {"config_json", "{\"layout\":\"modern\"}"},
                                                   {"last_exported_at", "2026-12-03 11:00:00"}, {"updated_at", "2026-12-03 11:00:00"}});
    }
    tx.commit();
}

}  // namespace test_support
