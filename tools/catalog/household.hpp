#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source_tables.hpp"

// Household amounts of recipe lines (tsp, tbsp, cup, ml, sprig, pinch) turned into grams.
// A volume becomes grams through the density of that food, taken from a measured household
// weight: the INDB's own Units.csv where it gives one for the food, else the USDA SR28
// household weights of the same (or a physically alike) food. Which USDA food stands for which
// line food is a reviewed table, not a guess by name.
namespace catalog {

// One row of Units.csv: `amount` `unit` of `item` is `value` `value_unit`
// ("Sugar, 1tsp, 4.2g" -> item "Sugar", 1 "tsp" = 4.2 "g"). A blank item continues the one
// above.
struct UnitsEntry {
    std::string item;
    double amount = 0;
    std::string unit;
    double value = 0;
    std::string value_unit;
    std::string source;
};

struct UnitsTable {
    std::vector<UnitsEntry> entries;
    double cup_ml = 240;  // "1 cup = 240ml", the table's first row
};

// Reads Units.csv; rows whose amounts do not parse are skipped.
UnitsTable read_units(const std::filesystem::path& csv);
UnitsTable parse_units(const std::string& text);

// How one line food's household amounts are weighed. Exactly one of `usda`, `units_item` and
// `grams_per_piece` is set.
struct HouseholdRule {
    std::string_view code;         // INDB food code of the line (IFCT, UK or US table)
    std::string_view usda;         // USDA NDB number whose household weights apply
    std::string_view qualifier;    // only USDA measures whose description names this ("ground", "whole")
    std::string_view units_item;   // Units.csv item whose weights apply
    double grams_per_piece = 0;    // weight of one `piece_unit`, when neither table measures it
    std::string_view piece_unit;
    std::string_view note;         // why this measure stands for this food
};

// The reviewed table, one entry per line food that recipes measure by volume or piece.
const std::vector<HouseholdRule>& household_rules();

struct Conversion {
    std::optional<double> grams;  // nullopt when the line cannot be weighed
    std::string method;           // how it was weighed, or why not
    std::string basis;            // the measured weight it rests on, empty for plain grams
};

class UnitConverter {
public:
    UnitConverter(UnitsTable units, const std::map<std::string, std::vector<HouseholdMeasure>, std::less<>>* usda_measures,
                  std::map<std::string, std::string, std::less<>> usda_names = {});

    // Grams of `qty` `unit` of the food with INDB code `food_code` (empty for an unlinked
    // line). Units: g, kg, mg, ml, l, tsp, tbsp, cup or C, pinch, dash, drop(s), sprig(s).
    Conversion to_grams(std::string_view food_code, std::optional<double> qty, std::string_view unit) const;

    // Rules whose USDA food or Units.csv item gives no usable measure (empty when all work).
    std::vector<std::string> unusable_rules() const;

private:
    struct Density {
        double grams_per_ml = 0;
        std::string basis;
    };
    std::optional<Density> density(const HouseholdRule& rule, std::string_view line_unit) const;
    std::optional<Density> usda_density(const HouseholdRule& rule, std::string_view line_unit) const;
    std::optional<Density> units_density(const HouseholdRule& rule, std::string_view line_unit) const;
    std::optional<double> piece_grams(const HouseholdRule& rule, std::string_view unit, std::string& basis) const;

    UnitsTable units_;
    const std::map<std::string, std::vector<HouseholdMeasure>, std::less<>>* usda_;
    std::map<std::string, std::string, std::less<>> usda_names_;
    std::map<std::string, const HouseholdRule*, std::less<>> rules_;
};

// The canonical spelling of a household unit ("C" and "cups" -> "cup", "tsps" -> "tsp",
// "sprigs" -> "sprig"); the trimmed, lower-cased text when it is none of those.
std::string canonical_unit(std::string_view unit);

}  // namespace catalog
