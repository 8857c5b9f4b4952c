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

#include "common/json.hpp"
#include "common/text.hpp"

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

}  // namespace recipes_service::internal
