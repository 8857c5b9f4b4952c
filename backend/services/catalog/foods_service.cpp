#include "services/catalog/foods_service.hpp"
#include "services/catalog/foods_service_internal.hpp"
#include "services/catalog/food_names_service.hpp"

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

namespace foods_service {

const std::array<std::string_view, 12> INGREDIENT_FIELDS = {
    "name",     "category", "veg",          "calories",  "protein_g",  "carbs_g",
    "fat_g",    "fiber_g",  "potassium_mg", "sodium_mg", "calcium_mg", "iron_mg"};


using namespace internal;

// ==================================================================== public operations

Json meal_types_json() {
    Json out = Json::array();
    for (const auto& [key, label] : MEAL_TYPES) out.push_back(Json::array({key, label}));
    return out;
}

Json core_keys_json() {
    Json out = Json::array();
    for (const auto key : CORE_NUTRIENTS) out.push_back(key);
    return out;
}

Json panel_nutrient_meta() { return nutrients::panel_nutrient_meta(); }

// ---- nutrition reads

Json dish_nutrition(long long dish_id, SQLite::Database& conn) {
    const auto sums = line_sums(conn, dish_id);
    if (sums.lines > 0) {
        Json out = Json::object();
        for (std::size_t c = 0; c < N_CORE; ++c)
            out[std::string(CORE_NUTRIENTS[c])] = round_to(sums.sum[core_index()[c]], 1);
        return out;
    }
    const Json dish = read_dish(conn, dish_id);
    if (dish.is_null()) return zero_core_map();
    return core_map(row_full(dish, is_recipe_source(dish)));
}

Json dish_nutrition(long long dish_id) {
    auto conn = data_store::get_conn();
    return dish_nutrition(dish_id, *conn);
}

std::unordered_map<long long, DishBase> dish_bases(const std::vector<long long>& ids, SQLite::Database& conn) {
    std::unordered_map<long long, DishBase> out;
    if (ids.empty()) return out;
    Json list = Json::array();
    for (const long long id : ids) list.push_back(id);
    const std::string id_list = list.dump();
    std::string cores;
    std::string sums;
    for (const auto key : CORE_NUTRIENTS) {
        cores += ", d." + std::string(key);
        sums += ", TOTAL(i." + std::string(key) + " * ri.quantity_g / 100.0)";
    }
    out.reserve(ids.size());
    {
        // The practice's own name for a food stands in for the catalog's wherever a plan names it.
        SQLite::Statement st(conn, "SELECT d.id, COALESCE(n.name, d.name), d.serving_desc, d.serving_grams, d.source, "
                                   "d.ingredient_ref" + cores +
                                       " FROM dishes d LEFT JOIN food_display_names n ON n.dish_id = d.id"
                                       " WHERE d.id IN (SELECT value FROM json_each(?))");
        st.bind(1, id_list);
        while (st.executeStep()) {
            DishBase b;
            b.name = meta_value(st, 1);
            b.serving_desc = meta_value(st, 2);
            b.serving_grams = meta_value(st, 3);
            b.source = meta_value(st, 4);
            b.wraps_ingredient = !st.getColumn(5).isNull();
            const bool keep_unknown = b.source.is_string() && b.source.get_ref<const std::string&>() == "Recipe";
            for (std::size_t c = 0; c < N_CORE; ++c) {
                const auto v = column_value(st, 6 + static_cast<int>(c));
                if (v) b.nutrition[c] = round_to(*v, 1);
                else if (!keep_unknown) b.nutrition[c] = 0.0;
            }
            out.emplace(st.getColumn(0).getInt64(), std::move(b));
        }
    }
    // Dishes with recipe lines take the total of their lines instead, like dish_nutrition.
    SQLite::Statement st(conn, "SELECT ri.dish_id" + sums +
                                   " FROM recipe_items ri LEFT JOIN ingredients i ON i.id = ri.ingredient_id"
                                   " WHERE ri.dish_id IN (SELECT value FROM json_each(?)) GROUP BY ri.dish_id");
    st.bind(1, id_list);
    while (st.executeStep()) {
        auto it = out.find(st.getColumn(0).getInt64());
        if (it == out.end()) continue;
        for (std::size_t c = 0; c < N_CORE; ++c)
            it->second.nutrition[c] = round_to(st.getColumn(1 + static_cast<int>(c)).getDouble(), 1);
    }
    return out;
}

std::string plan_nutrition_basis(const Json& row) {
    if (!row.is_object()) return "per_serving";
    if (has_ingredient_ref(row)) return "per_100g";
    const Json source = row.value("source", Json());
    return source.is_string() && source.get<std::string>() == "INDB" ? "per_100g" : "per_serving";
}

Json full_nutrition(std::string_view food_type, long long food_id, SQLite::Database& conn) {
    if (food_type == "dish") {
        const Json dish = read_dish(conn, food_id);
        if (dish.is_null()) return Json::object();
        return values_map(dish_full(conn, dish).first);
    }
    const Json row = read_ingredient(conn, food_id);
    if (row.is_null()) return Json::object();
    return values_map(ingredient_full(row));
}

Json full_nutrition(std::string_view food_type, long long food_id) {
    auto conn = data_store::get_conn();
    return full_nutrition(food_type, food_id, *conn);
}

Json food_database_nutrition(std::string_view food_type, long long food_id, bool full, SQLite::Database& conn) {
    if (food_type == "dish") {
        const Json dish = read_dish(conn, food_id);
        if (dish.is_null()) return full ? Json::object() : zero_core_map();
        const auto [values, has_lines] = dish_full(conn, dish);
        const Values v = per_100g(values, dish, has_lines);
        return full ? values_map(v) : core_map(v);
    }
    const Json row = read_ingredient(conn, food_id);
    if (row.is_null()) return full ? Json::object() : zero_core_map();
    const Values v = ingredient_full(row);
    return full ? values_map(v) : core_map(v);
}

Json food_database_nutrition(std::string_view food_type, long long food_id, bool full) {
    auto conn = data_store::get_conn();
    return food_database_nutrition(food_type, food_id, full, *conn);
}

Json food_detail(std::string_view food_type, long long food_id) {
    auto conn = data_store::get_conn();
    const bool dish = food_type == "dish";
    const Json row = dish ? read_dish(*conn, food_id) : read_ingredient(*conn, food_id);
    if (row.is_null()) return nullptr;
    Json out;
    std::string source;
    int verified = 1;
    if (dish) {
        const auto [values, has_lines] = dish_full(*conn, row);
        out = values_map(per_100g(values, row, has_lines));
        source = display_source_of_dish(row, has_lines);
        verified = verified_flag(row);
    } else {
        out = values_map(ingredient_full(row));
        source = display_source_of_ingredient(row);
    }
    out["name"] = row["name"];
    // The practice's own name for the food, with the catalog's beside it, as the list shows it.
    const auto names = food_names_service::cached_names_by_food_key();
    if (const auto n = names->find((dish ? "d" : "i") + std::to_string(food_id)); n != names->end()) {
        out["catalog_name"] = row["name"];
        out["name"] = n->second;
    }
    out["category"] = row.value("category", Json());
    out["source"] = source;
    out["verified"] = verified;
    out["veg"] = row["veg"];
    out["scie"] = dish ? Json() : row.value("scie", Json());
    out["serving_desc"] = dish ? row.value("serving_desc", Json()) : Json();
    out["serving_grams"] = dish ? row.value("serving_grams", Json()) : Json();
    // A dish served in pieces is measured by its own piece (see portions::piece_of_serving).
    if (dish) {
        const Json& g = out["serving_grams"];
        const Json& desc = out["serving_desc"];
        if (const auto piece = portions::piece_of_serving(desc.is_string() ? desc.get<std::string>() : "",
                                                          g.is_number() ? std::optional<double>(g.get<double>()) : std::nullopt))
            out["piece"] = {{"label", piece->label}, {"grams", piece->grams}, {"kind", piece->kind}};
    }
    out["nutrition_basis"] = "per_100g";
    out["reference_amount"] = 100;
    out["reference_unit"] = "g";
    out["type"] = dish ? "dish" : "ingredient";
    out["id"] = food_id;
    // `category` stays as stored for the plan builder; the list's panel matches household
    // measures on the group shown in the list, which for an ingredient is not the stored one.
    out["display_category"] = dish ? display_category_of_dish(row) : display_category_of_ingredient(row);
    out["local_names"] = dish ? Json::array() : food_aliases_service::local_names(food_id, *conn);
    return out;
}

Json all_dishes_full_nutrition(const Json& ids, SQLite::Database& conn) {
    std::optional<Json> wanted;
    if (ids.is_array()) {
        Json list = Json::array();
        for (const auto& v : ids) {
            if (list.size() >= 500) break;
            if (auto id = whole_number(v)) list.push_back(*id);
        }
        if (list.empty()) return Json::array();
        wanted = std::move(list);
    }
    const auto dishes = wanted ? read_dishes(conn, "id IN (SELECT value FROM json_each(?))", Json::array({wanted->dump()}))
                               : read_dishes(conn, "", Json::array());
    const auto sums = bulk_line_sums(conn, wanted ? &*wanted : nullptr);
    Json out = Json::array();
    for (const auto& rec : dishes) {
        Json nutrition = Json::object();
        auto it = sums.find(rec.meta["id"].get<long long>());
        const bool keep_unknown = rec.meta["source"].is_string() && rec.meta["source"].get<std::string>() == "Recipe";
        for (std::size_t k = 0; k < N_ALL; ++k) {
            // Rounding is the costly part for thousands of dishes: zeros are left out before
            // rounding, and a stored value rounded by its key (1 or 3 decimals) is already
            // what rounding to 3 decimals would give.
            double r = 0.0;
            if (it != sums.end()) {
                const double v = it->second.total[k];
                if (v != 0.0) r = round_to(v, 3);
            } else if (rec.row[k]) {
                if (*rec.row[k] != 0.0) r = round_key_at(k, *rec.row[k]);
            } else if (!is_core_at()[k] || keep_unknown) {
                append_new_key(nutrition, std::string(ALL_KEYS[k]), nullptr);
                continue;
            }
            if (r != 0.0) append_new_key(nutrition, std::string(ALL_KEYS[k]), r);
        }
        Json entry = rec.meta;
        entry["nutrition_basis"] = plan_nutrition_basis(rec.meta);
        entry["nutrition"] = std::move(nutrition);
        out.push_back(std::move(entry));
    }
    return out;
}

Json all_dishes_full_nutrition(const Json& ids) {
    auto conn = data_store::get_conn();
    return all_dishes_full_nutrition(ids, *conn);
}

Json dishes_with_nutrition(bool veg_only, const std::string& meal_type, const std::string& category,
                           SQLite::Database& conn) {
    std::string where;
    Json params = Json::array();
    auto add = [&](const std::string& clause) { where += (where.empty() ? "" : " AND ") + clause; };
    if (veg_only) add("veg = 1");
    if (!meal_type.empty() && meal_type != "any") {
        add("(meal_type = ? OR meal_type = 'any')");
        params.push_back(meal_type);
    }
    if (!category.empty()) {
        add("category = ?");
        params.push_back(category);
    }
    const auto dishes = read_dishes(conn, where, params);
    const auto sums = bulk_line_sums(conn, nullptr);
    Json out = Json::array();
    for (const auto& rec : dishes) {
        auto it = sums.find(rec.meta["id"].get<long long>());
        out.push_back(Json{{"id", rec.meta["id"]},
                           {"name", rec.meta["name"]},
                           {"veg", rec.meta["veg"]},
                           {"meal_type", rec.meta["meal_type"]},
                           {"serving_desc", rec.meta["serving_desc"]},
                           {"serving_grams", rec.meta["serving_grams"]},
                           {"nutrition", plan_core_of(rec, it == sums.end() ? nullptr : &it->second)},
                           {"category", rec.meta["category"]},
                           {"source", rec.meta["source"]},
                           {"nutrition_basis", plan_nutrition_basis(rec.meta)}});
    }
    return out;
}

Json dishes_with_nutrition(bool veg_only, const std::string& meal_type, const std::string& category) {
    auto conn = data_store::get_conn();
    return dishes_with_nutrition(veg_only, meal_type, category, *conn);
}

// ---- ingredients

Json list_ingredients(const std::string& search, const std::string& category) {
    auto conn = data_store::get_conn();
    std::string sql = "SELECT * FROM ingredients WHERE 1 = 1";
    Json params = Json::array();
    if (!search.empty()) {
        sql += " AND name LIKE ? ESCAPE '\\'";
        params.push_back(like_pattern(search));
    }
    if (!category.empty()) {
        sql += " AND category = ?";
        params.push_back(category);
    }
    sql += " ORDER BY category, name";
    SQLite::Statement stmt(*conn, sql);
    rows::bind_all(stmt, params);
    return all_rows(stmt);
}

Json get_ingredient(long long id) {
    auto conn = data_store::get_conn();
    return read_ingredient(*conn, id);
}

namespace {

Json ingredients_for_js(SQLite::Database& conn, const std::vector<long long>* ids = nullptr);

}  // namespace

Json ingredients_for_js() {
    auto conn = data_store::get_conn();
    return ingredients_for_js(*conn);
}

Json ingredients_for_js(const std::vector<long long>& ids) {
    if (ids.empty()) return Json::object();
    auto conn = data_store::get_conn();
    return ingredients_for_js(*conn, &ids);
}

std::shared_ptr<const std::string> ingredients_for_js_text() {
    return catalog_cache::text("dish_form_ingredients",
                               [](SQLite::Database& conn) { return json_script_text(ingredients_for_js(conn)); });
}

namespace {

Json ingredients_for_js(SQLite::Database& conn, const std::vector<long long>* ids) {
    std::string sql = "SELECT id, name";
    for (const auto key : CORE_NUTRIENTS) {
        sql += ", ";
        sql += key;
    }
    sql += " FROM ingredients";
    if (ids) {
        sql += " WHERE id IN (";
        for (std::size_t i = 0; i < ids->size(); ++i) sql += i ? ",?" : "?";
        sql += ")";
    }
    sql += " ORDER BY category, name";
    SQLite::Statement stmt(conn, sql);
    if (ids)
        for (std::size_t i = 0; i < ids->size(); ++i) stmt.bind(static_cast<int>(i) + 1, static_cast<int64_t>((*ids)[i]));
    Json out = Json::object();
    while (stmt.executeStep()) {
        Json entry = Json::object();
        for (std::size_t c = 0; c < N_CORE; ++c)
            entry[std::string(CORE_NUTRIENTS[c])] = json_of(column_value(stmt, static_cast<int>(c) + 2));
        entry["name"] = meta_value(stmt, 1);
        append_new_key(out, std::to_string(stmt.getColumn(0).getInt64()), std::move(entry));
    }
    return out;
}

}  // namespace

// ---- dishes

Json get_dish(long long id) {
    auto conn = data_store::get_conn();
    Json dish = read_dish(*conn, id);
    if (dish.is_null()) return dish;
    dish["recipe"] = rows::query(*conn,
                                 "SELECT ri.id, ri.ingredient_id, ri.quantity_g, i.name AS ingredient_name "
                                 "FROM recipe_items ri LEFT JOIN ingredients i ON i.id = ri.ingredient_id "
                                 "WHERE ri.dish_id = ? ORDER BY ri.id",
                                 {id});
    dish["nutrition"] = dish_nutrition(id, *conn);
    return dish;
}

Json search_by_nutrient(const std::string& nutrient, int top_n, bool veg_only) {
    if (std::find(CORE_NUTRIENTS.begin(), CORE_NUTRIENTS.end(), nutrient) == CORE_NUTRIENTS.end()) {
        std::string keys = "[";
        for (std::size_t i = 0; i < N_CORE; ++i) {
            if (i) keys += ", ";
            keys += "'" + std::string(CORE_NUTRIENTS[i]) + "'";
        }
        keys += "]";
        throw ValidationError("Unknown nutrient: " + nutrient + ". Choose from " + keys);
    }
    Json dishes = dishes_with_nutrition(veg_only, "", "");
    std::vector<std::pair<double, Json>> ranked;
    for (auto& d : dishes) {
        const Json& v = d["nutrition"][nutrient];
        if (v.is_null()) continue;
        ranked.emplace_back(v.get<double>(), std::move(d));
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Json out = Json::array();
    const std::size_t n = static_cast<std::size_t>(std::max(0, top_n));
    for (std::size_t i = 0; i < ranked.size() && i < n; ++i) out.push_back(std::move(ranked[i].second));
    return out;
}

}  // namespace foods_service
