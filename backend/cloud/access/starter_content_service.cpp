#include "cloud/access/starter_content_service.hpp"

#include <chrono>
#include <mutex>

#include <SQLiteCpp/SQLiteCpp.h>

#include "cloud/auth_store.hpp"
#include "cloud/runtime/cloud_runtime_service.hpp"
#include "cloud/runtime/record_write_bridge.hpp"
#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "db/data_store.hpp"
#include "nutrition/portions.hpp"
#include "services/plans/meal_slots_service.hpp"
#include "services/plans/recommendations_service.hpp"

namespace starter_content_service {

namespace bridge = record_write_bridge;

namespace {

struct ProcessState {
    std::mutex state_lock;       // guards the two members below, never held across work
    std::string done_for;        // fingerprint of the session token the content was ensured for
    double retry_at = 0;         // monotonic seconds
    std::mutex work_lock;        // only ever tried: page requests never queue behind the seeding
};
ProcessState& process() {
    static ProcessState p;
    return p;
}

double monotonic_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool has_mapping(SQLite::Database& conn, const char* kind) {
    SQLite::Statement q(conn, "SELECT 1 FROM cloud_entity_map WHERE entity_type = ? LIMIT 1");
    q.bind(1, kind);
    return q.executeStep();
}

bool table_empty(SQLite::Database& conn, const char* table) {
    return conn.execAndGet(std::string("SELECT NOT EXISTS (SELECT 1 FROM ") + table + ")").getInt() == 1;
}

bool contains(const std::vector<std::string>& kinds, const char* kind) {
    for (const auto& k : kinds)
        if (k == kind) return true;
    return false;
}

// The default slots exist locally from the start (every start seeds them), so the diff alone
// never sends them: each slot the cloud has no mapping for goes as a create of its own.
Json slot_creates(const bridge::Snapshot& before, const bridge::Mappings& mappings) {
    Json out = Json::array();
    const auto slots = before.find("meal_slot");
    if (slots == before.end()) return out;
    for (const auto& key : slots->second.order) {
        if (mappings.count({"meal_slot", key})) continue;
        out.push_back(Json{{"entity", "meal_slot"},
                           {"action", "create"},
                           {"entity_id", nullptr},
                           {"expected_version", 0},
                           {"data", slots->second.data.at(key)},
                           {"temp_id", "meal_slot:" + key}});
    }
    return out;
}

void seed(const std::vector<std::string>& kinds) {
    const bool slots = contains(kinds, "meal_slot");
    auto change = [&] {
        if (contains(kinds, "recommendation")) recommendations_service::seed_recommendations();
        auto conn = data_store::get_conn();
        SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
        if (contains(kinds, "portion")) portions::seed_portions(*conn);
        if (slots) meal_slots_service::seed_slots(*conn);
        tx.commit();
    };
    bridge::commit_outside_request(change, slots ? std::function<Json(const bridge::Snapshot&, const bridge::Mappings&)>(slot_creates)
                                                 : nullptr);
}

}  // namespace

std::optional<std::vector<std::string>> missing_kinds() {
    auto conn = data_store::get_conn();
    {
        SQLite::Statement q(*conn, "SELECT data_mode FROM cloud_sync_state WHERE id = 1");
        if (!q.executeStep() || q.getColumn(0).isNull() || q.getColumn(0).getString() != "records") return std::nullopt;
    }
    std::vector<std::string> out;
    if (!has_mapping(*conn, "meal_slot")) out.push_back("meal_slot");
    if (!has_mapping(*conn, "portion") && table_empty(*conn, "portions")) out.push_back("portion");
    if (!has_mapping(*conn, "recommendation") && table_empty(*conn, "recommendations")) out.push_back("recommendation");
    return out;
}

void ensure_starter_content() {
    const auto& flags = cloud_runtime_service::settings();
    if (!flags.cloud_mode || !flags.record_sync) return;
    const std::string token = auth_store::token().value_or("");
    if (token.empty()) return;
    // Done is remembered per session token: another account signing in to this process gets
    // its own check instead of inheriting the previous account's.
    const std::string who = crypto::sha256_hex(token);
    ProcessState& p = process();
    {
        std::lock_guard<std::mutex> g(p.state_lock);
        if (p.done_for == who) return;
        if (monotonic_now() < p.retry_at) return;
    }
    std::unique_lock<std::mutex> work(p.work_lock, std::try_to_lock);
    if (!work.owns_lock()) return;
    try {
        const auto kinds = missing_kinds();
        if (!kinds) return;  // not a records cache yet: look again on a later page
        if (!kinds->empty()) seed(*kinds);
        std::lock_guard<std::mutex> g(p.state_lock);
        p.done_for = who;
    } catch (const bridge::CloudWriteError& e) {
        log_lines::warning(std::string("Starter content not created yet: ") + e.what());
        std::lock_guard<std::mutex> g(p.state_lock);
        p.retry_at = monotonic_now() + RETRY_SECONDS;
    } catch (const std::exception& e) {
        log_lines::warning(std::string("Starter content not created yet: ") + error_type_name(e));
        std::lock_guard<std::mutex> g(p.state_lock);
        p.retry_at = monotonic_now() + RETRY_SECONDS;
    }
}

void reset_process_state() {
    ProcessState& p = process();
    std::lock_guard<std::mutex> g(p.state_lock);
    p.done_for.clear();
    p.retry_at = 0;
}

}  // namespace starter_content_service
