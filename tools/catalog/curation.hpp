#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

// The shipped recipe menu curation: clean display names with an English subtitle, a menu
// category for every shown recipe, duplicates and broken imports hidden, and vegetarian flags
// the name heuristics would get wrong.
namespace catalog {

// "Hot tea (Garam Chai)" -> display "Garam Chai", subtitle "Hot tea": the INDB names a dish in
// English and then, in parentheses, by its Indian name. A parenthesis that begins in lower
// case is a qualifier ("Lassi (salted)") and stays in the name; so does everything when there
// is no parenthesis.
struct DisplayName {
    std::string display;
    std::string subtitle;  // empty when the name has no separate Indian name
};
DisplayName split_display_name(std::string_view name);

// The menu code (BF, RT, RC, ML, DL, SB, PN, EG, CH, MT, FS, SR, SP, CA, SN, SW, BV) for a
// recipe of that name, vegetarian flag and dish category.
std::string menu_code_for(std::string_view name, bool veg, std::string_view dish_category);

// True when `text` names a non-vegetarian food as a whole word (chicken, egg, gelatine, ...),
// not negated by a preceding "eggless", "veg", "soya", "mock" and the like, and not one of
// the vegetarian look-alikes ("eggplant", "chicken masala", "egg replacer").
bool names_nonveg_food(std::string_view text);

// Foods that are not vegetarian although their name names no meat, fish or egg (Worcestershire
// sauce holds anchovies, marshmallows gelatin): the reviewed reason, or empty when the name is
// not one of them. Matched on the lower-cased name.
std::string_view reviewed_nonveg_reason(std::string_view food_name);

// The application's start-up vegetarian test of a catalog recipe name, which removes
// "eggless", "egg-free" and "egg free" and then looks for meat, fish and egg words.
bool name_test_nonveg(std::string_view recipe_name);

struct CuratedRecipe {
    std::string name_key;
    std::string name;
    std::string dish_category;  // the stored category
    bool veg = true;
    bool broken = false;         // no line could be weighed, so it has no nutrition
    bool name_test_flips = false;  // vegetarian by its lines, but the name test would say not
    bool reviewed_nonveg = false;  // not vegetarian because of a line on the reviewed list
};

// The manifest in the format the application applies at start:
// {"visible": {name_key: [display, subtitle or null, code]}, "hidden": [name_key...],
//  "veg": {name_key: 0|1}}. Of recipes with the same display name (case-insensitive) the first
// is shown and the others hidden; broken recipes are hidden; a vegetarian recipe the name test
// would turn non-vegetarian gets an explicit 1, and a recipe made non-vegetarian by a reviewed
// food an explicit 0, so that databases made before the review are corrected at start.
Json build_manifest(const std::vector<CuratedRecipe>& recipes);

}  // namespace catalog
