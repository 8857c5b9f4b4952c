// A practice kept locally moves to its cloud account through the app's own migration: killed
// at points across upload, verify and cutover and resumed each time, and refused safely when
// the cloud's answers cannot be trusted.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "cloud/auth_store.hpp"
#include "cloud/migration/migration_orchestration_service.hpp"
#include "cloud/migration/migration_preflight_service.hpp"
#include "cloud/records/record_kinds.hpp"
#include "cloud/records/record_serializers.hpp"
#include "cloud/runtime/cloud_runtime_service.hpp"
#include "cloud_service/operator_commands.hpp"
#include "common/canonical_json.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "device_proxy_fixture.hpp"
#include "legacy_practice_fixture.hpp"

using namespace cloud_test;
namespace fs = std::filesystem;
namespace orchestration = migration_orchestration_service;
namespace preflight = migration_preflight_service;
namespace runtime = cloud_runtime_service;

namespace {

// Runs `body` in a child process that is killed (SIGKILL, nothing unwinds) when the migration
// reaches `stop_at`; true when it died there.
bool killed_at(const std::string& stop_at, const std::function<void()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        orchestration::set_step_observer([stop_at](const std::string& step) {
            if (step == stop_at) ::kill(::getpid(), SIGKILL);
        });
        try {
            body();
        } catch (...) {
            _exit(3);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Live records per kind that the account holds in the cloud.
std::map<std::string, long long> cloud_counts(const Session& s) {
    std::map<std::string, long long> out;
    for (const auto& r : sql("SELECT entity, count(*) FROM records WHERE account_id = '" + s.account_id +
                             "' AND deleted_at IS NULL GROUP BY entity"))
        out[r[0].get<std::string>()] = std::stoll(r[1].get<std::string>());
    return out;
}

std::string local_mode(const LegacyPractice& p) {
    auto c = p.conn();
    const Json row = rows::query_one(*c, "SELECT data_mode FROM cloud_sync_state WHERE id = 1");
    return row.is_object() && row["data_mode"].is_string() ? row["data_mode"].get<std::string>() : "legacy";
}

TEST(PracticeMigration, KilledAtFivePointsAndResumedLeavesOneCopyOfEveryRecord) {
    if (!have_seed()) GTEST_SKIP() << "the shipped catalog is not built";
    const auto started = std::chrono::steady_clock::now();
    LegacyPractice p({.clients = 2000, .plans = 3000, .days = 1, .meals_per_day = 3});
    const std::string legacy = p.records_text();
    preflight::create_verified_backup();

    // Upload (a chunk of clients, the logo document), verify (the cloud's check, the applied
    // snapshot) and cutover (accepted by the cloud, not yet recorded here).
    const std::vector<std::pair<std::string, bool>> points = {
        {"record:client:7", false}, {"document:practice:1", false}, {"verify", false}, {"bootstrap", false}, {"commit_sent", true}};
    std::string migration_id;
    for (const auto& [point, commit] : points) {
        SCOPED_TRACE(point);
        EXPECT_TRUE(killed_at(point, [commit] {
            orchestration::upload_and_verify();
            if (commit) orchestration::commit_verified(true);
        }));
        const Json st = orchestration::status();
        ASSERT_TRUE(st["migration_id"].is_string());
        if (migration_id.empty()) migration_id = st["migration_id"].get<std::string>();
        EXPECT_EQ(st["migration_id"], migration_id);  // every retry is the same migration
        EXPECT_EQ(local_mode(p), "migrating");
        EXPECT_EQ(p.records_text(), legacy);  // the local data stays the master copy
    }
    EXPECT_EQ(orchestration::status()["status"], "ready");
    const Json done = orchestration::commit_verified(true);
    EXPECT_EQ(done["migration_id"], migration_id);
    EXPECT_EQ(local_mode(p), "records");

    // Exactly one copy of every record and document in the cloud.
    auto c = p.conn();
    const Json expected = record_serializers::serialize_implemented(c.get());
    const auto counts = cloud_counts(p.session);
    for (const auto kind : record_kinds::IMPLEMENTED_ENTITIES)
        EXPECT_EQ(counts.count(std::string(kind)) ? counts.at(std::string(kind)) : 0, static_cast<long long>(expected[std::string(kind)].size()))
            << kind;
    EXPECT_EQ(counts.at("client_document"), 2);  // the logo and the report
    EXPECT_EQ(std::stoll(sql("SELECT count(*) FROM migrations WHERE account_id = '" + p.session.account_id + "'")[0][0].get<std::string>()), 1);
    EXPECT_EQ(records_text_of(*c), legacy);
    EXPECT_TRUE(record_kinds::uuid4_text(expected["practice"][0]["data"]["logo_document_id"]).has_value());
    EXPECT_EQ(rows::query_one(*c, "SELECT count(*) AS n FROM cloud_entity_map WHERE entity_type = 'client'")["n"], 2000);

    // Record mode works: the runtime is ready and an edit made in the cloud reaches the cache.
    runtime::configure({true, true, true, false, false});
    runtime::reset_runtime();
    EXPECT_EQ(runtime::ensure_ready(true)["state"], "ready");
    const std::string client = rows::query_one(*c, "SELECT entity_uuid FROM cloud_entity_map WHERE entity_type = 'client' AND local_row_id = 5")["entity_uuid"];
    const Device d{auth_store::device_id(), auth_store::device_lease()["lease_generation"].get<long long>()};
    const Json data = parse_json(sql("SELECT data FROM records WHERE entity_id = '" + client + "'")[0][0].get<std::string>());
    Json changed = data;
    changed["name"] = "Renamed in the cloud";
    mutate_ok(p.session, d, Json::array({update("client", client, 1, changed)}));
    EXPECT_EQ(runtime::ensure_ready(true)["state"], "ready");
    EXPECT_EQ(rows::query_one(*c, "SELECT name FROM clients WHERE id = 5")["name"], "Renamed in the cloud");
    runtime::configure({});
    runtime::reset_runtime();
    std::cerr << "kill-and-resume run: "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count() << " s\n";
}

}  // namespace

namespace {

// The service's own answer to a path, edited before the device reads it.
using Edit = std::function<void(Json& body)>;
Proxy::Fault edit_answer(const std::string& path_part, Edit edit) {
    return [=](const httplib::Request& req, const httplib::Result* upstream, httplib::Response& res) {
        if (req.path.find(path_part) == std::string::npos || !upstream || !*upstream) return false;
        Json body = parse_json((*upstream)->body);
        if (!body.is_object()) return false;
        edit(body);
        res.status = (*upstream)->status;
        res.set_content(body.dump(), "application/json");
        return true;
    };
}
Proxy::Fault answer_with(const std::string& path_part, int status, const std::string& body) {
    return [=](const httplib::Request& req, const httplib::Result*, httplib::Response& res) {
        if (req.path.find(path_part) == std::string::npos) return false;
        res.status = status;
        res.set_content(body, "application/json");
        return true;
    };
}

struct BadAnswer {
    const char* name;
    Proxy::Fault fault;
    const char* code;
};

std::string code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const orchestration::MigrationOrchestrationError& e) {
        return e.code;
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

struct ProxiedCloud {
    Proxy proxy{running().service().http_port()};
    ProxiedCloud() { ::setenv("CLOUD_BASE_URL", proxy.base_url().c_str(), 1); }
    ~ProxiedCloud() { ::setenv("CLOUD_BASE_URL", ("http://127.0.0.1:" + std::to_string(running().service().http_port())).c_str(), 1); }
};

TEST(PracticeMigration, AnswersThatCannotBeTrustedStopTheUploadAndLeaveTheLocalDataAsItWas) {
    if (!have_seed()) GTEST_SKIP() << "the shipped catalog is not built";
    const std::string zeros(64, '0');
    const std::vector<BadAnswer> cases = {
        {"a chunk answer that counts one record more",
         edit_answer("/v1/migration/batch", [](Json& b) { b["uploaded_count"] = b["uploaded_count"].get<long long>() + 1; }),
         "record_upload_failed"},
        {"a chunk answer that maps one record fewer", edit_answer("/v1/migration/batch", [](Json& b) { b["mappings"].erase(0); }),
         "record_upload_failed"},
        {"a stored document with another checksum",
         edit_answer("/finalize", [zeros](Json& b) { b["document"]["sha256_hex"] = zeros; }), "document_finalize_failed"},
        {"a verify that fails",
         answer_with("/v1/migration/verify", 409, R"({"ok":false,"error":{"code":"fingerprint_mismatch","message":"no"}})"),
         "fingerprint_mismatch"},
        {"a verify answer without a cursor", edit_answer("/v1/migration/verify", [](Json& b) { b.erase("initial_cursor"); }),
         "migration_verify_failed"},
        {"a snapshot missing a client", edit_answer("/v1/data/bootstrap", [](Json& b) {
             auto& recs = b["records"];
             for (std::size_t i = 0; i < recs.size(); ++i)
                 if (recs[i]["entity"] == "client") {
                     recs.erase(i);
                     break;
                 }
         }),
         "bootstrap_count_mismatch"},
        {"a snapshot whose client differs from the local one", edit_answer("/v1/data/bootstrap", [](Json& b) {
             for (auto& r : b["records"])
                 if (r["entity"] == "client") {
                     r["data"]["name"] = "Someone else";
                     break;
                 }
         }),
         "bootstrap_local_mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyPractice p({.clients = 3, .plans = 3, .days = 1, .meals_per_day = 2});
        const std::string legacy = p.records_text();
        const Json backup = preflight::create_verified_backup();
        ProxiedCloud cloud;
        cloud.proxy.fail_after(c.fault);
        EXPECT_EQ(code_of([] { orchestration::upload_and_verify(); }), c.code);
        EXPECT_NE(orchestration::status()["status"], "ready");
        EXPECT_EQ(p.records_text(), legacy);
        EXPECT_EQ(code_of([] { orchestration::commit_verified(true); }), "migration_not_ready");
        // The preflight's backup holds the data as it was.
        {
            SQLite::Database b((preflight::default_backup_dir() / backup["filename"].get<std::string>()).string(), SQLite::OPEN_READONLY);
            EXPECT_EQ(records_text_of(b), legacy);
        }
        // Once the answers are honest again the same migration goes through.
        cloud.proxy.clear();
        const Json ok = orchestration::upload_and_verify();
        EXPECT_EQ(ok["migration_id"], orchestration::status()["migration_id"]);
        EXPECT_EQ(p.records_text(), legacy);
    }
}

TEST(PracticeMigration, CutoverNeedsConfirmationAndAVerifiedMigration) {
    if (!have_seed()) GTEST_SKIP() << "the shipped catalog is not built";
    LegacyPractice p({.clients = 2, .plans = 2, .days = 1, .meals_per_day = 1}, false);
    EXPECT_EQ(code_of([] { orchestration::commit_verified(false); }), "confirmation_required");
    EXPECT_EQ(code_of([] { orchestration::commit_verified(true); }), "migration_not_ready");
    EXPECT_EQ(code_of([] { orchestration::upload_and_verify(); }), "backup_required");
    preflight::create_verified_backup();
    orchestration::configure({true, true, true, true, true});
    EXPECT_EQ(code_of([] { orchestration::upload_and_verify(); }), "migration_feature_disabled");
    orchestration::configure({true, true, true, true, false});
    const Json ok = orchestration::upload_and_verify();
    EXPECT_EQ(code_of([] { orchestration::commit_verified(false); }), "confirmation_required");
    EXPECT_EQ(orchestration::status()["status"], "ready");
    EXPECT_EQ(local_mode(p), "migrating");
    // A retry after verify changes nothing and keeps the id.
    EXPECT_EQ(orchestration::upload_and_verify()["migration_id"], ok["migration_id"]);
    EXPECT_EQ(orchestration::commit_verified(true)["initial_cursor"], ok["initial_cursor"]);
    EXPECT_EQ(local_mode(p), "records");
}

// The operator's exit for a migration that can no longer finish: the local data changed after
// it started, so the same id is refused; once the operator aborts it in the cloud, the next
// upload begins a new migration from the current data.
TEST(PracticeMigration, AnAbortedMigrationIsLeftForANewOne) {
    if (!have_seed()) GTEST_SKIP() << "the shipped catalog is not built";
    LegacyPractice p({.clients = 120, .plans = 2, .days = 1, .meals_per_day = 1}, false);
    preflight::create_verified_backup();
    EXPECT_TRUE(killed_at("record:client:0", [] { orchestration::upload_and_verify(); }));
    const std::string first = orchestration::status()["migration_id"].get<std::string>();
    {
        auto c = p.conn();
        rows::exec(*c, "UPDATE clients SET name = 'Edited meanwhile' WHERE id = 2");
    }
    preflight::create_verified_backup();
    EXPECT_EQ(code_of([] { orchestration::upload_and_verify(); }), "migration_manifest_changed");

    // The operator command, run as the service is configured.
    const cloud::Config cfg = running().service().config();
    EXPECT_EQ(cloud::abort_migration_command(cfg, first), 0);
    const std::string staged = sql("SELECT count(*) FROM staged_records WHERE migration_id = '" + first + "'")[0][0].get<std::string>();
    EXPECT_EQ(staged, "0");
    EXPECT_EQ(sql("SELECT status FROM migrations WHERE migration_id = '" + first + "'")[0][0], "aborted");
    // A verified migration cannot be aborted, only committed.
    const Json ok = orchestration::upload_and_verify();
    EXPECT_NE(ok["migration_id"], first);
    // 120 clients went up as two chunks, only the second marked last, each under its step's id.
    const std::string mid = ok["migration_id"];
    EXPECT_EQ(sql("SELECT chunk_index::text, is_last::text, operation_id::text FROM staged_chunks WHERE migration_id = '" + mid +
                  "' AND entity = 'client' ORDER BY chunk_index"),
              (Json{{"0", "false", orchestration::operation_id(mid, "record:client:0")},
                    {"1", "true", orchestration::operation_id(mid, "record:client:1")}}));
    EXPECT_NE(cloud::abort_migration_command(cfg, ok["migration_id"].get<std::string>()), 0);
    orchestration::commit_verified(true);
    auto c = p.conn();
    EXPECT_EQ(rows::query_one(*c, "SELECT name FROM clients WHERE id = 2")["name"], "Edited meanwhile");
    EXPECT_EQ(cloud_counts(p.session).at("client"), 120);
}

}  // namespace
