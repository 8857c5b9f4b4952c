#pragma once
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json.hpp"

namespace SQLite {
class Column;
}

// Pieces the read and write halves of plans_service share; not for other modules.
namespace plans_service::internal {

// An earlier builder stored count servings under a wrong label ("1 idli" for a serving of
// "2 idli") with the right grams; such a label is corrected whenever it is read.
std::string repaired_label(const std::string& label, const std::string& basis, const Json& measure_grams,
                           const Json& serving_grams, const Json& serving_desc);

struct Snapshot {
    std::string label;
    double quantity = 0;
    double grams = 0;
    std::string unit;
    double total = 0;
};

// The household-measure snapshot of a plan or saved-meal item: nullopt when the item carries
// none (a legacy item); throws ValidationError "invalid measurement" when it is malformed.
std::optional<Snapshot> measure_snapshot(const Json& item);

// A JSON integer, a float cut to its integer part, or the text of an integer; nullopt for
// anything else (booleans included).
std::optional<long long> integer_of(const Json& v);

// A finite or infinite JSON number, or the text of one; nullopt for anything else.
std::optional<double> number_from(const Json& v);

// The most servings one item may hold when no household measure gives its amount.
inline constexpr double MAX_SERVINGS = 1000;

// Throws ValidationError "invalid servings" for servings past MAX_SERVINGS: kept, they print
// as numbers of sixty digits and push a day's totals towards infinity.
void check_servings(double servings);

// What a save needs of a dish: its nutrition basis and, per serving, the serving weight.
struct DishBasis {
    bool per_100g = false;
    std::optional<double> serving_grams;
};
using DishBases = std::unordered_map<long long, DishBasis>;

// The dish ids a save payload's alternatives name, added to `ids`.
void alternative_dish_ids(const Json& meals, std::set<long long>& ids);

// An item's "or" alternatives cleaned like plan items: unknown dishes and unusable servings
// dropped, servings recomputed from a snapshot (with `dishes`; without it, as saved meals do,
// dishes are not checked and servings are kept). Null when the item has none left. Throws
// AlternativesError for a malformed list or an alternative that carries alternatives of its
// own, and ValidationError "invalid measurement" for a malformed snapshot.
Json clean_alternatives(const Json& item, const DishBases* dishes);

// A finite JSON number; nullopt for anything else, text included.
std::optional<double> number_of(const Json& v);

// A JSON string's text; empty for anything else.
std::string string_of(const Json& v);

// A stored column as JSON: null, an integer, a float or text.
Json column_json(const SQLite::Column& c);

// The portion text from plain values, so reading a plan builds no intermediate maps.
std::string portion_text(double servings, const std::string& basis, const Json& serving_desc, const std::string& label,
                         std::optional<double> quantity, std::optional<double> grams, const std::string& unit,
                         std::optional<double> total);

}  // namespace plans_service::internal
