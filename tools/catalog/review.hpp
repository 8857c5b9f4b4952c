#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "source_tables.hpp"

// The review step: checks the source foods the recipes use before they become catalog rows,
// and produces corrections that say what was wrong, what replaces it and where the new value
// comes from. Nothing here edits a food; the builder applies the corrections it is given.
namespace catalog {

struct Correction {
    std::string source;  // the food's table
    std::string code;    // the food's code in it
    std::string food_name;
    // Value key -> new value; only keys whose value changes. A nullopt clears a value.
    std::vector<std::pair<std::string, Value>> values;
    std::vector<std::pair<std::string, Value>> previous;  // the source's values of the same keys
    std::string reason;
    Json reference;  // where the new values come from
};

// Energy that the macronutrients contradict, or that the table leaves out although it gives
// the macronutrients. Checked on the IFCT and UK tables, whose carbohydrate is available
// carbohydrate, so protein x 4 + carbohydrate x 4 + fat x 9 must roughly account for the
// energy. A food is flagged when its energy is missing, or differs from that sum by more than
// 30 % and 30 kcal; energy above the sum is only flagged when the macronutrients are
// substantial (20 g or more), because alcohol and organic acids (spirits, vinegar, extracts)
// supply energy the macronutrients do not show. The corrected energy uses the table's own
// method: IFCT's energy factors (17 kJ/g protein and carbohydrate, 37 kJ/g fat, 8 kJ/g fibre),
// the UK's 4/3.75/9 kcal/g.
std::optional<Correction> review_energy(const Food& food);

// Atwater 4/4/9 energy of a food's macronutrients (unknown counted as 0).
double atwater_kcal(const Values& v);

// Foods whose core values the table does not give, filled from a reviewed USDA SR28 food of the
// same identity. Only values the table lacks are filled.
struct Substitute {
    std::string_view source;
    std::string_view code;
    std::string_view usda;
    std::string_view note;
};
const std::vector<Substitute>& reviewed_substitutes();

// The correction a substitute makes, or nullopt when the food already has every value the
// USDA food offers (or either food is missing).
std::optional<Correction> review_substitute(const Substitute& s, const Food& food, const Food& usda);

// A recipe line linked to the wrong food, or to a code no table holds.
struct Relink {
    std::string from_code;
    std::string to_source;
    std::string to_code;
    bool volume_only = false;  // only lines measured by volume (stock made from cubes)
    std::string reason;
};
const std::vector<Relink>& reviewed_relinks();

// The master columns of the recipe vocabulary and the value key each comes from, in the
// table's column order: energy_kcal <- calories, saturated_fat_g <- satfat_g, ...
const std::vector<std::pair<std::string, std::string>>& master_columns();

}  // namespace catalog
