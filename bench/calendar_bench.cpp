// The month calendar as the server builds it, over a practice of 2,000 clients and 10,000
// appointments spread across two years (about 420 in a month, 14 a day).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/app_factory.hpp"
#include "app/launcher.hpp"
#include "db/data_store.hpp"
#include "services/practice/appointments_service.hpp"
#include "support/test_app.hpp"

namespace {

constexpr int CLIENTS = 2000;
constexpr int APPOINTMENTS = 10000;

struct Practice {
    test_support::TempDataDir dir;
    std::unique_ptr<web::App> app;

    Practice() {
        app = app_factory::create_app({launcher::session_secret(dir.path()), false, 2});
        auto conn = data_store::get_conn();
        SQLite::Transaction tx(*conn);
        SQLite::Statement client(*conn, "INSERT INTO clients (name, phone, goal, created_at) VALUES (?, ?, 'loss', ?)");
        for (int i = 1; i <= CLIENTS; ++i) {
            client.bind(1, "Client " + std::to_string(i));
            client.bind(2, "98" + std::to_string(10000000 + i));
            client.bind(3, "2025-01-01 10:00:00");
            client.exec();
            client.reset();
        }
        static const char* TYPES[] = {"consultation", "follow-up", "check-in", "plan-review"};
        static const char* STATUSES[] = {nullptr, "scheduled", "completed", "no_show", "cancelled"};
        std::mt19937 rng(42);
        SQLite::Statement appt(*conn,
                               "INSERT INTO appointments (client_id, date, time, type, note, status) "
                               "VALUES (?, date('2025-09-01', '+' || ? || ' days'), ?, ?, ?, ?)");
        for (int i = 0; i < APPOINTMENTS; ++i) {
            appt.bind(1, static_cast<int>(rng() % CLIENTS) + 1);
            appt.bind(2, static_cast<int>(rng() % 730));
            if (rng() % 5 == 0) appt.bind(3);
            else appt.bind(3, std::to_string(9 + rng() % 9) + ":" + (rng() % 2 ? "00" : "30"));
            appt.bind(4, TYPES[rng() % 4]);
            appt.bind(5, "Review weight, diet recall and the plan's adherence");
            if (const char* s = STATUSES[rng() % 5]) appt.bind(6, s);
            else appt.bind(6);
            appt.exec();
            appt.reset();
        }
        tx.commit();
    }

    web::Response get(const std::string& path, std::multimap<std::string, std::string> args = {}) {
        web::Request req;
        req.method_ = "GET";
        req.path_ = path;
        req.args_ = std::move(args);
        return app->handle(req);
    }
};

Practice& practice() {
    static Practice p;
    return p;
}

void BM_CalendarMonthPage(benchmark::State& state) {
    auto& p = practice();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto res = p.get("/calendar", {{"year", "2026"}, {"month", "3"}});
        if (res.status != 200) state.SkipWithError("calendar page failed");
        bytes = res.body.size();
    }
    state.counters["page_kB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_CalendarMonthPage)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_CalendarDayJson(benchmark::State& state) {
    auto& p = practice();
    for (auto _ : state) {
        auto res = p.get("/calendar/day/2026-03-18");
        if (res.status != 200) state.SkipWithError("day list failed");
    }
}
BENCHMARK(BM_CalendarDayJson)->Unit(benchmark::kMillisecond);

// The grid read of a six-week month, and the month's counts.
void BM_RangeEventsGrid(benchmark::State& state) {
    practice();
    for (auto _ : state) benchmark::DoNotOptimize(appointments_service::range_events("2026-02-23", "2026-04-05"));
}
BENCHMARK(BM_RangeEventsGrid)->Unit(benchmark::kMillisecond);

void BM_MonthSummary(benchmark::State& state) {
    practice();
    for (auto _ : state)
        benchmark::DoNotOptimize(appointments_service::month_summary("2026-03-01", "2026-03-31", "2026-03-18"));
}
BENCHMARK(BM_MonthSummary)->Unit(benchmark::kMillisecond);

// The same page once appointments are indexed by date, to show what such an index buys.
void BM_CalendarMonthPageDateIndex(benchmark::State& state) {
    auto& p = practice();
    {
        auto conn = data_store::get_conn();
        conn->exec("CREATE INDEX IF NOT EXISTS bench_appointments_date ON appointments(date)");
    }
    for (auto _ : state) {
        auto res = p.get("/calendar", {{"year", "2026"}, {"month", "3"}});
        if (res.status != 200) state.SkipWithError("calendar page failed");
    }
    auto conn = data_store::get_conn();
    conn->exec("DROP INDEX IF EXISTS bench_appointments_date");
}
BENCHMARK(BM_CalendarMonthPageDateIndex)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
