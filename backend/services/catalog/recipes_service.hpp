#pragma once
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "common/json.hpp"

// The recipe library: menu categories and display naming, recipe nutrition (stored macros
// and the full per-100 g reading), the library listing and the recipe detail, the start-up
// vegetarian-flag correction, and the dietitian's edits: saving lines, reset, delete,
// ingredient search, creation and turning a recipe into a plan dish.
//
// Operations without a connection argument open their own and close it; those that take one
// use it and leave it open (the caller owns the transaction).
namespace recipes_service {

// ---- Menu categories ----

struct MenuCategory {
    std::string_view code;
    std::string_view name;
};

// The 17 menu categories in chip order.
extern const std::array<MenuCategory, 17> MENU_CATEGORIES;
// Their names in chip order.
extern const std::array<std::string_view, 17> CATEGORY_ORDER;

inline constexpr int PAGE_SIZE = 24;

// The sort keys of the library, each with its label, in menu order; "name" is the default.
extern const std::array<std::pair<std::string_view, std::string_view>, 4> SORT_OPTIONS;

bool is_menu_code(std::string_view code);

// The menu code of a stored category: a menu name gives its code, "Non-veg Dishes" is
// resolved from the recipe name, an older dish-category name maps to its code, and anything
// else (empty included) gives "SB".
std::string menu_code(std::string_view category, std::string_view name);

// The name of a menu code; an unknown code gives "Sabzi & Curries".
std::string menu_name(std::string_view code);

// The older dish-category name used when a recipe becomes a dish: a category that is not a
// menu name comes back as it is; otherwise the older name of `menu_cat` (or of the category's
// own code), else the category itself, else "Recipe".
std::string legacy_category(std::string_view category, std::optional<std::string_view> menu_cat);

// ---- Visibility and naming ----

// SQL pieces shared with the plan builder. The recipes table is aliased `r`, the curation
// table `rc`; CURATION_JOIN follows `FROM recipes r`.
inline constexpr std::string_view CURATION_JOIN = "LEFT JOIN recipe_curation rc ON rc.recipe_id = r.id";
inline constexpr std::string_view VISIBLE_CONDITION =
    "(rc.recipe_id IS NULL OR COALESCE(rc.hidden, 0) = 0 OR r.source = 'Custom' OR COALESCE(r.edited, 0) = 1)";
inline constexpr std::string_view DISPLAY_NAME_EXPR = "COALESCE(NULLIF(rc.display_name, ''), r.name)";

// True when the recipe shows in the menu: no curation row, a row that does not hide it, or a
// recipe of the dietitian's own ("Custom" or edited).
bool is_visible(bool has_curation, bool curation_hidden, bool custom, bool edited);

struct VariantName {
    std::string base;
    std::optional<int> variant;  // set only for a trailing "(n)" with n > 1
};

// "Aloo Paratha (2)" gives ("Aloo Paratha", 2); "Aloo Paratha (1)" and "Aloo Paratha" give
// the trimmed name and no variant.
VariantName split_variant(std::string_view name);

struct MenuView {
    std::string display_name;
    std::string subtitle;
    std::optional<int> variant;
    std::string category;  // menu category name
};

// How the menu shows a recipe: its curated name, subtitle and category when it has a curated
// display name, else its variant base name under the category derived from its stored one.
MenuView menu_view(std::string_view name, std::string_view category,
                   const std::optional<std::string>& display_name, const std::optional<std::string>& subtitle,
                   const std::optional<std::string>& menu_cat);

// The join key of a line or master row: trimmed and lower-cased.
std::string item_key(std::string_view item);

// ---- Nutrition ----

// The stored macro columns of a recipe, per serving; the per-100 g twins add "_100g".
inline constexpr std::array<std::string_view, 5> MACRO_COLUMNS = {"energy_kcal", "protein_g", "carbs_g", "fat_g",
                                                                   "fiber_g"};
// energy, protein, carbs, fat, fibre; nullopt is unknown.
using MacroValues = std::array<std::optional<double>, 5>;

struct LineWeight {
    std::string item;
    std::optional<double> weight_g;
};

struct StoredMacros {
    MacroValues per_serving;  // rounded to 1 decimal
    MacroValues per_100g;     // per 100 g cooked, rounded to 1 decimal
    double total_raw_weight_g = 0;         // rounded to 1 decimal
    double estimated_cooked_weight_g = 0;  // rounded to 1 decimal
};

// Looks a master row's five macros up by item key; nullptr when the master lacks the item.
using MasterMacroLookup = std::function<const MacroValues*(const std::string& key)>;

// The stored-macro computation: each line adds master value x edible grams / 100 (a line of
// 0 edible grams adds 0 even of an unknown value); an unknown contribution makes the total
// unknown. Servings and yield factor of null or 0 count as 1; a cooked weight of 0 counts as 1.
StoredMacros compute_stored_macros(const std::vector<LineWeight>& lines, const MasterMacroLookup& lookup,
                                   std::optional<double> servings, std::optional<double> yield_factor);

// Recomputes one recipe's stored macros from its lines and writes them, on the caller's
// connection. Does nothing for a missing recipe.
void recompute_stored_macros(SQLite::Database& conn, long long recipe_id);

// The full per-100 g nutrition of one recipe over energy and the 29 recipe nutrients:
// {"strict": {key: value|null}, "partial": {key: value|null}, "unknown": [sorted keys],
//  "cooked_weight": whole grams, "serving_weight": whole grams}, or null for a missing recipe.
// Strict values are null wherever any line is unknown; partial values sum the lines that knew.
Json full_nutrition_100g(SQLite::Database& conn, long long recipe_id);

// ---- Library and detail ----

// The library page model: recipes (the cards of the page), facets, grand_total, total, page,
// pages, range_lo, range_hi, search, active_category, sort, sort_options, show_all,
// hidden_total. `page` is the raw query text (unparsable gives 1).
Json list_recipes(const std::string& search, const std::string& category, const std::string& page,
                  const std::string& sort, bool show_all);

// Recipe count per menu category name in chip order (empty ones left out) as [[name, count]...],
// and the number of recipes counted.
std::pair<Json, long long> category_facets(bool show_all);

// The recipe detail model, or null when the recipe does not exist.
Json get_recipe(long long id);

// Start-up correction: marks non-vegetarian the catalog recipes (not "Custom", not edited)
// whose name or lines name meat, fish or egg. Only ever changes veg from 1 to 0. Returns the
// number changed; the caller owns the transaction.
int fix_catalog_veg_flags(SQLite::Database& conn);

// The two tests of that correction, on one recipe name and one line item.
bool name_is_non_veg(std::string_view name);
bool item_is_non_veg(std::string_view item);

// ---- Editing, creation and dishes ----

// Replaces the recipe's lines with `lines` (the detail panel's payload), keeping the shipped
// lines as the baseline on the first save, marks it edited and recomputes its macros.
// Returns the detail model, or null when the recipe does not exist. Bad numbers never fail.
Json save_recipe(long long id, const Json& lines);

// Restores the baseline lines, servings and yield factor; a recipe without a baseline is
// left as it is. Returns the detail model, or null when the recipe does not exist.
Json reset_recipe(long long id);

// True when a recipe was deleted (its lines go with it).
bool delete_recipe(long long id);

// Ingredient names for recipe lines: the recipe master first, the food catalog second,
// [{name, source, energy, protein, carbs, fat, fiber}] per 100 g. An empty query gives [].
Json search_ingredients(const std::string& query, int limit = 10);

// Creates a recipe from the add-recipe form's payload: {"id": n} or {"error": message}.
Json create_recipe(const Json& payload);

// Creates, or refreshes, the plan dish of a recipe and returns its builder food entry; null
// when the recipe does not exist. One dish per recipe, also under concurrent requests.
Json materialize_as_dish(long long recipe_id);

}  // namespace recipes_service
