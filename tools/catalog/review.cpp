#include "review.hpp"

#include <cmath>

#include "common/numbers.hpp"
#include "nutrition/nutrients.hpp"

namespace catalog {

namespace {

constexpr double KJ_PER_KCAL = 4.184;

double v0(const Values& v, std::string_view key) { return v[key].value_or(0); }

double ifct_kcal(const Values& v) {
    return (17 * v0(v, "protein_g") + 17 * v0(v, "carbs_g") + 37 * v0(v, "fat_g") + 8 * v0(v, "fiber_g")) / KJ_PER_KCAL;
}

double uk_kcal(const Values& v) { return 4 * v0(v, "protein_g") + 3.75 * v0(v, "carbs_g") + 9 * v0(v, "fat_g"); }

Json value_json(const Value& v) { return v ? Json(*v) : Json(nullptr); }

const std::vector<Substitute> SUBSTITUTES = {
    {"UKFCT", "G516", "02009", "Spices, chili powder: the UK row copies USDA's protein, fat and fibre but omits energy and carbohydrate"},
    {"UKFCT", "G518", "02010", "Spices, cinnamon, ground"},
    {"UKFCT", "G510", "02018", "Spices, fennel seed"},
    {"UKFCT", "G515", "02015", "Spices, curry powder (a mixed curry spice)"},
    {"UKFCT", "G526", "02027", "Spices, oregano, dried"},
    {"UKFCT", "G545", "02028", "Spices, paprika"},
    {"UKFCT", "G527", "02032", "Spices, pepper, white"},
};

const std::vector<Relink> RELINKS = {
    {"O064", "IFCT", "O001", false,
     "O064 \"MUTTON, muscle\" is in none of the tables; mutton in these recipes is goat meat, and IFCT's "
     "lean goat meat is O001 Goat, shoulder, meat"},
    {"F500", "IFCT", "F001", false, "F500 \"Beetroot, raw\" is in none of the tables; IFCT's raw beetroot is F001 Beet root"},
    {"K506", "USDA", "06481", true,
     "measured by the cup or ml, this is stock made from cubes, not the dry cube the line links to"},
    {"K507", "USDA", "06700", true,
     "measured by the cup or ml, this is stock made from cubes, not the dry cube the line links to"},
};

}  // namespace

double atwater_kcal(const Values& v) { return 4 * v0(v, "protein_g") + 4 * v0(v, "carbs_g") + 9 * v0(v, "fat_g"); }

std::optional<Correction> review_energy(const Food& food) {
    if (food.source != "IFCT" && food.source != "UKFCT") return std::nullopt;
    const Values& v = food.values;
    const double macros = v0(v, "protein_g") + v0(v, "carbs_g") + v0(v, "fat_g");
    // The UK table gives no carbohydrate where it gives no energy either; a sum without it
    // would understate the food, so such rows are left to a reviewed substitute.
    if (food.source == "UKFCT" && !v["carbs_g"]) return std::nullopt;
    if (macros <= 0) return std::nullopt;

    const double atwater = atwater_kcal(v);
    const Value energy = v["calories"];
    const double tolerance = std::max(30.0, 0.3 * atwater);
    std::string reason;
    if (!energy) {
        reason = "the table gives no energy for a food with " + numbers::shortest_text(numbers::round_half_even(macros, 1)) +
                 " g of protein, carbohydrate and fat per 100 g";
    } else if (atwater - *energy > tolerance) {
        reason = "energy " + numbers::shortest_text(numbers::round_half_even(*energy, 1)) +
                 " kcal is far below the " + numbers::shortest_text(numbers::round_half_even(atwater, 1)) +
                 " kcal that its protein, carbohydrate and fat supply (Atwater 4/4/9)";
    } else if (*energy - atwater > std::max(30.0, 0.3 * *energy) && macros >= 20) {
        reason = "energy " + numbers::shortest_text(numbers::round_half_even(*energy, 1)) +
                 " kcal is far above the " + numbers::shortest_text(numbers::round_half_even(atwater, 1)) +
                 " kcal that its protein, carbohydrate and fat supply (Atwater 4/4/9), and the food holds no alcohol";
    } else {
        return std::nullopt;
    }
    const double corrected = numbers::round_half_even(food.source == "IFCT" ? ifct_kcal(v) : uk_kcal(v), 1);
    Correction c;
    c.source = food.source;
    c.code = food.code;
    c.food_name = food.name;
    c.values = {{"calories", corrected}};
    c.previous = {{"calories", energy}};
    c.reason = reason;
    c.reference = {
        {"table", food.source == "IFCT" ? "IFCT 2017" : "UK composition table (INDB UK_fct)"},
        {"code", food.code},
        {"method", food.source == "IFCT" ? "energy recomputed with IFCT 2017's factors: 17 kJ/g protein and "
                                           "carbohydrate, 37 kJ/g fat, 8 kJ/g dietary fibre"
                                         : "energy recomputed with the UK factors: 4 kcal/g protein, 3.75 kcal/g "
                                           "carbohydrate, 9 kcal/g fat"},
        {"protein_g", value_json(v["protein_g"])},
        {"carbs_g", value_json(v["carbs_g"])},
        {"fat_g", value_json(v["fat_g"])},
        {"fiber_g", value_json(v["fiber_g"])},
    };
    if (!food.original_code.empty()) c.reference["original_code"] = food.original_code;
    return c;
}

const std::vector<Substitute>& reviewed_substitutes() { return SUBSTITUTES; }

std::optional<Correction> review_substitute(const Substitute& s, const Food& food, const Food& usda) {
    Correction c;
    c.source = food.source;
    c.code = food.code;
    c.food_name = food.name;
    for (std::size_t i = 0; i < VALUE_COUNT; ++i) {
        if (food.values.slots[i] || !usda.values.slots[i]) continue;
        const std::string key(value_key(i));
        c.values.emplace_back(key, nutrients::BY_KEY.contains(key) ? nutrients::round_for_key(key, *usda.values.slots[i])
                                                                   : numbers::round_half_even(*usda.values.slots[i], 3));
        c.previous.emplace_back(key, std::nullopt);
    }
    if (c.values.empty()) return std::nullopt;
    c.reason = "the table gives no value for these nutrients; taken from the same food in USDA SR28";
    c.reference = {{"table", "USDA SR28"}, {"ndb_no", usda.code}, {"food", usda.name}, {"note", s.note}};
    if (!food.original_code.empty()) c.reference["original_code"] = food.original_code;
    return c;
}

const std::vector<Relink>& reviewed_relinks() { return RELINKS; }

const std::vector<std::pair<std::string, std::string>>& master_columns() {
    static const auto cols = [] {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [recipe, dish] : nutrients::RECIPE_MACROS_TO_DISH) out.emplace_back(recipe, dish);
        for (const auto extra : nutrients::RECIPE_MASTER_EXTRA_COLUMNS) {
            std::string from(extra);
            for (const auto& [recipe, dish] : nutrients::RECIPE_TO_DISH)
                if (recipe == extra) from = std::string(dish);
            out.emplace_back(std::string(extra), from);
        }
        return out;
    }();
    return cols;
}

}  // namespace catalog
