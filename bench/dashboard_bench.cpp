// The dashboard, its search and growth chart, the settings page, and backups, over the shipped
// catalog and a practice of 2,000 clients, 3,000 plans, 10,000 appointments and 20,000
// weigh-ins with a 1 MB logo.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/app_factory.hpp"
#include "app/launcher.hpp"
#include "common/paths.hpp"
#include "db/data_store.hpp"
#include "services/practice/backup_service.hpp"
#include "support/image_fixtures.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int CLIENTS = 2000;
constexpr int PLANS = 3000;
constexpr int APPOINTMENTS = 10000;
constexpr int WEIGH_INS = 20000;

struct Practice {
    test_support::TempDataDir dir;
    std::unique_ptr<web::App> app;

    Practice() {
        if (fs::exists(paths::seed_db())) fs::copy_file(paths::seed_db(), dir.db(), fs::copy_options::overwrite_existing);
        app = app_factory::create_app({launcher::session_secret(dir.path()), false, 4});
        auto conn = data_store::get_conn();
        SQLite::Transaction tx(*conn);
        std::mt19937 rng(7);
        SQLite::Statement client(*conn,
                                 "INSERT INTO clients (name, phone, goal, created_at) VALUES (?, ?, 'loss', "
                                 "datetime('now', 'localtime', '-' || ? || ' days'))");
        static const char* FIRST[] = {"Asha", "Ravi", "Meera", "Priya", "Arjun", "Kavya", "Rahul", "Sneha"};
        for (int i = 1; i <= CLIENTS; ++i) {
            client.bind(1, std::string(FIRST[i % 8]) + " Client " + std::to_string(i));
            client.bind(2, "98" + std::to_string(10000000 + i));
            client.bind(3, static_cast<int>(rng() % 730));
            client.exec();
            client.reset();
        }
        SQLite::Statement plan(*conn,
                               "INSERT INTO diet_plans (client_id, name, days, status, created_at, updated_at) VALUES "
                               "(?, ?, 7, ?, datetime('now', 'localtime', '-' || ? || ' days'), "
                               "datetime('now', 'localtime', '-' || ? || ' hours'))");
        for (int i = 0; i < PLANS; ++i) {
            plan.bind(1, static_cast<int>(rng() % CLIENTS) + 1);
            plan.bind(2, "Plan " + std::to_string(i) + " weight loss");
            plan.bind(3, i % 3 ? "draft" : "final");
            plan.bind(4, static_cast<int>(rng() % 400));
            plan.bind(5, static_cast<int>(rng() % 5000));
            plan.exec();
            plan.reset();
        }
        SQLite::Statement appt(*conn,
                               "INSERT INTO appointments (client_id, date, time, type, status) "
                               "VALUES (?, date('now', 'localtime', (? - 365) || ' days'), ?, 'follow-up', ?)");
        for (int i = 0; i < APPOINTMENTS; ++i) {
            appt.bind(1, static_cast<int>(rng() % CLIENTS) + 1);
            appt.bind(2, static_cast<int>(rng() % 730));
            appt.bind(3, std::to_string(10 + rng() % 9) + ":00");
            if (rng() % 3) appt.bind(4);
            else appt.bind(4, "completed");
            appt.exec();
            appt.reset();
        }
        SQLite::Statement w(*conn,
                            "INSERT INTO client_progress (client_id, date, weight_kg) "
                            "VALUES (?, date('now', 'localtime', '-' || ? || ' days'), ?)");
        for (int i = 0; i < WEIGH_INS; ++i) {
            w.bind(1, static_cast<int>(rng() % CLIENTS) + 1);
            w.bind(2, static_cast<int>(rng() % 700));
            w.bind(3, 55.0 + (rng() % 400) / 10.0);
            w.exec();
            w.reset();
        }
        conn->exec("INSERT OR REPLACE INTO practice (id, name, logo_file) VALUES (1, 'Asha Nutrition', 'practice_logo.png')");
        tx.commit();
        // About 1 MB of PNG that does not compress away.
        std::string logo = image_fixtures::image_bytes("png", 700, 700);
        std::mt19937 noise(1);
        while (logo.size() < (1u << 20)) logo.push_back(static_cast<char>(noise()));
        image_fixtures::write_file(dir.path() / "uploads" / "practice_logo.png", logo);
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

void page(benchmark::State& state, const std::string& path, std::multimap<std::string, std::string> args = {}) {
    auto& p = practice();
    for (auto _ : state) {
        auto res = p.get(path, args);
        if (res.status != 200) state.SkipWithError(("failed: " + path).c_str());
        benchmark::DoNotOptimize(res.body.data());
    }
}

void BM_DashboardPage(benchmark::State& s) { page(s, "/"); }
void BM_DashboardSearchName(benchmark::State& s) { page(s, "/dashboard/search", {{"q", "ravi"}}); }
void BM_DashboardSearchFood(benchmark::State& s) { page(s, "/dashboard/search", {{"q", "dal"}}); }
void BM_DashboardGrowth1y(benchmark::State& s) { page(s, "/dashboard/growth", {{"period", "1y"}}); }
void BM_SettingsPage(benchmark::State& s) { page(s, "/settings"); }

void BM_Backup(benchmark::State& state) {
    practice();
    for (auto _ : state) {
        const Json b = backup_service::create_backup("manual");
        if (!b["verified"].get<bool>()) state.SkipWithError("backup did not verify");
        state.counters["MB"] = b["size"].get<double>() / 1048576.0;
        fs::remove(backup_service::backups_dir() / b["name"].get<std::string>());
    }
}

void BM_Verify(benchmark::State& state) {
    practice();
    const Json b = backup_service::create_backup("manual");
    const fs::path path = backup_service::backups_dir() / b["name"].get<std::string>();
    for (auto _ : state)
        if (!backup_service::verify_backup(path)["ok"].get<bool>()) state.SkipWithError("verify failed");
    fs::remove(path);
}

// The slowest dashboard request answered while a backup runs, against the same request alone.
void BM_RequestsDuringBackup(benchmark::State& state) {
    auto& p = practice();
    for (auto _ : state) {
        auto slowest = [&](const std::atomic<bool>& until) {
            double worst = 0;
            int n = 0;
            do {
                const auto t0 = std::chrono::steady_clock::now();
                p.get("/dashboard/growth", {{"period", "1y"}});
                worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                ++n;
            } while (!until && n < 100000);
            return worst;
        };
        std::atomic<bool> done{true};
        const double alone = slowest(done);
        done = false;
        std::string name;
        std::thread t([&] {
            name = backup_service::create_backup("manual")["name"].get<std::string>();
            done = true;
        });
        const double during = slowest(done);
        t.join();
        fs::remove(backup_service::backups_dir() / name);
        state.counters["alone_ms"] = alone;
        state.counters["worst_during_backup_ms"] = during;
    }
}

}  // namespace

BENCHMARK(BM_DashboardPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DashboardSearchName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DashboardSearchFood)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DashboardGrowth1y)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Backup)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RequestsDuringBackup)->Unit(benchmark::kMillisecond)->Iterations(1);
