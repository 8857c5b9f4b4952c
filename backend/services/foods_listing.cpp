#include "services/foods_service.hpp"
#include "services/foods_service_internal.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "db/catalog_cache.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "nutrition/nutrients.hpp"
#include "nutrition/portions.hpp"
#include "services/food_aliases_service.hpp"

// The Food Database list: matching, ranking and paging over the whole catalog, and its counts.
namespace foods_service {

using namespace internal;

namespace {

// ---------------------------------------------------------------- listing internals

// A food as the listing sorts it; the row itself is read only for the page shown. The folded
// names live in one shared buffer.
struct Key {
    std::uint32_t off = 0;
    std::uint32_t len = 0;
    std::int8_t relevance = 0;
    std::int8_t source_priority = 2;  // from the stored source: IFCT 0, USDA 1, anything else 2
    bool dish = false;
    long long id = 0;
};

struct Keys {
    std::string names;
    std::vector<Key> list;
    std::string_view norm(const Key& k) const { return {names.data() + k.off, k.len}; }
};

// `sql` selects (id, name, source priority) with its filters bound from `params`. This loop
// runs over every food of the catalog, so it reads the columns through the C interface
// rather than through a column object per value.
void collect_keys(SQLite::Database& conn, const std::string& sql, const Json& params, bool dish, Keys& out) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(conn.getHandle(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
        throw SQLite::Exception(conn.getHandle(), sqlite3_errcode(conn.getHandle()));
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    int index = 1;
    for (const auto& p : params) {
        const std::string& text = p.get_ref<const std::string&>();
        sqlite3_bind_text(raw, index++, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        Key k;
        k.id = sqlite3_column_int64(raw, 0);
        k.off = static_cast<std::uint32_t>(out.names.size());
        if (const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1)))
            k.len = static_cast<std::uint32_t>(
                normalise_append(text, static_cast<std::size_t>(sqlite3_column_bytes(raw, 1)), out.names));
        k.source_priority = static_cast<std::int8_t>(sqlite3_column_int(raw, 2));
        k.dish = dish;
        out.list.push_back(k);
    }
    if (rc != SQLITE_DONE) throw SQLite::Exception(conn.getHandle(), rc);
}

constexpr const char* PRIORITY = "CASE source WHEN 'IFCT' THEN 0 WHEN 'USDA' THEN 1 ELSE 2 END";

void ingredient_keys(SQLite::Database& conn, const std::string& pattern, const std::string& source,
                     const std::string& category, Keys& out) {
    std::string sql = std::string("SELECT id, name, ") + PRIORITY + " FROM ingredients WHERE 1 = 1";
    Json params = Json::array();
    if (!pattern.empty()) {
        sql += " AND name LIKE ? ESCAPE '\\'";
        params.push_back(pattern);
    }
    if (!source.empty()) {
        sql += " AND source = ?";
        params.push_back(source);
    }
    if (!category.empty()) {
        sql += " AND food_group = ?";
        params.push_back(category);
    }
    collect_keys(conn, sql, params, false, out);
}

constexpr const char* HAS_LINES = "EXISTS (SELECT 1 FROM recipe_items r WHERE r.dish_id = d.id)";

void dish_keys(SQLite::Database& conn, const std::string& pattern, const std::string& category,
               const std::string& source, Keys& out) {
    std::string sql = std::string("SELECT d.id, d.name, ") + PRIORITY + " FROM dishes d WHERE d.ingredient_ref IS NULL";
    Json params = Json::array();
    if (!pattern.empty()) {
        sql += " AND d.name LIKE ? ESCAPE '\\'";
        params.push_back(pattern);
    }
    if (!category.empty()) {
        sql += " AND d.category = ?";
        params.push_back(category);
    }
    if (source == "Unverified") {
        sql += " AND (d.verified = 0 OR (d.verified IS NULL AND d.source = 'Custom'))";
    } else if (source == "Custom" || source == "INDB") {
        sql += " AND d.source = ? AND (d.verified = 1 OR d.verified IS NULL)";
        params.push_back(source);
    } else if (source == "Curated") {
        sql += std::string(" AND (d.source = 'Curated' OR (d.source IS NULL AND ") + HAS_LINES + "))";
    } else if (source == "Manual") {
        sql += std::string(" AND d.source IS NULL AND NOT ") + HAS_LINES;
    } else if (!source.empty()) {
        sql += " AND d.source = ?";
        params.push_back(source);
    }
    collect_keys(conn, sql, params, true, out);
}

Keys matching_keys(SQLite::Database& conn, const std::string& search, const std::string& source,
                   const std::string& category) {
    const std::string pattern = search.empty() ? std::string() : like_pattern(search);
    Keys keys;
    keys.names.reserve(1u << 20);
    if (source.empty()) {
        ingredient_keys(conn, pattern, "", category, keys);
        dish_keys(conn, pattern, category, "", keys);
    } else if (source == "INDB" || source == "Unverified" || source == "Recipe" || source == "Manual") {
        dish_keys(conn, pattern, category, source, keys);
    } else if (source == "Custom" || source == "Curated") {
        ingredient_keys(conn, pattern, source, category, keys);
        dish_keys(conn, pattern, category, source, keys);
    } else {
        ingredient_keys(conn, pattern, source, category, keys);
    }
    return keys;
}

// Puts the keys of positions [begin, end) of the ranked order into place, sorted; the rest is
// left unordered, since only one page is ever shown.
void rank(Keys& keys, const std::string& search, std::size_t begin, std::size_t end) {
    const std::string needle = normalise(search);
    if (!needle.empty()) {
        for (auto& k : keys.list) {
            const auto name = keys.norm(k);
            if (name == needle) k.relevance = 0;
            else if (name.substr(0, needle.size()) == needle) k.relevance = 1;
            else k.relevance = 2;
        }
    }
    // At equal names "dish" sorts before "ingredient", as their type texts do.
    const auto before = [&keys](const Key& a, const Key& b) {
        if (a.relevance != b.relevance) return a.relevance < b.relevance;
        if (a.source_priority != b.source_priority) return a.source_priority < b.source_priority;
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

PageFood ingredient_page_food(SQLite::Database& conn, long long id) {
    PageFood f;
    f.stored = read_ingredient(conn, id);
    if (f.stored.is_null()) return f;
    const Json& r = f.stored;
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

PageFood dish_page_food(SQLite::Database& conn, long long id) {
    PageFood f;
    f.stored = read_dish(conn, id);
    if (f.stored.is_null()) return f;
    const Json& d = f.stored;
    const auto [values, has_lines] = dish_full(conn, d);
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

struct Page {
    std::vector<PageFood> foods;
    long long total = 0;
};

Page foods_page(SQLite::Database& conn, const std::string& search, const std::string& source,
                const std::string& category, long long page, int per_page) {
    auto keys = matching_keys(conn, trim(search), source, category);
    Page out;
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
        auto food = k.dish ? dish_page_food(conn, k.id) : ingredient_page_food(conn, k.id);
        if (!food.row.is_null()) out.foods.push_back(std::move(food));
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
    auto p = foods_page(*conn, search, source, category, page, per_page);
    FoodsPage out{Json::array(), p.total};
    for (auto& f : p.foods) out.rows.push_back(std::move(f.row));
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

FoodFacets food_facets() {
    auto conn = data_store::get_conn();
    return food_facets(*conn);
}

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

// Each ingredient panel of the page lists the food's local names ("Tamil: Arisi"); one read
// for the page.
void add_local_names(Json& detail, SQLite::Database& conn) {
    std::vector<long long> ids;
    for (const auto& [key, d] : detail.items())
        if (d["type"] == "ingredient") ids.push_back(d["id"].get<long long>());
    const Json names = food_aliases_service::local_names_of(ids, conn);
    for (auto& [key, d] : detail.items())
        d["local_names"] = d["type"] == "ingredient" ? names.value(std::to_string(d["id"].get<long long>()), Json::array()) : Json::array();
}

}  // namespace

Json list_view(const std::string& q, const std::string& source, const std::string& category, long long page) {
    auto conn = data_store::get_conn();
    auto facets = food_facets(*conn);
    if (page < 1) page = 1;
    auto p = foods_page(*conn, q, source, category, page, PER_PAGE);

    Json rows_out = Json::array();
    Json detail = Json::object();
    for (auto& f : p.foods) {
        const Json& r = f.row;
        const Json& n = r["nutrition"];
        const auto kcal = stored(n["calories"]);
        const auto density = calorie_density(kcal);
        rows_out.push_back(Json{{"key", r["key"]},
                                {"type", r["type"]},
                                {"name", r["name"]},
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
                                {"density_label", density.label}});
        Json d = values_map(f.full);
        for (const char* key : {"name", "category", "source", "veg", "scie", "serving_desc", "serving_grams"})
            d[key] = r[key];
        d["nutrition_basis"] = "per_100g";
        d["reference_amount"] = 100;
        d["reference_unit"] = "g";
        d["type"] = r["type"];
        d["id"] = r["id"];
        detail[r["key"].get<std::string>()] = std::move(d);
    }
    add_local_names(detail, *conn);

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
    Json src_options = source_options(facets.by_source);
    return Json{{"rows", std::move(rows_out)},
                {"detail", std::move(detail)},
                {"nutrient_meta", panel_nutrient_meta()},
                {"portions", portions::portions_for_js()},
                {"total", total},
                {"page", page},
                {"total_pages", total_pages},
                {"page_start", page_start},
                {"page_end", page_end},
                {"q", q},
                {"source", source},
                {"category", category},
                {"total_ing", facets.total_ing},
                {"n_dishes", facets.n_dishes},
                {"by_source", std::move(facets.by_source)},
                {"src_options", std::move(src_options)},
                {"ing_cats", std::move(facets.ing_cats)},
                {"dish_cats", std::move(facets.dish_cats)}};
}

}  // namespace foods_service
