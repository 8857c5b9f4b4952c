#include "services/catalog/recipes_service.hpp"
#include "services/catalog/recipes_service_internal.hpp"
#include "common/form_values.hpp"


#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "db/catalog_cache.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "nutrition/nutrient_values.hpp"
#include "nutrition/nutrients.hpp"
#include "services/catalog/ingredient_audit_service.hpp"

// The recipe service's edits: a recipe's lines saved, reset, created and deleted, and a recipe
// made into a dish.
namespace recipes_service {

using namespace internal;

namespace {

// A recipe line heavier than this is a typing slip (a whole canteen batch stays far below it);
// left in, it would swamp the totals into numbers no page can show.
constexpr double MAX_LINE_GRAMS = 100000;

// Refuses a line that names an ingredient but whose grams are missing, not a number, not above
// zero or absurd: dropping it quietly would save a recipe other than the one typed. `row`
// counts from 1 as the page numbers its lines.
void check_line_grams(std::size_t row, const std::string& item, const Json& grams) {
    if (item.empty()) return;
    const auto g = number_of(grams);
    if (g && *g > 0 && *g <= MAX_LINE_GRAMS) return;
    throw ValidationError("Ingredient row " + std::to_string(row) + " (" + text::cut_chars(item, 60) +
                          "): enter its grams as a number above 0 and at most 100000.");
}

}  // namespace

// ---------------------------------------------------------------- editing

Json save_recipe(long long id, const Json& lines) {
    auto conn = data_store::get_conn();
    {
        SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
        const Json row =
            rows::query_one(*conn, "SELECT servings, yield_factor, original_json FROM recipes WHERE id = ?", {id});
        if (row.is_null()) return nullptr;
        if (lines.is_array()) {
            std::size_t n = 0;
            for (const auto& el : lines) {
                ++n;
                if (el.is_object()) check_line_grams(n, trim(text_of(member(el, "item"))), member(el, "weight_g"));
            }
        }
        const auto number = [](const Json& v) -> std::optional<double> {
            if (v.is_number()) return v.get<double>();
            return std::nullopt;
        };
        const Json& original = row["original_json"];
        if (!original.is_string() || original.get<std::string>().empty()) {
            const Json snap = snapshot_of_current(*conn, id, number(row["servings"]), number(row["yield_factor"]));
            rows::exec(*conn, "UPDATE recipes SET original_json = ? WHERE id = ?", {dump(snap), id});
        }
        rows::exec(*conn, "DELETE FROM recipe_lines WHERE recipe_id = ?", {id});
        long long seq = 0;
        if (lines.is_array()) {
            for (const auto& el : lines) {
                if (!el.is_object()) continue;
                const std::string item = trim(text_of(member(el, "item")));
                const double weight = number_of(member(el, "weight_g")).value_or(0.0);
                if (item.empty()) continue;
                master_lookup_or_insert(*conn, item, member(el, "per100"));
                insert_line(*conn, id, seq++, item, qty_of(member(el, "qty")), trim(text_of(member(el, "unit"))),
                            numbers::round_half_even(weight, 2));
            }
        }
        rows::exec(*conn, "UPDATE recipes SET edited = 1 WHERE id = ?", {id});
        recompute_stored_macros(*conn, id);
        tx.commit();
    }
    return detail_model(*conn, id);
}

Json reset_recipe(long long id) {
    auto conn = data_store::get_conn();
    {
        SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
        const Json row = rows::query_one(*conn, "SELECT original_json FROM recipes WHERE id = ?", {id});
        if (row.is_null()) return nullptr;
        Json snap = Json::object();
        if (row["original_json"].is_string()) {
            snap = parse_json(row["original_json"].get<std::string>());
            if (!snap.is_object()) snap = Json::object();
        }
        const Json& snap_lines = member(snap, "lines");
        if (!snap_lines.is_array() || snap_lines.empty()) return detail_model(*conn, id);
        const auto one = [](const Json& v) {
            const auto n = number_of(v);
            return (!n || *n == 0) ? 1.0 : *n;
        };
        rows::exec(*conn, "DELETE FROM recipe_lines WHERE recipe_id = ?", {id});
        rows::exec(*conn, "UPDATE recipes SET servings = ?, yield_factor = ?, edited = 1 WHERE id = ?",
                   {one(member(snap, "servings")), one(member(snap, "yield_factor")), id});
        long long seq = 0;
        for (const auto& l : snap_lines) {
            if (!l.is_object()) continue;
            const Json& item = member(l, "item");
            insert_line(*conn, id, seq++, item.is_string() ? item.get<std::string>() : text_of(item),
                        member(l, "qty"), member(l, "unit"), member(l, "weight_g"));
        }
        recompute_stored_macros(*conn, id);
        tx.commit();
    }
    return detail_model(*conn, id);
}

bool delete_recipe(long long id) {
    auto conn = data_store::get_conn();
    return rows::exec(*conn, "DELETE FROM recipes WHERE id = ?", {id}) > 0;
}

Json search_ingredients(const std::string& query, int limit) {
    const std::string q = trim(query);
    Json out = Json::array();
    if (q.empty() || limit <= 0) return out;
    auto conn = data_store::get_conn();
    std::unordered_set<std::string> seen;
    const auto collect = [&](const std::string& sql) {
        SQLite::Statement st(*conn, sql);
        st.bind(1, "%" + q + "%");
        st.bind(2, q + "%");
        st.bind(3, limit);
        while (st.executeStep() && static_cast<int>(out.size()) < limit) {
            const std::string name = col_text(st.getColumn(0)).value_or("");
            const std::string key = item_key(name);
            if (key.empty() || !seen.insert(key).second) continue;
            Json row = {{"name", name}, {"source", col_json(st.getColumn(1))}};
            for (std::size_t k = 0; k < 5; ++k)
                row[std::string(PER100_KEYS[k])] = opt_json(rounded(col_double(st.getColumn(static_cast<int>(2 + k))), 2));
            out.push_back(std::move(row));
        }
    };
    // Names that start with the query first, then shorter names: the closest match leads.
    collect(
        "SELECT name, source, energy_kcal, protein_g, carbs_g, fat_g, fiber_g FROM recipe_ingredients_master "
        "WHERE name LIKE ?1 ORDER BY CASE WHEN name LIKE ?2 THEN 0 ELSE 1 END, length(name), name LIMIT ?3");
    if (static_cast<int>(out.size()) < limit) {
        collect(
            "SELECT name, source, calories, protein_g, carbs_g, fat_g, fiber_g FROM ingredients "
            "WHERE name LIKE ?1 ORDER BY CASE WHEN name LIKE ?2 THEN 0 ELSE 1 END, length(name), name LIMIT ?3");
    }
    return out;
}

Json create_recipe(const Json& payload) {
    if (!payload.is_object()) return {{"error", "Invalid data."}};
    const std::string name = trim(text_of(member(payload, "name")));
    if (name.empty()) return {{"error", "Please enter a recipe name."}};
    if (form_values::char_count(name) > 200) return {{"error", "The recipe name can be at most 200 characters."}};

    struct Usable {
        std::string item;
        Json qty;
        std::string unit;
        double grams;
        const Json* per100;
    };
    std::vector<Usable> usable;
    if (const Json& ingredients = member(payload, "ingredients"); ingredients.is_array()) {
        std::size_t n = 0;
        for (const auto& el : ingredients) {
            ++n;
            if (!el.is_object()) continue;
            const std::string item = trim(text_of(member(el, "item")));
            const auto grams = number_of(member(el, "grams"));
            if (item.empty()) continue;
            try {
                check_line_grams(n, item, member(el, "grams"));
            } catch (const ValidationError& e) {
                return {{"error", e.what()}};
            }
            usable.push_back({item, qty_of(member(el, "qty")), trim(text_of(member(el, "unit"))),
                              numbers::round_half_even(*grams, 2), &member(el, "per100")});
        }
    }
    if (usable.empty()) return {{"error", "Add at least one ingredient with grams."}};

    long long servings = 1;
    if (const Json& s = member(payload, "servings"); s.is_number()) {
        const double d = s.get<double>();
        if (std::isfinite(d)) servings = static_cast<std::int64_t>(std::clamp(std::trunc(d), -1e15, 1e15));
    } else if (s.is_string()) {
        servings = numbers::parse_int(s.get<std::string>()).value_or(1);
    } else if (s.is_boolean()) {
        servings = s.get<bool>() ? 1 : 0;
    }
    if (servings < 1) servings = 1;
    // Per-serving values of a recipe of a million servings round to nothing on every page.
    if (servings > 1000) return {{"error", "Servings can be at most 1000."}};
    const std::string veg_text = text_of(member(payload, "veg"));
    const int veg = (veg_text == "0" || veg_text == "false" || veg_text == "False") ? 0 : 1;
    std::string category = trim(text_of(member(payload, "category")));
    if (category.empty()) category = "Other";
    Json instructions = Json::array();
    if (const Json& steps = member(payload, "instructions"); steps.is_array()) {
        for (const auto& step : steps) {
            std::string text = trim(text_of(step));
            if (!text.empty()) instructions.push_back(std::move(text));
        }
    }

    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    std::vector<LineWeight> lines;
    std::unordered_map<std::string, MacroValues> macros;
    for (const auto& u : usable) {
        if (auto found = master_lookup_or_insert(*conn, u.item, *u.per100)) macros[item_key(u.item)] = *found;
        lines.push_back({u.item, u.grams});
    }
    const auto lookup = [&](const std::string& key) -> const MacroValues* {
        const auto it = macros.find(key);
        return it == macros.end() ? nullptr : &it->second;
    };
    const StoredMacros m = compute_stored_macros(lines, lookup, static_cast<double>(servings), 1.0);

    const std::string base_key = lower_ascii(name);
    std::string key = base_key;
    std::string stored_name = name;
    for (long long n = 2; !rows::query_one(*conn, "SELECT 1 FROM recipes WHERE name_key = ?", {key}).is_null(); ++n) {
        key = base_key + "-" + std::to_string(n);
        stored_name = name + " (" + std::to_string(n) + ")";
    }

    SQLite::Statement ins(*conn,
                          "INSERT INTO recipes (name, name_key, category, veg, servings, prep_time, cook_time, "
                          "yield_factor, total_raw_weight_g, estimated_cooked_weight_g, energy_kcal, protein_g, "
                          "carbs_g, fat_g, fiber_g, energy_kcal_100g, protein_g_100g, carbs_g_100g, fat_g_100g, "
                          "fiber_g_100g, instructions, source, edited) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'Custom', 0)");
    ins.bind(1, stored_name);
    ins.bind(2, key);
    ins.bind(3, category);
    ins.bind(4, veg);
    ins.bind(5, static_cast<std::int64_t>(servings));
    ins.bind(6, trim(text_of(member(payload, "prep_time"))));
    ins.bind(7, trim(text_of(member(payload, "cook_time"))));
    ins.bind(8, m.total_raw_weight_g);
    ins.bind(9, m.estimated_cooked_weight_g);
    for (int i = 0; i < 5; ++i) {
        bind_opt(ins, 10 + i, m.per_serving[i]);
        bind_opt(ins, 15 + i, m.per_100g[i]);
    }
    ins.bind(20, dump(instructions));
    ins.exec();
    const long long id = conn->getLastInsertRowid();

    Json snap_lines = Json::array();
    long long seq = 0;
    for (const auto& u : usable) {
        insert_line(*conn, id, seq++, u.item, u.qty, u.unit, u.grams);
        snap_lines.push_back({{"item", u.item}, {"qty", u.qty}, {"unit", u.unit}, {"weight_g", u.grams}});
    }
    const Json snap = {{"servings", servings}, {"yield_factor", 1}, {"lines", std::move(snap_lines)}};
    rows::exec(*conn, "UPDATE recipes SET original_json = ? WHERE id = ?", {dump(snap), id});
    tx.commit();
    return {{"id", id}};
}

// ---------------------------------------------------------------- recipe to dish

Json materialize_as_dish(long long recipe_id) {
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    const auto recipe = read_recipe(*conn, recipe_id);
    if (!recipe) return nullptr;
    const RecipeRow& r = *recipe;
    const auto data = read_lines_with_master(*conn, recipe_id);
    const FullResult full = compute_full(data.full, r.servings, r.yield_factor);
    const double serving_weight = static_cast<double>(full.serving_weight);
    const double factor = serving_weight == 0 ? 0.0 : serving_weight / 100.0;

    std::string name;
    if (r.display_name && !r.display_name->empty()) {
        name = *r.display_name;
    } else {
        const VariantName v = split_variant(r.name);
        name = v.variant ? v.base + " (Recipe " + std::to_string(*v.variant) + ")" : v.base;
    }
    const std::string serving_desc =
        full.serving_weight == 0 ? std::string("1 serving")
                                 : "1 serving (~" + std::to_string(full.serving_weight) + " g)";
    const double serving_grams = full.serving_weight == 0 ? 100.0 : numbers::round_half_even(serving_weight, 1);
    std::string category = legacy_category(
        r.category, r.menu_cat ? std::optional<std::string_view>(*r.menu_cat) : std::optional<std::string_view>());
    if (category.empty()) category = "Recipe";

    // Dish column -> value, in the order the entry's nutrition lists them.
    std::vector<std::pair<std::string, std::optional<double>>> values;
    for (std::size_t k = 0; k < 5; ++k)
        values.emplace_back(std::string(nutrients::RECIPE_MACROS_TO_DISH[k].second), rounded(r.per_serving[k], 1));
    for (const auto& [recipe_key, dish_key] : nutrients::RECIPE_TO_DISH) {
        const auto& strict = full.strict[full_index(recipe_key)];
        values.emplace_back(std::string(dish_key),
                            strict ? std::optional<double>(numbers::round_half_even(*strict * factor, 3)) : std::nullopt);
    }

    // Dish columns come from our own nutrient tables, never from input.
    std::string insert_cols = "name, veg, serving_desc, serving_grams, category, recipe_ref, meal_type, source";
    std::string insert_marks = "?, ?, ?, ?, ?, ?, 'any', 'Recipe'";
    std::string update_sets =
        "name = ?, veg = ?, serving_desc = ?, serving_grams = ?, category = ?, recipe_ref = ?, meal_type = 'any', "
        "source = 'Recipe'";
    for (const auto& [col, v] : values) {
        insert_cols += ", " + col;
        insert_marks += ", ?";
        update_sets += ", " + col + " = ?";
    }
    const auto bind_values = [&](SQLite::Statement& st) {
        int i = 1;
        st.bind(i++, name);
        bind_json_scalar(st, i++, r.veg);
        st.bind(i++, serving_desc);
        st.bind(i++, serving_grams);
        st.bind(i++, category);
        st.bind(i++, static_cast<std::int64_t>(recipe_id));
        for (const auto& [col, v] : values) bind_opt(st, i++, v);
        return i;
    };

    Json existing = rows::query_one(*conn, "SELECT id FROM dishes WHERE recipe_ref = ?", {recipe_id});
    long long dish_id = 0;
    if (existing.is_null()) {
        try {
            SQLite::Statement ins(*conn, "INSERT INTO dishes (" + insert_cols + ") VALUES (" + insert_marks + ")");
            bind_values(ins);
            ins.exec();
            dish_id = conn->getLastInsertRowid();
        } catch (const SQLite::Exception& e) {
            // Another request made this recipe's dish first: refresh that one instead.
            if (!is_unique_violation(e)) throw;
            existing = rows::query_one(*conn, "SELECT id FROM dishes WHERE recipe_ref = ?", {recipe_id});
            if (existing.is_null()) throw;
        }
    }
    if (!existing.is_null()) {
        dish_id = existing["id"].get<long long>();
        SQLite::Statement up(*conn, "UPDATE dishes SET " + update_sets + " WHERE id = ?");
        const int next = bind_values(up);
        up.bind(next, static_cast<std::int64_t>(dish_id));
        up.exec();
    }
    tx.commit();

    Json nutrition = Json::object();
    for (const auto& [col, v] : values) nutrition[col] = opt_json(v);
    return {{"id", dish_id},
            {"name", name},
            {"veg", r.veg},
            {"serving_desc", serving_desc},
            {"serving_grams", serving_grams},
            {"nutrition_basis", "per_serving"},
            {"meal_type", "any"},
            {"category", category},
            {"seasoning", false},
            {"nutrition", std::move(nutrition)}};
}

}  // namespace recipes_service
