#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

// The Food Database list's index of the whole catalog, shared by the food service's source
// files; not for other modules.
namespace foods_service::internal {

// Dishes with recipe lines, as a condition on a dish row `d`.
inline constexpr const char* HAS_LINES = "EXISTS (SELECT 1 FROM recipe_items r WHERE r.dish_id = d.id)";

// Every food of the listing with what its filters and ranking read, built once per catalog
// revision: a search then scans memory instead of every catalog row. Matching follows SQL's
// `name LIKE '%text%'` exactly (ASCII letters without case, every other byte as it is).
struct IndexedFood {
    long long id = 0;
    bool dish = false;
    bool has_name = false;
    bool has_lines = false;                 // dishes: has recipe lines
    std::int8_t source_priority = 1;        // source_priority() of the stored source
    bool processed = false;                 // a packaged or brand food of an international table
    std::uint8_t head_words = 0;            // food_search_terms::head_words of the name
    std::uint32_t lower_off = 0, lower_len = 0;  // name with ASCII letters lower-cased
    std::uint32_t norm_off = 0, norm_len = 0;    // name folded for ranking
    std::optional<std::string> source;
    std::optional<std::string> group;       // ingredients: food_group; dishes: category
    std::optional<double> verified;         // dishes
};

struct CatalogIndex {
    std::string text;  // the folded names, back to back
    // The lower-cased names, each followed by a NUL, so that one pass of a substring search
    // over the whole catalog finds every match and none spans two names.
    std::string lower;
    std::vector<IndexedFood> foods;  // ingredients first, then dishes, each in rowid order
    // Every three bytes of each lower-cased name, as (trigram << 32 | food position), sorted
    // and without repeats: a search of three or more bytes reads only the names that hold its
    // rarest trigram instead of every name.
    std::vector<std::uint64_t> trigrams;
};

CatalogIndex build_index(SQLite::Database& conn);

// How a food's table ranks among equally good name matches: IFCT 0; the Indian dish tables and
// the practice's own foods (INDB, Custom, Curated, Recipe, none) 1; the international tables
// (USDA, UKFCT, USFCT) 2.
std::int8_t source_priority(const std::optional<std::string>& source);

// The positions in `index.foods` of the foods whose lower-cased name holds `needle` (already
// lower-cased, not empty), in position order.
std::vector<std::uint32_t> name_matches(const CatalogIndex& index, const std::string& needle);

}  // namespace foods_service::internal
