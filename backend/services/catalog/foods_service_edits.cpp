#include "services/catalog/foods_service.hpp"
#include "services/catalog/foods_service_internal.hpp"


#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "db/catalog_cache.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "nutrition/food_categories.hpp"
#include "nutrition/nutrients.hpp"
#include "nutrition/portions.hpp"
#include "services/catalog/food_aliases_service.hpp"

// The food service's edits: ingredients and dishes added, changed, renamed and deleted, and
// foods made from other foods.
namespace foods_service {

using namespace internal;

namespace {

// ---------------------------------------------------------------- write internals

struct CleanIngredient {
    std::string name;
    std::string category;
    int veg;
    std::array<double, N_CORE> values;
};

// Names and short descriptions are a line of text; a pasted document is refused, not stored.
constexpr std::size_t NAME_MAX_CHARS = 200;

void check_length(const std::string& text, const char* label) {
    if (text::char_count(text) > NAME_MAX_CHARS)
        throw ValidationError(std::string(label) + " must contain at most " + std::to_string(NAME_MAX_CHARS) +
                              " characters.");
}

// No food holds more of a nutrient than this in its unit (table salt has 39,300 mg of sodium
// in 100 g); a larger value is a typing slip that would swamp every total it joins.
constexpr double MAX_NUTRIENT_VALUE = 100000;
// A dish's ingredient weighed in grams, and a serving, stay within what a kitchen weighs.
constexpr double MAX_DISH_GRAMS = 100000;

// A submitted amount as a number from 0 to `max`; refused, not stored, when it reads as a number
// outside that range. A value that does not read as a number is nullopt for the caller to default.
ValidationError out_of_range(std::string_view label, double max) {
    return ValidationError(std::string(label) + " must be between 0 and " + numbers::shortest_text(max) + ".");
}

std::optional<double> bounded(const Json& v, std::string_view label, double max) {
    const auto n = number_of(v);
    if (n && (*n < 0 || *n > max)) throw out_of_range(label, max);
    return n;
}

std::string_view nutrient_label(std::string_view key) {
    const auto* def = nutrients::BY_KEY.find(key);
    return def ? def->label : key;
}

CleanIngredient clean_ingredient(const Json& data) {
    CleanIngredient c;
    c.name = trim(field_text(data, "name"));
    c.category = trim(field_text(data, "category"));
    check_length(c.name, "Name");
    check_length(c.category, "Category");
    c.veg = in_list(field_text(data, "veg"), {"1", "on", "true", "veg"}) ? 1 : 0;
    for (std::size_t i = 0; i < N_CORE; ++i) {
        const std::string key(CORE_NUTRIENTS[i]);
        const Json v = data.is_object() && data.contains(key) ? data[key] : Json();
        c.values[i] = bounded(v, nutrient_label(key), MAX_NUTRIENT_VALUE).value_or(0.0);
    }
    return c;
}

std::string group_for(const std::string& coarse) { return std::string(food_categories::group_for_coarse(coarse)); }

struct CleanDish {
    std::string name;
    int veg;
    std::string meal_type;
    std::string serving_desc;
    double serving_grams;
    std::string category;
};

CleanDish clean_dish(const Json& data) {
    CleanDish d;
    d.name = trim(field_text(data, "name"));
    d.veg = in_list(field_text(data, "veg"), {"1", "on", "veg", "true"}) ? 1 : 0;
    d.meal_type = trim(field_text(data, "meal_type"));
    if (d.meal_type.empty()) d.meal_type = "any";
    d.serving_desc = trim(field_text(data, "serving_desc"));
    check_length(d.name, "Dish name");
    check_length(d.meal_type, "Meal type");
    check_length(d.serving_desc, "Serving description");
    const Json grams = data.is_object() && data.contains("serving_grams") ? data["serving_grams"] : Json();
    d.serving_grams = bounded(grams, "Serving grams", MAX_DISH_GRAMS).value_or(100.0);
    d.category = std::string(food_categories::classify_dish(d.name, d.veg == 1));
    return d;
}

Json list_or_empty(const Json& v) { return v.is_array() ? v : Json::array(); }

void write_lines(SQLite::Database& conn, long long dish_id, const Json& ingredient_ids, const Json& quantities) {
    rows::exec(conn, "DELETE FROM recipe_items WHERE dish_id = ?", {dish_id});
    const Json ids = list_or_empty(ingredient_ids);
    const Json qty = list_or_empty(quantities);
    const std::size_t n = std::min(ids.size(), qty.size());
    // Selecting from ingredients skips an id that names no ingredient instead of failing the
    // whole save on the foreign key.
    SQLite::Statement ins(conn,
                          "INSERT INTO recipe_items (dish_id, ingredient_id, quantity_g) "
                          "SELECT ?, id, ? FROM ingredients WHERE id = ?");
    for (std::size_t i = 0; i < n; ++i) {
        const auto id = whole_number(ids[i]);
        const auto grams = bounded(qty[i], "Ingredient grams", MAX_DISH_GRAMS);
        if (!id || !grams || !(*grams > 0)) continue;
        ins.bind(1, static_cast<std::int64_t>(dish_id));
        ins.bind(2, *grams);
        ins.bind(3, static_cast<std::int64_t>(*id));
        ins.exec();
        ins.reset();
    }
}

}  // namespace

long long add_ingredient(const Json& data) {
    const auto c = clean_ingredient(data);
    auto conn = data_store::get_conn();
    std::string cols = "name, category, veg";
    std::string marks = "?, ?, ?";
    Json params = Json::array({c.name, c.category, c.veg});
    for (std::size_t i = 0; i < N_CORE; ++i) {
        cols += ", ";
        cols += CORE_NUTRIENTS[i];
        marks += ", ?";
        params.push_back(c.values[i]);
    }
    cols += ", food_group, source";
    marks += ", ?, 'Custom'";
    params.push_back(group_for(c.category));
    rows::exec(*conn, "INSERT INTO ingredients (" + cols + ") VALUES (" + marks + ")", params);
    return conn->getLastInsertRowid();
}

void update_ingredient(long long id, const Json& data) {
    const auto c = clean_ingredient(data);
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    // A shipped food's group comes from its source table and is finer than the coarse category
    // ("Beverages", not "Prepared & Packaged"); household measures and the category filter go by
    // it. Saving the form unchanged must not lose it, so the group is recomputed only when the
    // dietitian changes the coarse category.
    std::string group = group_for(c.category);
    const Json stored = rows::query_one(*conn, "SELECT category, food_group FROM ingredients WHERE id = ?", {id});
    if (stored.is_object() && stored["food_group"].is_string() && !stored["food_group"].get<std::string>().empty() &&
        stored["category"].is_string() && normalise(stored["category"].get<std::string>()) == normalise(c.category))
        group = stored["food_group"].get<std::string>();
    std::string sets = "name = ?, category = ?, veg = ?";
    Json params = Json::array({c.name, c.category, c.veg});
    for (std::size_t i = 0; i < N_CORE; ++i) {
        sets += ", ";
        sets += CORE_NUTRIENTS[i];
        sets += " = ?";
        params.push_back(c.values[i]);
    }
    sets += ", food_group = ?";
    params.push_back(group);
    params.push_back(id);
    if (rows::exec(*conn, "UPDATE ingredients SET " + sets + " WHERE id = ?", params) > 0) {
        rows::exec(*conn, "UPDATE dishes SET name = ?, veg = ?, category = ? WHERE ingredient_ref = ?",
                   {c.name, c.veg, group, id});
    }
    tx.commit();
}

DeleteResult delete_ingredient(long long id) {
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    // Dishes, not lines: a dish listing the ingredient twice is still one dish. A plan wrapper
    // counts even if its line was removed, since it still refers to the ingredient.
    const Json used = rows::query_one(*conn,
                                      "SELECT COUNT(*) AS n FROM ("
                                      " SELECT dish_id FROM recipe_items WHERE ingredient_id = ?"
                                      " UNION SELECT id FROM dishes WHERE ingredient_ref = ?)",
                                      {id, id});
    const long long n = used["n"].get<long long>();
    if (n > 0)
        return {false, "This ingredient is used in " + std::to_string(n) + " dish(es); remove it there first."};
    rows::exec(*conn, "DELETE FROM ingredients WHERE id = ?", {id});
    tx.commit();
    return {true, "Ingredient deleted."};
}

long long add_dish(const Json& data, const Json& ingredient_ids, const Json& quantities) {
    const auto d = clean_dish(data);
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    rows::exec(*conn,
               "INSERT INTO dishes (name, veg, meal_type, serving_desc, serving_grams, category, source) "
               "VALUES (?, ?, ?, ?, ?, ?, 'Custom')",
               {d.name, d.veg, d.meal_type, d.serving_desc, d.serving_grams, d.category});
    const long long id = conn->getLastInsertRowid();
    write_lines(*conn, id, ingredient_ids, quantities);
    tx.commit();
    return id;
}

void update_dish(long long id, const Json& data, const Json& ingredient_ids, const Json& quantities) {
    const auto d = clean_dish(data);
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    const int changed = rows::exec(*conn,
                                   "UPDATE dishes SET name = ?, veg = ?, meal_type = ?, serving_desc = ?, "
                                   "serving_grams = ?, category = ?, verified = 1 WHERE id = ?",
                                   {d.name, d.veg, d.meal_type, d.serving_desc, d.serving_grams, d.category, id});
    if (changed == 0) return;
    write_lines(*conn, id, ingredient_ids, quantities);
    tx.commit();
}

void delete_dish(long long id) {
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    // Plan rows refer to dishes with ON DELETE RESTRICT; say so instead of failing on the key.
    // An "or" alternative is part of the client's plan too, though no key guards it.
    // Two reads, each over its own index: one OR would scan every plan row of the practice.
    const Json used = rows::query_one(*conn,
                                      "SELECT COUNT(*) AS n FROM ("
                                      " SELECT plan_id FROM plan_meals WHERE dish_id = ?"
                                      " UNION SELECT plan_id FROM plan_meals WHERE alternatives_json IS NOT NULL"
                                      " AND json_valid(alternatives_json) AND EXISTS (SELECT 1 FROM json_each(alternatives_json) j"
                                      " WHERE json_extract(j.value, '$.dish_id') = ?))",
                                      {id, id});
    const long long n = used["n"].get<long long>();
    if (n > 0)
        throw ConflictError("This dish is used in " + std::to_string(n) + " diet plan(s); remove it there first.");
    rows::exec(*conn, "DELETE FROM recipe_items WHERE dish_id = ?", {id});
    rows::exec(*conn, "DELETE FROM dishes WHERE id = ?", {id});
    tx.commit();
}

std::optional<std::string> rename_custom_dish(long long id, const Json& name) {
    if (!name.is_string()) return std::nullopt;
    const std::string clean = cut_chars(trim(name.get<std::string>()), 200);
    if (clean.empty()) return std::nullopt;
    auto conn = data_store::get_conn();
    const int changed = rows::exec(*conn, "UPDATE dishes SET name = ? WHERE id = ? AND source = 'Custom'", {clean, id});
    if (changed == 0) return std::nullopt;
    return clean;
}

Json create_custom_food(const Json& data) {
    if (!data.is_object()) return nullptr;
    const Json raw_name = data.value("name", Json());
    if (!raw_name.is_string()) return nullptr;
    const std::string name = cut_chars(trim(raw_name.get<std::string>()), 200);
    if (name.empty()) return nullptr;

    const int veg = in_list(field_text(data, "veg"), {"1", "on", "veg", "true", "True"}) ? 1 : 0;
    const Json raw_verified = data.value("verified", Json());
    const bool unverified = (raw_verified.is_boolean() && !raw_verified.get<bool>()) ||
                            in_list(text_of(raw_verified), {"0", "false", "False"});
    const int verified = unverified ? 0 : 1;

    static constexpr std::array<std::string_view, 5> FIVE = {"calories", "protein_g", "carbs_g", "fat_g", "fiber_g"};
    std::array<double, 5> values{};
    for (std::size_t i = 0; i < FIVE.size(); ++i) {
        const auto v = number_of(data.value(std::string(FIVE[i]), Json()));
        if (v && *v > MAX_NUTRIENT_VALUE) throw out_of_range(nutrient_label(FIVE[i]), MAX_NUTRIENT_VALUE);
        values[i] = v && *v > 0 ? *v : 0.0;
    }
    std::string serving_desc = trim(field_text(data, "serving_desc"));
    if (serving_desc.empty()) serving_desc = "1 serving";
    const std::string category(food_categories::classify_dish(name, veg == 1));

    auto conn = data_store::get_conn();
    rows::exec(*conn,
               "INSERT INTO dishes (name, veg, meal_type, serving_desc, serving_grams, category, source, verified, "
               "calories, protein_g, carbs_g, fat_g, fiber_g) VALUES (?, ?, 'any', ?, 100, ?, 'Custom', ?, ?, ?, ?, ?, ?)",
               {name, veg, serving_desc, category, verified, values[0], values[1], values[2], values[3], values[4]});
    const long long id = conn->getLastInsertRowid();

    Json nutrition = Json::object();
    for (const auto key : CORE_NUTRIENTS) {
        const auto pos = std::find(FIVE.begin(), FIVE.end(), key);
        nutrition[std::string(key)] =
            pos == FIVE.end() ? 0.0 : round_to(values[static_cast<std::size_t>(pos - FIVE.begin())], 1);
    }
    return Json{{"id", id},
                {"name", name},
                {"veg", veg},
                {"serving_desc", serving_desc},
                {"serving_grams", 100},
                {"nutrition_basis", "per_serving"},
                {"meal_type", "any"},
                {"category", category},
                {"seasoning", false},
                {"source", "Custom"},
                {"verified", verified},
                {"nutrition", std::move(nutrition)}};
}

Json materialize_ingredient_as_dish(long long ingredient_id) {
    auto conn = data_store::get_conn();
    const Json ing = read_ingredient(*conn, ingredient_id);
    if (ing.is_null()) return nullptr;
    std::string category = display_category_of_ingredient(ing);
    if (category.empty()) category = "Other";
    const Json src = ing.value("source", Json());
    const std::string source = text_set(src) ? src.get<std::string>() : "Custom";

    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    rows::exec(*conn,
               "INSERT INTO dishes (name, veg, meal_type, serving_desc, serving_grams, category, source, "
               "ingredient_ref, verified) VALUES (?, ?, 'any', '100 g', 100, ?, ?, ?, 1) ON CONFLICT DO NOTHING",
               {ing["name"], ing["veg"], category, source, ingredient_id});
    const Json dish = rows::query_one(*conn, "SELECT * FROM dishes WHERE ingredient_ref = ?", {ingredient_id});
    const long long dish_id = dish["id"].get<long long>();
    rows::exec(*conn,
               "INSERT INTO recipe_items (dish_id, ingredient_id, quantity_g) SELECT ?, ?, 100 "
               "WHERE NOT EXISTS (SELECT 1 FROM recipe_items WHERE dish_id = ? AND ingredient_id = ? AND quantity_g = 100)",
               {dish_id, ingredient_id, dish_id, ingredient_id});
    tx.commit();

    const auto [values, has_lines] = dish_full(*conn, dish);
    Json nutrition = Json::object();
    for (std::size_t k = 0; k < N_ALL; ++k)
        if (values[k] && *values[k] != 0.0) nutrition[std::string(ALL_KEYS[k])] = *values[k];
    return Json{{"id", dish_id},
                {"name", dish["name"]},
                {"veg", dish["veg"]},
                {"serving_desc", "100 g"},
                {"serving_grams", 100},
                {"nutrition_basis", "per_100g"},
                {"meal_type", "any"},
                {"category", dish["category"]},
                {"seasoning", false},
                {"source", dish["source"]},
                {"verified", 1},
                {"_ingredient", ingredient_id},
                {"item_type", "ingredient"},
                {"nutrition", std::move(nutrition)}};
}

}  // namespace foods_service
