#include "services/catalog/foods_service.hpp"
#include "services/catalog/foods_service_internal.hpp"
#include "services/catalog/foods_index.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "db/catalog_cache.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "nutrition/nutrients.hpp"
#include "nutrition/portions.hpp"
#include "services/catalog/food_aliases_service.hpp"
#include "services/catalog/food_names_service.hpp"
#include "services/catalog/food_search_terms.hpp"

// The Food Database list: matching, ranking and paging over the whole catalog, and its counts.
namespace foods_service {

using namespace internal;

namespace {

// A food as the listing sorts it; the row itself is read only for the page shown. The folded
// names live in the index's buffer.
struct Key {
    std::uint32_t off = 0;
    std::uint32_t len = 0;
    std::int8_t relevance = 0;
    std::int8_t name_tier = 0;  // how well the name alone answers the search
    std::int8_t source_priority = 1;
    bool processed = false;
    std::uint8_t head_words = 0;
    // A local name that matched, ranked below the food's own name of the same kind: an exact
    // local name as a name's head, any other one as a word start; NO_ALIAS when none did.
    // `by_name` is false for a food found only by a local name.
    std::int8_t alias_relevance = NO_ALIAS;
    bool by_name = true;
    bool dish = false;
    long long id = 0;
    static constexpr std::int8_t NO_ALIAS = food_search_terms::NO_MATCH;
};

Key key_of_food(const IndexedFood& f) {
    Key k;
    k.id = f.id;
    k.dish = f.dish;
    k.off = f.norm_off;
    k.len = f.norm_len;
    k.source_priority = f.source_priority;
    k.processed = f.processed;
    k.head_words = f.head_words;
    return k;
}

std::int8_t alias_tier(food_aliases_service::MatchKind kind) {
    return kind == food_aliases_service::MatchKind::exact ? 1 : 5;
}

struct Keys {
    std::shared_ptr<const CatalogIndex> index;
    std::vector<Key> list;
    std::unordered_map<long long, food_aliases_service::AliasMatch> aliases;  // ingredient id -> best local name
    std::string_view norm(const Key& k) const { return {index->text.data() + k.off, k.len}; }
};

bool is(const std::optional<std::string>& v, std::string_view s) { return v && *v == s; }

// The ingredient filters: a source and a food group, each matched exactly.
bool ingredient_passes(const IndexedFood& f, const std::string& source, const std::string& category) {
    if (!source.empty() && !is(f.source, source)) return false;
    if (!category.empty() && !is(f.group, category)) return false;
    return true;
}

// The dish filters: a category matched exactly, and a source that reads as the listing shows
// it ("Unverified", "Curated" and "Manual" are derived, not stored).
bool dish_passes(const IndexedFood& f, const std::string& source, const std::string& category) {
    if (!category.empty() && !is(f.group, category)) return false;
    if (source.empty()) return true;
    if (source == "Unverified") return f.verified == 0.0 || (!f.verified && is(f.source, "Custom"));
    if (source == "Custom" || source == "INDB") return is(f.source, source) && (!f.verified || f.verified == 1.0);
    if (source == "Curated") return is(f.source, "Curated") || (!f.source && f.has_lines);
    if (source == "Manual") return !f.source && !f.has_lines;
    return is(f.source, source);
}

// The ingredients whose local names match `search`, added to the keys (or marked on the key a
// name match already made) when they pass the filters.
void add_alias_matches(SQLite::Database& conn, const std::string& search, const std::string& source,
                       const std::string& category, Keys& keys) {
    auto matches = food_aliases_service::match(search, conn);
    if (matches.empty()) return;
    // Both lists run in ingredient id order (the name matches in index order, ingredients
    // before dishes), so one walk pairs them.
    const std::size_t named = keys.list.size();
    std::size_t at = 0;
    const auto& foods = keys.index->foods;
    // Ingredients come first in the index, in rowid (= id) order.
    const auto ingredients_end = std::partition_point(foods.begin(), foods.end(), [](const IndexedFood& f) { return !f.dish; });
    for (auto& m : matches) {
        const auto f = std::lower_bound(foods.begin(), ingredients_end, m.ingredient_id,
                                        [](const IndexedFood& x, long long id) { return x.id < id; });
        if (f == ingredients_end || f->id != m.ingredient_id || !ingredient_passes(*f, source, category)) continue;
        const auto kind = alias_tier(m.kind);
        while (at < named && !keys.list[at].dish && keys.list[at].id < m.ingredient_id) ++at;
        if (at < named && !keys.list[at].dish && keys.list[at].id == m.ingredient_id) {
            keys.list[at].alias_relevance = kind;
        } else {
            Key k = key_of_food(*f);
            k.alias_relevance = kind;
            k.by_name = false;
            keys.list.push_back(k);
        }
        keys.aliases.emplace(m.ingredient_id, std::move(m));
    }
}

// The positions of the foods a search finds by name: every name holding the search text, and
// for a query of plain words also every name holding a spelling or synonym of each of its words
// ("curd" finds "Yogurt, plain"), in position order.
std::vector<std::uint32_t> synonym_matches(const CatalogIndex& index, const std::string& needle, const std::string& search) {
    auto found = name_matches(index, needle);
    if (!food_search_terms::plain_words(search)) return found;
    const auto groups = food_search_terms::query_groups(search);
    // A single word without synonyms finds exactly what its text found.
    if (groups.size() == 1 && groups[0].size() == 1 && groups[0][0].text == needle) return found;
    std::vector<std::uint32_t> all;
    bool first = true;
    for (const auto& group : groups) {
        std::vector<std::uint32_t> any;
        for (const auto& term : group) {
            const auto hits = name_matches(index, term.text);
            any.insert(any.end(), hits.begin(), hits.end());
        }
        std::sort(any.begin(), any.end());
        any.erase(std::unique(any.begin(), any.end()), any.end());
        if (first) {
            all = std::move(any);
            first = false;
        } else {
            std::vector<std::uint32_t> both;
            std::set_intersection(all.begin(), all.end(), any.begin(), any.end(), std::back_inserter(both));
            all = std::move(both);
        }
        if (all.empty()) break;
    }
    std::vector<std::uint32_t> out;
    out.reserve(found.size() + all.size());
    std::set_union(found.begin(), found.end(), all.begin(), all.end(), std::back_inserter(out));
    return out;
}

// The phrases a search ranks names by: every spelling and synonym of a query of plain words,
// else the search text itself.
std::vector<food_search_terms::Phrase> ranking_phrases(const std::string& search) {
    if (food_search_terms::plain_words(search)) return food_search_terms::phrases(food_search_terms::query_groups(search));
    return {{normalise(search), false}};
}

// A food the practice has named is listed by that name, with the catalog's beside it so she
// knows what it is.
bool show_practice_name(Json& food, const std::unordered_map<std::string, std::string>& names, const std::string& key) {
    const auto it = names.find(key);
    if (it == names.end()) return false;
    food["catalog_name"] = food["name"];
    food["name"] = it->second;
    return true;
}

// The foods the practice has given its own name are found by that name too, ranked as their
// own name would be: she looks for "Chaas (low-fat)" by what she called it.
void add_practice_name_matches(const std::unordered_map<std::string, std::string>& names, const std::string& search,
                               bool ingredients, bool dishes, const std::string& ingredient_source,
                               const std::string& source, const std::string& category, Keys& keys) {
    if (names.empty()) return;
    const auto phrases = ranking_phrases(search);
    const auto& foods = keys.index->foods;
    const auto ingredients_end = std::partition_point(foods.begin(), foods.end(), [](const IndexedFood& f) { return !f.dish; });
    for (const auto& [key, name] : names) {
        const auto tier = static_cast<std::int8_t>(food_search_terms::best_tier(normalise(name), phrases));
        if (tier >= Key::NO_ALIAS) continue;
        const bool dish = key[0] == 'd';
        if (dish ? !dishes : !ingredients) continue;
        const long long id = std::strtoll(key.c_str() + 1, nullptr, 10);
        // Each kind lies in id order in the index, ingredients first.
        const auto begin = dish ? ingredients_end : foods.begin();
        const auto end = dish ? foods.end() : ingredients_end;
        const auto f = std::lower_bound(begin, end, id, [](const IndexedFood& x, long long v) { return x.id < v; });
        if (f == end || f->id != id) continue;
        if (dish ? !dish_passes(*f, source, category) : !ingredient_passes(*f, ingredient_source, category)) continue;
        const auto found = std::find_if(keys.list.begin(), keys.list.end(), [&](const Key& k) { return k.dish == dish && k.id == id; });
        if (found != keys.list.end()) {
            found->alias_relevance = std::min(found->alias_relevance, tier);
        } else {
            Key k = key_of_food(*f);
            k.alias_relevance = tier;
            k.by_name = false;
            keys.list.push_back(k);
        }
    }
}

Keys matching_keys(SQLite::Database& conn, const std::string& search, const std::string& source,
                   const std::string& category) {
    Keys keys;
    keys.index = catalog_cache::get<CatalogIndex>("food_listing_index", build_index);
    const CatalogIndex& index = *keys.index;
    // Which kinds a source filter lists.
    bool ingredients = true;
    bool dishes = true;
    std::string ingredient_source = source;
    if (source == "INDB" || source == "Unverified" || source == "Recipe" || source == "Manual") {
        ingredients = false;
    } else if (!source.empty() && source != "Custom" && source != "Curated") {
        dishes = false;
    }
    std::string needle;
    for (const char c : search) needle += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    const auto take = [&](const IndexedFood& f) {
        if (f.dish ? !dishes : !ingredients) return;
        if (f.dish ? !dish_passes(f, source, category) : !ingredient_passes(f, ingredient_source, category)) return;
        keys.list.push_back(key_of_food(f));
    };
    if (needle.empty()) {
        for (const IndexedFood& f : index.foods) take(f);
    } else {
        for (const std::uint32_t at : synonym_matches(index, needle, search)) take(index.foods[at]);
    }
    if (ingredients && !search.empty()) add_alias_matches(conn, search, ingredient_source, category, keys);
    if (!search.empty()) {
        const auto names = food_names_service::cached_names_by_food_key();
        add_practice_name_matches(*names, search, ingredients, dishes, ingredient_source, source, category, keys);
    }
    return keys;
}

// Puts the keys of positions [begin, end) of the ranked order into place, sorted; the rest is
// left unordered, since only one page is ever shown.
void rank(Keys& keys, const std::string& search, std::size_t begin, std::size_t end) {
    if (!normalise(search).empty()) {
        const auto phrases = ranking_phrases(search);
        // A single character holds no word to rank by, and nearly every name holds it: the
        // whole name, its start, or anywhere.
        const bool one_character = phrases.size() == 1 && phrases[0].text.size() == 1;
        const std::string_view letter = one_character ? std::string_view(phrases[0].text) : std::string_view();
        const auto tier = [&](std::string_view name) -> std::int8_t {
            if (!one_character) return static_cast<std::int8_t>(food_search_terms::best_tier(name, phrases));
            return name == letter ? 0 : name.substr(0, 1) == letter ? 1 : 6;
        };
        for (auto& k : keys.list) {
            k.name_tier = k.by_name ? tier(keys.norm(k)) : Key::NO_ALIAS;
            k.relevance = std::min(k.name_tier, k.alias_relevance);
        }
    }
    // At equal names "dish" sorts before "ingredient", as their type texts do.
    // Only a search puts generic foods before packaged ones and the plainer food first; the
    // whole list stays in source and name order.
    const bool searching = !normalise(search).empty();
    const auto before = [&keys, searching](const Key& a, const Key& b) {
        if (searching) {
            if (const int x = food_search_terms::band(a.relevance), y = food_search_terms::band(b.relevance); x != y) return x < y;
            if (a.processed != b.processed) return b.processed;
        }
        if (a.source_priority != b.source_priority) return a.source_priority < b.source_priority;
        if (searching) {
            if (a.relevance != b.relevance) return a.relevance < b.relevance;
            if (a.head_words != b.head_words) return a.head_words < b.head_words;
        }
        if (const int c = keys.norm(a).compare(keys.norm(b)); c != 0) return c < 0;
        if (a.dish != b.dish) return a.dish;
        return a.id < b.id;
    };
    auto& list = keys.list;
    end = std::min(end, list.size());
    if (begin >= end) return;
    const auto first = list.begin();
    if (begin > 0) std::nth_element(first, first + static_cast<std::ptrdiff_t>(begin), list.end(), before);
    std::partial_sort(first + static_cast<std::ptrdiff_t>(begin), first + static_cast<std::ptrdiff_t>(end), list.end(),
                      before);
}

struct PageFood {
    Json row;     // the list row
    Values full;  // per-100 g, all 33 keys, for the detail panel
    Json stored;  // the database row
};

PageFood ingredient_page_food(Json stored_row) {
    PageFood f;
    f.stored = std::move(stored_row);
    const Json& r = f.stored;
    const long long id = r["id"].get<long long>();
    Json nutrition = Json::object();
    for (const auto key : CORE_NUTRIENTS) {
        const auto v = stored(r.value(std::string(key), Json()));
        nutrition[std::string(key)] = v.value_or(0.0);
    }
    f.row = Json{{"type", "ingredient"},
                 {"id", id},
                 {"key", "i" + std::to_string(id)},
                 {"name", r["name"]},
                 {"veg", r["veg"]},
                 {"category", display_category_of_ingredient(r)},
                 {"source", display_source_of_ingredient(r)},
                 {"verified", 1},
                 {"scie", r.value("scie", Json())},
                 {"serving_desc", nullptr},
                 {"serving_grams", nullptr},
                 {"nutrition", std::move(nutrition)}};
    f.full = ingredient_full(r);
    return f;
}

PageFood dish_page_food(Json stored_row, const LineSums* sums) {
    PageFood f;
    f.stored = std::move(stored_row);
    const Json& d = f.stored;
    const long long id = d["id"].get<long long>();
    // The catalog's rule: a dish with recipe lines is their sum, else its stored row.
    const bool has_lines = sums && sums->lines > 0;
    const Values values = has_lines ? lines_full(*sums) : row_full(d, is_recipe_source(d));
    f.full = per_100g(values, d, has_lines);
    f.row = Json{{"type", "dish"},
                 {"id", id},
                 {"key", "d" + std::to_string(id)},
                 {"name", d["name"]},
                 {"veg", d["veg"]},
                 {"category", display_category_of_dish(d)},
                 {"source", display_source_of_dish(d, has_lines)},
                 {"verified", verified_flag(d)},
                 {"scie", nullptr},
                 {"serving_desc", d["serving_desc"]},
                 {"serving_grams", d["serving_grams"]},
                 {"nutrition", core_map(f.full)}};
    return f;
}

// Rows of `table` (one of our own two names) for the ids, by id, in one query.
std::unordered_map<long long, Json> rows_by_id(SQLite::Database& conn, const char* table, const Json& ids) {
    std::unordered_map<long long, Json> out;
    if (ids.empty()) return out;
    Json found = rows::query(conn, std::string("SELECT * FROM ") + table + " WHERE id IN (SELECT value FROM json_each(?))",
                             {ids.dump()});
    for (auto& row : found) {
        const long long id = row["id"].get<long long>();
        out.emplace(id, std::move(row));
    }
    return out;
}

// The recipe lines of the dishes summed per dish, each in line order as a single dish's sum is.
std::unordered_map<long long, LineSums> line_sums_by_dish(SQLite::Database& conn, const Json& ids) {
    std::unordered_map<long long, LineSums> out;
    if (ids.empty()) return out;
    static const std::string sql = "SELECT ri.dish_id, ri.quantity_g, " + column_list("i.") +
                                   " FROM recipe_items ri LEFT JOIN ingredients i ON i.id = ri.ingredient_id"
                                   " WHERE ri.dish_id IN (SELECT value FROM json_each(?)) ORDER BY ri.dish_id, ri.id";
    data_store::Statement stmt(conn, sql);
    stmt->bind(1, ids.dump());
    while (stmt->executeStep()) {
        LineSums& s = out[stmt->getColumn(0).getInt64()];
        ++s.lines;
        const double grams = column_value(*stmt, 1).value_or(0.0);
        for (std::size_t i = 0; i < N_ALL; ++i) {
            const auto v = column_value(*stmt, static_cast<int>(i) + 2);
            if (!v) continue;
            s.sum[i] += *v * grams / 100.0;
            s.known[i] = true;
        }
    }
    return out;
}

// One page of the listing before its rows are read: the ranked keys and, per key, the local
// name the row shows when it was found through one ("Tamil: Arisi"), else null.
struct PageKeys {
    std::vector<Key> keys;
    std::vector<Json> alias;
    long long total = 0;
};

PageKeys page_keys(SQLite::Database& conn, const std::string& search, const std::string& source,
                   const std::string& category, long long page, int per_page) {
    auto keys = matching_keys(conn, trim(search), source, category);
    PageKeys out;
    out.total = static_cast<long long>(keys.list.size());
    if (page < 1) page = 1;
    if (per_page < 1) per_page = 1;
    // Compared before multiplying, so an absurd page number cannot overflow.
    if (page - 1 >= (out.total + per_page - 1) / per_page) return out;
    const std::size_t begin = static_cast<std::size_t>((page - 1) * per_page);
    const std::size_t end = std::min(keys.list.size(), begin + static_cast<std::size_t>(per_page));
    rank(keys, trim(search), begin, end);
    for (std::size_t i = begin; i < end; ++i) {
        const Key& k = keys.list[i];
        Json alias;
        if (!k.dish)
            if (const auto a = keys.aliases.find(k.id);
                a != keys.aliases.end() && k.alias_relevance == k.relevance && k.alias_relevance < k.name_tier)
                alias = food_aliases_service::match_label(a->second);
        out.keys.push_back(k);
        out.alias.push_back(std::move(alias));
    }
    return out;
}

// The rows of `keys`, read with one query per kind, as (position in keys, food); a key whose
// row is gone is left out.
std::vector<std::pair<std::size_t, PageFood>> page_foods(SQLite::Database& conn, const std::vector<Key>& keys) {
    Json ingredient_ids = Json::array();
    Json dish_ids = Json::array();
    for (const Key& k : keys) (k.dish ? dish_ids : ingredient_ids).push_back(k.id);
    auto ingredients = rows_by_id(conn, "ingredients", ingredient_ids);
    auto dishes = rows_by_id(conn, "dishes", dish_ids);
    const auto sums = line_sums_by_dish(conn, dish_ids);
    std::vector<std::pair<std::size_t, PageFood>> out;
    out.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const Key& k = keys[i];
        if (k.dish) {
            auto it = dishes.find(k.id);
            if (it == dishes.end()) continue;
            const auto s = sums.find(k.id);
            out.emplace_back(i, dish_page_food(std::move(it->second), s == sums.end() ? nullptr : &s->second));
        } else {
            auto it = ingredients.find(k.id);
            if (it == ingredients.end()) continue;
            out.emplace_back(i, ingredient_page_food(std::move(it->second)));
        }
    }
    return out;
}

Json pairs(SQLite::Database& conn, const std::string& sql) {
    Json out = Json::array();
    SQLite::Statement stmt(conn, sql);
    while (stmt.executeStep()) out.push_back(Json::array({stmt.getColumn(0).getString(), stmt.getColumn(1).getInt64()}));
    return out;
}

long long count(SQLite::Database& conn, const char* sql) {
    SQLite::Statement stmt(conn, sql);
    stmt.executeStep();
    return stmt.getColumn(0).getInt64();
}

IngredientFacets ingredient_facets(SQLite::Database& conn) {
    IngredientFacets f;
    f.total = count(conn, "SELECT COUNT(*) FROM ingredients");
    f.by_source = Json::object();
    SQLite::Statement stmt(conn, "SELECT COALESCE(source, 'Manual') AS s, COUNT(*) FROM ingredients GROUP BY s ORDER BY s");
    while (stmt.executeStep()) f.by_source[stmt.getColumn(0).getString()] = stmt.getColumn(1).getInt64();
    f.groups = pairs(conn,
                     "SELECT food_group, COUNT(*) AS n FROM ingredients WHERE food_group IS NOT NULL AND food_group <> '' "
                     "GROUP BY food_group ORDER BY n DESC, food_group");
    return f;
}

Json dish_facets(SQLite::Database& conn) {
    return pairs(conn,
                 "SELECT category, COUNT(*) AS n FROM dishes WHERE ingredient_ref IS NULL AND category IS NOT NULL "
                 "AND category <> '' GROUP BY category ORDER BY n DESC, category");
}

// [[name, n], ...] largest first, names breaking ties.
Json ranked_counts(const std::map<std::string, long long>& counts) {
    std::vector<std::pair<std::string, long long>> list(counts.begin(), counts.end());
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    Json out = Json::array();
    for (auto& [name, n] : list) out.push_back(Json::array({name, n}));
    return out;
}

// All the counts of the list page from one pass over each table.
FoodFacets food_facets(SQLite::Database& conn) {
    FoodFacets f{0, 0, Json::object(), Json::array(), Json::array()};
    std::map<std::string, long long> by_source;
    std::map<std::string, long long> groups;
    {
        SQLite::Statement stmt(conn, "SELECT source, food_group, COUNT(*) FROM ingredients GROUP BY source, food_group");
        while (stmt.executeStep()) {
            const long long n = stmt.getColumn(2).getInt64();
            f.total_ing += n;
            by_source[stmt.getColumn(0).isNull() ? std::string("Manual") : stmt.getColumn(0).getString()] += n;
            const SQLite::Column group = stmt.getColumn(1);
            if (!group.isNull() && !group.getString().empty()) groups[group.getString()] += n;
        }
    }
    std::map<std::string, long long> cats;
    {
        SQLite::Statement stmt(conn,
                               std::string("SELECT CASE WHEN d.verified = 0 THEN 'Unverified' "
                                           "WHEN d.source IS NOT NULL AND d.source <> '' THEN d.source WHEN ") +
                                   HAS_LINES +
                                   " THEN 'Curated' ELSE 'Manual' END AS s, d.category, COUNT(*) "
                                   "FROM dishes d WHERE d.ingredient_ref IS NULL GROUP BY s, d.category");
        while (stmt.executeStep()) {
            const long long n = stmt.getColumn(2).getInt64();
            f.n_dishes += n;
            by_source[stmt.getColumn(0).getString()] += n;
            const SQLite::Column cat = stmt.getColumn(1);
            if (!cat.isNull() && !cat.getString().empty()) cats[cat.getString()] += n;
        }
    }
    for (const auto& [source, n] : by_source) f.by_source[source] = n;
    f.ing_cats = ranked_counts(groups);
    f.dish_cats = ranked_counts(cats);
    return f;
}

}  // namespace

// ---- listing and search

std::string like_pattern(const std::string& text) {
    std::string out = "%";
    out.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

FoodsPage list_foods_page(const std::string& search, const std::string& source, const std::string& category,
                          long long page, int per_page) {
    auto conn = data_store::get_conn();
    const PageKeys p = page_keys(*conn, search, source, category, page, per_page);
    FoodsPage out{Json::array(), p.total};
    const auto names_kept = food_names_service::cached_names_by_food_key();
    const auto& names = *names_kept;
    for (auto& [i, f] : page_foods(*conn, p.keys)) {
        if (!p.alias[i].is_null()) f.row["alias"] = p.alias[i];
        show_practice_name(f.row, names, f.row["key"].get<std::string>());
        out.rows.push_back(std::move(f.row));
    }
    return out;
}

IngredientFacets ingredient_facets() {
    auto conn = data_store::get_conn();
    return ingredient_facets(*conn);
}

Json dish_facets() {
    auto conn = data_store::get_conn();
    return dish_facets(*conn);
}

namespace {

// The counts change only with the catalog, and counting it took longer than the rest of a
// search.
std::shared_ptr<const FoodFacets> cached_facets() {
    return catalog_cache::get<FoodFacets>("food_facets", [](SQLite::Database& c) { return food_facets(c); });
}

}  // namespace

FoodFacets food_facets() { return *cached_facets(); }

Json source_options(const Json& by_source) {
    Json out = Json::array();
    for (const auto& s : SOURCE_LABELS) {
        const std::string code(s.code);
        long long n = 0;
        if (by_source.is_object() && by_source.contains(code) && by_source[code].is_number())
            n = by_source[code].get<long long>();
        if (n > 0) out.push_back(Json::array({s.code, s.label, n}));
    }
    return out;
}

Density calorie_density(std::optional<double> kcal) {
    if (!kcal) return {"unknown", "Unknown"};
    if (*kcal < 60) return {"very-low", "Very low"};
    if (*kcal < 150) return {"low", "Low"};
    if (*kcal < 400) return {"med", "Med"};
    return {"high", "High"};
}

namespace {

// What every list page embeds the same: the nutrient panel's definitions (fixed) and the
// household measures (catalog data, so kept per catalog revision like the index), as the JSON
// text the page writes.
struct PageConstants {
    std::shared_ptr<const std::string> nutrient_meta;
    std::shared_ptr<const std::string> portions;
};

PageConstants page_constants() {
    static const auto meta = std::make_shared<const std::string>(json_script_text(panel_nutrient_meta()));
    return {meta, catalog_cache::text("food_listing_portions",
                                      [](SQLite::Database&) { return json_script_text(portions::portions_for_js()); })};
}

// Each ingredient panel lists the food's local names ("Tamil: Arisi"); one read for the foods
// of a page.
void add_local_names(Json& detail, SQLite::Database& conn) {
    std::vector<long long> ids;
    for (const auto& [key, d] : detail.items())
        if (d["type"] == "ingredient") ids.push_back(d["id"].get<long long>());
    const Json names = food_aliases_service::local_names_of(ids, conn);
    for (auto& [key, d] : detail.items())
        d["local_names"] = d["type"] == "ingredient" ? names.value(std::to_string(d["id"].get<long long>()), Json::array()) : Json::array();
}

// The listing's key of a food, as its row carries it.
std::string key_of(const Key& k) { return (k.dish ? "d" : "i") + std::to_string(k.id); }

// A food as every list page shows it: its table row (without the local name a search matched)
// and the JSON text of its detail panel. Both depend only on the catalog, so they are kept per
// catalog revision and a page reads only the foods it has not shown before.
struct ListingEntry {
    Json row;
    std::string detail;
};

struct ListingEntries {
    mutable std::mutex mu;
    mutable std::unordered_map<std::string, std::shared_ptr<const ListingEntry>> by_key;
};

ListingEntry listing_entry(const PageFood& f, Json detail) {
    const Json& r = f.row;
    const Json& n = r["nutrition"];
    const auto density = calorie_density(stored(n["calories"]));
    ListingEntry e;
    e.row = Json{{"key", r["key"]},
                 {"type", r["type"]},
                 {"name", r["name"]},
                 {"alias", nullptr},
                 {"category", r["category"]},
                 {"source", r["source"]},
                 {"veg", r["veg"]},
                 {"kcal", n["calories"]},
                 {"p", n["protein_g"]},
                 {"c", n["carbs_g"]},
                 {"f", n["fat_g"]},
                 {"p_w", bar_width(n["protein_g"], 35)},
                 {"c_w", bar_width(n["carbs_g"], 80)},
                 {"f_w", bar_width(n["fat_g"], 55)},
                 {"density", density.css},
                 {"density_label", density.label}};
    e.detail = json_script_text(detail);
    return e;
}

Json detail_of(const PageFood& f) {
    const Json& r = f.row;
    Json d = values_map(f.full);
    for (const char* key : {"name", "category", "source", "veg", "scie", "serving_desc", "serving_grams"}) d[key] = r[key];
    d["nutrition_basis"] = "per_100g";
    d["reference_amount"] = 100;
    d["reference_unit"] = "g";
    d["type"] = r["type"];
    d["id"] = r["id"];
    return d;
}

// The listing entries of `keys`, in order (null where a food's row is gone), reading and
// keeping those not kept yet.
std::vector<std::shared_ptr<const ListingEntry>> listing_entries(SQLite::Database& conn, const std::vector<Key>& keys) {
    const auto table = std::static_pointer_cast<const ListingEntries>(catalog_cache::get_erased(
        "food_listing_entries", [](SQLite::Database&) -> std::shared_ptr<const void> { return std::make_shared<const ListingEntries>(); }));
    std::vector<std::shared_ptr<const ListingEntry>> out(keys.size());
    std::vector<Key> missing;
    std::vector<std::size_t> missing_at;
    {
        std::lock_guard lock(table->mu);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const auto it = table->by_key.find(key_of(keys[i]));
            if (it != table->by_key.end()) out[i] = it->second;
            else {
                missing.push_back(keys[i]);
                missing_at.push_back(i);
            }
        }
    }
    if (missing.empty()) return out;
    auto foods = page_foods(conn, missing);
    Json details = Json::object();
    for (const auto& [i, f] : foods) json_append_new_key(details, f.row["key"].get<std::string>(), detail_of(f));
    add_local_names(details, conn);
    std::lock_guard lock(table->mu);
    for (auto& [i, f] : foods) {
        const std::string key = f.row["key"].get<std::string>();
        auto entry = std::make_shared<const ListingEntry>(listing_entry(f, std::move(details[key])));
        table->by_key[key] = entry;
        out[missing_at[i]] = std::move(entry);
    }
    return out;
}

}  // namespace

ListView list_view(const std::string& q, const std::string& source, const std::string& category, long long page) {
    auto conn = data_store::get_conn();
    const auto facets = cached_facets();
    if (page < 1) page = 1;
    const PageKeys p = page_keys(*conn, q, source, category, page, PER_PAGE);
    const auto entries = listing_entries(*conn, p.keys);
    const auto names_kept = food_names_service::cached_names_by_food_key();
    const auto& names = *names_kept;

    Json rows_out = Json::array();
    auto detail = std::make_shared<std::string>("{");
    std::size_t size = 2;
    for (const auto& e : entries) size += e ? e->detail.size() + 16 : 0;
    detail->reserve(size);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i]) continue;
        const ListingEntry& e = *entries[i];
        rows_out.push_back(e.row);
        if (!p.alias[i].is_null()) rows_out.back()["alias"] = p.alias[i];
        const std::string key = e.row["key"].get<std::string>();
        const bool named = show_practice_name(rows_out.back(), names, key);
        if (detail->size() > 1) *detail += ',';
        *detail += json_script_text(e.row["key"]);
        *detail += ':';
        if (named) {
            Json d = parse_json(e.detail);
            show_practice_name(d, names, key);
            *detail += json_script_text(d);
        } else {
            *detail += e.detail;
        }
    }
    *detail += '}';

    const long long total = p.total;
    const long long total_pages = std::max<long long>(1, (total + PER_PAGE - 1) / PER_PAGE);
    long long page_start = 0;
    long long page_end = 0;
    if (total > 0) {
        // A page far past the end would overflow the product; its range is empty either way.
        const bool fits = page <= std::numeric_limits<long long>::max() / PER_PAGE;
        page_start = fits ? (page - 1) * PER_PAGE + 1 : total + 1;
        page_end = fits ? std::min(page * PER_PAGE, total) : total;
    }
    const PageConstants constants = page_constants();
    ListView out;
    out.context = Json{{"rows", std::move(rows_out)},
                       {"total", total},
                       {"page", page},
                       {"total_pages", total_pages},
                       {"page_start", page_start},
                       {"page_end", page_end},
                       {"q", q},
                       {"source", source},
                       {"category", category},
                       {"total_ing", facets->total_ing},
                       {"n_dishes", facets->n_dishes},
                       {"by_source", facets->by_source},
                       {"src_options", source_options(facets->by_source)},
                       {"ing_cats", facets->ing_cats},
                       {"dish_cats", facets->dish_cats}};
    out.texts = {{"detail", std::move(detail)}, {"nutrient_meta", constants.nutrient_meta}, {"portions", constants.portions}};
    return out;
}

Json ListView::values() const {
    Json out = context;
    for (const auto& [name, text] : texts) out[name] = text ? parse_json(*text) : Json();
    return out;
}

}  // namespace foods_service
