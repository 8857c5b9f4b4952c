// Plan exports. Targets: snapshot of a 30-day plan with 10 slots x 3 items and every section on
// under 15 ms; validate_config + normalize_config of a full configuration under 0.2 ms; the Full
// Report of that plan under 200 ms with peak memory under 100 MB (peak_rss_mb); the Quick Share
// of a 7-day plan under 50 ms.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "exports/export_config.hpp"
#include "exports/export_pdf_service.hpp"
#include "exports/export_snapshot.hpp"
#include "support/export_fixtures.hpp"
#include "support/fixtures.hpp"

namespace {

// Every section, number and client field on, as the heaviest export would ask.
Json everything_on() {
    Json c = export_config::get_builtin_preset("full_report", 30);
    c["content"]["client_fields"] = Json::array();
    for (auto f : export_config::CLIENT_FIELDS) c["content"]["client_fields"].push_back(std::string(f));
    c["style"]["accent_color"] = "#AA3366";
    c["branding"]["show_watermark"] = true;
    return c;
}

struct Plans {
    test_support::TempDb db;
    long long month = 0;
    long long week = 0;
    Plans() {
        auto conn = db.conn();
        month = test_support::insert_sample_plan(*conn, 30, 10, 3);
        week = test_support::insert_sample_plan(*conn, 7, 10, 3, "Week plan");
        rows::exec(*conn, "INSERT INTO recommendations (condition, keywords, eat, avoid, notes) VALUES "
                          "('Diabetes', 'diabetes', 'Millets, dals', 'Sugar', 'Fixed meal times')");
    }
};

Plans& plans() {
    static Plans p;
    return p;
}

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_ValidateAndNormalizeFullConfig(benchmark::State& state) {
    const Json config = everything_on();
    for (auto _ : state) {
        Json v = export_config::validate_config(config, 30);
        benchmark::DoNotOptimize(v);
        Json n = export_config::normalize_config(config, 30);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_ValidateAndNormalizeFullConfig)->Unit(benchmark::kMicrosecond);

void BM_Snapshot30Days(benchmark::State& state) {
    const Json config = everything_on();
    const long long plan = plans().month;
    for (auto _ : state) {
        Json s = export_snapshot::build_export_snapshot(plan, config, "2025-03-05 10:00:00");
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_Snapshot30Days)->Unit(benchmark::kMillisecond);

void BM_FullReport30Days(benchmark::State& state) {
    const Json config = everything_on();
    const long long plan = plans().month;
    for (auto _ : state) {
        auto pdf = export_pdf_service::build_export_pdf(plan, config, "2025-03-05 10:00:00");
        benchmark::DoNotOptimize(pdf);
    }
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_FullReport30Days)->Unit(benchmark::kMillisecond);

void BM_QuickShare7Days(benchmark::State& state) {
    const long long plan = plans().week;
    const Json config = export_config::get_builtin_preset("quick_share", 7);
    for (auto _ : state) {
        auto pdf = export_pdf_service::build_quick_share_pdf(plan, config, "2025-03-05 10:00:00");
        benchmark::DoNotOptimize(pdf);
    }
}
BENCHMARK(BM_QuickShare7Days)->Unit(benchmark::kMillisecond);

void BM_WeekOverview30Days(benchmark::State& state) {
    const long long plan = plans().month;
    const Json config = export_config::get_builtin_preset("week_overview", 30);
    for (auto _ : state) {
        auto pdf = export_pdf_service::build_export_pdf(plan, config, "2025-03-05 10:00:00");
        benchmark::DoNotOptimize(pdf);
    }
}
BENCHMARK(BM_WeekOverview30Days)->Unit(benchmark::kMillisecond);

}  // namespace
