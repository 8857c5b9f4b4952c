#include "app/config.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace config {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

bool parse_flag(const std::optional<std::string>& raw, bool fallback) {
    if (!raw) return fallback;
    std::string v = *raw;
    const auto b = v.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return false;
    v = v.substr(b, v.find_last_not_of(" \t\r\n\f\v") - b + 1);
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

Flags flags_from_map(const std::map<std::string, std::string>& values) {
    auto get = [&](const char* name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
    Flags f;
    f.cloud_mode = parse_flag(get("CLOUD_MODE"), false);
    f.record_sync = parse_flag(get("RECORD_SYNC_ENABLED"), false);
    f.device_lock = parse_flag(get("DEVICE_LOCK_ENABLED"), false);
    f.cloud_documents = parse_flag(get("CLOUD_DOCUMENTS_ENABLED"), false);
    f.legacy_blob_sync = parse_flag(get("LEGACY_BLOB_SYNC_ENABLED"), true);
    f.staging_guard = parse_flag(get("QUORVINA_STAGING_GUARD"), false);
    f.desktop_app = parse_flag(get("QUORVINA_DESKTOP"), false);
    return f;
}

const Flags& flags() {
    static const Flags f = [] {
        std::map<std::string, std::string> values;
        for (const char* name : {"CLOUD_MODE", "RECORD_SYNC_ENABLED", "DEVICE_LOCK_ENABLED", "CLOUD_DOCUMENTS_ENABLED",
                                 "LEGACY_BLOB_SYNC_ENABLED", "QUORVINA_STAGING_GUARD", "QUORVINA_DESKTOP"})
            if (auto v = env(name)) values[name] = *v;
        return flags_from_map(values);
    }();
    return f;
}

bool record_mode() { return flags().cloud_mode && flags().record_sync; }

std::string cloud_base_url_from(const std::optional<std::string>& raw) {
    std::string url = raw ? *raw : std::string("http://127.0.0.1:8099");
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string cloud_base_url() {
    static const std::string url = cloud_base_url_from(env("CLOUD_BASE_URL"));
    return url;
}

}  // namespace config
