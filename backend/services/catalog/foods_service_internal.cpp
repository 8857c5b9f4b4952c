#include "services/catalog/foods_service_internal.hpp"
#include "services/catalog/foods_service.hpp"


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

int bar_width(const Json& v, double reference) {
    const double x = stored(v).value_or(0.0);
    const double w = std::min(100.0, round_to(x / reference * 100.0, 0));
    return static_cast<int>(std::max(0.0, w));
}

}  // namespace internal

}  // namespace foods_service
