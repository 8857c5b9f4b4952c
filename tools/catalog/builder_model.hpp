#pragma once
#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "household.hpp"
#include "local_names.hpp"
#include "recipe_model.hpp"
#include "review.hpp"
#include "source_tables.hpp"

// The builder's working model, shared by the build and its report: the sources as read, and
// the ingredients, master rows and recipes the database is written from.
namespace catalog::detail {

inline const std::set<std::string, std::less<>> NONVEG_GROUPS = {"Eggs", "Poultry", "Meat", "Fish & Seafood"};

struct Sources {
    std::vector<Food> ifct, uk, us;
    UsdaTables usda;
    std::vector<IndbDish> dishes;
    std::map<std::string, ServingSize, std::less<>> servings;
    std::vector<IndbLine> lines;
    std::map<std::string, std::string, std::less<>> recipe_names;
    UnitsTable units;
    bool has_units = false;
    DescriptionsTable local_names;
    std::vector<std::string> used, missing;
};

using NameGroups = std::map<std::string, std::string, std::less<>>;

struct MasterRow {
    std::string name;
    std::string key;
    const Food* food = nullptr;
    Values values;  // corrected values of the food
};

struct LineOut {
    std::string item;
    Value qty;
    std::string unit;
    Value weight_g;
};

struct RecipeOut {
    std::string code;
    std::string name;
    std::string name_key;
    std::string category;
    bool veg = true;
    bool reviewed_nonveg = false;  // a line's food is on the reviewed non-vegetarian list
    Value servings;
    Value yield_factor;
    std::vector<LineOut> lines;
    StoredMacros macros;
};

struct Model {
    NameGroups name_groups;
    // Foods by the codes recipe lines use (IFCT, UK and US share one series) and USDA by NDB.
    std::map<std::string, const Food*, std::less<>> by_code;
    std::map<std::string, const Food*, std::less<>> usda_by_ndb;
    std::map<std::string, std::vector<const Food*>, std::less<>> by_match_name;
    std::map<const Food*, std::vector<Correction>> corrections;
    std::vector<const Food*> corrected_foods;  // the foods of `corrections`, in review order
    std::map<const Food*, Values> corrected;
    std::vector<MasterRow> master;
    std::map<std::string, std::size_t, std::less<>> master_index;  // key -> master position
    std::map<const Food*, std::string> master_key_of;
    std::vector<RecipeOut> recipes;
    std::map<std::string, bool, std::less<>> dish_veg;  // INDB code -> veg from its lines
    // Report material
    std::vector<std::string> relinked, mismatches, unconverted, collisions, yields_rejected;
    std::vector<std::string> frying, batch_servings, no_servings;
    // Recipes whose frying medium was cut to what the food takes up: the grams left in the pan,
    // the oil's master row, and the recipe's energy with the whole panful (unknown when a line
    // has no energy), so the INDB dish computed from the same recipe can be corrected alike.
    struct FryingAdjust {
        double oil_left_g = 0;
        std::size_t oil_row = 0;
        Value full_kcal;
    };
    std::map<std::string, FryingAdjust, std::less<>> frying_adjust;
    std::vector<std::string> dish_frying;
    std::map<std::string, Values, std::less<>> dish_corrected;  // INDB code -> per-100 g values
    std::vector<std::string> dish_cooked;  // report lines of the reviewed cooked weights
    std::map<std::string, double, std::less<>> dish_serving_factor;  // INDB code -> serving weight factor
    std::map<std::string, int> conversion_methods;
    int lines_total = 0, lines_weighed = 0, lines_unlinked = 0;
};

// The group a food goes under (the maintenance pass's name lookup first, then its source's
// own group, then the coarse fallback), and whether it is vegetarian.
std::string_view group_of(const NameGroups& name_groups, const Food& f);
bool veg_of(const NameGroups& groups, const Food& f);
// "IFCT A015"
std::string food_ref(const Food& f);
// A food's values after the review's corrections.
const Values& values_of(const Model& m, const Food& f);
// An INDB dish's per-100 g values as shipped: the source's, or the corrected ones.
const Values& dish_values(const Model& m, const IndbDish& d);

// The master holds every value to 3 decimals; the stored recipe values are computed from
// exactly what it holds, as the application computes them.
Value master_value(const Values& v, std::string_view key);

// Writes `text` to a temporary file beside `path` and renames it into place.
void write_atomically(const std::filesystem::path& path, const std::string& text);

std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Shortest text of `v` rounded to `digits` decimals, ties to even.
std::string num(double v, int digits = 1);

}  // namespace catalog::detail
