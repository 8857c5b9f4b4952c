// Equivalent swaps for a plan item on the full shipped catalog, for a vegetarian client with
// allergy rules, the item taken from the largest food groups (the most candidates to weigh).
// Budget: under 30 ms an item.
//
// Run from the repository root (or with QUORVINA_ROOT set) after the catalog is built:
//   build/bench/swaps_bench
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "services/catalog/foods_service.hpp"
#include "services/plans/plans_service.hpp"
#include "services/plans/swaps_service.hpp"
#include "shipped_catalog.hpp"

namespace {

struct Catalog : ShippedCatalog {
    bool ok = false;
    long long plan = 0;
    std::vector<long long> items;  // one dish of middling energy from each of the largest groups

    Catalog() : ShippedCatalog("swaps_bench") {
        if (!app) return;
        auto conn = data_store::get_conn();
        rows::exec(*conn,
                   "INSERT INTO clients (name, food_preference, allergies, dislikes) "
                   "VALUES ('Bench client', 'veg', 'peanut, milk', 'bitter gourd')");
        plan = plans_service::create_plan(conn->getLastInsertRowid(), "Bench plan", 7, nullptr);
        const Json groups = rows::query(*conn,
                                        "SELECT category, COUNT(*) AS n FROM dishes WHERE calories > 0 AND category IS NOT "
                                        "NULL AND category != '' GROUP BY category ORDER BY n DESC LIMIT 3");
        for (const auto& g : groups) {
            const Json mid = rows::query_one(*conn,
                                             "SELECT id FROM dishes WHERE category = ? AND calories > 0 ORDER BY calories "
                                             "LIMIT 1 OFFSET ?",
                                             {g["category"], g["n"].get<long long>() / 2});
            if (!mid.is_null()) items.push_back(mid["id"].get<long long>());
        }
        // And a food of the ingredient tables from their largest vegetarian food group, where
        // most candidates have no dish yet.
        const Json group = rows::query_one(*conn,
                                           "SELECT food_group, COUNT(*) AS n FROM ingredients WHERE veg = 1 AND calories > 0 "
                                           "AND food_group IS NOT NULL GROUP BY food_group ORDER BY n DESC LIMIT 1");
        if (!group.is_null()) {
            const Json ing = rows::query_one(*conn,
                                             "SELECT id FROM ingredients WHERE food_group = ? AND veg = 1 AND calories > 0 "
                                             "ORDER BY calories LIMIT 1 OFFSET ?",
                                             {group["food_group"], group["n"].get<long long>() / 2});
            const Json dish = foods_service::materialize_ingredient_as_dish(ing["id"].get<long long>());
            if (!dish.is_null()) items.push_back(dish["id"].get<long long>());
        }
        ok = !items.empty();
    }
};

Catalog& catalog() {
    static Catalog c;
    return c;
}

void BM_EquivalentSwaps(benchmark::State& state) {
    auto& c = catalog();
    if (!c.ok) return state.SkipWithError("no catalog");
    const long long dish = c.items[static_cast<std::size_t>(state.range(0)) % c.items.size()];
    std::size_t found = 0;
    for (auto _ : state) {
        const Json got = swaps_service::equivalent_swaps(c.plan, dish, 1.5);
        found = got["swaps"].size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["swaps"] = static_cast<double>(found);
}
// The three largest dish groups, then the largest vegetarian ingredient group.
BENCHMARK(BM_EquivalentSwaps)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace
