#pragma once
#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "common/json.hpp"

// Fine-grained segmentation of the catalog: a curated group for every ingredient (from the
// source tables' own food groups, or from its coarse category) and a category for every dish
// (from a keyword heuristic on its name, because the dish tables carry no food type).
namespace food_categories {

using Pair = std::pair<std::string_view, std::string_view>;

// The 16 ingredient groups and the 12 dish categories, in display order.
extern const std::array<std::string_view, 16> INGREDIENT_GROUPS;
extern const std::array<std::string_view, 12> DISH_GROUPS;

// The group an ingredient gets when nothing better is known.
inline constexpr std::string_view FALLBACK_GROUP = "Prepared & Packaged";

// Coarse category -> group; IFCT 2017 food group (`grup`) -> group; USDA SR food category
// description -> group.
extern const std::array<Pair, 9> COARSE_TO_GROUP;
extern const std::array<Pair, 20> IFCT_GROUP_MAP;
extern const std::array<Pair, 26> USDA_GROUP_MAP;

// One dish category with its keywords. A keyword is a plain substring of the padded,
// lower-cased name, so a blank at either end of a keyword demands a word edge there.
struct KeywordList {
    std::string_view category;
    std::span<const std::string_view> keywords;
};
extern const std::array<KeywordList, 9> DISH_KEYWORDS;
extern const std::array<std::string_view, 30> NONVEG_WORDS;
extern const std::array<std::string_view, 82> SABZI_WORDS;

// The group of a coarse category, trimmed and lower-cased first; FALLBACK_GROUP when the
// category is empty or unknown.
std::string_view group_for_coarse(std::string_view category);

// The group of an IFCT food group or of a USDA food category description (exact text);
// an empty view when the table does not list it.
std::string_view group_for_ifct(std::string_view ifct_group);
std::string_view group_for_usda(std::string_view usda_category);

// True when `group` is one of INGREDIENT_GROUPS.
bool is_ingredient_group(std::string_view group);

// The dish category of a name: "Non-veg Dishes" for a non-vegetarian dish naming a
// non-vegetarian word, else the first keyword list that matches, else "Sabzi & Curries" when
// a vegetable-dish word matches, else "Other". Never throws; an empty name is "Other".
std::string_view classify_dish(std::string_view name, bool veg);

// The lookup key of a food name: trimmed, trailing commas removed, trimmed again, lower-cased.
std::string normalise_name(std::string_view name);

// Where the maintenance pass finds the source tables. A path that does not exist is skipped.
struct SourceFiles {
    std::filesystem::path ifct_csv;   // IFCT 2017 compositions (columns `name`, `grup`)
    std::filesystem::path usda_dir;   // SR28 FOOD_DES.csv + FD_GROUP.csv, or food.csv + food_category.csv
};

// The IFCT table of the npm package under the install folder, and the USDA folder under
// QUORVINA_CATALOG_SOURCES (default: data/catalog-sources of the install folder, as in the source tree).
SourceFiles default_source_files();

// Normalised food name -> group from every source food whose group maps through the IFCT or
// USDA table (USDA entries overwrite IFCT entries of the same name). Missing files give no
// entries; a file that exists but lacks the expected columns throws std::runtime_error.
std::map<std::string, std::string, std::less<>> source_group_lookup(const SourceFiles& files);

struct IngredientCounts {
    int updated = 0;   // rows whose food_group changed
    int matched = 0;   // group found through the source lookup
    int kept = 0;      // shipped row whose existing source-derived group was left alone
    int fallback = 0;  // group from the coarse category
};

// Re-derives food_group for every ingredient on the caller's connection, without committing.
// A row the lookup does not know keeps its group when it is a shipped catalog row (source set
// and not "Custom") that already carries a valid group, because without the source tables the
// coarse category is a poorer answer than the one the catalog was built with; every other row
// gets the coarse-category group.
IngredientCounts categorize_ingredients(SQLite::Database& conn, const SourceFiles& files);

struct DishCounts {
    int updated = 0;  // rows whose category changed
    std::vector<std::pair<std::string, int>> per_category;  // every dish counted, largest first
};

// Gives every dish (ingredient wrappers included) classify_dish(name, veg), on the caller's
// connection, without committing.
DishCounts categorize_dishes(SQLite::Database& conn);

// The maintenance command's work on a database already at the current schema (the command
// brings it up first): runs both passes in one transaction and commits. Returns {"ingredients": {updated, matched, kept, fallback}, "dishes":
// {updated}, "dish_categories": [[name, n], ...] largest first, "ingredient_groups":
// [[name, n], ...] largest first}. Throws on a database or source-file failure, leaving the
// database unchanged.
Json run(SQLite::Database& conn, const SourceFiles& files = default_source_files());

// The counts of run() as the lines the command prints.
std::string format_counts(const Json& counts);

}  // namespace food_categories
