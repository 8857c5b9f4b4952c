// Figures of moving a 2,000-client practice to the cloud through the app's migration against
// the local service: the preflight (review and verified backup), upload and verify, the
// cutover, end to end, and the resident memory the app's side took. Run by `make bench`; it
// starts its own throwaway PostgreSQL through scripts/with-postgres.sh when DATABASE_URL is unset.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "cloud/migration/migration_orchestration_service.hpp"
#include "cloud/migration/migration_preflight_service.hpp"
#include "legacy_practice_fixture.hpp"
#include "process_status.hpp"

using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
    if (cloud_test::rerun_with_postgres_unless_set(argc, argv) != 0) return 1;
    if (!cloud_test::have_seed()) {
        std::fprintf(stderr, "migration_bench: build the catalog first\n");
        return 1;
    }
    cloud_test::LegacyPractice practice({.clients = 2000, .plans = 3000, .days = 1, .meals_per_day = 3});
    std::fflush(stdout);
    // The app's side runs in a process of its own, so its memory is not the service's.
    const pid_t pid = fork();
    if (pid == 0) {
        const long rss_at_start = status_kb("VmRSS:");
        const auto t0 = Clock::now();
        const Json review = migration_preflight_service::inspect(true);
        const double inspect_ms = ms_since(t0);
        const long inspect_peak = status_kb("VmHWM:") / 1024;
        migration_preflight_service::create_verified_backup();
        const double preflight_ms = ms_since(t0);
        const auto t1 = Clock::now();
        struct Mark {
            double ms;
            long resident_mb, peak_mb;
        };
        std::map<std::string, Mark> marks;  // step -> time since t1, resident and peak so far
        migration_orchestration_service::set_step_observer([&](const std::string& step) {
            std::string key = step.rfind("record:", 0) == 0 ? "records" : step.rfind("document:", 0) == 0 ? "documents" : step;
            marks[key] = {ms_since(t1), status_kb("VmRSS:") / 1024, status_kb("VmHWM:") / 1024};
        });
        migration_orchestration_service::upload_and_verify();
        const double upload_ms = ms_since(t1);
        const auto t2 = Clock::now();
        migration_orchestration_service::commit_verified(true);
        const double commit_ms = ms_since(t2);
        const double total_ms = ms_since(t0);
        std::printf("practice: %lld records, 2 files\n", review["total_records"].get<long long>());
        std::printf("preflight (review %.0f ms, verified backup)          %7.0f ms   (limit 5000 ms), peak after the review %ld MB\n", inspect_ms,
                    preflight_ms, inspect_peak);
        std::printf("upload and verify (records, files, snapshot)        %7.0f ms\n", upload_ms);
        for (const char* step : {"start", "records", "documents", "verify", "bootstrap", "ready"})
            if (marks.count(step))
                std::printf("  %-10s done at %7.0f ms, resident %ld MB, peak so far %ld MB\n", step, marks[step].ms, marks[step].resident_mb,
                            marks[step].peak_mb);
        std::printf("cutover                                             %7.0f ms\n", commit_ms);
        std::printf("end to end                                          %7.0f ms   (limit 60000 ms)\n", total_ms);
        std::printf("app side: resident %ld MB at start, peak %ld MB   (limit 200 MB)\n", rss_at_start / 1024, status_kb("VmHWM:") / 1024);
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::printf("this process with the service: peak resident %ld MB\n", status_kb("VmHWM:") / 1024);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
