#pragma once
#include <map>
#include <optional>
#include <string>

// Configuration flags, read once at start from the process environment.
namespace config {

struct Flags {
    bool cloud_mode = false;
    bool record_sync = false;
    bool device_lock = false;
    bool cloud_documents = false;
    bool legacy_blob_sync = true;
    bool staging_guard = false;
    bool desktop_app = false;
};

// An absent value gives `fallback`; a present one is on exactly when, trimmed and lower-cased,
// it is "1", "on", "yes" or "true". Anything else, the empty text included, is off.
bool parse_flag(const std::optional<std::string>& raw, bool fallback);

// The flag rules applied to any name-to-text map (the process environment is one such map).
Flags flags_from_map(const std::map<std::string, std::string>& values);

// The flags of this process, read from the environment on first use and never changed after.
const Flags& flags();

// Record mode: cloud mode and record sync both on.
bool record_mode();

// CLOUD_BASE_URL (default "http://127.0.0.1:8099") with every trailing "/" removed.
std::string cloud_base_url();
std::string cloud_base_url_from(const std::optional<std::string>& raw);

// The environment variable's value, or nullopt when unset.
std::optional<std::string> env(const char* name);

}  // namespace config
