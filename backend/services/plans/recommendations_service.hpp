#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

// The practice's editable table of diet recommendations per medical condition, and the ways
// the rest of the product reads it: recommendations and numeric guidance matching a client's
// conditions, "avoid"/"good" flags for dishes, and allergy/dislike rules with regional names.
// Everything here is a hint for the dietitian; nothing is ever blocked.
namespace recommendations_service {

// condition, keywords, eat, avoid, notes
extern const std::array<std::string_view, 5> FIELDS;

// All rows ordered by condition.
Json list_recommendations();
// The row, or null when there is none.
Json get_recommendation(long long rec_id);
// Each FIELDS value is taken from `data` trimmed, a missing one stored as "". Returns the new
// id. No validation here: the pages refuse a blank condition before calling.
long long add_recommendation(const Json& data);
// As add; an unknown id changes nothing.
void update_recommendation(long long rec_id, const Json& data);
// An unknown id changes nothing.
void delete_recommendation(long long rec_id);

// Inserts every default row whose condition (exact text) is not present; returns
// (rows added, total rows). Never changes an existing row. Uses its own connection.
std::pair<int, int> seed_recommendations();

// The text matched against keywords for a client map: chip keywords / typed chips from
// medical_conditions_json, then medical_condition and digestive_issues, joined with ", ",
// plus alias keywords (for example "blood sugar" for "prediabetes").
std::string client_condition_text(const Json& client);

// Rows (in condition order) any of whose keywords occurs in `text` as a whole word or phrase,
// case-insensitively. Blank text gives [].
Json match_for_condition(const std::string& text);

// [{condition, rows: [{label, value, source}]}] for the matching conditions that have numeric
// guidance, in match order.
Json macro_guidance(const std::string& text);

// {"<dish id>": "avoid" | "good"} for dishes whose name, recipe lines or ingredient names hit the
// avoid / eat prose of the matching recommendations. No match gives {}.
Json dish_flags_for_client(const std::string& text);

// One allergy/dislike rule: the label shown (a group name or the term) and a pattern that matches
// any of its names as whole words with an optional plural. Compile it case-insensitively; it
// uses only syntax that PCRE2 and JavaScript read alike, so the builder's script can apply it.
struct FoodRule {
    std::string label;
    std::string pattern;
    // catalog food groups that are this food throughout (an IFCT "Dairy" item for milk)
    std::vector<std::string> food_groups;
};
// The client's rules from allergies, dislikes and foods_cannot_eat (plus lactose / gluten for
// those condition chips), first label wins.
std::vector<FoodRule> client_food_rules(const Json& client);
// The same as [{label, pattern}].
Json client_food_rules_json(const Json& client);

// {"<food key>": label or "label – line"} for every dish (key = dish id), when recipe_id_base
// is given every library recipe (key = base + recipe id), and when ingredient_id_base is given
// every catalog ingredient (key = base + ingredient id) that a rule hits: by the food's name, its
// recipe's lines (an INDB dish's are those of the recipe of its name), its ingredients' names,
// or a food group that is the allergen throughout. No rules gives {}.
Json dish_allergen_flags(const Json& client, std::optional<long long> recipe_id_base = std::nullopt,
                         std::optional<long long> ingredient_id_base = std::nullopt);

}  // namespace recommendations_service
