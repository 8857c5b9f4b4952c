#pragma once
#include <string>
#include <vector>

#include "builder_model.hpp"
#include "common/json.hpp"

// The catalog report (seed/catalog-report.txt) and the believability check it ends with.
namespace catalog::detail {

// The catalog's believability limits, over every shipped recipe (per serving and per 100 g
// cooked) and every INDB dish (per 100 g): each breach is either a reviewed exception, with
// its reason, or a fault the test of the full build reports.
struct SanityResult {
    std::vector<std::string> faults, exceptions;
};
SanityResult sanity_check(const Model& m, const Sources& s);

// The whole report text.
std::string report_text(const Model& m, const Sources& s, const Json& counts, const Json& manifest, const Json& entries,
                        const UnitConverter& units);

}  // namespace catalog::detail
