#include "services/catalog/recipes_service.hpp"
#include "services/catalog/recipes_service_internal.hpp"
#include "common/form_values.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "db/catalog_cache.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "nutrition/nutrient_values.hpp"
#include "nutrition/nutrients.hpp"
#include "services/catalog/ingredient_audit_service.hpp"

// The recipe library list: the library read once per catalog revision, search, sorting,
// category counts and paging.
namespace recipes_service {

using namespace internal;

// ---------------------------------------------------------------- library listing

namespace {

struct LightRecipe {
    long long id = 0;
    std::string name;
    Json veg;
    std::optional<double> servings;
    MacroValues macros;
    bool curation_hidden = false;
    bool edited = false;  // the dietitian changed a shipped recipe
    std::string display_name;
    std::string subtitle;
    std::optional<int> variant;
    std::size_t category = 0;  // index into MENU_CATEGORIES
    // Case-folded display name, subtitle and name, for search and sorting.
    std::string folded_display, folded_subtitle, folded_name;
};

struct Library {
    std::vector<LightRecipe> recipes;
    long long hidden_total = 0;
};

std::size_t menu_index(std::string_view code) {
    for (std::size_t i = 0; i < MENU_CATEGORIES.size(); ++i)
        if (MENU_CATEGORIES[i].code == code) return i;
    return 5;  // SB, the name menu_name gives an unknown code
}

// The listing reads every recipe on each request, so it talks to SQLite directly: one type
// check per column and no per-column wrapper objects.
struct RawStatement {
    sqlite3* db;
    sqlite3_stmt* st = nullptr;
    RawStatement(SQLite::Database& conn, const std::string& sql) : db(conn.getHandle()) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw SQLite::Exception(db, sqlite3_errcode(db));
    }
    ~RawStatement() { sqlite3_finalize(st); }
    RawStatement(const RawStatement&) = delete;
    RawStatement& operator=(const RawStatement&) = delete;

    bool step() {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw SQLite::Exception(db, rc);
    }
    bool is_null(int i) const { return sqlite3_column_type(st, i) == SQLITE_NULL; }
    long long int_or(int i, long long fallback) const {
        return sqlite3_column_type(st, i) == SQLITE_NULL ? fallback : sqlite3_column_int64(st, i);
    }
    std::optional<double> number(int i) const {
        switch (sqlite3_column_type(st, i)) {
            case SQLITE_NULL: return std::nullopt;
            case SQLITE_BLOB: return std::nullopt;
            case SQLITE_TEXT: return numbers::parse_double(text(i));
            default: return sqlite3_column_double(st, i);
        }
    }
    std::string text(int i) const {
        const auto* p = sqlite3_column_text(st, i);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
                 : std::string();
    }
    std::optional<std::string> opt_text(int i) const {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
        return text(i);
    }
    Json json(int i) const {
        switch (sqlite3_column_type(st, i)) {
            case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(st, i));
            case SQLITE_FLOAT: return sqlite3_column_double(st, i);
            case SQLITE_NULL: return nullptr;
            default: return text(i);
        }
    }
};

Library read_library(SQLite::Database& conn, bool show_all) {
    Library lib;
    RawStatement st(conn,
                    "SELECT r.id, r.name, r.category, r.veg, r.servings, r.energy_kcal, r.protein_g, r.carbs_g, "
                    "r.fat_g, r.fiber_g, r.source = 'Custom', r.edited, rc.recipe_id IS NOT NULL, rc.hidden, "
                    "rc.display_name, rc.subtitle, rc.menu_cat FROM recipes r " +
                        std::string(CURATION_JOIN));
    while (st.step()) {
        const bool has_curation = st.int_or(12, 0) != 0;
        const bool hidden = st.int_or(13, 0) != 0;
        const bool custom = st.int_or(10, 0) != 0;
        const bool edited = st.int_or(11, 0) != 0;
        const bool visible = is_visible(has_curation, hidden, custom, edited);
        if (!visible) ++lib.hidden_total;
        if (!visible && !show_all) continue;
        LightRecipe& r = lib.recipes.emplace_back();
        r.id = sqlite3_column_int64(st.st, 0);
        r.name = st.text(1);
        r.veg = st.json(3);
        r.servings = st.number(4);
        for (int i = 0; i < 5; ++i) r.macros[i] = st.number(5 + i);
        r.curation_hidden = hidden;
        r.edited = edited && !custom;
        std::string display = st.text(14);
        if (!display.empty()) {
            r.display_name = std::move(display);
            r.subtitle = st.text(15);
            r.category = menu_index(st.text(16));
        } else {
            VariantName v = split_variant(r.name);
            r.display_name = std::move(v.base);
            r.variant = v.variant;
            r.category = menu_index(menu_code(st.text(2), r.name));
        }
        r.folded_display = casefold(r.display_name);
        r.folded_subtitle = casefold(r.subtitle);
        r.folded_name = casefold(r.name);
    }
    return lib;
}

// The library changes only with the catalog; reading and naming every recipe took most of a
// list request.
std::shared_ptr<const Library> library(bool show_all) {
    return catalog_cache::get<Library>(show_all ? "recipe_library_all" : "recipe_library_visible",
                                       [show_all](SQLite::Database& c) { return read_library(c, show_all); });
}

std::string_view category_name(const LightRecipe& r) { return MENU_CATEGORIES[r.category].name; }

Json facets_of(const std::vector<LightRecipe>& recipes) {
    std::array<long long, MENU_CATEGORIES.size()> counts{};
    for (const auto& r : recipes) ++counts[r.category];
    Json out = Json::array();
    for (std::size_t i = 0; i < counts.size(); ++i)
        if (counts[i] > 0) out.push_back(Json::array({MENU_CATEGORIES[i].name, counts[i]}));
    return out;
}

// Per-serving subtotals of the macros a card's recipe has no stored value for, from the
// lines that know them: key index -> value.
std::unordered_map<long long, std::array<std::optional<double>, 5>> known_subtotals(
    SQLite::Database& conn, const std::vector<const LightRecipe*>& cards) {
    std::unordered_map<long long, std::array<std::optional<double>, 5>> out;
    std::vector<long long> ids;
    std::unordered_map<long long, const LightRecipe*> by_id;
    for (const auto* r : cards) {
        if (std::all_of(r->macros.begin(), r->macros.end(), [](const auto& v) { return v.has_value(); })) continue;
        ids.push_back(r->id);
        by_id[r->id] = r;
    }
    if (ids.empty()) return out;
    struct Line {
        long long recipe_id;
        std::string item;
        std::optional<double> weight;
        std::string key;
    };
    std::vector<Line> lines;
    SQLite::Statement st(conn, "SELECT recipe_id, item, weight_g FROM recipe_lines WHERE recipe_id IN (" +
                                   placeholders(ids.size()) + ")");
    for (std::size_t i = 0; i < ids.size(); ++i) st.bind(static_cast<int>(i + 1), static_cast<std::int64_t>(ids[i]));
    std::vector<std::string> keys;
    while (st.executeStep()) {
        Line l{st.getColumn(0).getInt64(), col_text(st.getColumn(1)).value_or(""), col_double(st.getColumn(2)), {}};
        l.key = item_key(l.item);
        keys.push_back(l.key);
        lines.push_back(std::move(l));
    }
    const auto master = load_master_rows(conn, keys);
    std::unordered_map<long long, std::array<std::optional<double>, 5>> sums;
    for (const auto& l : lines) {
        const auto it = master.find(l.key);
        if (it == master.end()) continue;
        const double g = ingredient_audit_service::edible_grams(l.item, l.weight);
        if (g == 0) continue;
        const LightRecipe* r = by_id[l.recipe_id];
        auto& sum = sums[l.recipe_id];
        for (std::size_t k = 0; k < 5; ++k) {
            if (r->macros[k]) continue;
            const auto& v = it->second.v[MACRO_FULL_INDEX[k]];
            if (!v) continue;
            sum[k] = sum[k].value_or(0.0) + *v * g / 100.0;
        }
    }
    for (auto& [id, sum] : sums) {
        const double s = one_if_zero(by_id[id]->servings);
        for (auto& v : sum)
            if (v) *v /= s;
        out[id] = sum;
    }
    return out;
}

// The subtotals depend only on the catalog and reading them was half of a library page, so each
// card's are kept per catalog revision; a page reads only the recipes not shown before.
struct KeptSubtotals {
    mutable std::mutex mu;
    mutable std::unordered_map<long long, std::optional<std::array<std::optional<double>, 5>>> by_recipe;
};

std::unordered_map<long long, std::array<std::optional<double>, 5>> kept_subtotals(
    SQLite::Database& conn, const std::vector<const LightRecipe*>& cards) {
    const auto kept = std::static_pointer_cast<const KeptSubtotals>(catalog_cache::get_erased(
        "recipe_library_subtotals",
        [](SQLite::Database&) -> std::shared_ptr<const void> { return std::make_shared<const KeptSubtotals>(); }));
    std::unordered_map<long long, std::array<std::optional<double>, 5>> out;
    std::vector<const LightRecipe*> missing;
    {
        std::lock_guard lock(kept->mu);
        for (const auto* r : cards) {
            const auto it = kept->by_recipe.find(r->id);
            if (it == kept->by_recipe.end()) missing.push_back(r);
            else if (it->second) out[r->id] = *it->second;
        }
    }
    if (missing.empty()) return out;
    auto found = known_subtotals(conn, missing);
    std::lock_guard lock(kept->mu);
    for (const auto* r : missing) {
        const auto it = found.find(r->id);
        if (it == found.end()) {
            kept->by_recipe[r->id] = std::nullopt;
            continue;
        }
        kept->by_recipe[r->id] = it->second;
        out[r->id] = it->second;
    }
    return out;
}

}  // namespace

Json list_recipes(const std::string& search_in, const std::string& category_in, const std::string& page_in,
                  const std::string& sort_in, bool show_all) {
    const std::string search = trim(search_in);
    const std::string category = trim(category_in);
    std::string sort = sort_in;
    if (std::none_of(SORT_OPTIONS.begin(), SORT_OPTIONS.end(), [&](const auto& o) { return o.first == sort; }))
        sort = "name";
    long long page = numbers::parse_int(page_in).value_or(1);
    if (page < 1) page = 1;

    auto conn = data_store::get_conn();
    const auto cached = library(show_all);
    const Library& lib = *cached;
    const Json facets = facets_of(lib.recipes);
    const long long grand_total = static_cast<long long>(lib.recipes.size());

    const bool by_category = !category.empty() && lower_ascii(category) != "all";
    const std::vector<std::string> words = split_words(casefold(search));
    struct Item {
        const LightRecipe* r;
        std::string sort_name;
    };
    std::vector<Item> items;
    for (const auto& r : lib.recipes) {
        if (by_category && category_name(r) != category) continue;
        if (!words.empty()) {
            // Words hold no blanks, so testing the three parts one by one is the same as testing
            // them joined by blanks.
            const auto found = [&](const std::string& w) {
                return r.folded_display.find(w) != std::string::npos ||
                       r.folded_subtitle.find(w) != std::string::npos || r.folded_name.find(w) != std::string::npos;
            };
            if (!std::all_of(words.begin(), words.end(), found)) continue;
        }
        items.push_back({&r, r.folded_display});
    }

    const auto value = [](const Item& i, int k) { return i.r->macros[k].value_or(0.0); };
    if (sort == "protein") {
        std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
            if (value(a, 1) != value(b, 1)) return value(a, 1) > value(b, 1);
            return a.sort_name < b.sort_name;
        });
    } else if (sort == "kcal_low") {
        std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
            if (value(a, 0) != value(b, 0)) return value(a, 0) < value(b, 0);
            return a.sort_name < b.sort_name;
        });
    } else if (sort == "kcal_high") {
        std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
            if (value(a, 0) != value(b, 0)) return value(a, 0) > value(b, 0);
            return a.sort_name < b.sort_name;
        });
    } else {
        std::stable_sort(items.begin(), items.end(),
                         [](const Item& a, const Item& b) { return a.sort_name < b.sort_name; });
    }

    const long long total = static_cast<long long>(items.size());
    const long long pages = std::max<long long>(1, (total + PAGE_SIZE - 1) / PAGE_SIZE);
    page = std::min(page, pages);
    const long long offset = (page - 1) * PAGE_SIZE;
    const long long end = std::min(offset + PAGE_SIZE, total);

    std::vector<const LightRecipe*> cards;
    for (long long i = offset; i < end; ++i) cards.push_back(items[static_cast<std::size_t>(i)].r);
    const auto subtotals = kept_subtotals(*conn, cards);

    Json recipes = Json::array();
    for (const auto* r : cards) {
        Json card = {{"id", r->id},
                     {"name", r->name},
                     {"display_name", r->display_name},
                     {"subtitle", r->subtitle},
                     {"variant", r->variant ? Json(*r->variant) : Json(nullptr)},
                     {"hidden", r->curation_hidden},
                     {"edited", r->edited},
                     {"category", category_name(*r)},
                     {"veg", r->veg},
                     {"servings", one_if_zero(r->servings)}};
        Json partial = Json::array();
        const auto sub = subtotals.find(r->id);
        for (std::size_t k = 0; k < 5; ++k) {
            const std::string key(MACRO_SHORT[k]);
            card[key] = whole(r->macros[k]);
            if (!r->macros[k] && sub != subtotals.end() && sub->second[k]) {
                card[key] = whole(sub->second[k]);
                partial.push_back(key);
            }
        }
        card["partial"] = std::move(partial);
        recipes.push_back(std::move(card));
    }

    Json sort_options = Json::array();
    for (const auto& [key, label] : SORT_OPTIONS) sort_options.push_back(Json::array({key, label}));
    return {{"recipes", std::move(recipes)},
            {"facets", facets},
            {"grand_total", grand_total},
            {"total", total},
            {"page", page},
            {"pages", pages},
            {"range_lo", total == 0 ? 0 : offset + 1},
            {"range_hi", end},
            {"search", search},
            {"active_category", category.empty() ? std::string("all") : category},
            {"sort", sort},
            {"sort_options", std::move(sort_options)},
            {"show_all", show_all},
            {"hidden_total", lib.hidden_total}};
}

std::pair<Json, long long> category_facets(bool show_all) {
    const auto lib = library(show_all);
    return {facets_of(lib->recipes), static_cast<std::int64_t>(lib->recipes.size())};
}

}  // namespace recipes_service
