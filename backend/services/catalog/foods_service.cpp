#include "services/catalog/foods_service.hpp"
#include "services/catalog/foods_service_internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "db/catalog_cache.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "nutrition/food_categories.hpp"
#include "nutrition/nutrients.hpp"
#include "nutrition/portions.hpp"
#include "services/catalog/food_aliases_service.hpp"

namespace foods_service {

const std::array<std::string_view, 12> INGREDIENT_FIELDS = {
    "name",     "category", "veg",          "calories",  "protein_g",  "carbs_g",
    "fat_g",    "fiber_g",  "potassium_mg", "sodium_mg", "calcium_mg", "iron_mg"};

namespace internal {


// Position of each core key inside ALL_KEYS, so core maps can be cut from full ones.
const std::array<std::size_t, N_CORE>& core_index() {
    static const auto index = [] {
        std::array<std::size_t, N_CORE> out{};
        for (std::size_t c = 0; c < N_CORE; ++c)
            out[c] = static_cast<std::size_t>(std::find(ALL_KEYS.begin(), ALL_KEYS.end(), CORE_NUTRIENTS[c]) - ALL_KEYS.begin());
        return out;
    }();
    return index;
}

const std::array<bool, N_ALL>& is_core_at() {
    static const auto flags = [] {
        std::array<bool, N_ALL> out{};
        for (std::size_t i = 0; i < N_ALL; ++i) out[i] = nutrients::is_core(ALL_KEYS[i]);
        return out;
    }();
    return flags;
}

// Column lists spliced into SQL: only names from the nutrient table itself.
std::string column_list(const std::string& prefix) {
    std::string out;
    for (const auto key : ALL_KEYS) {
        if (!out.empty()) out += ", ";
        out += prefix;
        out += key;
    }
    return out;
}

// ---------------------------------------------------------------- rounding

// numbers::round_half_even without the text round trip when the answer is plain: the builder
// reads every dish of the catalog with 33 values each, and printing and re-reading each value
// dominated that read. Away from a tie the nearest integer of x * 10^d is the same for the
// computed and the exact product (their difference is below 1e-8 for |x * 10^d| < 1e8), and
// n / 10^d is correctly rounded, so the result is the double nearest the decimal answer,
// exactly as the text round trip gives. Ties and large values take the helper itself.
double round_to(double x, int digits) {
    static constexpr double POW10[] = {1, 10, 100, 1000};
    if (digits >= 0 && digits <= 3 && std::isfinite(x)) {
        const double p = POW10[digits];
        const double y = x * p;
        if (std::fabs(y) < 1e8) {
            const double floor = std::floor(y);
            const double frac = y - floor;
            if (std::fabs(frac - 0.5) > 1e-6) {
                const double r = (frac < 0.5 ? floor : floor + 1) / p;
                return r == 0.0 ? 0.0 : r;
            }
        }
    }
    return numbers::round_half_even(x, digits);
}

// The per-key rule of the nutrient table: core keys to 1 decimal, the others to 3.
double round_key_at(std::size_t index, double value) { return round_to(value, is_core_at()[index] ? 1 : 3); }

// ---------------------------------------------------------------- small text helpers

using text::trim;

using text::cut_chars;

// Case folding for ranking: ASCII and Latin-1 letters, with runs of blanks collapsed to one
// space and the ends trimmed. Appends to `out` and returns the length written; the listing
// folds every catalog name into one buffer, so this is kept allocation-free.
std::size_t normalise_append(const char* s, std::size_t n, std::string& out) {
    const std::size_t start = out.size();
    out.resize(start + n);
    char* const begin = out.data() + start;
    char* w = begin;
    bool pending_space = false;
    for (std::size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            pending_space = w != begin;
            continue;
        }
        if (pending_space) {
            *w++ = ' ';
            pending_space = false;
        }
        if (c >= 'A' && c <= 'Z') {
            *w++ = static_cast<char>(c + 32);
        } else if (c == 0xC3 && i + 1 < n) {
            auto d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9E && d != 0x97) d = static_cast<unsigned char>(d + 0x20);
            *w++ = static_cast<char>(c);
            *w++ = static_cast<char>(d);
            ++i;
        } else {
            *w++ = static_cast<char>(c);
        }
    }
    const auto len = static_cast<std::size_t>(w - begin);
    out.resize(start + len);
    return len;
}

std::string normalise(std::string_view s) {
    std::string out;
    normalise_append(s.data(), s.size(), out);
    return out;
}

// The text form of a submitted value: form fields are text already; JSON values are written
// as JSON would (true, 12, 1.5).
std::string text_of(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
    if (v.is_number_float()) return numbers::shortest_text(v.get<double>());
    return {};
}

std::string field_text(const Json& data, const char* key) {
    if (!data.is_object()) return {};
    auto it = data.find(key);
    return it == data.end() ? std::string() : text_of(*it);
}

bool in_list(const std::string& text, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

// A number from a submitted value; nullopt for anything that does not read as a finite one.
std::optional<double> number_of(const Json& v) {
    if (v.is_boolean()) return std::nullopt;
    if (v.is_number()) {
        const double d = v.get<double>();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (v.is_string()) return numbers::parse_double(v.get<std::string>());
    return std::nullopt;
}

using numbers::whole_number;

// A stored value as a number: REAL and INTEGER as they are; text that reads as a number
// (older databases were not strict about types); anything else is unknown.
std::optional<double> stored(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return numbers::parse_double(v.get<std::string>());
    return std::nullopt;
}

std::optional<double> column_value(SQLite::Statement& stmt, int i) {
    const SQLite::Column col = stmt.getColumn(i);
    if (col.isInteger() || col.isFloat()) return col.getDouble();
    if (col.isText()) return numbers::parse_double(col.getString());
    return std::nullopt;
}

Json json_of(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

bool text_set(const Json& v) { return v.is_string() && !v.get<std::string>().empty(); }

std::string capitalise_words(const std::string& text) {
    std::string out = text;
    bool start = true;
    for (auto& c : out) {
        if (c == ' ' || c == '\t') {
            start = true;
        } else if (start) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            start = false;
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return out;
}

// Appends to a Json object without the ordered map's linear search for an existing key:
// for the whole catalog (thousands of ids, rows of 40-odd columns) that search dominates.
// Only for keys known to be new (row ids, a row's distinct column names).
void append_new_key(Json& object, std::string key, Json value) {
    using Base = std::vector<std::pair<const std::string, Json>>;
    static_cast<Base&>(object.get_ref<Json::object_t&>()).emplace_back(std::move(key), std::move(value));
}

// Every row of a statement as a map, built the same way as rows::all but in linear time.
Json all_rows(SQLite::Statement& stmt) {
    Json out = Json::array();
    const int n = stmt.getColumnCount();
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.emplace_back(stmt.getColumnName(i));
    while (stmt.executeStep()) {
        Json row = Json::object();
        row.get_ref<Json::object_t&>().reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            const SQLite::Column col = stmt.getColumn(i);
            Json v;
            if (col.isInteger()) v = static_cast<std::int64_t>(col.getInt64());
            else if (col.isFloat()) v = col.getDouble();
            else if (col.isText() || col.isBlob()) v = col.getString();
            append_new_key(row, names[static_cast<std::size_t>(i)], std::move(v));
        }
        out.push_back(std::move(row));
    }
    return out;
}

// ---------------------------------------------------------------- nutrition internals

Json values_map(const Values& v) {
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(N_ALL);
    for (std::size_t i = 0; i < N_ALL; ++i) append_new_key(out, std::string(ALL_KEYS[i]), json_of(v[i]));
    return out;
}

Json core_map(const Values& v) {
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(N_CORE);
    for (std::size_t c = 0; c < N_CORE; ++c)
        append_new_key(out, std::string(CORE_NUTRIENTS[c]), json_of(v[core_index()[c]]));
    return out;
}

Json zero_core_map() {
    Json out = Json::object();
    for (const auto key : CORE_NUTRIENTS) out[std::string(key)] = 0.0;
    return out;
}

// Full nutrition of a row without recipe lines: stored values rounded by key; an unknown core
// value counts as 0 except on a recipe-derived dish, which keeps it unknown.
Values row_full(const Json& row, bool keep_unknown_core) {
    Values out{};
    for (std::size_t i = 0; i < N_ALL; ++i) {
        auto it = row.find(std::string(ALL_KEYS[i]));
        const auto v = it == row.end() ? std::nullopt : stored(*it);
        if (v) out[i] = round_key_at(i, *v);
        else if (is_core_at()[i] && !keep_unknown_core) out[i] = 0.0;
    }
    return out;
}


// The recipe lines of one dish, summed per key (value x grams / 100), unknown values skipped.
LineSums line_sums(SQLite::Database& conn, long long dish_id) {
    static const std::string sql = "SELECT ri.quantity_g, " + column_list("i.") +
                                   " FROM recipe_items ri LEFT JOIN ingredients i ON i.id = ri.ingredient_id"
                                   " WHERE ri.dish_id = ? ORDER BY ri.id";
    SQLite::Statement stmt(conn, sql);
    stmt.bind(1, static_cast<std::int64_t>(dish_id));
    LineSums s;
    while (stmt.executeStep()) {
        ++s.lines;
        const double grams = column_value(stmt, 0).value_or(0.0);
        for (std::size_t i = 0; i < N_ALL; ++i) {
            const auto v = column_value(stmt, static_cast<int>(i) + 1);
            if (!v) continue;
            s.sum[i] += *v * grams / 100.0;
            s.known[i] = true;
        }
    }
    return s;
}

// Full nutrition from summed lines: core keys always (0 when nothing was known), extended keys
// only when some line knew them.
Values lines_full(const LineSums& s) {
    Values out{};
    for (std::size_t i = 0; i < N_ALL; ++i) {
        if (is_core_at()[i]) out[i] = round_to(s.known[i] ? s.sum[i] : 0.0, 1);
        else if (s.known[i]) out[i] = round_to(s.sum[i], 3);
    }
    return out;
}

bool is_recipe_source(const Json& row) {
    auto it = row.find("source");
    return it != row.end() && it->is_string() && it->get<std::string>() == "Recipe";
}

Json read_ingredient(SQLite::Database& conn, long long id) {
    return rows::query_one(conn, "SELECT * FROM ingredients WHERE id = ?", {id});
}

Json read_dish(SQLite::Database& conn, long long id) {
    return rows::query_one(conn, "SELECT * FROM dishes WHERE id = ?", {id});
}

// A dish's full values (algorithm of the catalog: lines when it has any, else its row) and
// whether it has lines.
std::pair<Values, bool> dish_full(SQLite::Database& conn, const Json& dish) {
    const auto sums = line_sums(conn, dish["id"].get<long long>());
    if (sums.lines > 0) return {lines_full(sums), true};
    return {row_full(dish, is_recipe_source(dish)), false};
}

// Per 100 g from a recipe-line dish's serving total, when its serving weight is usable.
Values per_100g(const Values& v, const Json& dish, bool has_lines) {
    if (!has_lines) return v;
    const auto grams = stored(dish.value("serving_grams", Json()));
    if (!grams || !(*grams > 0)) return v;
    Values out = v;
    const double factor = 100.0 / *grams;
    for (std::size_t i = 0; i < N_ALL; ++i)
        if (out[i]) out[i] = round_key_at(i, *out[i] * factor);
    return out;
}

Values ingredient_full(const Json& row) { return row_full(row, false); }

std::string display_source_of_dish(const Json& dish, bool has_lines) {
    const Json verified = dish.value("verified", Json());
    if (stored(verified) == 0.0) return "Unverified";
    if (text_set(dish.value("source", Json()))) return dish["source"].get<std::string>();
    return has_lines ? "Curated" : "Manual";
}

std::string display_source_of_ingredient(const Json& row) {
    const Json source = row.value("source", Json());
    return text_set(source) ? source.get<std::string>() : "Manual";
}

std::string display_category_of_ingredient(const Json& row) {
    const Json group = row.value("food_group", Json());
    if (text_set(group)) return group.get<std::string>();
    const Json coarse = row.value("category", Json());
    return coarse.is_string() ? capitalise_words(coarse.get<std::string>()) : std::string();
}

std::string display_category_of_dish(const Json& dish) {
    const Json cat = dish.value("category", Json());
    return text_set(cat) ? cat.get<std::string>() : "Other";
}

int verified_flag(const Json& row) { return stored(row.value("verified", Json())) == 0.0 ? 0 : 1; }

bool has_ingredient_ref(const Json& row) {
    auto it = row.find("ingredient_ref");
    return it != row.end() && !it->is_null();
}

// ---------------------------------------------------------------- bulk dish reads

constexpr const char* DISH_META_COLUMNS =
    "id, name, veg, meal_type, serving_desc, serving_grams, category, source, ingredient_ref, verified";
constexpr int DISH_META_COUNT = 10;

struct DishRecord {
    Json meta;  // the DISH_META_COLUMNS as a map
    Values row; // stored nutrient values as read (not rounded)
};

Json meta_value(SQLite::Statement& stmt, int i) {
    const SQLite::Column col = stmt.getColumn(i);
    if (col.isInteger()) return static_cast<std::int64_t>(col.getInt64());
    if (col.isFloat()) return col.getDouble();
    if (col.isText() || col.isBlob()) return col.getString();
    return nullptr;
}

// Dishes with their stored columns, ordered by name. `where` is one of our own fixed clauses.
std::vector<DishRecord> read_dishes(SQLite::Database& conn, const std::string& where, const Json& params) {
    static const char* META_NAMES[DISH_META_COUNT] = {"id",       "name",     "veg",    "meal_type",      "serving_desc",
                                                      "serving_grams", "category", "source", "ingredient_ref", "verified"};
    const std::string sql = std::string("SELECT ") + DISH_META_COLUMNS + ", " + column_list("") + " FROM dishes" +
                            (where.empty() ? "" : " WHERE " + where) + " ORDER BY name, id";
    SQLite::Statement stmt(conn, sql);
    rows::bind_all(stmt, params);
    std::vector<DishRecord> out;
    while (stmt.executeStep()) {
        DishRecord rec;
        rec.meta = Json::object();
        for (int i = 0; i < DISH_META_COUNT; ++i) rec.meta[META_NAMES[i]] = meta_value(stmt, i);
        for (std::size_t k = 0; k < N_ALL; ++k) rec.row[k] = column_value(stmt, DISH_META_COUNT + static_cast<int>(k));
        out.push_back(std::move(rec));
    }
    return out;
}

struct BulkSums {
    std::array<double, N_ALL> total{};  // unknown values count as 0
};

// Every recipe line of the selected dishes summed per dish in one joined query.
std::unordered_map<long long, BulkSums> bulk_line_sums(SQLite::Database& conn, const Json* ids) {
    std::string sql = "SELECT ri.dish_id";
    for (const auto key : ALL_KEYS) {
        sql += ", TOTAL(i.";
        sql += key;
        sql += " * ri.quantity_g / 100.0)";
    }
    sql += " FROM recipe_items ri LEFT JOIN ingredients i ON i.id = ri.ingredient_id";
    if (ids) sql += " WHERE ri.dish_id IN (SELECT value FROM json_each(?))";
    sql += " GROUP BY ri.dish_id";
    SQLite::Statement stmt(conn, sql);
    if (ids) stmt.bind(1, ids->dump());
    std::unordered_map<long long, BulkSums> out;
    while (stmt.executeStep()) {
        BulkSums s;
        for (std::size_t k = 0; k < N_ALL; ++k) s.total[k] = stmt.getColumn(static_cast<int>(k) + 1).getDouble();
        out.emplace(stmt.getColumn(0).getInt64(), s);
    }
    return out;
}

// The plan contract from a bulk record.
Json plan_core_of(const DishRecord& rec, const BulkSums* sums) {
    Json out = Json::object();
    const bool keep_unknown = rec.meta["source"].is_string() && rec.meta["source"].get<std::string>() == "Recipe";
    for (std::size_t c = 0; c < N_CORE; ++c) {
        const std::size_t k = core_index()[c];
        const std::string key(CORE_NUTRIENTS[c]);
        if (sums) {
            out[key] = round_to(sums->total[k], 1);
        } else if (rec.row[k]) {
            out[key] = round_to(*rec.row[k], 1);
        } else {
            out[key] = keep_unknown ? Json() : Json(0.0);
        }
    }
    return out;
}

// ---------------------------------------------------------------- write internals

struct CleanIngredient {
    std::string name;
    std::string category;
    int veg;
    std::array<double, N_CORE> values;
};

// Names and short descriptions are a line of text; a pasted document is refused, not stored.
constexpr std::size_t NAME_MAX_CHARS = 200;

void check_length(const std::string& text, const char* label) {
    if (text::char_count(text) > NAME_MAX_CHARS)
        throw ValidationError(std::string(label) + " must contain at most " + std::to_string(NAME_MAX_CHARS) +
                              " characters.");
}

CleanIngredient clean_ingredient(const Json& data) {
    CleanIngredient c;
    c.name = trim(field_text(data, "name"));
    c.category = trim(field_text(data, "category"));
    check_length(c.name, "Name");
    check_length(c.category, "Category");
    c.veg = in_list(field_text(data, "veg"), {"1", "on", "true", "veg"}) ? 1 : 0;
    for (std::size_t i = 0; i < N_CORE; ++i) {
        const std::string key(CORE_NUTRIENTS[i]);
        const Json v = data.is_object() && data.contains(key) ? data[key] : Json();
        c.values[i] = number_of(v).value_or(0.0);
    }
    return c;
}

std::string group_for(const std::string& coarse) { return std::string(food_categories::group_for_coarse(coarse)); }

struct CleanDish {
    std::string name;
    int veg;
    std::string meal_type;
    std::string serving_desc;
    double serving_grams;
    std::string category;
};

CleanDish clean_dish(const Json& data) {
    CleanDish d;
    d.name = trim(field_text(data, "name"));
    d.veg = in_list(field_text(data, "veg"), {"1", "on", "veg", "true"}) ? 1 : 0;
    d.meal_type = trim(field_text(data, "meal_type"));
    if (d.meal_type.empty()) d.meal_type = "any";
    d.serving_desc = trim(field_text(data, "serving_desc"));
    check_length(d.name, "Dish name");
    check_length(d.meal_type, "Meal type");
    check_length(d.serving_desc, "Serving description");
    const Json grams = data.is_object() && data.contains("serving_grams") ? data["serving_grams"] : Json();
    d.serving_grams = number_of(grams).value_or(100.0);
    d.category = std::string(food_categories::classify_dish(d.name, d.veg == 1));
    return d;
}

Json list_or_empty(const Json& v) { return v.is_array() ? v : Json::array(); }

void write_lines(SQLite::Database& conn, long long dish_id, const Json& ingredient_ids, const Json& quantities) {
    rows::exec(conn, "DELETE FROM recipe_items WHERE dish_id = ?", {dish_id});
    const Json ids = list_or_empty(ingredient_ids);
    const Json qty = list_or_empty(quantities);
    const std::size_t n = std::min(ids.size(), qty.size());
    // Selecting from ingredients skips an id that names no ingredient instead of failing the
    // whole save on the foreign key.
    SQLite::Statement ins(conn,
                          "INSERT INTO recipe_items (dish_id, ingredient_id, quantity_g) "
                          "SELECT ?, id, ? FROM ingredients WHERE id = ?");
    for (std::size_t i = 0; i < n; ++i) {
        const auto id = whole_number(ids[i]);
        const auto grams = number_of(qty[i]);
        if (!id || !grams || !(*grams > 0)) continue;
        ins.bind(1, static_cast<std::int64_t>(dish_id));
        ins.bind(2, *grams);
        ins.bind(3, static_cast<std::int64_t>(*id));
        ins.exec();
        ins.reset();
    }
}

int bar_width(const Json& v, double reference) {
    const double x = stored(v).value_or(0.0);
    const double w = std::min(100.0, round_to(x / reference * 100.0, 0));
    return static_cast<int>(std::max(0.0, w));
}

}  // namespace internal

using namespace internal;

// ==================================================================== public operations

Json meal_types_json() {
    Json out = Json::array();
    for (const auto& [key, label] : MEAL_TYPES) out.push_back(Json::array({key, label}));
    return out;
}

Json core_keys_json() {
    Json out = Json::array();
    for (const auto key : CORE_NUTRIENTS) out.push_back(key);
    return out;
}

Json panel_nutrient_meta() { return nutrients::panel_nutrient_meta(); }

// ---- nutrition reads

Json dish_nutrition(long long dish_id, SQLite::Database& conn) {
    const auto sums = line_sums(conn, dish_id);
    if (sums.lines > 0) {
        Json out = Json::object();
        for (std::size_t c = 0; c < N_CORE; ++c)
            out[std::string(CORE_NUTRIENTS[c])] = round_to(sums.sum[core_index()[c]], 1);
        return out;
    }
    const Json dish = read_dish(conn, dish_id);
    if (dish.is_null()) return zero_core_map();
    return core_map(row_full(dish, is_recipe_source(dish)));
}

Json dish_nutrition(long long dish_id) {
    auto conn = data_store::get_conn();
    return dish_nutrition(dish_id, *conn);
}

std::unordered_map<long long, DishBase> dish_bases(const std::vector<long long>& ids, SQLite::Database& conn) {
    std::unordered_map<long long, DishBase> out;
    if (ids.empty()) return out;
    Json list = Json::array();
    for (const long long id : ids) list.push_back(id);
    const std::string id_list = list.dump();
    std::string cores;
    std::string sums;
    for (const auto key : CORE_NUTRIENTS) {
        cores += ", d." + std::string(key);
        sums += ", TOTAL(i." + std::string(key) + " * ri.quantity_g / 100.0)";
    }
    out.reserve(ids.size());
    {
        SQLite::Statement st(conn, "SELECT d.id, d.name, d.serving_desc, d.serving_grams, d.source, d.ingredient_ref" +
                                       cores + " FROM dishes d WHERE d.id IN (SELECT value FROM json_each(?))");
        st.bind(1, id_list);
        while (st.executeStep()) {
            DishBase b;
            b.name = meta_value(st, 1);
            b.serving_desc = meta_value(st, 2);
            b.serving_grams = meta_value(st, 3);
            b.source = meta_value(st, 4);
            b.wraps_ingredient = !st.getColumn(5).isNull();
            const bool keep_unknown = b.source.is_string() && b.source.get_ref<const std::string&>() == "Recipe";
            for (std::size_t c = 0; c < N_CORE; ++c) {
                const auto v = column_value(st, 6 + static_cast<int>(c));
                if (v) b.nutrition[c] = round_to(*v, 1);
                else if (!keep_unknown) b.nutrition[c] = 0.0;
            }
            out.emplace(st.getColumn(0).getInt64(), std::move(b));
        }
    }
    // Dishes with recipe lines take the total of their lines instead, like dish_nutrition.
    SQLite::Statement st(conn, "SELECT ri.dish_id" + sums +
                                   " FROM recipe_items ri LEFT JOIN ingredients i ON i.id = ri.ingredient_id"
                                   " WHERE ri.dish_id IN (SELECT value FROM json_each(?)) GROUP BY ri.dish_id");
    st.bind(1, id_list);
    while (st.executeStep()) {
        auto it = out.find(st.getColumn(0).getInt64());
        if (it == out.end()) continue;
        for (std::size_t c = 0; c < N_CORE; ++c)
            it->second.nutrition[c] = round_to(st.getColumn(1 + static_cast<int>(c)).getDouble(), 1);
    }
    return out;
}

std::string plan_nutrition_basis(const Json& row) {
    if (!row.is_object()) return "per_serving";
    if (has_ingredient_ref(row)) return "per_100g";
    const Json source = row.value("source", Json());
    return source.is_string() && source.get<std::string>() == "INDB" ? "per_100g" : "per_serving";
}

Json full_nutrition(std::string_view food_type, long long food_id, SQLite::Database& conn) {
    if (food_type == "dish") {
        const Json dish = read_dish(conn, food_id);
        if (dish.is_null()) return Json::object();
        return values_map(dish_full(conn, dish).first);
    }
    const Json row = read_ingredient(conn, food_id);
    if (row.is_null()) return Json::object();
    return values_map(ingredient_full(row));
}

Json full_nutrition(std::string_view food_type, long long food_id) {
    auto conn = data_store::get_conn();
    return full_nutrition(food_type, food_id, *conn);
}

Json food_database_nutrition(std::string_view food_type, long long food_id, bool full, SQLite::Database& conn) {
    if (food_type == "dish") {
        const Json dish = read_dish(conn, food_id);
        if (dish.is_null()) return full ? Json::object() : zero_core_map();
        const auto [values, has_lines] = dish_full(conn, dish);
        const Values v = per_100g(values, dish, has_lines);
        return full ? values_map(v) : core_map(v);
    }
    const Json row = read_ingredient(conn, food_id);
    if (row.is_null()) return full ? Json::object() : zero_core_map();
    const Values v = ingredient_full(row);
    return full ? values_map(v) : core_map(v);
}

Json food_database_nutrition(std::string_view food_type, long long food_id, bool full) {
    auto conn = data_store::get_conn();
    return food_database_nutrition(food_type, food_id, full, *conn);
}

Json food_detail(std::string_view food_type, long long food_id) {
    auto conn = data_store::get_conn();
    const bool dish = food_type == "dish";
    const Json row = dish ? read_dish(*conn, food_id) : read_ingredient(*conn, food_id);
    if (row.is_null()) return nullptr;
    Json out;
    std::string source;
    int verified = 1;
    if (dish) {
        const auto [values, has_lines] = dish_full(*conn, row);
        out = values_map(per_100g(values, row, has_lines));
        source = display_source_of_dish(row, has_lines);
        verified = verified_flag(row);
    } else {
        out = values_map(ingredient_full(row));
        source = display_source_of_ingredient(row);
    }
    out["name"] = row["name"];
    out["category"] = row.value("category", Json());
    out["source"] = source;
    out["verified"] = verified;
    out["veg"] = row["veg"];
    out["scie"] = dish ? Json() : row.value("scie", Json());
    out["serving_desc"] = dish ? row.value("serving_desc", Json()) : Json();
    out["serving_grams"] = dish ? row.value("serving_grams", Json()) : Json();
    out["nutrition_basis"] = "per_100g";
    out["reference_amount"] = 100;
    out["reference_unit"] = "g";
    out["type"] = dish ? "dish" : "ingredient";
    out["id"] = food_id;
    // `category` stays as stored for the plan builder; the list's panel matches household
    // measures on the group shown in the list, which for an ingredient is not the stored one.
    out["display_category"] = dish ? display_category_of_dish(row) : display_category_of_ingredient(row);
    out["local_names"] = dish ? Json::array() : food_aliases_service::local_names(food_id, *conn);
    return out;
}

Json all_dishes_full_nutrition(const Json& ids, SQLite::Database& conn) {
    std::optional<Json> wanted;
    if (ids.is_array()) {
        Json list = Json::array();
        for (const auto& v : ids) {
            if (list.size() >= 500) break;
            if (auto id = whole_number(v)) list.push_back(*id);
        }
        if (list.empty()) return Json::array();
        wanted = std::move(list);
    }
    const auto dishes = wanted ? read_dishes(conn, "id IN (SELECT value FROM json_each(?))", Json::array({wanted->dump()}))
                               : read_dishes(conn, "", Json::array());
    const auto sums = bulk_line_sums(conn, wanted ? &*wanted : nullptr);
    Json out = Json::array();
    for (const auto& rec : dishes) {
        Json nutrition = Json::object();
        auto it = sums.find(rec.meta["id"].get<long long>());
        const bool keep_unknown = rec.meta["source"].is_string() && rec.meta["source"].get<std::string>() == "Recipe";
        for (std::size_t k = 0; k < N_ALL; ++k) {
            // Rounding is the costly part for thousands of dishes: zeros are left out before
            // rounding, and a stored value rounded by its key (1 or 3 decimals) is already
            // what rounding to 3 decimals would give.
            double r = 0.0;
            if (it != sums.end()) {
                const double v = it->second.total[k];
                if (v != 0.0) r = round_to(v, 3);
            } else if (rec.row[k]) {
                if (*rec.row[k] != 0.0) r = round_key_at(k, *rec.row[k]);
            } else if (!is_core_at()[k] || keep_unknown) {
                append_new_key(nutrition, std::string(ALL_KEYS[k]), nullptr);
                continue;
            }
            if (r != 0.0) append_new_key(nutrition, std::string(ALL_KEYS[k]), r);
        }
        Json entry = rec.meta;
        entry["nutrition_basis"] = plan_nutrition_basis(rec.meta);
        entry["nutrition"] = std::move(nutrition);
        out.push_back(std::move(entry));
    }
    return out;
}

Json all_dishes_full_nutrition(const Json& ids) {
    auto conn = data_store::get_conn();
    return all_dishes_full_nutrition(ids, *conn);
}

Json dishes_with_nutrition(bool veg_only, const std::string& meal_type, const std::string& category,
                           SQLite::Database& conn) {
    std::string where;
    Json params = Json::array();
    auto add = [&](const std::string& clause) { where += (where.empty() ? "" : " AND ") + clause; };
    if (veg_only) add("veg = 1");
    if (!meal_type.empty() && meal_type != "any") {
        add("(meal_type = ? OR meal_type = 'any')");
        params.push_back(meal_type);
    }
    if (!category.empty()) {
        add("category = ?");
        params.push_back(category);
    }
    const auto dishes = read_dishes(conn, where, params);
    const auto sums = bulk_line_sums(conn, nullptr);
    Json out = Json::array();
    for (const auto& rec : dishes) {
        auto it = sums.find(rec.meta["id"].get<long long>());
        out.push_back(Json{{"id", rec.meta["id"]},
                           {"name", rec.meta["name"]},
                           {"veg", rec.meta["veg"]},
                           {"meal_type", rec.meta["meal_type"]},
                           {"serving_desc", rec.meta["serving_desc"]},
                           {"serving_grams", rec.meta["serving_grams"]},
                           {"nutrition", plan_core_of(rec, it == sums.end() ? nullptr : &it->second)},
                           {"category", rec.meta["category"]},
                           {"source", rec.meta["source"]},
                           {"nutrition_basis", plan_nutrition_basis(rec.meta)}});
    }
    return out;
}

Json dishes_with_nutrition(bool veg_only, const std::string& meal_type, const std::string& category) {
    auto conn = data_store::get_conn();
    return dishes_with_nutrition(veg_only, meal_type, category, *conn);
}

// ---- ingredients

Json list_ingredients(const std::string& search, const std::string& category) {
    auto conn = data_store::get_conn();
    std::string sql = "SELECT * FROM ingredients WHERE 1 = 1";
    Json params = Json::array();
    if (!search.empty()) {
        sql += " AND name LIKE ? ESCAPE '\\'";
        params.push_back(like_pattern(search));
    }
    if (!category.empty()) {
        sql += " AND category = ?";
        params.push_back(category);
    }
    sql += " ORDER BY category, name";
    SQLite::Statement stmt(*conn, sql);
    rows::bind_all(stmt, params);
    return all_rows(stmt);
}

Json get_ingredient(long long id) {
    auto conn = data_store::get_conn();
    return read_ingredient(*conn, id);
}

long long add_ingredient(const Json& data) {
    const auto c = clean_ingredient(data);
    auto conn = data_store::get_conn();
    std::string cols = "name, category, veg";
    std::string marks = "?, ?, ?";
    Json params = Json::array({c.name, c.category, c.veg});
    for (std::size_t i = 0; i < N_CORE; ++i) {
        cols += ", ";
        cols += CORE_NUTRIENTS[i];
        marks += ", ?";
        params.push_back(c.values[i]);
    }
    cols += ", food_group, source";
    marks += ", ?, 'Custom'";
    params.push_back(group_for(c.category));
    rows::exec(*conn, "INSERT INTO ingredients (" + cols + ") VALUES (" + marks + ")", params);
    return conn->getLastInsertRowid();
}

void update_ingredient(long long id, const Json& data) {
    const auto c = clean_ingredient(data);
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    // A shipped food's group comes from its source table and is finer than the coarse category
    // ("Beverages", not "Prepared & Packaged"); household measures and the category filter go by
    // it. Saving the form unchanged must not lose it, so the group is recomputed only when the
    // dietitian changes the coarse category.
    std::string group = group_for(c.category);
    const Json stored = rows::query_one(*conn, "SELECT category, food_group FROM ingredients WHERE id = ?", {id});
    if (stored.is_object() && stored["food_group"].is_string() && !stored["food_group"].get<std::string>().empty() &&
        stored["category"].is_string() && normalise(stored["category"].get<std::string>()) == normalise(c.category))
        group = stored["food_group"].get<std::string>();
    std::string sets = "name = ?, category = ?, veg = ?";
    Json params = Json::array({c.name, c.category, c.veg});
    for (std::size_t i = 0; i < N_CORE; ++i) {
        sets += ", ";
        sets += CORE_NUTRIENTS[i];
        sets += " = ?";
        params.push_back(c.values[i]);
    }
    sets += ", food_group = ?";
    params.push_back(group);
    params.push_back(id);
    if (rows::exec(*conn, "UPDATE ingredients SET " + sets + " WHERE id = ?", params) > 0) {
        rows::exec(*conn, "UPDATE dishes SET name = ?, veg = ?, category = ? WHERE ingredient_ref = ?",
                   {c.name, c.veg, group, id});
    }
    tx.commit();
}

DeleteResult delete_ingredient(long long id) {
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    // Dishes, not lines: a dish listing the ingredient twice is still one dish. A plan wrapper
    // counts even if its line was removed, since it still refers to the ingredient.
    const Json used = rows::query_one(*conn,
                                      "SELECT COUNT(*) AS n FROM ("
                                      " SELECT dish_id FROM recipe_items WHERE ingredient_id = ?"
                                      " UNION SELECT id FROM dishes WHERE ingredient_ref = ?)",
                                      {id, id});
    const long long n = used["n"].get<long long>();
    if (n > 0)
        return {false, "This ingredient is used in " + std::to_string(n) + " dish(es); remove it there first."};
    rows::exec(*conn, "DELETE FROM ingredients WHERE id = ?", {id});
    tx.commit();
    return {true, "Ingredient deleted."};
}

namespace {

Json ingredients_for_js(SQLite::Database& conn);

}  // namespace

Json ingredients_for_js() {
    auto conn = data_store::get_conn();
    return ingredients_for_js(*conn);
}

std::shared_ptr<const std::string> ingredients_for_js_text() {
    return catalog_cache::text("dish_form_ingredients",
                               [](SQLite::Database& conn) { return json_script_text(ingredients_for_js(conn)); });
}

namespace {

Json ingredients_for_js(SQLite::Database& conn) {
    std::string sql = "SELECT id, name";
    for (const auto key : CORE_NUTRIENTS) {
        sql += ", ";
        sql += key;
    }
    sql += " FROM ingredients ORDER BY category, name";
    SQLite::Statement stmt(conn, sql);
    Json out = Json::object();
    while (stmt.executeStep()) {
        Json entry = Json::object();
        for (std::size_t c = 0; c < N_CORE; ++c)
            entry[std::string(CORE_NUTRIENTS[c])] = json_of(column_value(stmt, static_cast<int>(c) + 2));
        entry["name"] = meta_value(stmt, 1);
        append_new_key(out, std::to_string(stmt.getColumn(0).getInt64()), std::move(entry));
    }
    return out;
}

}  // namespace

// ---- dishes

Json get_dish(long long id) {
    auto conn = data_store::get_conn();
    Json dish = read_dish(*conn, id);
    if (dish.is_null()) return dish;
    dish["recipe"] = rows::query(*conn,
                                 "SELECT ri.id, ri.ingredient_id, ri.quantity_g, i.name AS ingredient_name "
                                 "FROM recipe_items ri LEFT JOIN ingredients i ON i.id = ri.ingredient_id "
                                 "WHERE ri.dish_id = ? ORDER BY ri.id",
                                 {id});
    dish["nutrition"] = dish_nutrition(id, *conn);
    return dish;
}

long long add_dish(const Json& data, const Json& ingredient_ids, const Json& quantities) {
    const auto d = clean_dish(data);
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    rows::exec(*conn,
               "INSERT INTO dishes (name, veg, meal_type, serving_desc, serving_grams, category, source) "
               "VALUES (?, ?, ?, ?, ?, ?, 'Custom')",
               {d.name, d.veg, d.meal_type, d.serving_desc, d.serving_grams, d.category});
    const long long id = conn->getLastInsertRowid();
    write_lines(*conn, id, ingredient_ids, quantities);
    tx.commit();
    return id;
}

void update_dish(long long id, const Json& data, const Json& ingredient_ids, const Json& quantities) {
    const auto d = clean_dish(data);
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    const int changed = rows::exec(*conn,
                                   "UPDATE dishes SET name = ?, veg = ?, meal_type = ?, serving_desc = ?, "
                                   "serving_grams = ?, category = ?, verified = 1 WHERE id = ?",
                                   {d.name, d.veg, d.meal_type, d.serving_desc, d.serving_grams, d.category, id});
    if (changed == 0) return;
    write_lines(*conn, id, ingredient_ids, quantities);
    tx.commit();
}

void delete_dish(long long id) {
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    // Plan rows refer to dishes with ON DELETE RESTRICT; say so instead of failing on the key.
    const Json used = rows::query_one(*conn, "SELECT COUNT(DISTINCT plan_id) AS n FROM plan_meals WHERE dish_id = ?", {id});
    const long long n = used["n"].get<long long>();
    if (n > 0)
        throw ConflictError("This dish is used in " + std::to_string(n) + " diet plan(s); remove it there first.");
    rows::exec(*conn, "DELETE FROM recipe_items WHERE dish_id = ?", {id});
    rows::exec(*conn, "DELETE FROM dishes WHERE id = ?", {id});
    tx.commit();
}

std::optional<std::string> rename_custom_dish(long long id, const Json& name) {
    if (!name.is_string()) return std::nullopt;
    const std::string clean = cut_chars(trim(name.get<std::string>()), 200);
    if (clean.empty()) return std::nullopt;
    auto conn = data_store::get_conn();
    const int changed = rows::exec(*conn, "UPDATE dishes SET name = ? WHERE id = ? AND source = 'Custom'", {clean, id});
    if (changed == 0) return std::nullopt;
    return clean;
}

Json create_custom_food(const Json& data) {
    if (!data.is_object()) return nullptr;
    const Json raw_name = data.value("name", Json());
    if (!raw_name.is_string()) return nullptr;
    const std::string name = cut_chars(trim(raw_name.get<std::string>()), 200);
    if (name.empty()) return nullptr;

    const int veg = in_list(field_text(data, "veg"), {"1", "on", "veg", "true", "True"}) ? 1 : 0;
    const Json raw_verified = data.value("verified", Json());
    const bool unverified = (raw_verified.is_boolean() && !raw_verified.get<bool>()) ||
                            in_list(text_of(raw_verified), {"0", "false", "False"});
    const int verified = unverified ? 0 : 1;

    static constexpr std::array<std::string_view, 5> FIVE = {"calories", "protein_g", "carbs_g", "fat_g", "fiber_g"};
    std::array<double, 5> values{};
    for (std::size_t i = 0; i < FIVE.size(); ++i) {
        const auto v = number_of(data.value(std::string(FIVE[i]), Json()));
        values[i] = v && *v > 0 ? *v : 0.0;
    }
    std::string serving_desc = trim(field_text(data, "serving_desc"));
    if (serving_desc.empty()) serving_desc = "1 serving";
    const std::string category(food_categories::classify_dish(name, veg == 1));

    auto conn = data_store::get_conn();
    rows::exec(*conn,
               "INSERT INTO dishes (name, veg, meal_type, serving_desc, serving_grams, category, source, verified, "
               "calories, protein_g, carbs_g, fat_g, fiber_g) VALUES (?, ?, 'any', ?, 100, ?, 'Custom', ?, ?, ?, ?, ?, ?)",
               {name, veg, serving_desc, category, verified, values[0], values[1], values[2], values[3], values[4]});
    const long long id = conn->getLastInsertRowid();

    Json nutrition = Json::object();
    for (const auto key : CORE_NUTRIENTS) {
        const auto pos = std::find(FIVE.begin(), FIVE.end(), key);
        nutrition[std::string(key)] =
            pos == FIVE.end() ? 0.0 : round_to(values[static_cast<std::size_t>(pos - FIVE.begin())], 1);
    }
    return Json{{"id", id},
                {"name", name},
                {"veg", veg},
                {"serving_desc", serving_desc},
                {"serving_grams", 100},
                {"nutrition_basis", "per_serving"},
                {"meal_type", "any"},
                {"category", category},
                {"seasoning", false},
                {"source", "Custom"},
                {"verified", verified},
                {"nutrition", std::move(nutrition)}};
}

Json materialize_ingredient_as_dish(long long ingredient_id) {
    auto conn = data_store::get_conn();
    const Json ing = read_ingredient(*conn, ingredient_id);
    if (ing.is_null()) return nullptr;
    std::string category = display_category_of_ingredient(ing);
    if (category.empty()) category = "Other";
    const Json src = ing.value("source", Json());
    const std::string source = text_set(src) ? src.get<std::string>() : "Custom";

    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    rows::exec(*conn,
               "INSERT INTO dishes (name, veg, meal_type, serving_desc, serving_grams, category, source, "
               "ingredient_ref, verified) VALUES (?, ?, 'any', '100 g', 100, ?, ?, ?, 1) ON CONFLICT DO NOTHING",
               {ing["name"], ing["veg"], category, source, ingredient_id});
    const Json dish = rows::query_one(*conn, "SELECT * FROM dishes WHERE ingredient_ref = ?", {ingredient_id});
    const long long dish_id = dish["id"].get<long long>();
    rows::exec(*conn,
               "INSERT INTO recipe_items (dish_id, ingredient_id, quantity_g) SELECT ?, ?, 100 "
               "WHERE NOT EXISTS (SELECT 1 FROM recipe_items WHERE dish_id = ? AND ingredient_id = ? AND quantity_g = 100)",
               {dish_id, ingredient_id, dish_id, ingredient_id});
    tx.commit();

    const auto [values, has_lines] = dish_full(*conn, dish);
    Json nutrition = Json::object();
    for (std::size_t k = 0; k < N_ALL; ++k)
        if (values[k] && *values[k] != 0.0) nutrition[std::string(ALL_KEYS[k])] = *values[k];
    return Json{{"id", dish_id},
                {"name", dish["name"]},
                {"veg", dish["veg"]},
                {"serving_desc", "100 g"},
                {"serving_grams", 100},
                {"nutrition_basis", "per_100g"},
                {"meal_type", "any"},
                {"category", dish["category"]},
                {"seasoning", false},
                {"source", dish["source"]},
                {"verified", 1},
                {"_ingredient", ingredient_id},
                {"item_type", "ingredient"},
                {"nutrition", std::move(nutrition)}};
}

Json search_by_nutrient(const std::string& nutrient, int top_n, bool veg_only) {
    if (std::find(CORE_NUTRIENTS.begin(), CORE_NUTRIENTS.end(), nutrient) == CORE_NUTRIENTS.end()) {
        std::string keys = "[";
        for (std::size_t i = 0; i < N_CORE; ++i) {
            if (i) keys += ", ";
            keys += "'" + std::string(CORE_NUTRIENTS[i]) + "'";
        }
        keys += "]";
        throw ValidationError("Unknown nutrient: " + nutrient + ". Choose from " + keys);
    }
    Json dishes = dishes_with_nutrition(veg_only, "", "");
    std::vector<std::pair<double, Json>> ranked;
    for (auto& d : dishes) {
        const Json& v = d["nutrition"][nutrient];
        if (v.is_null()) continue;
        ranked.emplace_back(v.get<double>(), std::move(d));
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Json out = Json::array();
    const std::size_t n = static_cast<std::size_t>(std::max(0, top_n));
    for (std::size_t i = 0; i < ranked.size() && i < n; ++i) out.push_back(std::move(ranked[i].second));
    return out;
}

}  // namespace foods_service
