#include "services/catalog/recipes_service.hpp"
#include "services/catalog/recipes_service_internal.hpp"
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

// ---------------------------------------------------------------- constants

constinit const std::array<MenuCategory, 17> MENU_CATEGORIES = {{
    {"BF", "Breakfast & Tiffin"},
    {"RT", "Rotis & Parathas"},
    {"RC", "Rice, Pulao & Biryani"},
    {"ML", "Millets & Oats"},
    {"DL", "Dal & Legumes"},
    {"SB", "Sabzi & Curries"},
    {"PN", "Paneer & Soya"},
    {"EG", "Egg"},
    {"CH", "Chicken"},
    {"MT", "Mutton & Meat"},
    {"FS", "Fish & Seafood"},
    {"SR", "Salads & Raita"},
    {"SP", "Soups"},
    {"CA", "Chutney, Achar & Dips"},
    {"SN", "Snacks & Starters"},
    {"SW", "Sweets & Desserts"},
    {"BV", "Beverages"},
}};

constinit const std::array<std::string_view, 17> CATEGORY_ORDER = [] {
    std::array<std::string_view, 17> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = MENU_CATEGORIES[i].name;
    return out;
}();

constinit const std::array<std::pair<std::string_view, std::string_view>, 4> SORT_OPTIONS = {{
    {"name", "A\u2013Z"},
    {"protein", "Highest protein"},
    {"kcal_low", "Lowest calorie"},
    {"kcal_high", "Highest calorie"},
}};

namespace internal {

constexpr std::pair<std::string_view, std::string_view> LEGACY_TO_CODE[] = {
    {"Sabzi & Curries", "SB"}, {"Rice Dishes", "RC"},      {"Dal & Legumes", "DL"},
    {"Breads & Rotis", "RT"},  {"Snacks & Starters", "SN"}, {"South Indian", "BF"},
    {"Sweets & Desserts", "SW"}, {"Beverages", "BV"},       {"Salads & Sides", "SR"},
    {"Soups", "SP"},           {"Other", "SB"},
};

constexpr std::pair<std::string_view, std::string_view> CODE_TO_LEGACY[] = {
    {"BF", "South Indian"},      {"RT", "Breads & Rotis"},    {"RC", "Rice Dishes"},
    {"ML", "Other"},             {"DL", "Dal & Legumes"},     {"SB", "Sabzi & Curries"},
    {"PN", "Sabzi & Curries"},   {"EG", "Non-veg Dishes"},    {"CH", "Non-veg Dishes"},
    {"MT", "Non-veg Dishes"},    {"FS", "Non-veg Dishes"},    {"SR", "Salads & Sides"},
    {"SP", "Soups"},             {"CA", "Salads & Sides"},    {"SN", "Snacks & Starters"},
    {"SW", "Sweets & Desserts"}, {"BV", "Beverages"},
};

// "Non-veg Dishes" is split by what the name says, first hit wins.
struct NonVegRule {
    std::string_view code;
    std::array<std::string_view, 8> words;
};
constexpr NonVegRule NON_VEG_RULES[] = {
    {"CH", {"chicken", "murg", "kozhi", "kodi"}},
    {"FS", {"fish", "prawn", "shrimp", "crab", "machli", "machhi", "meen", "jhinga"}},
    {"MT", {"mutton", "lamb", "gosht", "keema", "kheema", "meat"}},
    {"EG", {"egg", "anda", "omelette"}},
};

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

// The per-100 g keys of ingredient search results and line `per100` maps.
constexpr std::array<std::string_view, 5> PER100_KEYS = {"energy", "protein", "carbs", "fat", "fiber"};

constexpr std::size_t SQL_BATCH = 500;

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

using nutrient_values::rounded;
constexpr auto opt_json = nutrient_values::to_json;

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

struct FullLine {
    std::string item;
    std::optional<double> weight_g;
    const MasterRow* master = nullptr;
};

struct FullResult {
    std::array<std::optional<double>, FULL_COUNT> strict;
    std::array<std::optional<double>, FULL_COUNT> partial;
    std::vector<std::string> unknown;
    long long cooked_weight = 0;
    long long serving_weight = 0;
};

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

struct RecipeLineRow {
    long long id = 0;
    std::string item;
    Json qty;
    Json unit;
    std::optional<double> weight_g;
};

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

struct LinesWithMaster {
    std::vector<RecipeLineRow> lines;
    std::unordered_map<std::string, MasterRow> master;
    std::vector<FullLine> full;
};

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

struct RecipeRow {
    long long id = 0;
    std::string name;
    std::string category;
    Json veg;
    std::optional<double> servings;
    std::optional<std::string> prep_time;
    std::optional<std::string> cook_time;
    std::optional<double> yield_factor;
    MacroValues per_serving;
    MacroValues per_100g;
    std::optional<std::string> instructions;
    bool custom = false;
    bool edited = false;
    bool has_curation = false;
    bool curation_hidden = false;
    std::optional<std::string> display_name;
    std::optional<std::string> subtitle;
    std::optional<std::string> menu_cat;
};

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

using namespace internal;

// ---------------------------------------------------------------- menu categories

bool is_menu_code(std::string_view code) {
    return std::any_of(MENU_CATEGORIES.begin(), MENU_CATEGORIES.end(),
                       [&](const MenuCategory& m) { return m.code == code; });
}

namespace {
std::optional<std::string_view> code_of_menu_name(std::string_view name) {
    for (const auto& m : MENU_CATEGORIES)
        if (m.name == name) return m.code;
    return std::nullopt;
}
}  // namespace

std::string menu_code(std::string_view category, std::string_view name) {
    const std::string cat = trim(category);
    if (const auto code = code_of_menu_name(cat)) return std::string(*code);
    if (cat == "Non-veg Dishes") {
        const std::string lower = lower_ascii(std::string(name));
        for (const auto& rule : NON_VEG_RULES)
            for (const auto word : rule.words)
                if (!word.empty() && lower.find(word) != std::string::npos) return std::string(rule.code);
        return "CH";
    }
    for (const auto& [legacy, code] : LEGACY_TO_CODE)
        if (legacy == cat) return std::string(code);
    return "SB";
}

std::string menu_name(std::string_view code) {
    for (const auto& m : MENU_CATEGORIES)
        if (m.code == code) return std::string(m.name);
    return "Sabzi & Curries";
}

std::string legacy_category(std::string_view category, std::optional<std::string_view> menu_cat) {
    const std::string cat = trim(category);
    if (!cat.empty() && !code_of_menu_name(cat)) return cat;
    std::optional<std::string_view> code;
    if (menu_cat && !menu_cat->empty()) code = *menu_cat;
    else code = code_of_menu_name(cat);
    if (code) {
        for (const auto& [c, legacy] : CODE_TO_LEGACY)
            if (c == *code) return std::string(legacy);
    }
    if (!cat.empty()) return cat;
    return "Recipe";
}

// ---------------------------------------------------------------- visibility and naming

bool is_visible(bool has_curation, bool curation_hidden, bool custom, bool edited) {
    return !has_curation || !curation_hidden || custom || edited;
}

VariantName split_variant(std::string_view name) {
    const std::string trimmed = trim(name);
    VariantName plain{trimmed, std::nullopt};
    if (trimmed.empty() || trimmed.back() != ')') return plain;
    std::size_t i = trimmed.size() - 1;  // at ')'
    std::size_t digits_end = i;
    while (i > 0 && trimmed[i - 1] >= '0' && trimmed[i - 1] <= '9') --i;
    const std::size_t digits_begin = i;
    if (digits_begin == digits_end || digits_begin == 0 || trimmed[digits_begin - 1] != '(') return plain;
    const std::string digits = trimmed.substr(digits_begin, digits_end - digits_begin);
    if (digits.size() > 9) return plain;
    const int n = std::stoi(digits);
    if (n <= 1) return plain;
    return {trim(std::string_view(trimmed).substr(0, digits_begin - 1)), n};
}

MenuView menu_view(std::string_view name, std::string_view category, const std::optional<std::string>& display_name,
                   const std::optional<std::string>& subtitle, const std::optional<std::string>& menu_cat) {
    if (display_name && !display_name->empty())
        return {*display_name, subtitle.value_or(""), std::nullopt, menu_name(menu_cat.value_or(""))};
    VariantName v = split_variant(name);
    return {std::move(v.base), "", v.variant, menu_name(menu_code(category, name))};
}

std::string item_key(std::string_view item) { return lower_ascii(trim(item)); }

// ---------------------------------------------------------------- nutrition

StoredMacros compute_stored_macros(const std::vector<LineWeight>& lines, const MasterMacroLookup& lookup,
                                   std::optional<double> servings, std::optional<double> yield_factor) {
    MacroValues total = {0.0, 0.0, 0.0, 0.0, 0.0};
    double raw = 0;
    for (const auto& line : lines) {
        const double g = ingredient_audit_service::edible_grams(line.item, line.weight_g);
        raw += g;
        if (g == 0) continue;  // a zero portion contributes zero, even of an unknown value
        const MacroValues* m = lookup(item_key(line.item));
        for (std::size_t k = 0; k < 5; ++k) {
            if (!total[k]) continue;
            if (!m || !(*m)[k]) total[k] = std::nullopt;
            else *total[k] += *(*m)[k] * g / 100.0;
        }
    }
    double cooked = raw * one_if_zero(yield_factor);
    if (cooked == 0) cooked = 1;
    const double s = one_if_zero(servings);
    StoredMacros out;
    for (std::size_t k = 0; k < 5; ++k) {
        if (!total[k]) continue;
        out.per_serving[k] = numbers::round_half_even(*total[k] / s, 1);
        out.per_100g[k] = numbers::round_half_even(*total[k] * 100.0 / cooked, 1);
    }
    out.total_raw_weight_g = numbers::round_half_even(raw, 1);
    out.estimated_cooked_weight_g = numbers::round_half_even(cooked, 1);
    return out;
}

void recompute_stored_macros(SQLite::Database& conn, long long recipe_id) {
    const Json row = rows::query_one(conn, "SELECT servings, yield_factor FROM recipes WHERE id = ?", {recipe_id});
    if (row.is_null()) return;
    const auto data = read_lines_with_master(conn, recipe_id);
    std::vector<LineWeight> lines;
    lines.reserve(data.lines.size());
    for (const auto& l : data.lines) lines.push_back({l.item, l.weight_g});
    std::unordered_map<std::string, MacroValues> macros;
    for (const auto& [key, m] : data.master) macros.emplace(key, macros_of(m));
    const auto lookup = [&](const std::string& key) -> const MacroValues* {
        const auto it = macros.find(key);
        return it == macros.end() ? nullptr : &it->second;
    };
    const auto opt = [](const Json& v) -> std::optional<double> {
        if (v.is_number()) return v.get<double>();
        return std::nullopt;
    };
    write_stored_macros(conn, recipe_id,
                        compute_stored_macros(lines, lookup, opt(row["servings"]), opt(row["yield_factor"])));
}

Json full_nutrition_100g(SQLite::Database& conn, long long recipe_id) {
    const Json row = rows::query_one(conn, "SELECT servings, yield_factor FROM recipes WHERE id = ?", {recipe_id});
    if (row.is_null()) return nullptr;
    const auto data = read_lines_with_master(conn, recipe_id);
    const auto opt = [](const Json& v) -> std::optional<double> {
        if (v.is_number()) return v.get<double>();
        return std::nullopt;
    };
    const FullResult full = compute_full(data.full, opt(row["servings"]), opt(row["yield_factor"]));
    Json unknown = Json::array();
    for (const auto& k : full.unknown) unknown.push_back(k);
    return {{"strict", values_map(full.strict)},
            {"partial", values_map(full.partial)},
            {"unknown", std::move(unknown)},
            {"cooked_weight", full.cooked_weight},
            {"serving_weight", full.serving_weight}};
}


Json get_recipe(long long id) {
    auto conn = data_store::get_conn();
    return detail_model(*conn, id);
}

// ---------------------------------------------------------------- vegetarian flags

bool name_is_non_veg(std::string_view name) {
    const std::string cleaned = name_exemptions().replace_all(name, "");
    return name_words().search(cleaned);
}

bool item_is_non_veg(std::string_view item) { return item_words().search(item); }

int fix_catalog_veg_flags(SQLite::Database& conn) {
    constexpr const char* CANDIDATES =
        "r.veg = 1 AND (r.source IS NULL OR r.source <> 'Custom') AND COALESCE(r.edited, 0) = 0";
    std::unordered_set<long long> flagged;
    {
        SQLite::Statement st(conn, std::string("SELECT r.id, r.name FROM recipes r WHERE ") + CANDIDATES);
        while (st.executeStep()) {
            if (name_is_non_veg(col_text(st.getColumn(1)).value_or(""))) flagged.insert(st.getColumn(0).getInt64());
        }
    }
    {
        // Many recipes share their items (salt, onion, oil): test each distinct text once.
        std::unordered_map<std::string, bool> verdicts;
        SQLite::Statement st(conn, std::string("SELECT l.recipe_id, l.item FROM recipe_lines l JOIN recipes r ON "
                                               "r.id = l.recipe_id WHERE ") +
                                       CANDIDATES);
        while (st.executeStep()) {
            const long long id = st.getColumn(0).getInt64();
            if (flagged.count(id)) continue;
            const std::string item = col_text(st.getColumn(1)).value_or("");
            auto it = verdicts.find(item);
            if (it == verdicts.end()) it = verdicts.emplace(item, item_is_non_veg(item)).first;
            if (it->second) flagged.insert(id);
        }
    }
    std::vector<long long> ids(flagged.begin(), flagged.end());
    std::sort(ids.begin(), ids.end());
    int changed = 0;
    for (std::size_t start = 0; start < ids.size(); start += SQL_BATCH) {
        const std::size_t n = std::min(SQL_BATCH, ids.size() - start);
        SQLite::Statement st(conn, "UPDATE recipes SET veg = 0 WHERE veg = 1 AND id IN (" + placeholders(n) + ")");
        for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), static_cast<std::int64_t>(ids[start + i]));
        changed += st.exec();
    }
    return changed;
}

// ---------------------------------------------------------------- editing

Json save_recipe(long long id, const Json& lines) {
    auto conn = data_store::get_conn();
    {
        SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
        const Json row =
            rows::query_one(*conn, "SELECT servings, yield_factor, original_json FROM recipes WHERE id = ?", {id});
        if (row.is_null()) return nullptr;
        const auto number = [](const Json& v) -> std::optional<double> {
            if (v.is_number()) return v.get<double>();
            return std::nullopt;
        };
        const Json& original = row["original_json"];
        if (!original.is_string() || original.get<std::string>().empty()) {
            const Json snap = snapshot_of_current(*conn, id, number(row["servings"]), number(row["yield_factor"]));
            rows::exec(*conn, "UPDATE recipes SET original_json = ? WHERE id = ?", {dump(snap), id});
        }
        rows::exec(*conn, "DELETE FROM recipe_lines WHERE recipe_id = ?", {id});
        long long seq = 0;
        if (lines.is_array()) {
            for (const auto& el : lines) {
                if (!el.is_object()) continue;
                const std::string item = trim(text_of(member(el, "item")));
                double weight = number_of(member(el, "weight_g")).value_or(0.0);
                if (weight < 0) weight = 0;
                if (item.empty() || weight == 0) continue;
                master_lookup_or_insert(*conn, item, member(el, "per100"));
                insert_line(*conn, id, seq++, item, qty_of(member(el, "qty")), trim(text_of(member(el, "unit"))),
                            numbers::round_half_even(weight, 2));
            }
        }
        rows::exec(*conn, "UPDATE recipes SET edited = 1 WHERE id = ?", {id});
        recompute_stored_macros(*conn, id);
        tx.commit();
    }
    return detail_model(*conn, id);
}

Json reset_recipe(long long id) {
    auto conn = data_store::get_conn();
    {
        SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
        const Json row = rows::query_one(*conn, "SELECT original_json FROM recipes WHERE id = ?", {id});
        if (row.is_null()) return nullptr;
        Json snap = Json::object();
        if (row["original_json"].is_string()) {
            snap = parse_json(row["original_json"].get<std::string>());
            if (!snap.is_object()) snap = Json::object();
        }
        const Json& snap_lines = member(snap, "lines");
        if (!snap_lines.is_array() || snap_lines.empty()) return detail_model(*conn, id);
        const auto one = [](const Json& v) {
            const auto n = number_of(v);
            return (!n || *n == 0) ? 1.0 : *n;
        };
        rows::exec(*conn, "DELETE FROM recipe_lines WHERE recipe_id = ?", {id});
        rows::exec(*conn, "UPDATE recipes SET servings = ?, yield_factor = ?, edited = 1 WHERE id = ?",
                   {one(member(snap, "servings")), one(member(snap, "yield_factor")), id});
        long long seq = 0;
        for (const auto& l : snap_lines) {
            if (!l.is_object()) continue;
            const Json& item = member(l, "item");
            insert_line(*conn, id, seq++, item.is_string() ? item.get<std::string>() : text_of(item),
                        member(l, "qty"), member(l, "unit"), member(l, "weight_g"));
        }
        recompute_stored_macros(*conn, id);
        tx.commit();
    }
    return detail_model(*conn, id);
}

bool delete_recipe(long long id) {
    auto conn = data_store::get_conn();
    return rows::exec(*conn, "DELETE FROM recipes WHERE id = ?", {id}) > 0;
}

Json search_ingredients(const std::string& query, int limit) {
    const std::string q = trim(query);
    Json out = Json::array();
    if (q.empty() || limit <= 0) return out;
    auto conn = data_store::get_conn();
    std::unordered_set<std::string> seen;
    const auto collect = [&](const std::string& sql) {
        SQLite::Statement st(*conn, sql);
        st.bind(1, "%" + q + "%");
        st.bind(2, q + "%");
        st.bind(3, limit);
        while (st.executeStep() && static_cast<int>(out.size()) < limit) {
            const std::string name = col_text(st.getColumn(0)).value_or("");
            const std::string key = item_key(name);
            if (key.empty() || !seen.insert(key).second) continue;
            Json row = {{"name", name}, {"source", col_json(st.getColumn(1))}};
            for (std::size_t k = 0; k < 5; ++k)
                row[std::string(PER100_KEYS[k])] = opt_json(rounded(col_double(st.getColumn(static_cast<int>(2 + k))), 2));
            out.push_back(std::move(row));
        }
    };
    // Names that start with the query first, then shorter names: the closest match leads.
    collect(
        "SELECT name, source, energy_kcal, protein_g, carbs_g, fat_g, fiber_g FROM recipe_ingredients_master "
        "WHERE name LIKE ?1 ORDER BY CASE WHEN name LIKE ?2 THEN 0 ELSE 1 END, length(name), name LIMIT ?3");
    if (static_cast<int>(out.size()) < limit) {
        collect(
            "SELECT name, source, calories, protein_g, carbs_g, fat_g, fiber_g FROM ingredients "
            "WHERE name LIKE ?1 ORDER BY CASE WHEN name LIKE ?2 THEN 0 ELSE 1 END, length(name), name LIMIT ?3");
    }
    return out;
}

Json create_recipe(const Json& payload) {
    if (!payload.is_object()) return {{"error", "Invalid data."}};
    const std::string name = trim(text_of(member(payload, "name")));
    if (name.empty()) return {{"error", "Please enter a recipe name."}};
    if (form_values::char_count(name) > 200) return {{"error", "The recipe name can be at most 200 characters."}};

    struct Usable {
        std::string item;
        Json qty;
        std::string unit;
        double grams;
        const Json* per100;
    };
    std::vector<Usable> usable;
    if (const Json& ingredients = member(payload, "ingredients"); ingredients.is_array()) {
        for (const auto& el : ingredients) {
            if (!el.is_object()) continue;
            const std::string item = trim(text_of(member(el, "item")));
            const auto grams = number_of(member(el, "grams"));
            if (item.empty() || !grams || *grams <= 0) continue;
            usable.push_back({item, qty_of(member(el, "qty")), trim(text_of(member(el, "unit"))),
                              numbers::round_half_even(*grams, 2), &member(el, "per100")});
        }
    }
    if (usable.empty()) return {{"error", "Add at least one ingredient with grams."}};

    long long servings = 1;
    if (const Json& s = member(payload, "servings"); s.is_number()) {
        const double d = s.get<double>();
        if (std::isfinite(d) && std::abs(d) < 1e15) servings = static_cast<std::int64_t>(std::trunc(d));
    } else if (s.is_string()) {
        servings = numbers::parse_int(s.get<std::string>()).value_or(1);
    } else if (s.is_boolean()) {
        servings = s.get<bool>() ? 1 : 0;
    }
    if (servings < 1) servings = 1;
    const std::string veg_text = text_of(member(payload, "veg"));
    const int veg = (veg_text == "0" || veg_text == "false" || veg_text == "False") ? 0 : 1;
    std::string category = trim(text_of(member(payload, "category")));
    if (category.empty()) category = "Other";
    Json instructions = Json::array();
    if (const Json& steps = member(payload, "instructions"); steps.is_array()) {
        for (const auto& step : steps) {
            std::string text = trim(text_of(step));
            if (!text.empty()) instructions.push_back(std::move(text));
        }
    }

    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    std::vector<LineWeight> lines;
    std::unordered_map<std::string, MacroValues> macros;
    for (const auto& u : usable) {
        if (auto found = master_lookup_or_insert(*conn, u.item, *u.per100)) macros[item_key(u.item)] = *found;
        lines.push_back({u.item, u.grams});
    }
    const auto lookup = [&](const std::string& key) -> const MacroValues* {
        const auto it = macros.find(key);
        return it == macros.end() ? nullptr : &it->second;
    };
    const StoredMacros m = compute_stored_macros(lines, lookup, static_cast<double>(servings), 1.0);

    const std::string base_key = lower_ascii(name);
    std::string key = base_key;
    std::string stored_name = name;
    for (long long n = 2; !rows::query_one(*conn, "SELECT 1 FROM recipes WHERE name_key = ?", {key}).is_null(); ++n) {
        key = base_key + "-" + std::to_string(n);
        stored_name = name + " (" + std::to_string(n) + ")";
    }

    SQLite::Statement ins(*conn,
                          "INSERT INTO recipes (name, name_key, category, veg, servings, prep_time, cook_time, "
                          "yield_factor, total_raw_weight_g, estimated_cooked_weight_g, energy_kcal, protein_g, "
                          "carbs_g, fat_g, fiber_g, energy_kcal_100g, protein_g_100g, carbs_g_100g, fat_g_100g, "
                          "fiber_g_100g, instructions, source, edited) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'Custom', 0)");
    ins.bind(1, stored_name);
    ins.bind(2, key);
    ins.bind(3, category);
    ins.bind(4, veg);
    ins.bind(5, static_cast<std::int64_t>(servings));
    ins.bind(6, trim(text_of(member(payload, "prep_time"))));
    ins.bind(7, trim(text_of(member(payload, "cook_time"))));
    ins.bind(8, m.total_raw_weight_g);
    ins.bind(9, m.estimated_cooked_weight_g);
    for (int i = 0; i < 5; ++i) {
        bind_opt(ins, 10 + i, m.per_serving[i]);
        bind_opt(ins, 15 + i, m.per_100g[i]);
    }
    ins.bind(20, dump(instructions));
    ins.exec();
    const long long id = conn->getLastInsertRowid();

    Json snap_lines = Json::array();
    long long seq = 0;
    for (const auto& u : usable) {
        insert_line(*conn, id, seq++, u.item, u.qty, u.unit, u.grams);
        snap_lines.push_back({{"item", u.item}, {"qty", u.qty}, {"unit", u.unit}, {"weight_g", u.grams}});
    }
    const Json snap = {{"servings", servings}, {"yield_factor", 1}, {"lines", std::move(snap_lines)}};
    rows::exec(*conn, "UPDATE recipes SET original_json = ? WHERE id = ?", {dump(snap), id});
    tx.commit();
    return {{"id", id}};
}

// ---------------------------------------------------------------- recipe to dish

Json materialize_as_dish(long long recipe_id) {
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    const auto recipe = read_recipe(*conn, recipe_id);
    if (!recipe) return nullptr;
    const RecipeRow& r = *recipe;
    const auto data = read_lines_with_master(*conn, recipe_id);
    const FullResult full = compute_full(data.full, r.servings, r.yield_factor);
    const double serving_weight = static_cast<double>(full.serving_weight);
    const double factor = serving_weight == 0 ? 0.0 : serving_weight / 100.0;

    std::string name;
    if (r.display_name && !r.display_name->empty()) {
        name = *r.display_name;
    } else {
        const VariantName v = split_variant(r.name);
        name = v.variant ? v.base + " (Recipe " + std::to_string(*v.variant) + ")" : v.base;
    }
    const std::string serving_desc =
        full.serving_weight == 0 ? std::string("1 serving")
                                 : "1 serving (~" + std::to_string(full.serving_weight) + " g)";
    const double serving_grams = full.serving_weight == 0 ? 100.0 : numbers::round_half_even(serving_weight, 1);
    std::string category = legacy_category(
        r.category, r.menu_cat ? std::optional<std::string_view>(*r.menu_cat) : std::optional<std::string_view>());
    if (category.empty()) category = "Recipe";

    // Dish column -> value, in the order the entry's nutrition lists them.
    std::vector<std::pair<std::string, std::optional<double>>> values;
    for (std::size_t k = 0; k < 5; ++k)
        values.emplace_back(std::string(nutrients::RECIPE_MACROS_TO_DISH[k].second), rounded(r.per_serving[k], 1));
    for (const auto& [recipe_key, dish_key] : nutrients::RECIPE_TO_DISH) {
        const auto& strict = full.strict[full_index(recipe_key)];
        values.emplace_back(std::string(dish_key),
                            strict ? std::optional<double>(numbers::round_half_even(*strict * factor, 3)) : std::nullopt);
    }

    // Dish columns come from our own nutrient tables, never from input.
    std::string insert_cols = "name, veg, serving_desc, serving_grams, category, recipe_ref, meal_type, source";
    std::string insert_marks = "?, ?, ?, ?, ?, ?, 'any', 'Recipe'";
    std::string update_sets =
        "name = ?, veg = ?, serving_desc = ?, serving_grams = ?, category = ?, recipe_ref = ?, meal_type = 'any', "
        "source = 'Recipe'";
    for (const auto& [col, v] : values) {
        insert_cols += ", " + col;
        insert_marks += ", ?";
        update_sets += ", " + col + " = ?";
    }
    const auto bind_values = [&](SQLite::Statement& st) {
        int i = 1;
        st.bind(i++, name);
        bind_json_scalar(st, i++, r.veg);
        st.bind(i++, serving_desc);
        st.bind(i++, serving_grams);
        st.bind(i++, category);
        st.bind(i++, static_cast<std::int64_t>(recipe_id));
        for (const auto& [col, v] : values) bind_opt(st, i++, v);
        return i;
    };

    Json existing = rows::query_one(*conn, "SELECT id FROM dishes WHERE recipe_ref = ?", {recipe_id});
    long long dish_id = 0;
    if (existing.is_null()) {
        try {
            SQLite::Statement ins(*conn, "INSERT INTO dishes (" + insert_cols + ") VALUES (" + insert_marks + ")");
            bind_values(ins);
            ins.exec();
            dish_id = conn->getLastInsertRowid();
        } catch (const SQLite::Exception& e) {
            // Another request made this recipe's dish first: refresh that one instead.
            if (!is_unique_violation(e)) throw;
            existing = rows::query_one(*conn, "SELECT id FROM dishes WHERE recipe_ref = ?", {recipe_id});
            if (existing.is_null()) throw;
        }
    }
    if (!existing.is_null()) {
        dish_id = existing["id"].get<long long>();
        SQLite::Statement up(*conn, "UPDATE dishes SET " + update_sets + " WHERE id = ?");
        const int next = bind_values(up);
        up.bind(next, static_cast<std::int64_t>(dish_id));
        up.exec();
    }
    tx.commit();

    Json nutrition = Json::object();
    for (const auto& [col, v] : values) nutrition[col] = opt_json(v);
    return {{"id", dish_id},
            {"name", name},
            {"veg", r.veg},
            {"serving_desc", serving_desc},
            {"serving_grams", serving_grams},
            {"nutrition_basis", "per_serving"},
            {"meal_type", "any"},
            {"category", category},
            {"seasoning", false},
            {"nutrition", std::move(nutrition)}};
}

}  // namespace recipes_service
