#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <initializer_list>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "common/json.hpp"
#include "common/numbers.hpp"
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
bool has_ingredient_ref(const Json& row);

// Submitted values: the text form (form fields are text already; JSON values are written as
// JSON would: true, 12, 1.5), a field's text ("" when absent), whether the text is one of
// `words`, and a number (nullopt for anything that does not read as a finite one).
std::string text_of(const Json& v);
std::string field_text(const Json& data, const char* key);
bool in_list(const std::string& text, std::initializer_list<std::string_view> words);
std::optional<double> number_of(const Json& v);
using numbers::whole_number;
using text::cut_chars;
Json json_of(const std::optional<double>& v);

// Appends to a Json object without the ordered map's linear search for an existing key:
// for the whole catalog (thousands of ids, rows of 40-odd columns) that search dominates.
// Only for keys known to be new (row ids, a row's distinct column names).
void append_new_key(Json& object, std::string key, Json value);
// Every row of a statement as a map, built the same way as rows::all but in linear time.
Json all_rows(SQLite::Statement& stmt);
Json zero_core_map();

// The recipe lines of one dish, summed per key (value x grams / 100), unknown values skipped.
LineSums line_sums(SQLite::Database& conn, long long dish_id);

// A dish as the bulk reads see it.
struct DishRecord {
    Json meta;  // the DISH_META_COLUMNS as a map
    Values row; // stored nutrient values as read (not rounded)
};
Json meta_value(SQLite::Statement& stmt, int i);
// Dishes with their stored columns, ordered by name. `where` is one of our own fixed clauses.
std::vector<DishRecord> read_dishes(SQLite::Database& conn, const std::string& where, const Json& params);

struct BulkSums {
    std::array<double, N_ALL> total{};  // unknown values count as 0
};
// Every recipe line of the selected dishes summed per dish in one joined query.
std::unordered_map<long long, BulkSums> bulk_line_sums(SQLite::Database& conn, const Json* ids);
// The plan contract from a bulk record.
Json plan_core_of(const DishRecord& rec, const BulkSums* sums);

}  // namespace foods_service::internal
