// Diet plans on the full shipped catalog: the builder's save of a 30-day plan of 10 slots x 3
// items (900 items) the first time and unchanged, reading it back with its day totals, the
// builder's embedded dish and recipe entries, and picker searches.
//
// Run from the repository root (or with QUORVINA_ROOT set) after the catalog is built:
//   build/bench/plans_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "app/app_factory.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "services/plans/meal_slots_service.hpp"
#include "services/plans/picker_service.hpp"
#include "services/plans/plans_service.hpp"
#include "web/app.hpp"
#include "shipped_catalog.hpp"

namespace {

namespace fs = std::filesystem;

struct Catalog : ShippedCatalog {
    bool ok = false;
    long long client = 0;
    Json meals = Json::array();

    Catalog() : ShippedCatalog("plans_bench") {
        if (!app) return;
        auto conn = data_store::get_conn();
        rows::exec(*conn, "INSERT INTO clients (name) VALUES ('Bench client')");
        client = conn->getLastInsertRowid();
        // Real dishes of every kind: recipe-line, stored INDB and the rest, spread over the plan.
        const Json dishes = rows::query(*conn, "SELECT id FROM dishes ORDER BY id");
        std::size_t k = 0;
        const auto slots = meal_slots_service::SLOTS;
        for (int day = 1; day <= 30; ++day)
            for (const auto& slot : slots)
                for (int i = 0; i < 3; ++i) {
                    Json item = {{"day", day}, {"slot", std::string(slot.key)}, {"dish_id", dishes[k++ % dishes.size()]["id"]},
                                 {"servings", 1 + (k % 3) * 0.5}};
                    if (k % 2 == 0) {
                        item["measure_label"] = "1 katori (medium)";
                        item["measure_quantity"] = 1 + static_cast<double>(k % 4);
                        item["measure_grams"] = 150;
                        item["measure_unit"] = "g";
                    }
                    meals.push_back(std::move(item));
                }
        ok = true;
    }
    long long new_plan() { return plans_service::create_plan(client, "Bench plan", 30, nullptr); }
};

Catalog& catalog() {
    static Catalog c;
    return c;
}

void BM_SaveNewPlan(benchmark::State& state) {
    auto& c = catalog();
    if (!c.ok) return state.SkipWithError("no catalog");
    for (auto _ : state) {
        state.PauseTiming();
        const long long plan = c.new_plan();
        state.ResumeTiming();
        benchmark::DoNotOptimize(plans_service::save_plan_meals(plan, c.meals));
    }
}
BENCHMARK(BM_SaveNewPlan)->Unit(benchmark::kMillisecond);

void BM_ResaveUnchangedPlan(benchmark::State& state) {
    auto& c = catalog();
    if (!c.ok) return state.SkipWithError("no catalog");
    const long long plan = c.new_plan();
    plans_service::save_plan_meals(plan, c.meals);
    for (auto _ : state) benchmark::DoNotOptimize(plans_service::save_plan_meals(plan, c.meals));
}
BENCHMARK(BM_ResaveUnchangedPlan)->Unit(benchmark::kMillisecond);

void BM_ReadPlanWithDayTotals(benchmark::State& state) {
    auto& c = catalog();
    if (!c.ok) return state.SkipWithError("no catalog");
    const long long plan = c.new_plan();
    plans_service::save_plan_meals(plan, c.meals);
    for (auto _ : state) {
        const Json meals = plans_service::get_plan_meals(plan);
        Json totals = Json::object();
        for (const auto& [day, slots] : meals.items()) totals[day] = plans_service::day_totals(slots);
        benchmark::DoNotOptimize(totals);
    }
}
BENCHMARK(BM_ReadPlanWithDayTotals)->Unit(benchmark::kMillisecond);

// Building both texts from the catalog, as after any catalog change.
void BM_BuilderEntriesBuild(benchmark::State& state) {
    auto& c = catalog();
    if (!c.ok) return state.SkipWithError("no catalog");
    for (auto _ : state) {
        std::string d = picker_service::dishes_for_js().dump();
        std::string r = picker_service::recipes_for_js().dump();
        benchmark::DoNotOptimize(d);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_BuilderEntriesBuild)->Unit(benchmark::kMillisecond);

// What a builder page load pays while the catalog is unchanged.
void BM_BuilderEntriesText(benchmark::State& state) {
    auto& c = catalog();
    if (!c.ok) return state.SkipWithError("no catalog");
    for (auto _ : state) {
        std::string d = picker_service::dishes_for_js_text();
        std::string r = picker_service::recipes_for_js_text();
        benchmark::DoNotOptimize(d);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_BuilderEntriesText)->Unit(benchmark::kMillisecond);

void BM_PickerSearch(benchmark::State& state, const char* query) {
    auto& c = catalog();
    if (!c.ok) return state.SkipWithError("no catalog");
    for (auto _ : state) benchmark::DoNotOptimize(picker_service::picker_search(query));
}
BENCHMARK_CAPTURE(BM_PickerSearch, dal, "dal")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PickerSearch, aloo, "aloo")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PickerSearch, paneer_tikka, "paneer tikka")->Unit(benchmark::kMillisecond);

}  // namespace
