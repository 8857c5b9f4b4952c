#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

// Pieces the read and write halves of plans_service share; not for other modules.
namespace plans_service::internal {

// Trimmed, with every run of white space inside turned into one space.
std::string collapse_ws(std::string_view s);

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

}  // namespace plans_service::internal
