#include "services/plans/picker_service.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "db/catalog_cache.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "nutrition/nutrients.hpp"
#include "nutrition/portions.hpp"
#include "services/catalog/foods_service.hpp"
#include "services/catalog/food_aliases_service.hpp"
#include "services/catalog/food_names_service.hpp"
#include "services/catalog/food_search_terms.hpp"
#include "services/catalog/recipes_service.hpp"

namespace picker_service {

const std::array<std::string_view, 8> BUILDER_SEASONINGS = {
    "Chat masala",
    "Garam masala",
    "Kashmiri masala",
    "Pav bhaji masala",
    "Gun powder chutney",
    "Rasam powder (Rasam masala)",
    "Sambar powder (Sambar masala)",
    "Bengal 5 Spice Blend (Panch Phoran)",
};

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string fold(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Case-folded, every run of other characters one space, trimmed.
std::string normalise(std::string_view s) {
    std::string out;
    bool gap = false;
    for (const char raw : fold(s)) {
        if (is_alnum(raw)) {
            if (gap && !out.empty()) out += ' ';
            gap = false;
            out += raw;
        } else {
            gap = true;
        }
    }
    return out;
}

using Groups = std::vector<std::vector<std::string>>;

bool matches_groups(const std::string& folded, const Groups& groups) {
    for (const auto& group : groups) {
        bool any = false;
        for (const auto& alt : group)
            if (folded.find(alt) != std::string::npos) {
                any = true;
                break;
            }
        if (!any) return false;
    }
    return true;
}

// How well a candidate's name answers the query, as every food search ranks names, then the
// candidates no phrase names: those matching the groups, then those found by their contents.
int name_rank(const std::string& name, const std::vector<food_search_terms::Phrase>& phrases, const Groups& groups) {
    const int tier = food_search_terms::best_tier(fold(name), phrases);
    if (tier < food_search_terms::NO_MATCH) return tier;
    return matches_groups(fold(name), groups) ? food_search_terms::NO_MATCH : food_search_terms::NO_MATCH + 1;
}

// A local name ranks below the food's own name: an exact one as a name's head, any other as a
// word start.
int alias_rank(const std::string& alias, const std::vector<food_search_terms::Phrase>& phrases, const Groups& groups) {
    const int tier = name_rank(alias, phrases, groups);
    return tier == 0 ? 1 : std::max(tier, 5);
}

int source_rank(const std::string& source) {
    if (source == "Curated") return 0;
    if (source == "IFCT" || source == "INDB" || source == "Custom") return 1;
    if (source == "Recipe") return 2;
    return 3;
}

Json sql_value(SQLite::Statement& st, int i) {
    const SQLite::Column c = st.getColumn(i);
    if (c.isNull()) return nullptr;
    if (c.isInteger()) return static_cast<std::int64_t>(c.getInt64());
    if (c.isFloat()) return c.getDouble();
    return c.getString();
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

Json rounded_or_null(const Json& v, int digits) {
    if (!v.is_number()) return nullptr;
    return numbers::round_half_even(v.get<double>(), digits);
}

bool is_seasoning(const std::string& name) {
    return std::find(BUILDER_SEASONINGS.begin(), BUILDER_SEASONINGS.end(), name) != BUILDER_SEASONINGS.end();
}

}  // namespace

// ==================================================================== builder entries

namespace {

Json dishes_for_js_on(SQLite::Database& conn, const Json& ids) {
    Json out = Json::object();
    if (ids.is_array() && ids.empty()) return out;
    Json list = foods_service::all_dishes_full_nutrition(ids, conn);
    const auto practice_names = food_names_service::all_names(conn);
    for (auto& d : list) {
        const std::string basis = text_of(d["nutrition_basis"]);
        const bool wraps = !d["ingredient_ref"].is_null();
        Json e = Json::object();
        json_append_new_key(e, "name", d["name"]);
        json_append_new_key(e, "veg", d["veg"]);
        json_append_new_key(e, "serving_desc", basis == "per_100g" ? Json("100 g") : d["serving_desc"]);
        json_append_new_key(e, "serving_grams", d["serving_grams"]);
        json_append_new_key(e, "meal_type", d["meal_type"]);
        json_append_new_key(e, "category", d["category"]);
        json_append_new_key(e, "seasoning", is_seasoning(text_of(d["name"])));
        json_append_new_key(e, "nutrition", std::move(d["nutrition"]));
        json_append_new_key(e, "verified", d["verified"].is_null() ? Json(1) : d["verified"]);
        json_append_new_key(e, "source", d["source"]);
        json_append_new_key(e, "nutrition_basis", basis);
        json_append_new_key(e, "item_type", wraps ? "ingredient" : "dish");
        json_append_new_key(e, "_ingredient", d["ingredient_ref"]);
        // A food served in pieces is measured by its own piece, not the household one.
        if (const auto piece = portions::piece_of_serving(text_of(d["serving_desc"]), d["serving_grams"].is_number()
                                                                                          ? std::optional<double>(d["serving_grams"].get<double>())
                                                                                          : std::nullopt))
            json_append_new_key(e, "piece", Json{{"label", piece->label}, {"grams", piece->grams}, {"kind", piece->kind}});
        // The catalog's name travels only beside a practice name, for the builder to offer it back.
        if (const auto n = practice_names.find(d["id"].get<long long>()); n != practice_names.end()) {
            json_append_new_key(e, "catalog_name", e["name"]);
            e["name"] = n->second;
        }
        json_append_new_key(out, std::to_string(d["id"].get<long long>()), std::move(e));
    }
    return out;
}

Json recipes_for_js_on(SQLite::Database& conn) {
    const std::string sql =
        std::string("SELECT r.id, r.name, r.veg, r.servings, r.estimated_cooked_weight_g, r.category, r.energy_kcal, "
                    "r.protein_g, r.carbs_g, r.fat_g, r.fiber_g, rc.display_name, rc.menu_cat FROM recipes r ") +
        std::string(recipes_service::CURATION_JOIN) + " WHERE " + std::string(recipes_service::VISIBLE_CONDITION) +
        " AND NOT EXISTS (SELECT 1 FROM dishes d WHERE d.recipe_ref = r.id) ORDER BY " +
        std::string(recipes_service::DISPLAY_NAME_EXPR) + ", r.id";
    SQLite::Statement st(conn, sql);
    struct Row {
        long long id;
        std::string base;
        int variant;
        Json entry;
    };
    std::vector<Row> rows_out;
    std::unordered_map<std::string, int> base_counts;
    while (st.executeStep()) {
        Row row;
        row.id = st.getColumn(0).getInt64();
        const std::string name = st.getColumn(1).isNull() ? std::string() : st.getColumn(1).getString();
        const auto split = recipes_service::split_variant(name);
        const Json display = sql_value(st, 11);
        row.base = display.is_string() && !display.get<std::string>().empty() ? display.get<std::string>() : split.base;
        row.variant = split.variant.value_or(1);
        ++base_counts[row.base];

        double servings = sql_value(st, 3).is_number() ? st.getColumn(3).getDouble() : 1.0;
        if (!(servings >= 1)) servings = 1;
        const Json cooked = sql_value(st, 4);
        const double per = cooked.is_number() ? cooked.get<double>() / servings : 0.0;
        const std::string serving_desc =
            per >= 1 ? "1 serving (~" + numbers::shortest_text(numbers::round_half_even(per, 0)) + " g)" : "1 serving";
        const Json menu_cat = sql_value(st, 12);
        const std::string category = recipes_service::legacy_category(
            st.getColumn(5).isNull() ? std::string_view() : std::string_view(st.getColumn(5).getText()),
            menu_cat.is_string() ? std::optional<std::string_view>(menu_cat.get_ref<const std::string&>())
                                 : std::optional<std::string_view>());
        Json nutrition = Json::object();
        static constexpr const char* KEYS[] = {"calories", "protein_g", "carbs_g", "fat_g", "fiber_g"};
        for (int k = 0; k < 5; ++k) json_append_new_key(nutrition, KEYS[k], rounded_or_null(sql_value(st, 6 + k), 1));

        Json e = Json::object();
        json_append_new_key(e, "name", row.base);
        json_append_new_key(e, "veg", sql_value(st, 2));
        json_append_new_key(e, "serving_desc", serving_desc);
        json_append_new_key(e, "meal_type", "any");
        json_append_new_key(e, "category", category);
        json_append_new_key(e, "seasoning", false);
        json_append_new_key(e, "_recipe", row.id);
        json_append_new_key(e, "item_type", "recipe");
        json_append_new_key(e, "source", "Recipe");
        json_append_new_key(e, "var_label", nullptr);
        json_append_new_key(e, "nutrition", std::move(nutrition));
        row.entry = std::move(e);
        rows_out.push_back(std::move(row));
    }
    Json out = Json::object();
    for (auto& row : rows_out) {
        if (base_counts[row.base] > 1) row.entry["var_label"] = "Recipe " + std::to_string(row.variant);
        json_append_new_key(out, std::to_string(RECIPE_ID_BASE + row.id), std::move(row.entry));
    }
    return out;
}

}  // namespace

Json dishes_for_js(const Json& ids) {
    if (ids.is_array() && ids.empty()) return Json::object();
    auto conn = data_store::get_conn();
    return dishes_for_js_on(*conn, ids);
}

Json recipes_for_js() {
    auto conn = data_store::get_conn();
    return recipes_for_js_on(*conn);
}

std::string dishes_for_js_text() {
    return *catalog_cache::text("picker.dishes_for_js",
                                [](SQLite::Database& conn) { return dishes_for_js_on(conn, nullptr).dump(); });
}

std::string recipes_for_js_text() {
    return *catalog_cache::text("picker.recipes_for_js",
                                [](SQLite::Database& conn) { return recipes_for_js_on(conn).dump(); });
}

namespace {

// The script-safe text of every dish entry, with where each entry ("id":{...}) lies in it, so a
// page that needs a few of them copies their text rather than building them again.
struct DishesScript {
    std::shared_ptr<const std::string> text;
    std::unordered_map<long long, std::pair<std::size_t, std::size_t>> spans;
};

std::shared_ptr<const DishesScript> dishes_script() {
    return catalog_cache::get<DishesScript>("picker.dishes_for_js.script_spans", [](SQLite::Database& conn) {
        const Json all = dishes_for_js_on(conn, nullptr);
        auto text = std::make_shared<std::string>("{");
        DishesScript out;
        out.spans.reserve(all.size());
        for (const auto& [key, entry] : all.items()) {
            if (text->size() > 1) text->push_back(',');
            const std::size_t from = text->size();
            *text += json_script_text(Json(key));
            text->push_back(':');
            *text += json_script_text(entry);
            out.spans.emplace(std::stoll(key), std::make_pair(from, text->size() - from));
        }
        text->push_back('}');
        out.text = std::move(text);
        return out;
    });
}

}  // namespace

std::shared_ptr<const std::string> dishes_for_js_script() { return dishes_script()->text; }

std::string dishes_for_js_script_of(const std::vector<long long>& ids) {
    const auto all = dishes_script();
    std::vector<std::pair<std::size_t, std::size_t>> parts;
    parts.reserve(ids.size());
    for (const long long id : ids)
        if (const auto it = all->spans.find(id); it != all->spans.end()) parts.push_back(it->second);
    // In the order of the whole map (by name), each entry once.
    std::sort(parts.begin(), parts.end());
    parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
    std::string out = "{";
    for (const auto& [from, length] : parts) {
        if (out.size() > 1) out.push_back(',');
        out.append(*all->text, from, length);
    }
    out.push_back('}');
    return out;
}

std::shared_ptr<const std::string> recipes_for_js_script() {
    return catalog_cache::text("picker.recipes_for_js.script",
                               [](SQLite::Database& conn) { return json_script_text(recipes_for_js_on(conn)); });
}

Json builder_portions() { return portions::portions_for_js(); }

// ==================================================================== search

std::vector<std::vector<std::string>> search_tokens(std::string_view query) {
    Groups out;
    for (const auto& group : food_search_terms::query_groups(query)) {
        std::vector<std::string> texts;
        for (const auto& term : group) texts.push_back(term.text);
        out.push_back(std::move(texts));
    }
    return out;
}

namespace {

enum class Kind { ingredient, dish, recipe };

struct Candidate {
    long long picker_id = 0;
    long long ref = 0;
    Kind kind = Kind::dish;
    std::string name;
    std::string source;
    bool wraps = false;
    long long wraps_ref = 0;  // dishes: the ingredient it wraps
    Json serving_desc;
    Json calories;  // recipes: stored energy per serving; dishes: the base's, rounded
    // Ingredients: the fields of their entry, as stored (the nutrients already rounded).
    Json name_value, veg, category;
    std::string food_group;
    std::array<double, nutrients::CORE_NUTRIENTS.size()> per_100g{};
};

// A raw ingredient row "i.id, i.name, i.veg, i.source, i.food_group, i.category, <core
// nutrients>" as a picker candidate.
Candidate ingredient_candidate(SQLite::Statement& st) {
    Candidate c;
    c.kind = Kind::ingredient;
    c.ref = st.getColumn(0).getInt64();
    c.picker_id = INGREDIENT_ID_BASE + c.ref;
    c.name_value = sql_value(st, 1);
    c.name = text_of(c.name_value);
    c.veg = sql_value(st, 2);
    c.source = text_of(sql_value(st, 3));
    if (c.source.empty()) c.source = "Custom";
    c.food_group = text_of(sql_value(st, 4));
    c.category = sql_value(st, 5);
    for (std::size_t k = 0; k < c.per_100g.size(); ++k) {
        const Json v = sql_value(st, static_cast<int>(6 + k));
        c.per_100g[k] = v.is_number() ? numbers::round_half_even(v.get<double>(), 3) : 0.0;
    }
    return c;
}

// A dish row read as "d.id, d.name, d.source, d.ingredient_ref, d.serving_desc".
Candidate dish_candidate(SQLite::Statement& st) {
    Candidate c;
    c.kind = Kind::dish;
    c.ref = st.getColumn(0).getInt64();
    c.picker_id = c.ref;
    c.name = text_of(sql_value(st, 1));
    c.source = text_of(sql_value(st, 2));
    if (c.source.empty()) c.source = "INDB";
    c.wraps = !st.getColumn(3).isNull();
    if (c.wraps) c.wraps_ref = st.getColumn(3).getInt64();
    c.serving_desc = sql_value(st, 4);
    return c;
}

// Texts searched by substring, all in one buffer so that one scan finds every row whose text
// holds the needle: testing ten thousand names one by one cost more than the rest of a search.
class TextColumn {
public:
    void add(std::string_view text, std::uint32_t row) {
        starts_.push_back(static_cast<std::uint32_t>(buf_.size()));
        owner_.push_back(row);
        buf_.append(text);
        buf_.push_back('\0');
    }
    // Sets hits[row] for each row with a text that holds `needle`.
    void mark(std::string_view needle, std::vector<char>& hits) const {
        const char* base = buf_.data();
        const std::size_t size = buf_.size();
        std::size_t pos = 0;
        while (pos < size) {
            const void* found = ::memmem(base + pos, size - pos, needle.data(), needle.size());
            if (!found) break;
            const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - base);
            const std::size_t k = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), at) - starts_.begin()) - 1;
            const std::size_t end = k + 1 < starts_.size() ? starts_[k + 1] - 1 : size - 1;  // the text's terminator
            if (at + needle.size() <= end) {
                hits[owner_[k]] = 1;
                pos = end + 1;
            } else {
                pos = at + 1;  // a needle with a NUL in it ran into the next text
            }
        }
    }

private:
    std::string buf_;  // each text followed by a NUL
    std::vector<std::uint32_t> starts_;
    std::vector<std::uint32_t> owner_;
};

// What the search looks through, read once per catalog revision: every food it can offer, in
// the order the results are cut in (the shorter names first, then by id), with the folded
// texts the query is matched against. Reading the wide ingredient rows from the database on
// every keystroke was most of a search's time.
struct SearchTable {
    std::vector<Candidate> rows;
    std::vector<char> has_name;  // a food without a name never matches the query's groups
    TextColumn names;            // one folded text per row
    TextColumn contents;         // folded texts the whole query may name instead (lines, ingredients)
};

struct SearchIndex {
    SearchTable ingredients, dishes, recipes;
    std::unordered_map<long long, std::size_t> ingredient_at;                // ingredient id -> row
    std::unordered_map<long long, std::vector<std::size_t>> dishes_wrapping;  // ingredient id -> dish rows
};

// The number of characters, as the database counts a text's length.
long long char_length(std::string_view s) {
    long long n = 0;
    for (const char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// One food as read, before the table is put in order.
struct Read {
    Candidate candidate;
    std::optional<std::string> name;  // what the groups match; none when the name is missing
    long long length = -1;            // of the name the results are ordered by; -1 when missing
    std::vector<std::string> contents;
};

// The table in the order "ORDER BY length(name), id" gives (a missing name first).
SearchTable table_of(std::vector<Read> read) {
    std::sort(read.begin(), read.end(), [](const Read& a, const Read& b) {
        return std::tie(a.length, a.candidate.ref) < std::tie(b.length, b.candidate.ref);
    });
    SearchTable t;
    t.rows.reserve(read.size());
    t.has_name.reserve(read.size());
    for (auto& r : read) {
        const auto row = static_cast<std::uint32_t>(t.rows.size());
        t.names.add(r.name ? fold(*r.name) : std::string(), row);
        for (const auto& c : r.contents) t.contents.add(fold(c), row);
        t.has_name.push_back(r.name ? 1 : 0);
        t.rows.push_back(std::move(r.candidate));
    }
    return t;
}

std::optional<std::string> text_column(SQLite::Statement& st, int i) {
    if (st.getColumn(i).isNull()) return std::nullopt;
    return st.getColumn(i).getString();
}

SearchIndex read_search_index(SQLite::Database& conn) {
    SearchIndex idx;
    {
        std::vector<Read> read;
        std::string sql = "SELECT i.id, i.name, i.veg, i.source, i.food_group, i.category";
        for (const auto key : nutrients::CORE_NUTRIENTS) sql += ", i." + std::string(key);
        sql += " FROM ingredients i WHERE NOT EXISTS (SELECT 1 FROM dishes d WHERE d.ingredient_ref = i.id)";
        SQLite::Statement st(conn, sql);
        while (st.executeStep()) {
            Read r;
            r.name = text_column(st, 1);
            r.length = r.name ? char_length(*r.name) : -1;
            r.candidate = ingredient_candidate(st);
            read.push_back(std::move(r));
        }
        idx.ingredients = table_of(std::move(read));
        for (std::size_t i = 0; i < idx.ingredients.rows.size(); ++i) idx.ingredient_at.emplace(idx.ingredients.rows[i].ref, i);
    }
    {
        std::unordered_map<long long, std::vector<std::string>> contents;
        SQLite::Statement items(conn, "SELECT ri.dish_id, i.name FROM recipe_items ri JOIN ingredients i ON i.id = ri.ingredient_id "
                                      "WHERE i.name IS NOT NULL AND ri.dish_id IS NOT NULL");
        while (items.executeStep()) contents[items.getColumn(0).getInt64()].push_back(items.getColumn(1).getString());
        std::vector<Read> read;
        std::vector<long long> ids;
        // A food the practice has named is found by either name and shown by its own; it keeps
        // its place by the catalog's name.
        SQLite::Statement st(conn, "SELECT d.id, COALESCE(n.name, d.name), d.source, d.ingredient_ref, d.serving_desc, "
                                   "d.name, n.name FROM dishes d LEFT JOIN food_display_names n ON n.dish_id = d.id");
        while (st.executeStep()) {
            Read r;
            const auto catalog_name = text_column(st, 5);
            const auto practice_name = text_column(st, 6);
            r.name = practice_name ? catalog_name.value_or("") + " " + *practice_name : catalog_name;
            r.length = catalog_name ? char_length(*catalog_name) : -1;
            r.candidate = dish_candidate(st);
            if (auto c = contents.find(r.candidate.ref); c != contents.end()) r.contents = std::move(c->second);
            ids.push_back(r.candidate.ref);
            read.push_back(std::move(r));
        }
        const auto bases = foods_service::dish_bases(ids, conn);
        for (auto& r : read)
            if (auto d = bases.find(r.candidate.ref); d != bases.end() && d->second.nutrition[0])
                r.candidate.calories = numbers::round_half_even(*d->second.nutrition[0], 1);
        idx.dishes = table_of(std::move(read));
        for (std::size_t i = 0; i < idx.dishes.rows.size(); ++i)
            if (idx.dishes.rows[i].wraps) idx.dishes_wrapping[idx.dishes.rows[i].wraps_ref].push_back(i);
    }
    {
        std::unordered_map<long long, std::vector<std::string>> lines;
        SQLite::Statement items(conn, "SELECT recipe_id, item FROM recipe_lines WHERE item IS NOT NULL AND recipe_id IS NOT NULL");
        while (items.executeStep()) lines[items.getColumn(0).getInt64()].push_back(items.getColumn(1).getString());
        const std::string name_expr = std::string(recipes_service::DISPLAY_NAME_EXPR);
        std::vector<Read> read;
        SQLite::Statement st(conn, "SELECT r.id, " + name_expr + ", r.energy_kcal, COALESCE(r.name, '') || ' ' || "
                                   "COALESCE(rc.display_name, '') FROM recipes r " + std::string(recipes_service::CURATION_JOIN) +
                                   " WHERE " + std::string(recipes_service::VISIBLE_CONDITION) +
                                   " AND NOT EXISTS (SELECT 1 FROM dishes d WHERE d.recipe_ref = r.id)");
        while (st.executeStep()) {
            Read r;
            Candidate& c = r.candidate;
            c.kind = Kind::recipe;
            c.ref = st.getColumn(0).getInt64();
            c.picker_id = RECIPE_ID_BASE + c.ref;
            c.name = text_of(sql_value(st, 1));
            c.source = "Recipe";
            c.calories = sql_value(st, 2);
            // Matched on the recipe's name and its menu name together, ordered by the one shown.
            r.name = st.getColumn(3).getString();
            r.length = st.getColumn(1).isNull() ? -1 : char_length(st.getColumn(1).getString());
            if (auto l = lines.find(c.ref); l != lines.end()) r.contents = std::move(l->second);
            read.push_back(std::move(r));
        }
        idx.recipes = table_of(std::move(read));
    }
    return idx;
}

std::shared_ptr<const SearchIndex> search_index() {
    return catalog_cache::get<SearchIndex>("picker.search_index", read_search_index);
}

// A candidate as the search found it: the food, and the local name it was found by, if any.
struct Hit {
    const Candidate* food;
    const food_aliases_service::AliasMatch* alias = nullptr;
};

// Up to `limit` rows of `table`, in its order, whose name matches every group or whose
// contents hold the whole query (each a folded substring, as the database's LIKE matches).
void add_matches(const SearchTable& table, const Groups& groups, const std::string* whole, std::size_t limit,
                 std::vector<Hit>& out) {
    const std::size_t n = table.rows.size();
    std::vector<char> hits = table.has_name;
    std::vector<char> any(n);
    for (const auto& group : groups) {
        std::fill(any.begin(), any.end(), 0);
        for (const auto& alt : group) table.names.mark(alt, any);
        for (std::size_t i = 0; i < n; ++i) hits[i] &= any[i];
    }
    if (whole) table.contents.mark(*whole, hits);
    std::size_t taken = 0;
    for (std::size_t i = 0; i < n && taken < limit; ++i)
        if (hits[i]) {
            out.push_back({&table.rows[i]});
            ++taken;
        }
}

// Ingredients whose local names match, as ingredient candidates or, when the ingredient has
// its 100 g wrapper dish already, as that dish (after the ingredients).
void add_alias_candidates(const SearchIndex& idx, const std::vector<food_aliases_service::AliasMatch>& matches,
                          std::vector<Hit>& out) {
    for (const auto& m : matches)
        if (auto i = idx.ingredient_at.find(m.ingredient_id); i != idx.ingredient_at.end())
            out.push_back({&idx.ingredients.rows[i->second], &m});
    for (const auto& m : matches)
        if (auto d = idx.dishes_wrapping.find(m.ingredient_id); d != idx.dishes_wrapping.end())
            for (const std::size_t at : d->second) out.push_back({&idx.dishes.rows[at], &m});
}

using RankKey = std::tuple<int, int, int, int, int, int, std::string, long long>;

Json ingredient_entry(const Candidate& c) {
    Json nutrition = Json::object();
    for (std::size_t k = 0; k < c.per_100g.size(); ++k)
        json_append_new_key(nutrition, std::string(nutrients::CORE_NUTRIENTS[k]), c.per_100g[k]);
    Json e = Json::object();
    json_append_new_key(e, "name", c.name_value);
    json_append_new_key(e, "veg", c.veg);
    json_append_new_key(e, "serving_desc", "100 g");
    json_append_new_key(e, "meal_type", "any");
    json_append_new_key(e, "category", c.food_group.empty() ? c.category : Json(c.food_group));
    json_append_new_key(e, "seasoning", false);
    json_append_new_key(e, "_ingredient", c.ref);
    json_append_new_key(e, "item_type", "ingredient");
    json_append_new_key(e, "_virtual_ingredient", true);
    json_append_new_key(e, "source", c.source);
    json_append_new_key(e, "verified", 1);
    json_append_new_key(e, "nutrition", std::move(nutrition));
    return e;
}

}  // namespace

Json picker_search(const Json& query_v, int limit) {
    const std::string query = text::cut_chars(text::collapse_ws(query_v.is_string() ? query_v.get<std::string>() : ""), 100);
    if (query.empty()) return {{"ids", Json::array()}, {"ingredients", Json::object()}, {"ranks", Json::object()}};
    Groups groups = search_tokens(query);
    if (groups.empty()) groups = {{fold(query)}};
    // Matched as LIKE matches, ignoring the case of ASCII letters on both sides.
    const std::string whole = fold(query);
    Groups folded_groups = groups;
    for (auto& group : folded_groups)
        for (auto& alt : group) alt = fold(alt);

    const auto idx = search_index();
    std::vector<Hit> candidates;
    // Bounded, but by the shorter names first: those are the whole-name and head matches the
    // ranking wants, which an arbitrary 500 of "tea" (steaks, steamed...) would leave out.
    add_matches(idx->ingredients, folded_groups, nullptr, 500, candidates);
    add_matches(idx->dishes, folded_groups, &whole, 500, candidates);
    add_matches(idx->recipes, folded_groups, &whole, 500, candidates);
    auto aliases = food_aliases_service::match(query);
    if (aliases.size() > 200) aliases.resize(200);
    add_alias_candidates(*idx, aliases, candidates);

    const auto term_groups = food_search_terms::query_groups(query);
    std::vector<food_search_terms::Phrase> phrases =
        term_groups.empty() ? std::vector<food_search_terms::Phrase>{{normalise(query), false}} : food_search_terms::phrases(term_groups);

    std::unordered_map<long long, std::pair<RankKey, std::size_t>> best;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Candidate& c = *candidates[i].food;
        const auto* alias = candidates[i].alias;
        const int type_rank = c.kind == Kind::recipe ? 2 : (c.kind == Kind::ingredient || c.wraps) ? 0 : 1;
        // A local name ranks as the food's own name would with that text.
        const int by_name = alias && !alias->alias.empty() ? alias_rank(alias->alias, phrases, groups) : name_rank(c.name, phrases, groups);
        RankKey key{food_search_terms::band(by_name), c.kind == Kind::recipe ? 0 : (food_search_terms::is_processed(c.source, c.name) ? 1 : 0),
                    source_rank(c.source), by_name, type_rank, food_search_terms::head_words(c.name), fold(c.name), c.picker_id};
        auto it = best.find(c.picker_id);
        if (it == best.end()) best.emplace(c.picker_id, std::make_pair(std::move(key), i));
        else if (key < it->second.first) it->second = {std::move(key), i};
    }
    std::vector<std::pair<RankKey, std::size_t>> ranked;
    ranked.reserve(best.size());
    for (auto& [id, v] : best) ranked.push_back(std::move(v));
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::size_t n = static_cast<std::size_t>(std::clamp(limit, 1, 200));
    if (ranked.size() > n) ranked.resize(n);

    Json ids = Json::array();
    Json ranks = Json::object();
    Json ingredients = Json::object();
    for (std::size_t r = 0; r < ranked.size(); ++r) {
        const Candidate& c = *candidates[ranked[r].second].food;
        ids.push_back(c.picker_id);
        json_append_new_key(ranks, std::to_string(c.picker_id), r);
        if (c.kind == Kind::ingredient) json_append_new_key(ingredients, std::to_string(c.picker_id), ingredient_entry(c));
    }

    const std::size_t shown = std::min<std::size_t>(ranked.size(), 40);
    Json results = Json::array();
    for (std::size_t r = 0; r < shown; ++r) {
        const Candidate& c = *candidates[ranked[r].second].food;
        const auto* alias = candidates[ranked[r].second].alias;
        Json row = Json::object();
        json_append_new_key(row, "id", c.picker_id);
        json_append_new_key(row, "ref", c.ref);
        json_append_new_key(row, "name", c.name);
        if (const std::string label = alias ? food_aliases_service::match_label(*alias) : std::string(); !label.empty())
            json_append_new_key(row, "alias", label);
        Json calories = 0.0;
        if (c.kind == Kind::ingredient) {
            json_append_new_key(row, "item_type", "ingredient");
            json_append_new_key(row, "source", c.source);
            json_append_new_key(row, "serving_desc", "100 g");
            calories = ingredients[std::to_string(c.picker_id)]["nutrition"]["calories"];
        } else if (c.kind == Kind::recipe) {
            json_append_new_key(row, "item_type", "recipe");
            json_append_new_key(row, "source", "Recipe");
            json_append_new_key(row, "serving_desc", "1 serving");
            if (c.calories.is_number()) calories = numbers::round_half_even(c.calories.get<double>(), 1);
        } else {
            json_append_new_key(row, "item_type", c.wraps ? "ingredient" : "dish");
            json_append_new_key(row, "source", c.source);
            const bool has_desc = c.serving_desc.is_string() && !c.serving_desc.get<std::string>().empty();
            json_append_new_key(row, "serving_desc", has_desc ? c.serving_desc : Json("1 serving"));
            if (c.calories.is_number()) calories = c.calories;
        }
        json_append_new_key(row, "calories", std::move(calories));
        results.push_back(std::move(row));
    }
    return {{"ids", std::move(ids)}, {"ingredients", std::move(ingredients)}, {"ranks", std::move(ranks)},
            {"results", std::move(results)}};
}

}  // namespace picker_service
