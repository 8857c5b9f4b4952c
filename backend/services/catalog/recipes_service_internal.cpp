#include "services/catalog/recipes_service_internal.hpp"
#include "services/catalog/recipes_service.hpp"
#include "common/form_values.hpp"


#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "db/catalog_cache.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "nutrition/nutrient_values.hpp"
#include "nutrition/nutrients.hpp"
#include "services/catalog/ingredient_audit_service.hpp"

namespace recipes_service {

namespace internal {

// Energy first, then the recipe vocabulary: the 30 keys of the full reading.
const std::array<std::string_view, FULL_COUNT> FULL_KEYS = [] {
    std::array<std::string_view, FULL_COUNT> out{};
    out[0] = nutrients::RECIPE_ENERGY_KEY;
    for (std::size_t i = 0; i < nutrients::RECIPE_NUTRIENT_KEYS.size(); ++i)
        out[i + 1] = nutrients::RECIPE_NUTRIENT_KEYS[i];
    return out;
}();

std::size_t full_index(std::string_view key) {
    for (std::size_t i = 0; i < FULL_COUNT; ++i)
        if (FULL_KEYS[i] == key) return i;
    throw std::logic_error("unknown recipe nutrient key");
}

// Where each of MACRO_COLUMNS sits among FULL_KEYS.
const std::array<std::size_t, 5> MACRO_FULL_INDEX = [] {
    std::array<std::size_t, 5> out{};
    for (std::size_t i = 0; i < 5; ++i) out[i] = full_index(MACRO_COLUMNS[i]);
    return out;
}();

// ---------------------------------------------------------------- small helpers

constexpr std::string_view WHITESPACE = " \t\n\r\f\v";


std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Case folding for search and sorting: ASCII and the Latin letters of the Latin-1 and
// Latin Extended-A blocks, which covers the romanised names of the library.
std::string casefold(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
            continue;
        }
        if ((c == 0xC3 || c == 0xC4 || c == 0xC5) && i + 1 < s.size()) {
            const auto d = static_cast<unsigned char>(s[i + 1]);
            unsigned cp = ((c & 0x1Fu) << 6) | (d & 0x3Fu);
            if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) cp += 0x20;
            else if (cp >= 0x100 && cp <= 0x17F && cp != 0x130 && cp != 0x131 && cp != 0x138 && cp != 0x149 &&
                     cp != 0x178 && cp != 0x17F) {
                // Pairs alternate upper, lower; the block shifts parity at U+0139 and U+014A.
                const bool odd_upper = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
                if (odd_upper ? (cp % 2 == 1) : (cp % 2 == 0)) cp += 1;
            } else if (cp == 0x178) {
                cp = 0xFF;
            }
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}

std::vector<std::string> split_words(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = s.find_first_not_of(WHITESPACE, i);
        if (b == std::string_view::npos) break;
        auto e = s.find_first_of(WHITESPACE, b);
        if (e == std::string_view::npos) e = s.size();
        out.emplace_back(s.substr(b, e - b));
        i = e;
    }
    return out;
}

std::optional<double> col_double(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    if (c.isText()) return numbers::parse_double(c.getString());
    if (c.isBlob()) return std::nullopt;
    return c.getDouble();
}

std::optional<std::string> col_text(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    return c.getString();
}

long long col_int_or(const SQLite::Column& c, long long fallback) {
    if (c.isNull()) return fallback;
    return c.getInt64();
}

Json col_json(const SQLite::Column& c) {
    if (c.isInteger()) return static_cast<std::int64_t>(c.getInt64());
    if (c.isFloat()) return c.getDouble();
    if (c.isText() || c.isBlob()) return c.getString();
    return nullptr;
}


// Casting a double beyond the integer range is undefined; absurd typed weights (1e20 g) must
// not turn into a negative gram count, so such values saturate.
long long whole_of(double v) {
    const double r = numbers::round_half_even(v, 0);
    if (std::isnan(r)) return 0;
    if (r >= 9.2e18) return INT64_MAX;
    if (r <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(r);
}

Json whole(const std::optional<double>& v) {
    if (!v || !std::isfinite(*v)) return nullptr;
    const double r = numbers::round_half_even(*v, 0);
    // Past 2^53 every double is already whole; keep it as a number rather than overflow.
    if (std::fabs(r) >= 9007199254740992.0) return r;
    return static_cast<std::int64_t>(r);
}

double one_if_zero(const std::optional<double>& v) { return (!v || *v == 0) ? 1.0 : *v; }

// Text form of a payload value, as the form would have typed it.
std::string text_of(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    if (v.is_number_float()) return numbers::shortest_text(v.get<double>());
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A payload value as a number: JSON numbers and numeric texts; anything else is nullopt.
std::optional<double> number_of(const Json& v) {
    if (v.is_number()) {
        const double d = v.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        return d;
    }
    if (v.is_string()) return numbers::parse_double(v.get<std::string>());
    return std::nullopt;
}

const Json& member(const Json& obj, const char* key) {
    static const Json null_json;
    if (!obj.is_object()) return null_json;
    const auto it = obj.find(key);
    return it == obj.end() ? null_json : *it;
}

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

void bind_opt(SQLite::Statement& st, int index, const std::optional<double>& v) {
    if (v) st.bind(index, *v);
    else st.bind(index);
}

void bind_json_scalar(SQLite::Statement& st, int index, const Json& v) {
    if (v.is_number_integer()) st.bind(index, static_cast<std::int64_t>(v.get<std::int64_t>()));
    else if (v.is_number_unsigned()) st.bind(index, static_cast<double>(v.get<std::uint64_t>()));
    else if (v.is_number_float()) st.bind(index, v.get<double>());
    else if (v.is_string()) st.bind(index, v.get<std::string>());
    else if (v.is_boolean()) st.bind(index, v.get<bool>() ? 1 : 0);
    else st.bind(index);
}

std::string placeholders(std::size_t n) {
    std::string s;
    s.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
    return s;
}

bool is_unique_violation(const SQLite::Exception& e) {
    return e.getExtendedErrorCode() == SQLITE_CONSTRAINT_UNIQUE ||
           e.getExtendedErrorCode() == SQLITE_CONSTRAINT_PRIMARYKEY;
}

// ---------------------------------------------------------------- master rows


const std::string& master_columns_sql() {
    static const std::string cols = [] {
        std::string s;
        for (std::size_t i = 0; i < FULL_COUNT; ++i) {
            if (i) s += ", ";
            s += FULL_KEYS[i];
        }
        return s;
    }();
    return cols;
}

// The master rows of `keys`, by key.
std::unordered_map<std::string, MasterRow> load_master_rows(SQLite::Database& conn,
                                                            const std::vector<std::string>& keys) {
    std::unordered_map<std::string, MasterRow> out;
    std::vector<std::string> unique(keys.begin(), keys.end());
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    for (std::size_t start = 0; start < unique.size(); start += SQL_BATCH) {
        const std::size_t n = std::min(SQL_BATCH, unique.size() - start);
        SQLite::Statement st(conn, "SELECT name_key, " + master_columns_sql() +
                                       " FROM recipe_ingredients_master WHERE name_key IN (" + placeholders(n) + ")");
        for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), unique[start + i]);
        while (st.executeStep()) {
            MasterRow row;
            for (std::size_t k = 0; k < FULL_COUNT; ++k) row.v[k] = col_double(st.getColumn(static_cast<int>(k + 1)));
            out.emplace(st.getColumn(0).getString(), row);
        }
    }
    return out;
}

MacroValues macros_of(const MasterRow& row) {
    MacroValues out;
    for (std::size_t i = 0; i < 5; ++i) out[i] = row.v[MACRO_FULL_INDEX[i]];
    return out;
}

// ---------------------------------------------------------------- full per-100 g reading

FullResult compute_full(const std::vector<FullLine>& lines, std::optional<double> servings,
                        std::optional<double> yield_factor) {
    std::array<double, FULL_COUNT> total{};
    std::array<bool, FULL_COUNT> known{};
    std::array<bool, FULL_COUNT> unknown{};
    double grams = 0;
    for (const auto& line : lines) {
        const double g = ingredient_audit_service::edible_grams(line.item, line.weight_g);
        const double f = g / 100.0;
        grams += g;
        if (line.master) {
            for (std::size_t k = 0; k < FULL_COUNT; ++k) {
                const auto& value = line.master->v[k];
                if (!value && f > 0) {
                    unknown[k] = true;
                } else {
                    total[k] += value.value_or(0.0) * f;
                    if (f > 0) known[k] = true;
                }
            }
        } else if (f > 0) {
            unknown.fill(true);
        }
    }
    double cooked = grams * one_if_zero(yield_factor);
    if (cooked == 0) cooked = 1;
    FullResult out;
    for (std::size_t k = 0; k < FULL_COUNT; ++k) {
        const double per100 = numbers::round_half_even(total[k] * 100.0 / cooked, 4);
        if (!unknown[k]) out.strict[k] = per100;
        if (known[k]) out.partial[k] = per100;
        if (unknown[k]) out.unknown.emplace_back(FULL_KEYS[k]);
    }
    std::sort(out.unknown.begin(), out.unknown.end());
    out.cooked_weight = whole_of(cooked);
    out.serving_weight = whole_of(cooked / one_if_zero(servings));
    return out;
}

std::vector<RecipeLineRow> read_lines(SQLite::Database& conn, long long recipe_id) {
    SQLite::Statement st(conn,
                         "SELECT id, item, qty, unit, weight_g FROM recipe_lines WHERE recipe_id = ? ORDER BY seq, id");
    st.bind(1, static_cast<std::int64_t>(recipe_id));
    std::vector<RecipeLineRow> out;
    while (st.executeStep()) {
        RecipeLineRow row;
        row.id = st.getColumn(0).getInt64();
        row.item = col_text(st.getColumn(1)).value_or("");
        row.qty = col_json(st.getColumn(2));
        row.unit = col_json(st.getColumn(3));
        row.weight_g = col_double(st.getColumn(4));
        out.push_back(std::move(row));
    }
    return out;
}

LinesWithMaster read_lines_with_master(SQLite::Database& conn, long long recipe_id) {
    LinesWithMaster out;
    out.lines = read_lines(conn, recipe_id);
    std::vector<std::string> keys;
    keys.reserve(out.lines.size());
    for (const auto& l : out.lines) keys.push_back(item_key(l.item));
    out.master = load_master_rows(conn, keys);
    out.full.reserve(out.lines.size());
    for (std::size_t i = 0; i < out.lines.size(); ++i) {
        const auto it = out.master.find(keys[i]);
        out.full.push_back({out.lines[i].item, out.lines[i].weight_g, it == out.master.end() ? nullptr : &it->second});
    }
    return out;
}

Json values_map(const std::array<std::optional<double>, FULL_COUNT>& values) {
    Json out = Json::object();
    for (std::size_t k = 0; k < FULL_COUNT; ++k) out[std::string(FULL_KEYS[k])] = opt_json(values[k]);
    return out;
}

// ---------------------------------------------------------------- the recipe row

std::optional<RecipeRow> read_recipe(SQLite::Database& conn, long long id) {
    SQLite::Statement st(conn,
                         "SELECT r.id, r.name, r.category, r.veg, r.servings, r.prep_time, r.cook_time, r.yield_factor, "
                         "r.energy_kcal, r.protein_g, r.carbs_g, r.fat_g, r.fiber_g, "
                         "r.energy_kcal_100g, r.protein_g_100g, r.carbs_g_100g, r.fat_g_100g, r.fiber_g_100g, "
                         "r.instructions, r.source, r.edited, rc.recipe_id, rc.hidden, rc.display_name, rc.subtitle, "
                         "rc.menu_cat FROM recipes r " +
                             std::string(CURATION_JOIN) + " WHERE r.id = ?");
    st.bind(1, static_cast<std::int64_t>(id));
    if (!st.executeStep()) return std::nullopt;
    RecipeRow r;
    r.id = st.getColumn(0).getInt64();
    r.name = col_text(st.getColumn(1)).value_or("");
    r.category = col_text(st.getColumn(2)).value_or("");
    r.veg = col_json(st.getColumn(3));
    r.servings = col_double(st.getColumn(4));
    r.prep_time = col_text(st.getColumn(5));
    r.cook_time = col_text(st.getColumn(6));
    r.yield_factor = col_double(st.getColumn(7));
    for (int i = 0; i < 5; ++i) {
        r.per_serving[i] = col_double(st.getColumn(8 + i));
        r.per_100g[i] = col_double(st.getColumn(13 + i));
    }
    r.instructions = col_text(st.getColumn(18));
    r.custom = col_text(st.getColumn(19)).value_or("") == "Custom";
    r.edited = col_int_or(st.getColumn(20), 0) != 0;
    r.has_curation = !st.getColumn(21).isNull();
    r.curation_hidden = col_int_or(st.getColumn(22), 0) != 0;
    r.display_name = col_text(st.getColumn(23));
    r.subtitle = col_text(st.getColumn(24));
    r.menu_cat = col_text(st.getColumn(25));
    return r;
}

const Json& recipe_meta() {
    static const Json meta = nutrients::recipe_panel_meta();
    return meta;
}

Json detail_model(SQLite::Database& conn, long long id) {
    const auto recipe = read_recipe(conn, id);
    if (!recipe) return nullptr;
    const RecipeRow& r = *recipe;
    const auto data = read_lines_with_master(conn, id);
    const FullResult full = compute_full(data.full, r.servings, r.yield_factor);

    Json lines = Json::array();
    for (std::size_t i = 0; i < data.lines.size(); ++i) {
        const auto& l = data.lines[i];
        const MasterRow* m = data.full[i].master;
        const double g = ingredient_audit_service::edible_grams(l.item, l.weight_g);
        Json kcal = nullptr;
        if (m && m->v[0]) kcal = whole(*m->v[0] * g / 100.0);
        Json per100 = Json::object();
        for (std::size_t k = 0; k < 5; ++k)
            per100[std::string(PER100_KEYS[k])] = m ? opt_json(rounded(m->v[MACRO_FULL_INDEX[k]], 4)) : Json(nullptr);
        lines.push_back({{"id", l.id},
                         {"item", l.item},
                         {"qty", l.qty},
                         {"unit", l.unit},
                         {"weight_g", numbers::round_half_even(l.weight_g.value_or(0.0), 1)},
                         // The editor saves back what it shows; at one decimal a 0.01 g pinch of
                         // saffron would read as 0 g and be dropped by the next save.
                         {"stored_weight_g", numbers::round_half_even(l.weight_g.value_or(0.0), 2)},
                         {"kcal", kcal},
                         {"per100", std::move(per100)}});
    }

    Json nutrition = Json::object();
    Json nutrition_100g = Json::object();
    Json nutrition_partial = Json::array();
    for (std::size_t k = 0; k < 5; ++k) {
        const std::string key(MACRO_SHORT[k]);
        nutrition[key] = whole(r.per_serving[k]);
        nutrition_100g[key] = opt_json(r.per_100g[k]);
        const auto& partial = full.partial[MACRO_FULL_INDEX[k]];
        if (!r.per_serving[k] && partial) {
            nutrition_100g[key] = *partial;
            nutrition[key] = whole(*partial * static_cast<double>(full.serving_weight) / 100.0);
            nutrition_partial.push_back(key);
        }
    }

    Json donut = {{"p", 0}, {"c", 0}, {"f", 0}};
    Json bars = {{"p", 0}, {"c", 0}, {"f", 0}, {"fiber", 0}};
    const auto& p = r.per_serving[1];
    const auto& c = r.per_serving[2];
    const auto& f = r.per_serving[3];
    if (p && c && f) {
        const double energy = *p * 4 + *c * 4 + *f * 9;
        if (energy != 0) {
            donut = {{"p", whole_of(*p * 4 / energy * 100)},
                     {"c", whole_of(*c * 4 / energy * 100)},
                     {"f", whole_of(*f * 9 / energy * 100)}};
        }
        const double fiber = r.per_serving[4].value_or(0.0);
        const double top = std::max({*p, *c, *f, fiber, 1.0});
        bars = {{"p", whole_of(*p / top * 100)},
                {"c", whole_of(*c / top * 100)},
                {"f", whole_of(*f / top * 100)},
                {"fiber", whole_of(fiber / top * 100)}};
    }

    Json instructions = Json::array();
    if (r.instructions) {
        Json parsed = parse_json(*r.instructions);
        if (parsed.is_array()) instructions = std::move(parsed);
    }

    const MenuView view = menu_view(r.name, r.category, r.display_name, r.subtitle, r.menu_cat);
    Json unknown = Json::array();
    for (const auto& k : full.unknown) unknown.push_back(k);
    return {{"id", r.id},
            {"name", r.name},
            {"display_name", view.display_name},
            {"variant", view.variant ? Json(*view.variant) : Json(nullptr)},
            {"subtitle", view.subtitle},
            {"hidden", r.has_curation && r.curation_hidden && !r.custom && !r.edited},
            {"edited", r.edited && !r.custom},
            {"category", view.category},
            {"veg", r.veg},
            {"servings", one_if_zero(r.servings)},
            {"prep_time", r.prep_time.value_or("")},
            {"cook_time", r.cook_time.value_or("")},
            {"yield_factor", one_if_zero(r.yield_factor)},
            {"nutrition", std::move(nutrition)},
            {"nutrition_100g", std::move(nutrition_100g)},
            {"nutrition_partial", std::move(nutrition_partial)},
            {"cooked_weight", full.cooked_weight},
            {"serving_weight", full.serving_weight},
            {"full_100g", values_map(full.partial)},
            {"full_incomplete", std::move(unknown)},
            {"nutrient_meta", recipe_meta()},
            {"donut", std::move(donut)},
            {"bars", std::move(bars)},
            {"lines", std::move(lines)},
            {"instructions", std::move(instructions)}};
}

// ---------------------------------------------------------------- writes

// The five per-100 g values of an item, from the master. An item the master lacks is added
// from the values the page supplied with it (missing or bad ones as 0); without such values
// nothing is added and the item stays unknown, so an unknown never turns into a measured zero.
std::optional<MacroValues> master_lookup_or_insert(SQLite::Database& conn, const std::string& item,
                                                   const Json& per100) {
    const std::string key = item_key(item);
    {
        SQLite::Statement st(conn,
                             "SELECT energy_kcal, protein_g, carbs_g, fat_g, fiber_g FROM recipe_ingredients_master "
                             "WHERE name_key = ?");
        st.bind(1, key);
        if (st.executeStep()) {
            MacroValues out;
            for (int i = 0; i < 5; ++i) out[i] = col_double(st.getColumn(i));
            return out;
        }
    }
    if (!per100.is_object()) return std::nullopt;
    MacroValues values;
    for (std::size_t i = 0; i < 5; ++i) values[i] = number_of(member(per100, PER100_KEYS[i].data())).value_or(0.0);
    SQLite::Statement ins(conn,
                          "INSERT INTO recipe_ingredients_master (name, name_key, source, energy_kcal, protein_g, "
                          "carbs_g, fat_g, fiber_g) VALUES (?, ?, 'Custom', ?, ?, ?, ?, ?)");
    ins.bind(1, trim(item));
    ins.bind(2, key);
    for (int i = 0; i < 5; ++i) bind_opt(ins, 3 + i, values[i]);
    ins.exec();
    return values;
}

// A line's household amount: a number when it reads as one; amounts written as text ("1/2",
// "a pinch") are display text and are kept as written rather than lost.
Json qty_of(const Json& v) {
    if (const auto n = number_of(v)) return *n;
    if (v.is_string()) {
        std::string t = trim(v.get<std::string>());
        if (!t.empty()) return t;
    }
    return nullptr;
}

void insert_line(SQLite::Database& conn, long long recipe_id, long long seq, const std::string& item, const Json& qty,
                 const Json& unit, const Json& weight_g) {
    SQLite::Statement st(conn,
                         "INSERT INTO recipe_lines (recipe_id, seq, item, qty, unit, weight_g) VALUES (?, ?, ?, ?, ?, ?)");
    st.bind(1, static_cast<std::int64_t>(recipe_id));
    st.bind(2, static_cast<std::int64_t>(seq));
    st.bind(3, item);
    bind_json_scalar(st, 4, qty);
    bind_json_scalar(st, 5, unit);
    bind_json_scalar(st, 6, weight_g);
    st.exec();
}

Json snapshot_of_current(SQLite::Database& conn, long long recipe_id, const std::optional<double>& servings,
                         const std::optional<double>& yield_factor) {
    Json lines = Json::array();
    SQLite::Statement st(conn, "SELECT item, qty, unit, weight_g FROM recipe_lines WHERE recipe_id = ? ORDER BY seq, id");
    st.bind(1, static_cast<std::int64_t>(recipe_id));
    while (st.executeStep()) {
        lines.push_back({{"item", col_json(st.getColumn(0))},
                         {"qty", col_json(st.getColumn(1))},
                         {"unit", col_json(st.getColumn(2))},
                         {"weight_g", col_json(st.getColumn(3))}});
    }
    return {{"servings", one_if_zero(servings)}, {"yield_factor", one_if_zero(yield_factor)}, {"lines", std::move(lines)}};
}

void write_stored_macros(SQLite::Database& conn, long long recipe_id, const StoredMacros& m) {
    SQLite::Statement st(conn,
                         "UPDATE recipes SET energy_kcal = ?, protein_g = ?, carbs_g = ?, fat_g = ?, fiber_g = ?, "
                         "energy_kcal_100g = ?, protein_g_100g = ?, carbs_g_100g = ?, fat_g_100g = ?, fiber_g_100g = ?, "
                         "total_raw_weight_g = ?, estimated_cooked_weight_g = ? WHERE id = ?");
    for (int i = 0; i < 5; ++i) {
        bind_opt(st, 1 + i, m.per_serving[i]);
        bind_opt(st, 6 + i, m.per_100g[i]);
    }
    st.bind(11, m.total_raw_weight_g);
    st.bind(12, m.estimated_cooked_weight_g);
    st.bind(13, static_cast<std::int64_t>(recipe_id));
    st.exec();
}

// ---------------------------------------------------------------- vegetarian-flag patterns

const regex::Regex& name_exemptions() {
    static const regex::Regex re(R"(\b(?:eggless|egg-free|egg free)\b)", {.caseless = true});
    return re;
}

const regex::Regex& name_words() {
    static const regex::Regex re(
        R"((?<!\bsoya )(?<!\bsoy )(?<!\bveg ))"
        R"(\b(?:gosht|murg|murgh|meen|machhi|machli|macchi|jhinga|keema|kheema|anda|ande|laal\s+maas|nalli|)"
        R"(chicken|mutton|prawn|prawns|fish|egg|eggs)\b)",
        {.caseless = true});
    return re;
}

const regex::Regex& item_words() {
    static const regex::Regex re(
        R"((?<!\beggless )(?<!\begg-free )(?<!\bno )(?<!\bsoya )(?<!\bsoy )(?<!\bmock )(?<!\bvegan )(?<!\bveg )(?<!\bplant ))"
        R"(\b(?:chicken(?!\s*masala)|mutton|goat(?!\s*cheese)|lamb|fish(?!\s*(?:masala|curry\s+masala))|)"
        R"(prawns?|shrimps?|crabs?|squid|lobster|egg\s+whites?|egg\s+yolks?|)"
        R"(eggs?(?!\s*(?:replacer|substitute|free))|meat(?!\s*masala)|keema|kheema|mince|pork|bacon|ham|beef|)"
        R"(salmon|tuna|sardines?|mackerel|anchov\w*|surmai|pomfret|rohu|basa|bombil|gelatine?)\b)",
        {.caseless = true});
    return re;
}

}  // namespace internal

}  // namespace recipes_service
