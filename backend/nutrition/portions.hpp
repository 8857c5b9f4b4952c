#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>

#include "common/json.hpp"

// Household measures (a katori of dal, a roti, a glass of buttermilk): an editable list of
// measures with their weight in grams (or millilitres, taken one-to-one as grams) and the food
// categories each suits. The Food Database panel and the plan builder offer the measures whose
// categories contain the food's category.
namespace portions {

struct PortionDefault {
    std::string_view label;
    std::optional<double> grams;  // none only for a preset the dietitian must complete
    std::string_view unit;        // "g" or "ml"
    std::string_view applies_to;  // comma-separated category names
};

// The category list of the katori measures.
inline constexpr std::string_view KATORI_CATEGORIES =
    "Vegetables,Pulses & Legumes,Mushrooms,Dairy,Meat,Poultry,Fish & Seafood,Sabzi & Curries,"
    "Dal & Legumes,Rice Dishes,Soups,Salads & Sides,Non-veg Dishes";

// The 18 measures a new practice starts with; a row's position is its sort_order.
extern const std::array<PortionDefault, 18> DEFAULT_PORTIONS;

// One-click rows the settings editor offers; nothing is stored until the dietitian saves.
extern const std::array<PortionDefault, 6> QUICK_PORTIONS;

inline constexpr std::array<std::string_view, 2> VALID_UNITS = {"g", "ml"};
inline constexpr std::size_t MAX_PORTIONS = 100;
inline constexpr std::size_t LABEL_MIN_CHARS = 2;
inline constexpr std::size_t LABEL_MAX_CHARS = 80;
inline constexpr std::size_t LABEL_MAX_BYTES = 255;
inline constexpr double MAX_GRAMS = 5000;
inline constexpr std::size_t MAX_CATEGORIES = 30;
inline constexpr std::size_t CATEGORY_MAX_CHARS = 80;

// Inserts the defaults when the table has no rows and commits; a table with any rows, even
// rows unlike the defaults, is left alone. The overload uses the caller's connection and
// does not commit.
void seed_portions();
void seed_portions(SQLite::Database& conn);

// The rows as maps, ordered by sort_order then id; only active rows (null counts as active)
// unless include_inactive.
Json list_portions(bool include_inactive = false);

// For each active row in display order: {label, grams, unit, cats}, `cats` being the trimmed
// non-empty parts of applies_to. The Food Database page and the plan builder receive this.
Json portions_for_js();

// Count measures and the dishes' own servings agree by one rule: a piece of a dish weighs what
// the dish's own serving says one piece weighs ("4 idli" of 100 g: 1 idli is 25 g), and a
// household measure of that piece ("1 idli", 40 g) is for foods without a counted serving of
// their own. Pieces are told apart by kind, so "1 roti / chapati" and "2 phulka" are one piece.
struct PieceMeasure {
    std::string label;  // "1 idli", in the serving's own word
    double grams = 0;   // one piece
    std::string kind;   // "idli"; "roti" for roti, chapati and phulka
};

// The piece of a serving such as "4 idli", "2 dosa" or "1.5 parantha (stuffed)" weighing
// `serving_grams`; nullopt when the serving is not a count of pieces of a known kind or has
// no usable weight.
std::optional<PieceMeasure> piece_of_serving(std::string_view serving_desc, std::optional<double> serving_grams);

// The kind of piece a household measure counts ("1 roti / chapati" -> "roti", "1 idli" ->
// "idli"); "" for a measure that is not a count of one piece ("1 katori (small)", "2 idli").
std::string piece_kind(std::string_view measure_label);

// Every row, inactive ones included, in display order; `active` as a boolean and
// `categories` as the cleaned list of applies_to.
Json list_all();

// The category names the editor offers: every distinct non-empty ingredient food_group and
// dish category (trimmed) plus every category of the default measures, sorted ignoring case.
Json category_options();

// QUICK_PORTIONS as [{label, grams (null when none), unit, applies_to, categories}].
Json quick_portions_json();

// The cleaned category list of one measure from a list or a comma-separated text: items
// trimmed and cut to 80 characters, empty ones dropped, case-insensitive repeats dropped
// (first spelling wins). Throws ValidationError beyond 30 names.
Json clean_categories(const Json& value);

// Saves the editor's whole list. Every row is validated before anything is written; the first
// problem throws ValidationError with its message. Then the submitted ids plus `deleted_ids`
// must be exactly the ids in the table (guarding against an edit made in another window
// since the editor loaded); otherwise, or when a submitted id vanished meanwhile, throws
// ConflictError and writes nothing. Returns list_all() after the save.
Json save_all(const Json& rows, const Json& deleted_ids);

// Replaces every row by the defaults (new ids) in one transaction; returns list_all().
Json restore_defaults();

}  // namespace portions
