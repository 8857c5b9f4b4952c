#pragma once
#include <optional>
#include <string>

#include "common/json.hpp"

// The desktop side of the active-device lease: acquire, renew, take over and release it, keep
// the cache on the signed-in account, bring it up to date from the change feed (or build it
// from a complete snapshot), and publish one runtime state {state, message, retryable, ...}
// that the pages read. Editing is possible only while the state is "ready".
//
// Every failure ends in a stored state with its message; nothing is thrown to the routes but
// the errors of an account cache reset itself.
namespace cloud_runtime_service {

// The flags the runtime follows. Set once at start by the application; all off (local mode)
// until then, so nothing here runs in local mode.
struct Settings {
    bool cloud_mode = false;
    bool record_sync = false;
    bool device_lock = false;
    bool legacy_blob_sync = false;
    bool staging_guard = false;
    // The practice logo as a cloud document (without it a logo change in record mode fails).
    bool cloud_documents = false;
};
void configure(const Settings& settings);
const Settings& settings();

// Cloud mode with the device lock.
bool enabled();
// Cloud mode with record sync: writes go to the cloud first.
bool record_mode();

void reset_runtime();
Json status();
Json ensure_ready(bool force = false);
// `activity` counts only when it is exactly the JSON value true.
Json heartbeat(const Json& activity = false);
Json takeover();
void release();
Json mark_save_failed(const std::string& message, bool retryable = false);
Json mark_connection_lost(const std::string& message);

// What acquire and takeover say about this computer.
std::string display_name();
std::string platform_info();

// A local return address: trimmed, beginning with "/" but not "//", at most 2048 characters,
// and not the cloud session page itself; nullopt otherwise.
std::optional<std::string> safe_return_to(const std::string& value);

// The freshness window for a runtime state's timing, in seconds.
long long freshness_window_seconds(const Json& state);

}  // namespace cloud_runtime_service
