#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "nutrition/nutrients.hpp"

// What the food service's source files share with each other; not for other modules.
namespace foods_service::internal {

using nutrients::ALL_KEYS;
using nutrients::CORE_NUTRIENTS;
using text::trim;
constexpr std::size_t N_ALL = ALL_KEYS.size();
constexpr std::size_t N_CORE = CORE_NUTRIENTS.size();
// Full nutrition in ALL_KEYS order; nullopt is unknown.
using Values = std::array<std::optional<double>, N_ALL>;

const std::array<std::size_t, N_CORE>& core_index();
const std::array<bool, N_ALL>& is_core_at();
// The nutrient columns as "prefix" + key, comma separated, in ALL_KEYS order.
std::string column_list(const std::string& prefix);

double round_to(double x, int digits);
double round_key_at(std::size_t index, double value);

// Case folding for ranking (see the definition); appends to `out`, returns the length written.
std::size_t normalise_append(const char* s, std::size_t n, std::string& out);
std::string normalise(std::string_view s);

std::optional<double> stored(const Json& v);
std::optional<double> column_value(SQLite::Statement& stmt, int i);
bool text_set(const Json& v);

Json values_map(const Values& v);
Json core_map(const Values& v);
Values row_full(const Json& row, bool keep_unknown_core);

// A dish's recipe lines summed per key (value x grams / 100), unknown values skipped.
struct LineSums {
    int lines = 0;
    std::array<double, N_ALL> sum{};
    std::array<bool, N_ALL> known{};
};
Values lines_full(const LineSums& s);
bool is_recipe_source(const Json& row);

Json read_ingredient(SQLite::Database& conn, long long id);
Json read_dish(SQLite::Database& conn, long long id);
std::pair<Values, bool> dish_full(SQLite::Database& conn, const Json& dish);
Values per_100g(const Values& v, const Json& dish, bool has_lines);
Values ingredient_full(const Json& row);

std::string display_source_of_dish(const Json& dish, bool has_lines);
std::string display_source_of_ingredient(const Json& row);
std::string display_category_of_ingredient(const Json& row);
std::string display_category_of_dish(const Json& dish);
int verified_flag(const Json& row);
int bar_width(const Json& v, double reference);

}  // namespace foods_service::internal
