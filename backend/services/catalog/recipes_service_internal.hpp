#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "common/json.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "nutrition/nutrient_values.hpp"
#include "services/catalog/recipes_service.hpp"

// What the recipe service's source files share with each other; not for other modules.
namespace recipes_service::internal {

using text::trim;

// The recipe vocabulary's nutrients, and where the five card macros sit among them.
constexpr std::size_t FULL_COUNT = 30;
extern const std::array<std::size_t, 5> MACRO_FULL_INDEX;
// The short macro keys of cards and the detail panel.
constexpr std::array<std::string_view, 5> MACRO_SHORT = {"kcal", "protein", "carbs", "fat", "fiber"};

std::string lower_ascii(std::string s);
// Case folding for search and sorting.
std::string casefold(std::string_view s);
std::vector<std::string> split_words(std::string_view s);
std::optional<double> col_double(const SQLite::Column& c);
std::optional<std::string> col_text(const SQLite::Column& c);
// A value as a whole number for the cards, or null when unknown.
Json whole(const std::optional<double>& v);
double one_if_zero(const std::optional<double>& v);
// "?, ?, ..." with n marks.
std::string placeholders(std::size_t n);

struct MasterRow {
    std::array<std::optional<double>, FULL_COUNT> v;
};
// The master rows of `keys`, by key.
std::unordered_map<std::string, MasterRow> load_master_rows(SQLite::Database& conn, const std::vector<std::string>& keys);

// ---- tables
constexpr std::pair<std::string_view, std::string_view> LEGACY_TO_CODE[] = {
    {"Sabzi & Curries", "SB"}, {"Rice Dishes", "RC"},      {"Dal & Legumes", "DL"},
    {"Breads & Rotis", "RT"},  {"Snacks & Starters", "SN"}, {"South Indian", "BF"},
    {"Sweets & Desserts", "SW"}, {"Beverages", "BV"},       {"Salads & Sides", "SR"},
    {"Soups", "SP"},           {"Other", "SB"},
};

constexpr std::pair<std::string_view, std::string_view> CODE_TO_LEGACY[] = {
    {"BF", "South Indian"},      {"RT", "Breads & Rotis"},    {"RC", "Rice Dishes"},
    {"ML", "Other"},             {"DL", "Dal & Legumes"},     {"SB", "Sabzi & Curries"},
    {"PN", "Sabzi & Curries"},   {"EG", "Non-veg Dishes"},    {"CH", "Non-veg Dishes"},
    {"MT", "Non-veg Dishes"},    {"FS", "Non-veg Dishes"},    {"SR", "Salads & Sides"},
    {"SP", "Soups"},             {"CA", "Salads & Sides"},    {"SN", "Snacks & Starters"},
    {"SW", "Sweets & Desserts"}, {"BV", "Beverages"},
};

// "Non-veg Dishes" is split by what the name says, first hit wins.
struct NonVegRule {
    std::string_view code;
    std::array<std::string_view, 8> words;
};
constexpr NonVegRule NON_VEG_RULES[] = {
    {"CH", {"chicken", "murg", "kozhi", "kodi"}},
    {"FS", {"fish", "prawn", "shrimp", "crab", "machli", "machhi", "meen", "jhinga"}},
    {"MT", {"mutton", "lamb", "gosht", "keema", "kheema", "meat"}},
    {"EG", {"egg", "anda", "omelette"}},
};

// The per-100 g keys of ingredient search results and line `per100` maps.
constexpr std::array<std::string_view, 5> PER100_KEYS = {"energy", "protein", "carbs", "fat", "fiber"};

constexpr std::size_t SQL_BATCH = 500;


std::size_t full_index(std::string_view key);
using nutrient_values::rounded;
constexpr auto opt_json = nutrient_values::to_json;
Json col_json(const SQLite::Column& c);
// JSON text of a value; bad UTF-8 is replaced rather than thrown on.
std::string dump(const Json& v);
// Text form of a payload value, as the form would have typed it.
std::string text_of(const Json& v);
// A payload value as a number: JSON numbers and numeric texts; anything else is nullopt.
std::optional<double> number_of(const Json& v);
const Json& member(const Json& obj, const char* key);
void bind_opt(SQLite::Statement& st, int index, const std::optional<double>& v);
void bind_json_scalar(SQLite::Statement& st, int index, const Json& v);
bool is_unique_violation(const SQLite::Exception& e);
MacroValues macros_of(const MasterRow& row);

// ---- reading a recipe with its lines
struct FullLine {
    std::string item;
    std::optional<double> weight_g;
    const MasterRow* master = nullptr;
};

struct FullResult {
    std::array<std::optional<double>, FULL_COUNT> strict;
    std::array<std::optional<double>, FULL_COUNT> partial;
    std::vector<std::string> unknown;
    long long cooked_weight = 0;
    long long serving_weight = 0;
};

struct RecipeLineRow {
    long long id = 0;
    std::string item;
    Json qty;
    Json unit;
    std::optional<double> weight_g;
};

struct LinesWithMaster {
    std::vector<RecipeLineRow> lines;
    std::unordered_map<std::string, MasterRow> master;
    std::vector<FullLine> full;
};

struct RecipeRow {
    long long id = 0;
    std::string name;
    std::string category;
    Json veg;
    std::optional<double> servings;
    std::optional<std::string> prep_time;
    std::optional<std::string> cook_time;
    std::optional<double> yield_factor;
    MacroValues per_serving;
    MacroValues per_100g;
    std::optional<std::string> instructions;
    bool custom = false;
    bool edited = false;
    bool has_curation = false;
    bool curation_hidden = false;
    std::optional<std::string> display_name;
    std::optional<std::string> subtitle;
    std::optional<std::string> menu_cat;
};

FullResult compute_full(const std::vector<FullLine>& lines, std::optional<double> servings,
                        std::optional<double> yield_factor);
std::vector<RecipeLineRow> read_lines(SQLite::Database& conn, long long recipe_id);
LinesWithMaster read_lines_with_master(SQLite::Database& conn, long long recipe_id);
Json values_map(const std::array<std::optional<double>, FULL_COUNT>& values);
std::optional<RecipeRow> read_recipe(SQLite::Database& conn, long long id);
Json detail_model(SQLite::Database& conn, long long id);

// ---- writes
// The five per-100 g values of an item, from the master. An item the master lacks is added
// from the values the page supplied with it (missing or bad ones as 0); without such values
// nothing is added and the item stays unknown, so an unknown never turns into a measured zero.
std::optional<MacroValues> master_lookup_or_insert(SQLite::Database& conn, const std::string& item,
                                                   const Json& per100);
// A line's household amount: a number when it reads as one; amounts written as text ("1/2",
// "a pinch") are display text and are kept as written rather than lost.
Json qty_of(const Json& v);
void insert_line(SQLite::Database& conn, long long recipe_id, long long seq, const std::string& item, const Json& qty,
                 const Json& unit, const Json& weight_g);
Json snapshot_of_current(SQLite::Database& conn, long long recipe_id, const std::optional<double>& servings,
                         const std::optional<double>& yield_factor);
void write_stored_macros(SQLite::Database& conn, long long recipe_id, const StoredMacros& m);

// ---- vegetarian-flag patterns
const regex::Regex& name_exemptions();
const regex::Regex& name_words();
const regex::Regex& item_words();

}  // namespace recipes_service::internal
