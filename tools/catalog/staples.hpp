#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "builder_model.hpp"
#include "common/json.hpp"

// Everyday Indian foods the source tables lack as such (plain curd, chaas, roasted chana, jowar
// and bajra roti, paneer bhurji, moong sprouts): each is a dish of the shipped catalog made of
// recipe lines of the tables' own ingredients, so its values are always those of the foods it
// is made from, and the report names where each comes from.
namespace catalog::detail {

// One line of a staple: `grams` of the food with `code` in `source`'s table (an IFCT code or a
// USDA NDB number).
struct StapleLine {
    std::string_view source;
    std::string_view code;
    std::string_view name;  // the table's own name of the food, checked at build time
    double grams = 0;
};

struct Staple {
    std::string_view name;
    std::string_view serving_desc;
    double serving_grams = 0;  // what one serving of the lines weighs ready to eat
    std::vector<StapleLine> lines;
    std::string_view basis;  // where the lines and the ready weight come from, for the report
};

const std::vector<Staple>& staples();

// Writes the staples whose foods are all in the build as dishes with recipe lines, in table
// order; a staple with a food the build lacks (or that the table names otherwise) is left out
// and listed. Returns {"added": [...], "left_out": [...]}, each entry a text for the report.
Json insert_staples(SQLite::Database& db, const Model& m);

}  // namespace catalog::detail
