// An item's "or" alternatives: foods the client may eat instead of the main item. They travel
// inside their item (plan_meals.alternatives_json, saved meals' items) rather than as rows of
// their own, so totals, row order and everything that reads items as before stay untouched,
// and an alternative can never point at another item or another plan.
#include <cmath>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "services/plans/plans_service.hpp"
#include "services/plans/plans_service_internal.hpp"

namespace plans_service::internal {

namespace {

const Json* alternatives_of(const Json& item) {
    if (!item.is_object()) return nullptr;
    auto it = item.find("alternatives");
    if (it == item.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

void alternative_dish_ids(const Json& meals, std::set<long long>& ids) {
    if (!meals.is_array()) return;
    for (const auto& item : meals) {
        const Json* alts = alternatives_of(item);
        if (!alts || !alts->is_array()) continue;
        for (const auto& alt : *alts)
            if (alt.is_object())
                if (auto id = integer_of(alt.value("dish_id", Json()))) ids.insert(*id);
    }
}

Json clean_alternatives(const Json& item, const DishBases* dishes) {
    const Json* alts = alternatives_of(item);
    if (!alts) return nullptr;
    if (!alts->is_array()) throw AlternativesError("Alternatives must be a list of foods.");
    Json out = Json::array();
    for (const auto& alt : *alts) {
        if (!alt.is_object()) throw AlternativesError("Each alternative must be a food.");
        // An "or" of an "or" has no place on a printed plan; refusing it keeps a payload from
        // smuggling a hidden tree into the stored item.
        if (const Json* nested = alternatives_of(alt); nested && !(nested->is_array() && nested->empty()))
            throw AlternativesError("An alternative cannot have alternatives of its own.");
        if (!alt.contains("dish_id")) continue;
        const auto dish_id = integer_of(alt["dish_id"]);
        const auto servings = number_from(alt.contains("servings") ? alt["servings"] : Json(1));
        if (!dish_id || !servings || !std::isfinite(*servings) || !(*servings > 0)) continue;
        const DishBasis* dish = nullptr;
        if (dishes) {
            auto d = dishes->find(*dish_id);
            if (d == dishes->end()) continue;
            dish = &d->second;
        }
        Json e = Json::object();
        e["dish_id"] = *dish_id;
        e["servings"] = *servings;
        if (alt.value("custom_name", Json()).is_string()) {
            std::string name = text::cut_chars(text::trim(alt["custom_name"].get<std::string>()), 200);
            if (!name.empty()) e["custom_name"] = std::move(name);
        }
        if (const auto snap = measure_snapshot(alt)) {
            if (dish) {
                const auto base = dish->per_100g ? std::optional<double>(100.0) : dish->serving_grams;
                if (!base || !std::isfinite(*base) || !(*base > 0)) continue;
                e["servings"] = snap->total / *base;
            }
            e["measure_label"] = snap->label;
            e["measure_quantity"] = snap->quantity;
            e["measure_grams"] = snap->grams;
            e["measure_unit"] = snap->unit;
            e["total_grams"] = snap->total;
        } else {
            check_servings(*servings);
        }
        out.push_back(std::move(e));
    }
    if (out.empty()) return nullptr;
    return out;
}

}  // namespace plans_service::internal
