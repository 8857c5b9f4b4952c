// Server-side time of the client list and the client page over a practice of 2,000 clients
// with 20,000 weigh-ins, 3,000 appointments, 2,000 plans and 2,000 issues, measured through
// the application's own request handling (routing, services, templates), without the network.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/app_factory.hpp"
#include "app/launcher.hpp"
#include "common/clock.hpp"
#include "db/data_store.hpp"
#include "services/practice/appointments_service.hpp"
#include "services/clients/clients_service.hpp"
#include "common/form_values.hpp"
#include "services/clients/progress_service.hpp"
#include "support/test_app.hpp"
#include "web/app.hpp"

namespace {

constexpr int CLIENTS = 2000;
constexpr int WEIGH_INS_PER_CLIENT = 10;

const char* const FIRST[] = {"Asha", "Ravi", "Meena", "Sunil", "Priya", "Arjun", "Kavya", "Rohit", "Divya", "Imran"};
const char* const LAST[] = {"Rao", "Kumar", "Iyer", "Shah", "Menon", "Singh", "Das", "Khan", "Patel", "Nair"};
const char* const GOALS[] = {"loss", "gain", "maintain", "diabetes", "pcos", "thyroid", "general", "muscle"};
const char* const DIETS[] = {"veg", "nonveg", "egg", "jain"};

struct Practice {
    test_support::TempDataDir dir;
    std::unique_ptr<web::App> app;

    Practice() {
        clock_util::set_fixed_now(std::string("2026-09-15 10:00:00"));
        app = app_factory::create_app({launcher::session_secret(dir.path()), false, 4});
        auto conn = data_store::get_conn();
        SQLite::Transaction tx(*conn);
        SQLite::Statement client(*conn,
                                 "INSERT INTO clients (name, age, gender, phone, height_cm, weight_kg, target_weight_kg, "
                                 "waist_cm, hip_cm, activity_level, goal, food_preference, medical_condition, "
                                 "medical_conditions_json, baseline_weight_kg, baseline_waist_cm, baseline_hip_cm, "
                                 "baseline_date, created_at) VALUES (?, ?, ?, ?, 165, ?, ?, 88, 102, 'moderate', ?, ?, "
                                 "'borderline thyroid', '[\"Type 2 Diabetes\",\"Hypertension\"]', ?, 90, 104, '2026-01-10', ?)");
        SQLite::Statement weigh(*conn,
                                "INSERT INTO client_progress (client_id, date, weight_kg, waist_cm, hip_cm, notes) "
                                "VALUES (?, ?, ?, 86, 101, 'steady')");
        SQLite::Statement appt(*conn,
                               "INSERT INTO appointments (client_id, date, time, type, status) VALUES (?, ?, '10:00', 'follow-up', ?)");
        const long long today = *form_values::day_index("2026-09-15");
        SQLite::Statement plan(*conn, "INSERT INTO diet_plans (client_id, name, days, status) VALUES (?, 'Plan', 7, ?)");
        SQLite::Statement issue(*conn,
                                "INSERT INTO client_progress (client_id, entry_kind, date, issue_title, issue_status) "
                                "VALUES (?, 'issue', '2026-09-01', 'Bloating', 'open')");
        for (int i = 0; i < CLIENTS; ++i) {
            const std::string name = std::string(FIRST[i % 10]) + " " + LAST[(i / 10) % 10] + " " + std::to_string(i);
            const double weight = 60 + i % 40;
            client.reset();
            client.bind(1, name);
            client.bind(2, 25 + i % 40);
            client.bind(3, i % 2 ? "male" : "female");
            client.bind(4, "98450" + std::to_string(10000 + i));
            client.bind(5, weight);
            client.bind(6, weight - 5);
            client.bind(7, GOALS[i % 8]);
            client.bind(8, DIETS[i % 4]);
            client.bind(9, weight + 3);
            char created[32];
            std::snprintf(created, sizeof created, "2026-%02d-%02d 09:00:00", 1 + i % 8, 1 + i % 28);
            client.bind(10, created);
            client.exec();
            const std::int64_t id = conn->getLastInsertRowid();
            for (int w = 0; w < WEIGH_INS_PER_CLIENT; ++w) {
                char date[16];
                std::snprintf(date, sizeof date, "2026-%02d-%02d", 1 + w % 9, 1 + (w * 3 + i) % 28);
                weigh.reset();
                weigh.bind(1, id);
                weigh.bind(2, date);
                weigh.bind(3, weight + 3 - w * 0.3);
                weigh.exec();
            }
            // Every client had a consultation in the last four months (one in five never marked,
            // so it turns into a reminder inside the 30-day window); half have one booked ahead.
            appt.reset();
            appt.bind(1, id);
            appt.bind(2, form_values::date_of_day_index(today - i % 120));
            if (i % 5 == 0) appt.bind(3);
            else appt.bind(3, "completed");
            appt.exec();
            if (i % 2 == 0) {
                appt.reset();
                appt.bind(1, id);
                appt.bind(2, form_values::date_of_day_index(today + i % 60));
                appt.bind(3);
                appt.exec();
            }
            plan.reset();
            plan.bind(1, id);
            plan.bind(2, i % 3 ? "active" : "draft");
            plan.exec();
            issue.reset();
            issue.bind(1, id);
            issue.exec();
        }
        tx.commit();
    }
};

Practice& practice() {
    static Practice p;
    return p;
}

void run(benchmark::State& state, const std::string& path, const std::multimap<std::string, std::string>& args) {
    auto& app = *practice().app;
    std::size_t bytes = 0;
    for (auto _ : state) {
        web::Request req;
        req.method_ = "GET";
        req.path_ = path;
        req.args_ = args;
        web::Response res = app.handle(req);
        if (res.status != 200) state.SkipWithError(("status " + std::to_string(res.status)).c_str());
        bytes = res.body.size();
        benchmark::DoNotOptimize(res.body.data());
    }
    state.counters["kB"] = static_cast<double>(bytes) / 1024;
}

void BM_ClientList(benchmark::State& state) { run(state, "/clients", {}); }
void BM_ClientListSearchPartial(benchmark::State& state) { run(state, "/clients", {{"q", "Asha Rao"}, {"partial", "1"}}); }
void BM_ClientListGoalSearchPartial(benchmark::State& state) { run(state, "/clients", {{"q", "loss"}, {"partial", "1"}}); }
void BM_ClientListNeedsTab(benchmark::State& state) { run(state, "/clients", {{"tab", "needs"}, {"partial", "1"}}); }
void BM_ClientPage(benchmark::State& state) { run(state, "/clients/1234", {}); }

// The parts of the list page, to see where its time goes.
void BM_PartFollowUpStatuses(benchmark::State& state) {
    practice();
    for (auto _ : state) benchmark::DoNotOptimize(progress_service::follow_up_statuses());
}
void BM_PartAppointmentsDue(benchmark::State& state) {
    practice();
    for (auto _ : state) benchmark::DoNotOptimize(appointments_service::due());
}
void BM_PartAppointmentsNextUpcoming(benchmark::State& state) {
    practice();
    for (auto _ : state) benchmark::DoNotOptimize(appointments_service::next_upcoming_by_client());
}
void BM_PartFirstOpenPerClient(benchmark::State& state) {
    practice();
    for (auto _ : state) benchmark::DoNotOptimize(appointments_service::first_open_per_client("2026-08-16", "2026-09-15"));
}
void BM_PartListClientSummaries(benchmark::State& state) {
    practice();
    for (auto _ : state) benchmark::DoNotOptimize(clients_service::list_client_summaries(std::nullopt));
}
void BM_PartNewestPlans(benchmark::State& state) {
    practice();
    for (auto _ : state) benchmark::DoNotOptimize(clients_service::newest_plans());
}
void BM_PartListClientsSearch(benchmark::State& state) {
    practice();
    for (auto _ : state) benchmark::DoNotOptimize(clients_service::list_clients("Asha Rao"));
}
void BM_PartListClientsAll(benchmark::State& state) {
    practice();
    for (auto _ : state) benchmark::DoNotOptimize(clients_service::list_clients());
}

}  // namespace

BENCHMARK(BM_PartFollowUpStatuses)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartAppointmentsDue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartAppointmentsNextUpcoming)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartFirstOpenPerClient)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartNewestPlans)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartListClientSummaries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartListClientsSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartListClientsAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientListSearchPartial)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientListGoalSearchPartial)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientListNeedsTab)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientPage)->Unit(benchmark::kMillisecond);
