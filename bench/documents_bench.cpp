// Time of the two documents made straight from the records, through the application's own
// request handling: the consent form of a client, and the classic PDF of a full 30-day plan
// (10 slots of 3 dishes each, 900 items).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/app_factory.hpp"
#include "app/launcher.hpp"
#include "common/clock.hpp"
#include "db/data_store.hpp"
#include "services/plans/documents_pdf_service.hpp"
#include "services/plans/meal_slots_service.hpp"
#include "services/plans/plans_service.hpp"
#include "support/test_app.hpp"
#include "web/app.hpp"

namespace {

struct Practice {
    test_support::TempDataDir dir;
    std::unique_ptr<web::App> app;

    Practice() {
        clock_util::set_fixed_now(std::string("2026-12-21 10:00:00"));
        app = app_factory::create_app({launcher::session_secret(dir.path()), false, 4});
        auto conn = data_store::get_conn();
        SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
        conn->exec("INSERT INTO clients (id, name, age, gender, phone, email) VALUES "
                   "(1, 'Priya Sharma', 34, 'female', '98450 12345', 'priya@example.in')");
        conn->exec("INSERT INTO diet_plans (id, client_id, name, days, target_calories, target_protein, target_carbs, "
                   "target_fat) VALUES (1, 1, 'Thirty days', 30, 1850.9, 92, 230, 60)");
        SQLite::Statement dish(*conn,
                               "INSERT INTO dishes (id, name, serving_desc, serving_grams, source, calories, protein_g, "
                               "carbs_g, fat_g) VALUES (?, ?, '1 katori', 150, 'Custom', 180, 6, 28, 5)");
        for (int d = 1; d <= 30; ++d) {
            dish.bind(1, d);
            dish.bind(2, "Vegetable dish number " + std::to_string(d));
            dish.exec();
            dish.reset();
        }
        SQLite::Statement item(*conn,
                               "INSERT INTO plan_meals (plan_id, day_number, meal_slot, dish_id, quantity_g, measure_label, "
                               "measure_quantity, measure_grams, measure_unit, total_grams) "
                               "VALUES (1, ?, ?, ?, 1.5, '1 katori (medium)', 1.5, 200, 'g', 300)");
        int n = 0;
        for (int day = 1; day <= 30; ++day)
            for (const auto& slot : meal_slots_service::SLOTS)
                for (int i = 0; i < 3; ++i) {
                    item.bind(1, day);
                    item.bind(2, std::string(slot.key));
                    item.bind(3, 1 + (n++ % 30));
                    item.exec();
                    item.reset();
                }
        tx.commit();
    }
};

Practice& practice() {
    static Practice p;
    return p;
}

void run(benchmark::State& state, const std::string& path) {
    auto& app = *practice().app;
    std::size_t bytes = 0;
    for (auto _ : state) {
        web::Request req;
        req.method_ = "GET";
        req.path_ = path;
        web::Response res = app.handle(req);
        if (res.status != 200) state.SkipWithError(("status " + std::to_string(res.status)).c_str());
        bytes = res.body.size();
        benchmark::DoNotOptimize(res.body.data());
    }
    state.counters["kB"] = static_cast<double>(bytes) / 1024;
}

void BM_ConsentForm(benchmark::State& state) { run(state, "/clients/1/consent.pdf"); }
void BM_ClassicPlanPdf30Days(benchmark::State& state) { run(state, "/plans/1/pdf"); }

// The parts of the plan PDF, to see where its time goes.
void BM_PartPlanMeals(benchmark::State& state) {
    practice();
    for (auto _ : state) benchmark::DoNotOptimize(plans_service::get_plan_meals(1));
}

void BM_PartRenderPlan(benchmark::State& state) {
    practice();
    documents_pdf_service::PlanDocument doc;
    doc.plan = plans_service::get_plan_row(1);
    doc.client_name = "Priya Sharma";
    doc.meals = plans_service::get_plan_meals(1);
    doc.slots = meal_slots_service::slots_for_plan(1);
    for (auto _ : state) benchmark::DoNotOptimize(documents_pdf_service::render_plan_pdf(doc));
}

}  // namespace

BENCHMARK(BM_PartPlanMeals)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartRenderPlan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConsentForm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClassicPlanPdf30Days)->Unit(benchmark::kMillisecond);
