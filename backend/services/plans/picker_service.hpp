#pragma once
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

// The plan builder's food picker: the dish and recipe entries the builder page embeds, and the
// unified search over dishes, recipes and raw ingredients with its Hindi-English synonyms.
// Plan items only ever point at dishes, so recipes and raw ingredients get picker ids of their
// own and become dishes only when picked (recipes_service::materialize_as_dish,
// foods_service::materialize_ingredient_as_dish).
namespace picker_service {

inline constexpr long long RECIPE_ID_BASE = 10000000;
inline constexpr long long INGREDIENT_ID_BASE = 20000000;

// Dish names the builder treats as seasonings.
extern const std::array<std::string_view, 8> BUILDER_SEASONINGS;

// Dish id (as text) -> dish entry {name, veg, serving_desc, serving_grams, meal_type, category,
// seasoning, nutrition, verified, source, nutrition_basis, item_type, _ingredient}, ordered by
// name. nutrition is the full nutrient set on the dish's plan basis, zeros left out, unknowns
// null. With `ids` (a list), only those dishes (the first 500); an empty list gives {}.
Json dishes_for_js(const Json& ids = nullptr);

// 10000000 + recipe id (as text) -> recipe entry {name, veg, serving_desc, meal_type, category,
// seasoning, _recipe, item_type, source, var_label, nutrition}, for every recipe the menu shows
// that has no dish yet, ordered by listed name.
Json recipes_for_js();

// The same two maps serialised, as the builder page embeds them whole: built in one pass and
// kept until the catalog changes (catalog_cache), so a page load normally only copies them.
std::string dishes_for_js_text();
std::string recipes_for_js_text();

// The same two maps as text safe inside a <script> element (json_script_text), cached the same
// way and shared, for splicing into the builder page without copies (render_template's
// prepared texts).
std::shared_ptr<const std::string> dishes_for_js_script();
std::shared_ptr<const std::string> recipes_for_js_script();
// The entries of these dishes only, cut from that text (those that exist, each once): a page
// that shows a few dishes at once, without building them for every request.
std::string dishes_for_js_script_of(const std::vector<long long>& ids);

// The active household measures for the builder: [{label, grams, unit, cats}].
Json builder_portions();

// The search groups of a query: each group a sorted list of alternatives (synonyms, plural
// stems, or a two-word phrase); a name matches when it contains an alternative of every group.
std::vector<std::vector<std::string>> search_tokens(std::string_view query);

// {"ids": [picker ids in rank order], "ingredients": {id: ingredient entry}, "ranks": {id: rank},
//  "results": [first 40 result rows]}; an empty query gives the first three empty and no
// results. `query` that is not a string counts as empty; `limit` is clamped to 1..200.
Json picker_search(const Json& query, int limit = 120);

}  // namespace picker_service
