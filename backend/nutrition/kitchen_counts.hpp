#pragma once
// Recipe amounts a cook counts rather than weighs: "1–2 green chillies" for 5 g. The weight of
// one piece is the catalog's own (the INDB unit table: a green chilli 3.33 g, an egg 50 g, a
// medium onion 60 g), looked up by the recipe line's food as the catalog names it, or by a
// common name of that food. A food the table does not count is weighed in grams.
#include <optional>
#include <string>
#include <string_view>

namespace kitchen_counts {

struct CountMeasure {
    std::string_view singular;  // "green chilli"
    std::string_view plural;    // "green chillies"
    double grams_each = 0;
};

// The count measure of a recipe line's food (case and outer blanks ignored); nullopt when
// the catalog has no per-piece weight for it.
std::optional<CountMeasure> measure_for(std::string_view item);

// The amount as a cook counts it: a whole number when the weight is within a sixth of a
// piece of one ("2 green chillies"), else the two whole numbers it lies between
// ("1–2 green chillies"), half a piece as "1/2 green chilli". Nullopt when the item is not
// counted, or when the amount is less than a third of a piece or more than twelve pieces
// (grams read better there).
std::optional<std::string> counted(std::string_view item, double grams);

}  // namespace kitchen_counts
