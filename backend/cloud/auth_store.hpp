#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"

// What this installation knows about its cloud sign-in: the session token, the account, the
// two device identities, the legacy sync state and the last lease acknowledgement. A small JSON
// file outside the database, readable by the current user only.
namespace auth_store {

// AUTH_FILE, or .auth.json in the application's backend folder.
std::filesystem::path file_path();

std::optional<std::string> token();
Json account();  // null when absent
bool is_logged_in();
void set_session(const std::string& token, const Json& account);

std::string machine_id();  // 32 lower-case hex characters, created on first use
std::string device_id();   // canonical UUIDv4, created on first use

std::pair<long long, std::optional<std::string>> sync_state();
void set_sync_state(long long version, const std::optional<std::string>& content_hash);

Json device_lease();  // null when absent or not an object
// Throws std::invalid_argument("invalid device lease") unless `lease` is an object with an
// integer lease_generation of at least 1; stores only lease_generation and expires_at.
void set_device_lease(const Json& lease);
void clear_device_lease();

// Sign-out: everything but the two identities goes.
void clear();

}  // namespace auth_store
