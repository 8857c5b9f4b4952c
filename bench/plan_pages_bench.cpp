// The diet-plan pages on the shipped catalog, as the server answers them: the builder (which
// embeds every dish and recipe entry), the plan view and the print view of a full plan of
// 30 days x 10 slots with three foods each, and the plan list.
//
// Run from the repository root (or with QUORVINA_ROOT set) after the catalog is built:
//   build/bench/plan_pages_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/app_factory.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "services/plans/plans_service.hpp"
#include "web/app.hpp"
#include "shipped_catalog.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* SLOTS[] = {"early_morning", "breakfast", "mid_morning", "lunch", "evening",
                                 "dinner", "post_dinner", "pre_workout", "post_workout", "bedtime"};

struct Setup : ShippedCatalog {
    long long plan = 0;
    long long plan_wide = 0;
    bool ok = false;

    static long long add_plan(SQLite::Database& conn, long long client, const Json& dishes, std::size_t distinct) {
        rows::exec(conn,
                   "INSERT INTO diet_plans (client_id, name, days, start_date, target_calories, target_protein, "
                   "target_carbs, target_fat, status, updated_at) VALUES (?, 'Full month', 30, '2026-01-05', 1600, 80, 200, 50, "
                   "'draft', '2026-01-05 10:00:00')",
                   Json::array({client}));
        const long long id = conn.getLastInsertRowid();
        const std::size_t n = std::min(distinct, dishes.size());
        std::size_t next = 0;
        for (int day = 1; day <= 30; ++day)
            for (const char* slot : SLOTS)
                for (int k = 0; k < 3; ++k) {
                    const long long dish = dishes[next++ % n]["id"].get<long long>();
                    rows::exec(conn,
                               "INSERT INTO plan_meals (plan_id, day_number, meal_slot, dish_id, quantity_g, measure_label, "
                               "measure_quantity, measure_grams, measure_unit, total_grams) VALUES (?, ?, ?, ?, 1.5, "
                               "'1 katori (medium)', 1.5, 150, 'g', 225)",
                               Json::array({id, day, slot, dish}));
                }
        return id;
    }

    Setup() : ShippedCatalog("plan_pages_bench") {
        if (!app) return;

        auto conn = data_store::get_conn();
        SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
        rows::exec(*conn,
                   "INSERT INTO clients (name, age, gender, height_cm, weight_kg, activity_level, goal, medical_condition, allergies) "
                   "VALUES ('Bench Client', 48, 'female', 160, 72, 'light', 'loss', 'Type 2 Diabetes, hypertension', 'peanut')");
        const long long client = conn->getLastInsertRowid();
        // A month as dietitians fill it, repeating about 120 foods, and the same month with
        // 900 different foods, the most a plan of this size can hold.
        const Json dishes = rows::query(*conn, "SELECT id FROM dishes ORDER BY id LIMIT 900");
        plan = add_plan(*conn, client, dishes, 120);
        plan_wide = add_plan(*conn, client, dishes, 900);
        tx.commit();
        const Json n = rows::query_one(*conn, "SELECT (SELECT COUNT(*) FROM dishes) AS dishes, (SELECT COUNT(*) FROM recipes) AS recipes");
        std::cerr << "plan_pages_bench: " << n["dishes"] << " dishes, " << n["recipes"] << " recipes; two plans of 900 items (120 and 900 different foods)\n";
        ok = true;
    }

};

Setup& setup() {
    static Setup s;
    return s;
}

web::Response get(web::App& app, const std::string& path, const std::string& query = "") {
    web::Request req;
    req.method_ = "GET";
    req.path_ = path;
    req.query_string_ = query;
    std::size_t pos = 0;
    while (pos < query.size()) {
        auto amp = query.find('&', pos);
        if (amp == std::string::npos) amp = query.size();
        const std::string part = query.substr(pos, amp - pos);
        const auto eq = part.find('=');
        req.args_.emplace(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
        pos = amp + 1;
    }
    return app.handle(req);
}

void page(benchmark::State& state, const std::string& tail, const std::string& query = "", bool wide = false) {
    auto& s = setup();
    if (!s.ok) return state.SkipWithError("no catalog");
    const std::string path = tail == "list" ? "/plans" : "/plans/" + std::to_string(wide ? s.plan_wide : s.plan) + tail;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const web::Response res = get(*s.app, path, query);
        if (res.status != 200) {
            state.SkipWithError(("status " + std::to_string(res.status)).c_str());
            break;
        }
        bytes = res.body.size();
        benchmark::DoNotOptimize(res.body.data());
    }
    state.counters["html_kb"] = static_cast<double>(bytes) / 1024.0;
}

void BM_BuilderFullMonth(benchmark::State& state) { page(state, "/edit"); }
void BM_ViewFullMonth(benchmark::State& state) { page(state, ""); }
void BM_PrintDetailedFullMonth(benchmark::State& state) { page(state, "/print"); }
void BM_PrintGridFullMonth(benchmark::State& state) { page(state, "/print", "template=grid"); }
void BM_PrintFullReportFullMonth(benchmark::State& state) { page(state, "/print", "template=full"); }
void BM_PlansList(benchmark::State& state) { page(state, "list"); }
void BM_BuilderFullMonth900Foods(benchmark::State& state) { page(state, "/edit", "", true); }
void BM_ViewFullMonth900Foods(benchmark::State& state) { page(state, "", "", true); }
void BM_PrintDetailedFullMonth900Foods(benchmark::State& state) { page(state, "/print", "", true); }

// The plan service's part of the view: reading the 900 items back with their portions.
void BM_GetPlanMealsFullMonth(benchmark::State& state) {
    auto& s = setup();
    if (!s.ok) return state.SkipWithError("no catalog");
    for (auto _ : state) benchmark::DoNotOptimize(plans_service::get_plan_meals(state.range(0) ? s.plan_wide : s.plan));
}
BENCHMARK(BM_GetPlanMealsFullMonth)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_BuilderFullMonth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewFullMonth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintDetailedFullMonth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintGridFullMonth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintFullReportFullMonth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlansList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuilderFullMonth900Foods)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewFullMonth900Foods)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintDetailedFullMonth900Foods)->Unit(benchmark::kMillisecond);

}  // namespace
