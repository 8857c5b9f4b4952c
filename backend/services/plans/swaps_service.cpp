#include "services/plans/swaps_service.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "nutrition/servable.hpp"
#include "services/clients/clients_service.hpp"
#include "services/plans/plans_service.hpp"
#include "services/plans/recommendations_service.hpp"

namespace swaps_service {

namespace {

constexpr double ENERGY_TOLERANCE = 0.10;

struct Food {
    long long id = 0;
    std::string name;
    bool veg = false;
    std::string category;
    std::string serving_desc;
    std::optional<double> serving_grams;
    bool per_100g = false;
    std::optional<long long> recipe_ref;
    std::optional<long long> ingredient_ref;  // a food of the ingredient tables, served per 100 g
    // Per serving (per 100 g for a per-100 g food).
    std::optional<double> kcal, protein, carbs, fat;
};

constexpr const char* FOOD_COLUMNS =
    "id, name, veg, category, serving_desc, serving_grams, source, ingredient_ref, recipe_ref, calories, protein_g, "
    "carbs_g, fat_g";

std::optional<double> number_at(SQLite::Statement& st, int i) {
    const auto c = st.getColumn(i);
    if (!(c.isInteger() || c.isFloat())) return std::nullopt;
    const double v = c.getDouble();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

Food read_food(SQLite::Statement& st) {
    Food f;
    f.id = st.getColumn(0).getInt64();
    f.name = st.getColumn(1).isText() ? st.getColumn(1).getString() : std::string();
    f.veg = st.getColumn(2).isInteger() && st.getColumn(2).getInt64() != 0;
    f.category = st.getColumn(3).isText() ? text::trim(st.getColumn(3).getString()) : std::string();
    f.serving_desc = st.getColumn(4).isText() ? st.getColumn(4).getString() : std::string();
    f.serving_grams = number_at(st, 5);
    f.per_100g = !st.getColumn(7).isNull() || (st.getColumn(6).isText() && st.getColumn(6).getString() == "INDB");
    if (st.getColumn(7).isInteger()) f.ingredient_ref = st.getColumn(7).getInt64();
    if (st.getColumn(8).isInteger()) f.recipe_ref = st.getColumn(8).getInt64();
    f.kcal = number_at(st, 9);
    f.protein = number_at(st, 10);
    f.carbs = number_at(st, 11);
    f.fat = number_at(st, 12);
    return f;
}

std::optional<double> base_grams(const Food& f) {
    if (f.per_100g) return 100.0;
    if (f.serving_grams && *f.serving_grams > 0) return f.serving_grams;
    return std::nullopt;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

struct Measure {
    std::string label;
    double grams = 0;
    std::string unit;
    std::vector<std::string> categories;  // lower case
    servable::Step step{0.5, 0.5};
};

std::vector<Measure> read_measures(SQLite::Database& conn) {
    std::vector<Measure> out;
    SQLite::Statement st(conn,
                         "SELECT label, grams, unit, applies_to FROM portions WHERE active IS NULL OR active != 0 "
                         "ORDER BY sort_order, id");
    while (st.executeStep()) {
        Measure m;
        m.label = st.getColumn(0).isText() ? text::trim(st.getColumn(0).getString()) : std::string();
        const auto g = number_at(st, 1);
        m.unit = st.getColumn(2).isText() ? lower(text::trim(st.getColumn(2).getString())) : std::string("g");
        if (m.label.empty() || !g || *g <= 0 || (m.unit != "g" && m.unit != "ml")) continue;
        m.grams = *g;
        m.step = servable::step_for_measure(m.label);
        const std::string cats = st.getColumn(3).isText() ? st.getColumn(3).getString() : std::string();
        std::size_t start = 0;
        while (start <= cats.size()) {
            const std::size_t comma = cats.find(',', start);
            const std::string part = lower(text::trim(cats.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
            if (!part.empty()) m.categories.push_back(part);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        out.push_back(std::move(m));
    }
    return out;
}

// A portion as the plan stores it: a household-measure snapshot.
struct Portion {
    std::string label;
    double quantity = 0;
    double grams_each = 0;
    std::string unit = "g";
    int preference = 0;  // lower is preferred among equally close portions
    double total() const { return quantity * grams_each; }
};

// The servable portion of `f` whose energy comes closest to `target_kcal`.
std::optional<Portion> closest_portion(const Food& f, double target_kcal, const std::vector<Measure>& measures) {
    const auto base = base_grams(f);
    if (!base || !f.kcal || *f.kcal <= 0) return std::nullopt;
    const double kcal_per_gram = *f.kcal / *base;
    std::optional<Portion> best;
    double best_gap = 0;
    auto consider = [&](Portion p) {
        if (!(p.total() > 0) || p.total() > 50000) return;
        const double gap = std::fabs(p.total() * kcal_per_gram - target_kcal);
        if (!best || gap < best_gap - 1e-9 || (std::fabs(gap - best_gap) <= 1e-9 && p.preference < best->preference)) {
            best = p;
            best_gap = gap;
        }
    };
    // The servable amount of a measure nearest the target's energy, by the one rounding table,
    // held within the range a swap is offered in (up to 4 measures, or 12 pieces).
    auto in_measure = [&](const std::string& label, servable::Step step, double grams_each, const std::string& unit, int preference) {
        const double ideal = target_kcal / (grams_each * kcal_per_gram);
        const double q = std::min(step.step >= 1 ? 12.0 : 4.0, servable::round_to_step(step, ideal, grams_each));
        consider({label, q, grams_each, unit, preference});
    };
    auto weighed = [&] {
        const double grams = servable::round_grams(target_kcal / kcal_per_gram);
        if (grams <= 5000) consider({"Custom grams", 1, grams, "g", 3});
    };

    const std::string category = lower(f.category);
    bool has_measure = false;
    for (const auto& m : measures) {
        if (std::find(m.categories.begin(), m.categories.end(), category) == m.categories.end()) continue;
        has_measure = true;
        in_measure(m.label, m.step, m.grams, m.unit, 0);
    }
    if (!f.per_100g && f.serving_grams && *f.serving_grams > 0) {
        // Its own serving is a measure too: "2 idli (80 g)" is served one idli (40 g) at a time.
        const auto own = servable::serving_measure(f.serving_desc);
        if (own) {
            const servable::Step step = servable::step_for_measure(own->label);
            in_measure(own->label, step, *f.serving_grams / own->count, "g", step.step >= 1 ? 1 : 2);
        }
        else weighed();
    } else if (f.per_100g && !has_measure) {
        weighed();
    }
    return best;
}

struct ClientDiet {
    bool veg_only = false;
    bool eggs = false;
    bool jain = false;
};

ClientDiet diet_of(const Json& client) {
    ClientDiet d;
    const std::string pref = client.is_object() && client.value("food_preference", Json()).is_string()
                                 ? lower(text::trim(client["food_preference"].get<std::string>()))
                                 : std::string();
    d.jain = pref == "jain";
    d.eggs = pref == "egg";
    d.veg_only = pref == "veg" || d.jain || d.eggs;
    return d;
}

bool diet_allows(const ClientDiet& d, const Food& f) {
    static const regex::Regex EGG(R"(\b(egg|eggs|omelet|omelette|anda)\b)", {.caseless = true});
    static const regex::Regex ROOTS(
        R"(\b(onions?|garlic|potato(es)?|aloo|alu|carrots?|gajar|beetroot|radish|mooli|ginger|adrak|lahsun|pyaa?z|kanda|arbi|yam|shakarkandi|turnip|shalgam)\b)",
        {.caseless = true});
    if (d.veg_only && !f.veg && !(d.eggs && EGG.search(f.name))) return false;
    if (d.jain && ROOTS.search(f.name)) return false;
    return true;
}

Json rounded(std::optional<double> v) {
    if (!v) return nullptr;
    return numbers::round_half_even(*v, 1);
}

}  // namespace

Json equivalent_swaps(long long plan_id, long long dish_id, double servings, int limit) {
    auto conn = data_store::get_conn();
    const Json plan = rows::query_one(*conn, "SELECT client_id FROM diet_plans WHERE id = ?", {plan_id});
    if (plan.is_null()) throw NotFoundError("plan not found");

    Food item;
    {
        SQLite::Statement st(*conn, std::string("SELECT ") + FOOD_COLUMNS + " FROM dishes WHERE id = ?");
        st.bind(1, static_cast<std::int64_t>(dish_id));
        if (!st.executeStep()) throw NotFoundError("food not found");
        item = read_food(st);
    }
    // How the like of a food of the ingredient tables are found: its own food group, or for a
    // custom ingredient without one, its kind (pulse, cereal, vegetable…). The wrapper dish's
    // category is not used: editing a custom ingredient sets it to the kind, not the group.
    const char* like_column = nullptr;
    std::string like_value, kind;
    if (item.ingredient_ref) {
        // A dish that wraps an ingredient keeps no nutrition of its own: the ingredient's is its.
        SQLite::Statement st(*conn, "SELECT calories, protein_g, carbs_g, fat_g, food_group, category FROM ingredients WHERE id = ?");
        st.bind(1, static_cast<std::int64_t>(*item.ingredient_ref));
        if (st.executeStep()) {
            item.kcal = number_at(st, 0);
            item.protein = number_at(st, 1);
            item.carbs = number_at(st, 2);
            item.fat = number_at(st, 3);
            const std::string group = st.getColumn(4).isText() ? text::trim(st.getColumn(4).getString()) : std::string();
            kind = st.getColumn(5).isText() ? lower(text::trim(st.getColumn(5).getString())) : std::string();
            if (!group.empty()) {
                like_column = "i.food_group";
                like_value = group;
            } else if (!kind.empty() && kind != "misc") {
                like_column = "lower(trim(i.category))";
                like_value = kind;
            }
        }
    }
    if (!std::isfinite(servings) || servings <= 0) servings = 1;
    auto scaled = [&](std::optional<double> v) { return v ? std::optional<double>(*v * servings) : std::nullopt; };
    const auto kcal = scaled(item.kcal);
    Json head = {{"dish_id", item.id},       {"name", item.name},
                 {"calories", rounded(kcal)}, {"protein_g", rounded(scaled(item.protein))},
                 {"carbs_g", rounded(scaled(item.carbs))}, {"fat_g", rounded(scaled(item.fat))}};
    Json out = {{"item", head}, {"swaps", Json::array()}, {"note", ""}};
    if (!kcal || *kcal <= 0) {
        out["note"] = "This food's energy is not known, so no equal swap can be worked out.";
        return out;
    }
    if (item.ingredient_ref && !like_column) {
        out["note"] = kind == "misc" ? "This ingredient has no food group, and its kind (spices, drinks, sweets and packaged foods) "
                                       "holds foods too unlike to compare."
                                     : "This ingredient has no food group or kind, so there is nothing to compare it with.";
        return out;
    }
    if (!item.ingredient_ref && item.category.empty()) {
        out["note"] = "This food has no food group, so there is nothing to compare it with.";
        return out;
    }
    const double p0 = scaled(item.protein).value_or(0), c0 = scaled(item.carbs).value_or(0), f0 = scaled(item.fat).value_or(0);

    const Json client = clients_service::get_client(plan["client_id"].is_number() ? plan["client_id"].get<long long>() : 0);
    const ClientDiet diet = diet_of(client);
    const auto measures = read_measures(*conn);

    struct Candidate {
        Food food;
        Portion portion;
        double score = 0;
        double energy_gap = 0;
    };
    std::vector<Candidate> found;
    auto weigh = [&](Food f) {
        if (!diet_allows(diet, f)) return;
        const auto portion = closest_portion(f, *kcal, measures);
        if (!portion) return;
        const double factor = portion->total() / *base_grams(f);
        const double energy = *f.kcal * factor;
        const double gap = std::fabs(energy - *kcal) / *kcal;
        if (gap > ENERGY_TOLERANCE + 1e-9) return;
        const double score = (4 * std::fabs(*f.protein * factor - p0) + 4 * std::fabs(*f.carbs * factor - c0) +
                              9 * std::fabs(*f.fat * factor - f0)) / *kcal;
        found.push_back({std::move(f), *portion, score, gap});
    };
    if (item.ingredient_ref) {
        // A food of the ingredient tables is weighed against its own food group there, most of
        // which has never been put in a plan and so has no dish yet (id 0 until it is added).
        // like_column is one of our two column expressions above, never outside text.
        SQLite::Statement st(*conn,
                             std::string("SELECT COALESCE(d.id, 0), i.name, i.veg, COALESCE(i.food_group, i.category), '100 g', 100, "
                                         "'IFCT', i.id, NULL, i.calories, i.protein_g, i.carbs_g, i.fat_g FROM ingredients i "
                                         "LEFT JOIN dishes d ON d.ingredient_ref = i.id WHERE ") +
                                 like_column +
                                 " = ? AND i.id != ? AND i.calories > 0 AND i.protein_g IS NOT NULL "
                                 "AND i.carbs_g IS NOT NULL AND i.fat_g IS NOT NULL");
        st.bind(1, like_value);
        st.bind(2, static_cast<std::int64_t>(*item.ingredient_ref));
        while (st.executeStep()) weigh(read_food(st));
    } else {
        SQLite::Statement st(*conn, std::string("SELECT ") + FOOD_COLUMNS +
                                        " FROM dishes WHERE category = ? AND id != ? AND ingredient_ref IS NULL "
                                        "AND calories > 0 AND protein_g IS NOT NULL AND carbs_g IS NOT NULL "
                                        "AND fat_g IS NOT NULL");
        st.bind(1, item.category);
        st.bind(2, static_cast<std::int64_t>(item.id));
        while (st.executeStep()) weigh(read_food(st));
    }
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        if (std::fabs(a.score - b.score) > 1e-9) return a.score < b.score;
        if (std::fabs(a.energy_gap - b.energy_gap) > 1e-9) return a.energy_gap < b.energy_gap;
        return a.food.name < b.food.name;
    });

    // The allergy rules are read only for the foods that would be shown: the name first, then
    // the ingredients of the best few.
    std::vector<std::pair<std::string, regex::Regex>> rules;
    for (auto& r : recommendations_service::client_food_rules(client)) {
        try {
            rules.emplace_back(r.label, regex::Regex(r.pattern, {.caseless = true}));
        } catch (const std::invalid_argument&) {
            // A rule that cannot become a pattern cannot be applied; the others still are.
        }
    }
    auto ingredient_lines = [&](const Food& f) {
        std::vector<std::string> lines;
        if (f.id == 0) return lines;
        SQLite::Statement st(*conn,
                             "SELECT i.name FROM recipe_items ri JOIN ingredients i ON i.id = ri.ingredient_id "
                             "WHERE ri.dish_id = ? AND i.name IS NOT NULL");
        st.bind(1, static_cast<std::int64_t>(f.id));
        while (st.executeStep()) lines.push_back(st.getColumn(0).getString());
        if (f.recipe_ref) {
            SQLite::Statement rl(*conn, "SELECT item FROM recipe_lines WHERE recipe_id = ? AND item IS NOT NULL");
            rl.bind(1, static_cast<std::int64_t>(*f.recipe_ref));
            while (rl.executeStep()) lines.push_back(rl.getColumn(0).getString());
        }
        return lines;
    };
    auto hit_by_rule = [&](const Food& f) {
        if (rules.empty()) return false;
        for (const auto& [label, re] : rules)
            if (re.search(f.name)) return true;
        for (const auto& line : ingredient_lines(f))
            for (const auto& [label, re] : rules)
                if (re.search(line)) return true;
        return false;
    };

    Json& swaps = out["swaps"];
    for (const auto& c : found) {
        if (static_cast<int>(swaps.size()) >= limit) break;
        if (hit_by_rule(c.food)) continue;
        const double factor = c.portion.total() / *base_grams(c.food);
        const double total = numbers::round_half_even(c.portion.total(), 3);
        Json e = Json::object();
        // A food without a dish yet is added through its ingredient, as the picker does.
        e["dish_id"] = c.food.id ? Json(c.food.id) : Json();
        e["ingredient_id"] = c.food.ingredient_ref ? Json(*c.food.ingredient_ref) : Json();
        e["name"] = c.food.name;
        e["veg"] = c.food.veg;
        e["category"] = c.food.category;
        e["servings"] = factor;
        e["measure_label"] = c.portion.label;
        e["measure_quantity"] = numbers::round_half_even(c.portion.quantity, 3);
        e["measure_grams"] = numbers::round_half_even(c.portion.grams_each, 3);
        e["measure_unit"] = c.portion.unit;
        e["total_grams"] = total;
        const Json shape = {{"servings", factor},
                            {"nutrition_basis", c.food.per_100g ? "per_100g" : "per_serving"},
                            {"serving_desc", c.food.serving_desc},
                            {"measure_label", e["measure_label"]},
                            {"measure_quantity", e["measure_quantity"]},
                            {"measure_grams", e["measure_grams"]},
                            {"measure_unit", e["measure_unit"]},
                            {"total_grams", total}};
        e["portion_display"] = plans_service::portion_display(shape);
        e["nutrition"] = {{"calories", rounded(*c.food.kcal * factor)},
                          {"protein_g", rounded(*c.food.protein * factor)},
                          {"carbs_g", rounded(*c.food.carbs * factor)},
                          {"fat_g", rounded(*c.food.fat * factor)}};
        e["energy_diff_pct"] = numbers::round_half_even(c.energy_gap * 100, 1);
        swaps.push_back(std::move(e));
    }
    if (swaps.empty()) out["note"] = "No food of the same group comes within 10% of this portion's energy.";
    return out;
}

}  // namespace swaps_service
