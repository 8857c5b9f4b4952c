// Plan templates on the full shipped catalog: a client's new plan made from a 7-day, 6-meal
// template (42 meals of 2 foods, half of them in household measures), scaled to a target and
// rounded to servable portions, as the builder asks for it when it opens.
//
// Run from the repository root (or with QUORVINA_ROOT set) after the catalog is built:
//   build/bench/templates_bench
#include <benchmark/benchmark.h>

#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "services/plans/plans_service.hpp"
#include "services/plans/templates_service.hpp"
#include "shipped_catalog.hpp"

namespace {

struct Week : ShippedCatalog {
    long long template_id = 0;

    Week() : ShippedCatalog("templates_bench") {
        if (!app) return;
        auto conn = data_store::get_conn();
        rows::exec(*conn, "INSERT INTO clients (name) VALUES ('Bench client')");
        const long long client = conn->getLastInsertRowid();
        const long long plan = plans_service::create_plan(client, "Bench week", 7, nullptr);
        const Json dishes = rows::query(*conn, "SELECT id FROM dishes ORDER BY id");
        const char* slots[] = {"early_morning", "breakfast", "mid_morning", "lunch", "evening_snack", "dinner"};
        Json meals = Json::array();
        std::size_t k = 0;
        for (int day = 1; day <= 7; ++day)
            for (const char* slot : slots)
                for (int i = 0; i < 2; ++i, ++k) {
                    Json item = {{"day", day}, {"slot", slot}, {"dish_id", dishes[(k * 37) % dishes.size()]["id"]},
                                 {"servings", 1 + (k % 3) * 0.5}};
                    if (k % 2 == 0)
                        item.update({{"measure_label", k % 4 ? "1 katori (medium)" : "1 roti"},
                                     {"measure_quantity", 1 + static_cast<double>(k % 3)},
                                     {"measure_grams", k % 4 ? 150 : 40},
                                     {"measure_unit", "g"}});
                    meals.push_back(std::move(item));
                }
        plans_service::save_plan_meals(plan, meals);
        template_id = templates_service::save_from_plan(plan, "Bench week", "vegetarian");
    }
};

Week& week() {
    static Week w;
    return w;
}

void BM_NewPlanFromTemplateScaledAndRounded(benchmark::State& state) {
    if (!week().template_id) {
        state.SkipWithError("the shipped catalog is not built");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(templates_service::draft_for(week().template_id, 1700));
}
BENCHMARK(BM_NewPlanFromTemplateScaledAndRounded)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
