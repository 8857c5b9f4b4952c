// A plan's meals read back by day and slot (nutrition, portion texts, alternatives), and flattened for a save.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/numbers.hpp"
#include "db/data_store.hpp"
#include "nutrition/nutrient_values.hpp"
#include "nutrition/nutrients.hpp"
#include "services/catalog/foods_service.hpp"
#include "services/plans/plans_service.hpp"
#include "services/plans/plans_service_internal.hpp"

namespace plans_service {

namespace internal {

Json column_json(const SQLite::Column& c) {
    if (c.isNull()) return nullptr;
    if (c.isInteger()) return static_cast<std::int64_t>(c.getInt64());
    if (c.isFloat()) return c.getDouble();
    return c.getString();
}

}  // namespace internal

namespace {

using internal::column_json;
using internal::number_of;
using internal::portion_text;
using internal::string_of;

std::optional<double> column_number(const SQLite::Column& c) {
    if (c.isInteger() || c.isFloat()) {
        const double d = c.getDouble();
        if (std::isfinite(d)) return d;
    }
    return std::nullopt;
}

}  // namespace

Json get_plan_meals(long long plan_id) {
    auto conn = data_store::get_conn();
    SQLite::Statement stmt(*conn,
                           "SELECT pm.day_number, pm.meal_slot, pm.dish_id, pm.quantity_g, pm.custom_name, "
                           "pm.measure_label, pm.measure_quantity, pm.measure_grams, pm.measure_unit, pm.total_grams, "
                           "pm.alternatives_json "
                           "FROM plan_meals pm JOIN dishes d ON d.id = pm.dish_id "
                           "WHERE pm.plan_id = ? ORDER BY pm.day_number, pm.id");
    stmt.bind(1, static_cast<std::int64_t>(plan_id));
    struct Row {
        long long day;
        std::string slot;
        long long dish_id;
        std::optional<double> servings;
        Json custom_name, measure_label, measure_quantity, measure_grams, measure_unit, total_grams;
        Json alternatives;  // parsed list, or null
    };
    std::vector<Row> rows_read;
    std::vector<long long> ids;
    std::set<long long> seen;
    while (stmt.executeStep()) {
        Row r;
        r.day = stmt.getColumn(0).isInteger() ? stmt.getColumn(0).getInt64() : 0;
        r.slot = stmt.getColumn(1).isNull() ? std::string() : stmt.getColumn(1).getString();
        r.dish_id = stmt.getColumn(2).getInt64();
        r.servings = column_number(stmt.getColumn(3));
        r.custom_name = column_json(stmt.getColumn(4));
        r.measure_label = column_json(stmt.getColumn(5));
        r.measure_quantity = column_json(stmt.getColumn(6));
        r.measure_grams = column_json(stmt.getColumn(7));
        r.measure_unit = column_json(stmt.getColumn(8));
        r.total_grams = column_json(stmt.getColumn(9));
        if (stmt.getColumn(10).isText()) {
            Json alts = parse_json(stmt.getColumn(10).getString());
            if (alts.is_array() && !alts.empty()) {
                for (const auto& a : alts)
                    if (auto id = a.is_object() ? numbers::truncated_integer(a.value("dish_id", Json())) : std::nullopt)
                        if (seen.insert(*id).second) ids.push_back(*id);
                r.alternatives = std::move(alts);
            }
        }
        if (seen.insert(r.dish_id).second) ids.push_back(r.dish_id);
        rows_read.push_back(std::move(r));
    }
    const auto dishes = foods_service::dish_bases(ids, *conn);
    static const std::vector<std::string> KEYS = [] {
        std::vector<std::string> k;
        for (const auto key : nutrients::CORE_NUTRIENTS) k.emplace_back(key);
        return k;
    }();

    Json meals = Json::object();
    // Lists are found through a plain map: looking keys up in ordered Json objects is linear.
    // The map holds the arrays' own storage, which stays put when a day or slot map grows.
    // One item record, for a main item and for each of its alternatives alike.
    const auto record = [&](const foods_service::DishBase& dish, long long dish_id, std::optional<double> stored,
                            Json custom_name, Json measure_label, Json measure_quantity, Json measure_grams,
                            Json measure_unit, Json total_grams) {
        double servings = stored.value_or(0.0);
        if (servings == 0) servings = 1;
        const bool per_100g = dish.wraps_ingredient || (dish.source.is_string() && dish.source.get_ref<const std::string&>() == "INDB");
        const std::string basis = per_100g ? "per_100g" : "per_serving";
        Json nutrition = Json::object();
        nutrition.get_ref<Json::object_t&>().reserve(KEYS.size());
        for (std::size_t k = 0; k < KEYS.size(); ++k)
            json_append_new_key(nutrition, KEYS[k],
                                nutrient_values::to_json(nutrient_values::rounded(
                                    nutrient_values::scaled(dish.nutrition[k], servings), 1)));
        const bool has_custom = custom_name.is_string() && !custom_name.get_ref<const std::string&>().empty();
        const std::string label = internal::repaired_label(string_of(measure_label), basis, measure_grams,
                                                           dish.serving_grams, dish.serving_desc);
        // The legacy text reads the dish's own serving description, not the "100 g" shown.
        std::string portion = portion_text(servings, basis, dish.serving_desc, label, number_of(measure_quantity),
                                           number_of(measure_grams), string_of(measure_unit), number_of(total_grams));
        Json item = Json::object();
        item.get_ref<Json::object_t&>().reserve(17);
        json_append_new_key(item, "dish_id", dish_id);
        json_append_new_key(item, "dish_name", dish.name);
        Json name = has_custom ? custom_name : dish.name;
        json_append_new_key(item, "custom_name", std::move(custom_name));
        json_append_new_key(item, "name", std::move(name));
        json_append_new_key(item, "serving_desc", per_100g ? Json("100 g") : dish.serving_desc);
        json_append_new_key(item, "nutrition_basis", basis);
        json_append_new_key(item, "servings", servings);
        json_append_new_key(item, "serving_grams", dish.serving_grams);
        json_append_new_key(item, "measure_label", measure_label.is_null() ? Json() : Json(label));
        json_append_new_key(item, "measure_quantity", std::move(measure_quantity));
        json_append_new_key(item, "measure_grams", std::move(measure_grams));
        json_append_new_key(item, "measure_unit", std::move(measure_unit));
        json_append_new_key(item, "total_grams", std::move(total_grams));
        json_append_new_key(item, "portion_display", std::move(portion));
        json_append_new_key(item, "nutrition", std::move(nutrition));
        return item;
    };

    for (auto& r : rows_read) {
        auto d = dishes.find(r.dish_id);
        if (d == dishes.end()) continue;
        Json item = record(d->second, r.dish_id, r.servings, std::move(r.custom_name), std::move(r.measure_label),
                           std::move(r.measure_quantity), std::move(r.measure_grams), std::move(r.measure_unit),
                           std::move(r.total_grams));
        if (r.alternatives.is_array()) {
            // An alternative whose food was deleted since is left out, as a main item would be.
            Json alts = Json::array();
            for (const auto& a : r.alternatives) {
                if (!a.is_object()) continue;
                const auto id = numbers::truncated_integer(a.value("dish_id", Json()));
                auto ad = id ? dishes.find(*id) : dishes.end();
                if (ad == dishes.end()) continue;
                const Json sv = a.value("servings", Json());
                alts.push_back(record(ad->second, *id, sv.is_number() ? std::optional<double>(sv.get<double>()) : std::nullopt,
                                      a.value("custom_name", Json()), a.value("measure_label", Json()),
                                      a.value("measure_quantity", Json()), a.value("measure_grams", Json()),
                                      a.value("measure_unit", Json()), a.value("total_grams", Json())));
            }
            // Only items that have alternatives carry the key, so a plan without any reads as before.
            if (!alts.empty()) json_append_new_key(item, "alternatives", std::move(alts));
        }

        // Looked up for every item: a pointer kept from an earlier item would dangle once a
        // later day or slot is added, because the maps keep their members in vectors.
        const std::string day_key = std::to_string(r.day);
        auto day_it = meals.find(day_key);
        if (day_it == meals.end()) {
            json_append_new_key(meals, day_key, Json::object());
            day_it = meals.find(day_key);
        }
        auto slot_it = day_it->find(r.slot);
        if (slot_it == day_it->end()) {
            json_append_new_key(*day_it, r.slot, Json::array());
            slot_it = day_it->find(r.slot);
        }
        auto& list = slot_it->get_ref<Json::array_t&>();
        json_append_new_key(item, "_view_index", list.size());
        list.push_back(std::move(item));
    }
    return meals;
}

Json flatten_plan_meals(const Json& meals) {
    Json out = Json::array();
    if (!meals.is_object()) return out;
    static constexpr const char* FIELDS[] = {"custom_name",   "measure_label", "measure_quantity",
                                             "measure_grams", "measure_unit",  "total_grams"};
    for (const auto& [day_key, slots] : meals.items()) {
        if (!slots.is_object()) continue;
        const auto day = numbers::parse_int(day_key);
        for (const auto& [slot, items] : slots.items()) {
            if (!items.is_array()) continue;
            for (const auto& item : items) {
                Json e = Json::object();
                json_append_new_key(e, "day", day ? Json(*day) : Json(day_key));
                json_append_new_key(e, "slot", slot);
                json_append_new_key(e, "dish_id", item.value("dish_id", Json()));
                json_append_new_key(e, "servings", item.value("servings", Json(1)));
                for (const char* f : FIELDS) json_append_new_key(e, f, item.value(f, Json()));
                if (const auto a = item.find("alternatives"); a != item.end() && a->is_array()) {
                    Json alts = Json::array();
                    for (const auto& alt : *a) {
                        Json ae = Json::object();
                        json_append_new_key(ae, "dish_id", alt.value("dish_id", Json()));
                        json_append_new_key(ae, "servings", alt.value("servings", Json(1)));
                        for (const char* f : FIELDS) json_append_new_key(ae, f, alt.value(f, Json()));
                        alts.push_back(std::move(ae));
                    }
                    json_append_new_key(e, "alternatives", std::move(alts));
                }
                json_append_new_key(e, "_view_index", item.value("_view_index", Json()));
                out.push_back(std::move(e));
            }
        }
    }
    return out;
}

}  // namespace plans_service
