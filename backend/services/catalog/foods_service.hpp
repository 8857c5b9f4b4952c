#pragma once
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "common/json.hpp"

// The food catalog: ingredients (nutrients per 100 g) and dishes (what a plan refers to). A
// dish with recipe lines computes its nutrition from its ingredients every time it is read, so
// correcting an ingredient corrects every dish, plan and search result using it; any other
// dish carries stored values. Nutrient values are numbers or null, and null (unknown) is never
// turned into 0 except where a contract below says so.
//
// Every read opens its own connection unless one is passed as the last argument, in which
// case it is used and left open.
namespace foods_service {

// Coarse ingredient categories, in form order.
inline constexpr std::array<std::string_view, 9> CATEGORIES = {
    "cereal", "pulse", "vegetable", "fruit", "dairy", "nonveg", "nuts", "fat", "misc"};

// Dish meal types as (key, label), in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> MEAL_TYPES = {{
    {"any", "Any"}, {"breakfast", "Breakfast"}, {"lunch", "Lunch"}, {"dinner", "Dinner"}, {"snack", "Snack"}}};

struct SourceLabel {
    std::string_view code;
    std::string_view label;        // the source filter's text
    std::string_view description;
};
// In the order the source filter lists them. "Unverified" and "Manual" are display sources
// only: no row stores them.
inline constexpr std::array<SourceLabel, 10> SOURCE_LABELS = {{
    {"IFCT", "Indian (IFCT)", "IFCT 2017 (ICMR-NIN)"},
    {"USDA", "International (USDA)", "USDA SR Legacy"},
    {"UKFCT", "UK (FCT)", "UK Food Composition Tables"},
    {"USFCT", "US (FCT)", "US Food Composition Tables"},
    {"Curated", "Curated", "Curated entry"},
    {"INDB", "Dishes (INDB)", "INDB (Indian dishes)"},
    {"Recipe", "Recipes", "Recipe-derived dish"},
    {"Custom", "Custom (Verified)", "Verified custom food"},
    {"Unverified", "Custom (Unverified)", "Unverified custom foods"},
    {"Manual", "Manual", "Manual entry"},
}};

// The fields the ingredient form edits, in order: name, category, veg, the nine core nutrients.
extern const std::array<std::string_view, 12> INGREDIENT_FIELDS;

// The rows a list page shows at once.
inline constexpr int PER_PAGE = 25;

// MEAL_TYPES as [[key, label], ...]; the nine core keys as a list.
Json meal_types_json();
Json core_keys_json();

// The food detail panel's nutrient metadata (see nutrients::panel_nutrient_meta).
Json panel_nutrient_meta();

// ---- Nutrition reads ----

// The plan contract: the nine core values of one serving as the plan counts it. A dish with
// recipe lines gives the total of its lines; any other dish its stored values (null as 0,
// except on a recipe-derived dish where null stays unknown); a missing dish all zeros.
// Values are rounded to 1 decimal and never normalised: plan_nutrition_basis says whether
// they are per serving or per 100 g.
Json dish_nutrition(long long dish_id);
Json dish_nutrition(long long dish_id, SQLite::Database& conn);

// What a plan needs of a dish to read its items: the basis fields and dish_nutrition's nine
// values (nullopt = unknown), for many dishes at once.
struct DishBase {
    Json name;  // the practice's name for the food when it has one, else the catalog's

    Json serving_desc;
    Json serving_grams;
    Json source;
    bool wraps_ingredient = false;
    std::array<std::optional<double>, 9> nutrition{};  // CORE_NUTRIENTS order
};
// Dish id -> its base, in two queries whatever the number of ids. Missing dishes are absent.
std::unordered_map<long long, DishBase> dish_bases(const std::vector<long long>& ids, SQLite::Database& conn);

// "per_100g" when the row wraps an ingredient or its source is "INDB", else "per_serving".
// The row may be a database row or any map with `source` and `ingredient_ref`.
std::string plan_nutrition_basis(const Json& row);

// The Food Database contract, always per 100 g: the core map, or the 33-key map when `full`.
// A recipe-line dish with a usable serving weight is scaled from its serving to 100 g; other
// dishes are returned as read. A missing ingredient gives zeros (core) or {} (full).
Json food_database_nutrition(std::string_view food_type, long long food_id, bool full = false);
Json food_database_nutrition(std::string_view food_type, long long food_id, bool full, SQLite::Database& conn);

// The food detail panel's data: the 33-key per-100 g map plus name, category (as stored),
// source (as displayed), verified, veg, scie, serving_desc, serving_grams, nutrition_basis
// "per_100g", reference_amount 100, reference_unit "g", type, id and display_category (the
// category the Food Database list shows and matches household measures on). `food_type` "dish"
// selects a dish, anything else an ingredient. Null when the food does not exist.
Json food_detail(std::string_view food_type, long long food_id);

// All 33 nutrients of an ingredient or dish, each a number or null; {} when the row does not
// exist. A recipe-line dish reports an extended nutrient no line knows as null, not 0.
Json full_nutrition(std::string_view food_type, long long food_id);
Json full_nutrition(std::string_view food_type, long long food_id, SQLite::Database& conn);

// Every dish (or, when `ids` is a list, at most the first 500 of those ids; an empty list
// gives []) ordered by name, with its full nutrition on its plan basis in sparse form: zeros
// left out, unknowns null, others rounded to 3 decimals. All recipe lines are summed in one
// query. Entries: id, name, veg, meal_type, serving_desc, serving_grams, category, source,
// ingredient_ref, verified, nutrition_basis, nutrition.
Json all_dishes_full_nutrition(const Json& ids = nullptr);
Json all_dishes_full_nutrition(const Json& ids, SQLite::Database& conn);

// Every dish ordered by name with its plan-contract nutrition, computed in bulk. Filters:
// only vegetarian dishes; a meal type (that type or "any"; "" or "any" means none); a
// category ("" means none). Entries: id, name, veg, meal_type, serving_desc, serving_grams,
// nutrition, category, source, nutrition_basis.
Json dishes_with_nutrition(bool veg_only = false, const std::string& meal_type = "", const std::string& category = "");
Json dishes_with_nutrition(bool veg_only, const std::string& meal_type, const std::string& category,
                           SQLite::Database& conn);

// ---- Ingredients ----

// Every ingredient row, ordered by coarse category then name; `search` is a literal substring
// of the name, `category` a coarse category (both optional).
Json list_ingredients(const std::string& search = "", const std::string& category = "");

// The row as a map, or null.
Json get_ingredient(long long id);

// Adds a "Custom" ingredient from form-like data (bad numbers become 0); returns its id.
long long add_ingredient(const Json& data);

// Updates the edited fields (not the source) and makes the ingredient's plan wrapper follow
// its name, veg flag and group. A missing ingredient changes nothing.
void update_ingredient(long long id, const Json& data);

struct DeleteResult {
    bool ok;
    std::string message;
};
// Refuses while any dish uses the ingredient (its plan wrapper included); else deletes it.
DeleteResult delete_ingredient(long long id);

// Ingredient id (as text) -> {the nine core values as stored, nulls kept, name}.
Json ingredients_for_js();
// The same entries for these ingredients only (a dish's own lines); none for no ids.
Json ingredients_for_js(const std::vector<long long>& ids);
// ingredients_for_js() as JSON text safe inside a <script> element, built once per catalog
// revision and fetched by the dish form as a resource of its own.
std::shared_ptr<const std::string> ingredients_for_js_text();

// ---- Dishes ----

// The dish row plus `recipe` (lines by line id: id, ingredient_id, quantity_g,
// ingredient_name) and `nutrition` (dish_nutrition); null when missing.
Json get_dish(long long id);

// `ingredient_ids` and `quantities` are lists (form texts or JSON numbers) read pairwise; a
// pair with a blank or non-whole id, an unknown ingredient, or a quantity that is not a
// number above 0 is skipped. Adds a "Custom" dish with its lines; returns its id.
long long add_dish(const Json& data, const Json& ingredient_ids, const Json& quantities);

// Updates the fields, reclassifies, marks the dish verified and rewrites its lines; the
// source is kept. A missing dish changes nothing.
void update_dish(long long id, const Json& data, const Json& ingredient_ids, const Json& quantities);

// Deletes the dish and its lines; a missing dish is no error. Throws ConflictError, deleting
// nothing, while a diet plan still refers to the dish.
void delete_dish(long long id);

// Renames a "Custom" dish (name trimmed, cut to 200 characters). Returns the stored name, or
// nullopt when the name is empty or not text, or no custom dish of that id exists.
std::optional<std::string> rename_custom_dish(long long id, const Json& name);

// The plan builder's quick food: a "Custom" dish with stored per-serving values
// (serving_grams 100). Returns its builder food entry, or null when `data` is not a map or
// has no usable name.
Json create_custom_food(const Json& data);

// Makes an ingredient usable in a plan as a 100 g dish without copying its values: one wrapper
// dish per ingredient with a single 100 g line, created on first call and reused after.
// Returns the builder food entry (nutrition: the non-null, non-zero values), or null when the
// ingredient does not exist.
Json materialize_ingredient_as_dish(long long ingredient_id);

// ---- Listing and search ----

// Literal substring pattern for LIKE ... ESCAPE '\': backslash, % and _ are escaped and the
// text wrapped in %.
std::string like_pattern(const std::string& text);

struct FoodsPage {
    Json rows;          // list rows of the page
    long long total;    // matching foods in all pages
};
// One page of ingredients and dishes matching a literal name search, a source filter and a
// category filter (an empty filter means none), ranked by relevance, source, name, type, id.
// Only the page's rows are built. A page past the end has no rows and the true total.
FoodsPage list_foods_page(const std::string& search = "", const std::string& source = "",
                          const std::string& category = "", long long page = 1, int per_page = PER_PAGE);

struct IngredientFacets {
    long long total;
    Json by_source;  // {source: n}, a null source under "Manual"
    Json groups;     // [[food_group, n], ...] largest first
};
IngredientFacets ingredient_facets();

// [[category, n], ...] of listable dishes (no wrappers), largest first.
Json dish_facets();

struct FoodFacets {
    long long total_ing;
    long long n_dishes;  // listable dishes
    Json by_source;      // ingredients by stored source plus dishes by display source
    Json ing_cats;
    Json dish_cats;
};
FoodFacets food_facets();

// [[code, label, n], ...] in SOURCE_LABELS order for the sources with n > 0.
Json source_options(const Json& by_source);

struct Density {
    std::string css;
    std::string label;
};
// Calorie density of kcal per 100 g: unknown, very-low (< 60), low (< 150), med (< 400), high.
Density calorie_density(std::optional<double> kcal);

// The dishes richest in one core nutrient on their plan basis, at most top_n, unknown values
// left out. Throws ValidationError for a nutrient outside the nine core keys.
Json search_by_nutrient(const std::string& nutrient, int top_n = 10, bool veg_only = false);

// The Food Database list page: its context (rows, paging, the filters as received and the
// facet counts) and, as prepared JSON texts, detail (key -> per-100 g panel data),
// nutrient_meta and portions, which are mostly the same from one request to the next.
struct ListView {
    Json context;
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> texts;
    // The context with the texts parsed into it, for callers that read the values.
    Json values() const;
};
ListView list_view(const std::string& q, const std::string& source, const std::string& category, long long page);

}  // namespace foods_service
