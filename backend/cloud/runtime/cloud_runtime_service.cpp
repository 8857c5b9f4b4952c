#include "cloud/runtime/cloud_runtime_service.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

#include <SQLiteCpp/SQLiteCpp.h>

#include "cloud/auth_store.hpp"
#include "cloud/cloud_client.hpp"
#include "cloud/records/cache_apply.hpp"
#include "cloud/runtime/cache_write_lock.hpp"
#include "cloud/runtime/record_write_bridge.hpp"
#include "common/build_info.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "db/data_store.hpp"

namespace cloud_runtime_service {

namespace {

constexpr const char* CHECKING = "Checking your cloud session\u2026";
constexpr int MAX_CHANGE_PAGES = 100;
constexpr int MAX_BOOTSTRAP_PAGES = 1000;
constexpr long long PAGE_LIMIT = 250;

Settings g_settings;

// The process state. Readers always get copies.
struct Runtime {
    std::recursive_mutex lock;
    Json state;
    std::optional<std::string> fingerprint;
    double last_contact = 0;  // monotonic seconds; 0 = never
};

Json state_of(const char* state, const std::string& message, bool retryable) {
    return Json{{"state", state}, {"message", message}, {"retryable", retryable}};
}

Runtime& rt() {
    static Runtime r{{}, state_of("checking", CHECKING, true), std::nullopt, 0};
    return r;
}

double monotonic_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Json store(Json state) {
    std::lock_guard<std::recursive_mutex> g(rt().lock);
    rt().state = state;
    return state;
}

Json current() {
    std::lock_guard<std::recursive_mutex> g(rt().lock);
    return rt().state;
}

std::string lower_trim(const Json& value) {
    if (!value.is_string()) return "";
    std::string s = text::trim(value.get<std::string>());
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

Json signed_out() { return state_of("signed_out", "Sign in to continue.", false); }
Json sync_failed(const char* message) { return state_of("sync_failed", message, true); }
constexpr const char* PREPARE_FAILED = "Quorvina could not safely prepare this device.";

std::string token_text() { return auth_store::token().value_or(""); }

Json cached_generation() {
    const Json lease = auth_store::device_lease();
    if (!lease.is_object()) return nullptr;
    return lease.value("lease_generation", Json());
}

Json handle_failure(const cloud_client::Result& r) {
    rt().last_contact = monotonic_now();
    const std::string code = cloud_client::error_code(r);
    if (r.status == 0) return store(state_of("connection_lost", "Quorvina could not reach the cloud. Check your internet and retry.", true));
    if (code == "device_in_use") {
        Json s = state_of("account_in_use", "This account is currently active on another device.", false);
        const Json lease = r.data.is_object() && r.data.contains("lease") ? r.data["lease"]
                           : (r.data.is_object() && r.data.contains("error") && r.data["error"].is_object() ? r.data["error"].value("lease", Json()) : Json());
        s["lease"] = lease.is_object() ? lease : Json::object();
        return store(s);
    }
    if (code == "unauthorized" || code == "session_revoked" || r.status == 401) {
        auth_store::clear_device_lease();
        return store(state_of("session_moved", "This session moved to another device. Sign in again to continue.", false));
    }
    if (code == "lease_expired" || code == "lease_required") {
        auth_store::clear_device_lease();
        return store(state_of("connection_lost", "The active-device session expired. Retry to reconnect.", true));
    }
    Json s = state_of("connection_lost", "Quorvina could not verify the cloud session. Try again.", true);
    s["error_code"] = code.empty() ? "cloud_error" : code;
    return store(s);
}

// The cache's own database, never a request's clone.
std::unique_ptr<SQLite::Database> cache_conn() { return data_store::open_db(data_store::db_path()); }

struct SyncRow {
    std::string mode = "legacy";
    long long cursor = 0;
    std::string email;
};

SyncRow read_sync_row(SQLite::Database& conn) {
    SyncRow row;
    SQLite::Statement q(conn, "SELECT data_mode, last_cursor, account_email FROM cloud_sync_state WHERE id = 1");
    if (q.executeStep()) {
        if (!q.getColumn(0).isNull() && !q.getColumn(0).getString().empty()) row.mode = q.getColumn(0).getString();
        if (!q.getColumn(1).isNull()) row.cursor = q.getColumn(1).getInt64();
        row.email = lower_trim(q.getColumn(2).isNull() ? Json() : Json(q.getColumn(2).getString()));
    }
    return row;
}

void claim_cache(SQLite::Database& conn, const std::string& email) {
    SQLite::Statement u(conn, "UPDATE cloud_sync_state SET account_email = ? WHERE id = 1");
    u.bind(1, email);
    u.exec();
}

Json ready_after_pull(long long cursor, long long applied) {
    Json s = state_of("ready", "Up to date", false);
    const Json prev = current();
    s["lease_generation"] = cached_generation();
    s["last_cursor"] = cursor;
    s["changes_applied"] = applied;
    s["timing"] = prev.contains("timing") && prev["timing"].is_object() ? prev["timing"] : Json::object();
    return store(s);
}

Json pull_changes();

Json fresh_bootstrap(SQLite::Database& conn) {
    const std::string token = token_text();
    const std::string device = auth_store::device_id();
    const Json generation = cached_generation();
    Json pages = Json::array();
    long long after = 0, snapshot = 0;
    bool fixed = false;
    for (int i = 0; i < MAX_BOOTSTRAP_PAGES; ++i) {
        auto r = cloud_client::record_bootstrap(token, device, generation, after, PAGE_LIMIT, snapshot);
        if (r.status != 200 || !r.data.is_object()) return handle_failure(r);
        const Json& page = r.data;
        const Json sc = page.value("snapshot_cursor", Json()), na = page.value("next_after", Json());
        if (!sc.is_number_integer() || !na.is_number_integer()) return store(sync_failed(PREPARE_FAILED));
        if (!fixed) {
            snapshot = sc.get<long long>();
            fixed = true;
        } else if (sc.get<long long>() != snapshot) {
            return store(sync_failed(PREPARE_FAILED));
        }
        const long long next = na.get<long long>();
        if (next < after) return store(sync_failed(PREPARE_FAILED));
        pages.push_back(page);
        if (page.value("has_more", Json()) != true) {
            try {
                cache_apply::apply_fresh_bootstrap_snapshot(pages, snapshot, &conn);
            } catch (const std::exception&) {
                return store(sync_failed(PREPARE_FAILED));
            }
            return pull_changes();
        }
        if (next <= after) return store(sync_failed(PREPARE_FAILED));
        after = next;
    }
    return store(sync_failed("Quorvina returned too much setup data. Please retry."));
}

// Runs with the runtime lock held; only tries the cache write lock.
Json pull_changes() {
    std::unique_lock<std::recursive_timed_mutex> write(cache_write_lock::lock(), std::try_to_lock);
    // A server-first write is under way; it applies every change up to its own cursor.
    if (!write.owns_lock()) return current();
    const std::string email = lower_trim(auth_store::account().is_object() ? auth_store::account().value("email", Json()) : Json());
    if (email.empty()) return store(signed_out());
    auto conn = cache_conn();
    SyncRow row = read_sync_row(*conn);
    if ((row.mode == "fresh" || row.mode == "records") && row.email != email) {
        if (row.mode == "fresh" && row.email.empty()) {
            claim_cache(*conn, email);
        } else {
            cache_apply::reset_account_cache_for_bootstrap(email, conn.get());
            row.mode = "fresh";
            row.cursor = 0;
        }
    } else if (row.mode == "legacy" || row.mode == "migrating") {
        // Local data that may be the owner's only copy is never cleared for another account.
        if (!row.email.empty() && row.email != email)
            return store(state_of("account_mismatch", "Sign in with the account used for this local data.", false));
        if (row.email.empty()) claim_cache(*conn, email);
    }
    if (row.mode == "fresh") return fresh_bootstrap(*conn);
    if (row.mode != "records")
        return store(state_of("migration_required", "This installation needs its one-time verified cloud migration before editing.", false));

    // A save whose answer was lost is asked about first, under its own operation id: what the
    // feed then brings can never be taken for a change still to be made.
    try {
        if (!record_write_bridge::settle_pending(*conn).empty()) return current();
    } catch (const std::exception&) {
        return store(sync_failed("Cloud changes could not be applied safely. Local editing remains blocked."));
    }
    row = read_sync_row(*conn);
    const std::string token = token_text();
    const std::string device = auth_store::device_id();
    const Json generation = cached_generation();
    long long cursor = row.cursor, applied = 0;
    for (int i = 0; i < MAX_CHANGE_PAGES; ++i) {
        auto r = cloud_client::record_changes(token, device, generation, cursor, PAGE_LIMIT);
        if (r.status == 200 && r.data.is_object()) {
            try {
                cursor = cache_apply::apply_delta_page(r.data, conn.get());
            } catch (const std::exception&) {
                return store(sync_failed("Cloud changes could not be applied safely. Local editing remains blocked."));
            }
            if (r.data.contains("changes") && r.data["changes"].is_array()) applied += static_cast<long long>(r.data["changes"].size());
            if (r.data.value("has_more", Json()) == true) continue;
            return ready_after_pull(cursor, applied);
        }
        if (r.status == 410 || cloud_client::error_code(r) == "cursor_expired")
            return store(state_of("bootstrap_required", "This cache needs a verified cloud rebuild before editing.", false));
        return handle_failure(r);
    }
    return store(sync_failed("Cloud returned too many change pages. Local editing remains blocked."));
}

Json accept_lease(const Json& data, bool pull) {
    try {
        auth_store::set_device_lease(data);
    } catch (const std::invalid_argument&) {
        return store(state_of("connection_lost", "The server returned an invalid device session. Try again.", true));
    }
    rt().last_contact = monotonic_now();
    Json s = state_of("ready", "Up to date", false);
    s["lease_generation"] = data["lease_generation"].get<long long>();
    s["expires_at"] = data.value("expires_at", Json());
    s["timing"] = data.contains("timing") && data["timing"].is_object() ? data["timing"] : Json::object();
    store(s);
    if (pull && g_settings.record_sync) return pull_changes();
    return s;
}

Json acquire_locked() {
    auto r = cloud_client::acquire_device(token_text(), auth_store::device_id(), display_name(), platform_info(), build_info::APP_VERSION);
    if (r.status == 200 && r.data.is_object()) return accept_lease(r.data, true);
    return handle_failure(r);
}

void reset_locked() {
    rt().state = state_of("checking", CHECKING, true);
    rt().fingerprint.reset();
    rt().last_contact = 0;
}

std::string cut_utf8(std::string s, std::size_t max_chars) {
    std::size_t chars = 0, i = 0;
    while (i < s.size()) {
        if (chars == max_chars) return s.substr(0, i);
        const unsigned char c = static_cast<unsigned char>(s[i]);
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++chars;
    }
    return s;
}

}  // namespace

void configure(const Settings& settings) { g_settings = settings; }
const Settings& settings() { return g_settings; }

bool enabled() { return g_settings.cloud_mode && g_settings.device_lock; }
bool record_mode() { return g_settings.cloud_mode && g_settings.record_sync; }

void reset_runtime() {
    std::lock_guard<std::recursive_mutex> g(rt().lock);
    reset_locked();
}

Json status() { return current(); }

long long freshness_window_seconds(const Json& state) {
    long long beat = 0;
    if (state.is_object() && state.contains("timing") && state["timing"].is_object()) {
        const Json v = state["timing"].value("heartbeat_seconds", Json());
        if (v.is_number_integer()) beat = v.get<long long>();
    }
    if (beat == 0) beat = 30;
    return std::max<long long>(10, 2 * beat);
}

Json ensure_ready(bool force) {
    const Settings& f = g_settings;
    if (f.staging_guard && (!(f.cloud_mode && f.device_lock && f.record_sync) || f.legacy_blob_sync))
        return store(state_of("configuration_error", "Safe staging flags are incomplete. Restart Quorvina with run-staging.bat.", false));
    if (f.cloud_mode && f.record_sync && !f.device_lock)
        return store(state_of("configuration_error", "Record sync requires the active-device lock. Local editing remains blocked.", false));
    if (!enabled()) {
        Json s = state_of("ready", "Cloud device lock is disabled.", false);
        s["feature_disabled"] = true;
        return s;
    }
    const std::string token = token_text();
    if (token.empty()) return store(signed_out());

    std::lock_guard<std::recursive_mutex> g(rt().lock);
    // Another token (another account) never sees the state that was kept for the previous one.
    const std::string fp = crypto::sha256_hex(token);
    if (rt().fingerprint != fp) {
        reset_locked();
        rt().fingerprint = fp;
    }
    const Json& state = rt().state;
    if (!force && state.value("state", "") == "ready" && rt().last_contact > 0 &&
        monotonic_now() - rt().last_contact < static_cast<double>(freshness_window_seconds(state)))
        return state;
    if (auth_store::device_lease().is_object()) {
        auto r = cloud_client::heartbeat_device(token, auth_store::device_id(), cached_generation(), false);
        Json s = (r.status == 200 && r.data.is_object()) ? accept_lease(r.data, true) : handle_failure(r);
        const std::string name = s.value("state", "");
        if (name == "ready" || name == "signed_out" || name == "session_moved" || name == "account_in_use") return s;
    }
    return acquire_locked();
}

Json heartbeat(const Json& activity) {
    if (!enabled()) return ensure_ready();
    std::lock_guard<std::recursive_mutex> g(rt().lock);
    if (!auth_store::device_lease().is_object()) return ensure_ready(true);
    const std::string token = token_text();
    if (token.empty()) return store(signed_out());
    auto r = cloud_client::heartbeat_device(token, auth_store::device_id(), cached_generation(), activity == true);
    if (r.status == 200 && r.data.is_object()) return accept_lease(r.data, false);
    return handle_failure(r);
}

Json takeover() {
    if (!enabled()) return ensure_ready();
    const std::string token = token_text();
    if (token.empty()) return store(signed_out());
    std::lock_guard<std::recursive_mutex> g(rt().lock);
    auto r = cloud_client::takeover_device(token, auth_store::device_id(), display_name(), platform_info(), build_info::APP_VERSION);
    if (r.status == 200 && r.data.is_object()) return accept_lease(r.data, true);
    return handle_failure(r);
}

void release() {
    if (enabled()) {
        const std::string token = token_text();
        const Json generation = cached_generation();
        if (!token.empty() && !generation.is_null()) (void)cloud_client::release_device(token, auth_store::device_id(), generation);
    }
    auth_store::clear_device_lease();
    reset_runtime();
}

Json mark_save_failed(const std::string& message, bool retryable) { return store(state_of("save_failed", message, retryable)); }
Json mark_connection_lost(const std::string& message) { return store(state_of("connection_lost", message, true)); }

std::string display_name() {
    char host[256] = {0};
    std::string name;
    if (::gethostname(host, sizeof host - 1) == 0) name = text::trim(host);
    if (name.empty()) name = "Quorvina PC";
    return cut_utf8(name, 120);
}

std::string platform_info() {
    utsname u{};
    std::string out;
    if (::uname(&u) == 0) {
        for (const std::string part : {text::trim(u.sysname), text::trim(u.release)}) {
            if (part.empty()) continue;
            if (!out.empty()) out += " ";
            out += part;
        }
    }
    if (out.empty()) out = "Desktop";
    return cut_utf8(out, 255);
}

std::optional<std::string> safe_return_to(const std::string& value) {
    const std::string v = text::trim(value);
    if (v.empty() || v[0] != '/' || v.rfind("//", 0) == 0 || v.size() > 2048) return std::nullopt;
    std::string path = v.substr(0, v.find_first_of("?#"));
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path == "/cloud/session") return std::nullopt;
    return v;
}

}  // namespace cloud_runtime_service
