#include "web/static_files.hpp"

#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <chrono>

#include "common/crypto.hpp"

namespace web {

namespace fs = std::filesystem;

std::optional<fs::path> safe_join(const fs::path& root, const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos || name.front() == '/' || name.find('\\') != std::string::npos)
        return std::nullopt;
    fs::path rel(name);
    for (const auto& part : rel) {
        const std::string p = part.string();
        if (p == ".." || p == ".") return std::nullopt;
    }
    return root / rel;
}

namespace {

struct VersionKey {
    std::string path;
    long long mtime_ns;
    unsigned long long size;
    bool operator<(const VersionKey& o) const {
        return std::tie(path, mtime_ns, size) < std::tie(o.path, o.mtime_ns, o.size);
    }
};

std::shared_mutex version_mutex;
std::map<VersionKey, std::string> version_cache;

bool read_file(const fs::path& p, std::string& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return false;
    out = ss.str();
    return true;
}

std::optional<VersionKey> key_of(const fs::path& file) {
    std::error_code ec;
    const auto st = fs::status(file, ec);
    if (ec || !fs::is_regular_file(st)) return std::nullopt;
    const auto size = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    const auto mtime = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    return VersionKey{file.string(), ns, size};
}

}  // namespace

// What a page's links last learnt of each file. Every page links a dozen static files, and
// asking the file system about each on every render cost more than the rest of a small page;
// a file is looked at again after a second, so an edited file still shows almost at once.
struct SeenVersion {
    VersionKey key;
    std::optional<std::string> version;
    std::chrono::steady_clock::time_point checked;
};
constexpr auto RECHECK_AFTER = std::chrono::seconds(1);
std::shared_mutex seen_mutex;
std::unordered_map<std::string, SeenVersion> seen_versions;

std::optional<std::string> asset_version(const fs::path& static_dir, const std::string& name) {
    auto file = safe_join(static_dir, name);
    if (!file) return std::nullopt;
    const std::string path = file->string();
    const auto now = std::chrono::steady_clock::now();
    {
        std::shared_lock lock(seen_mutex);
        const auto it = seen_versions.find(path);
        if (it != seen_versions.end() && now - it->second.checked < RECHECK_AFTER) return it->second.version;
    }
    std::optional<std::string> version;
    auto key = key_of(*file);
    if (key) {
        {
            std::shared_lock lock(version_mutex);
            auto it = version_cache.find(*key);
            if (it != version_cache.end()) version = it->second;
        }
        std::string content;
        if (!version && read_file(*file, content)) {
            version = crypto::md5_hex(content).substr(0, 10);
            // Two threads may compute the same entry; both results are equal.
            std::unique_lock lock(version_mutex);
            version_cache.emplace(*key, *version);
        }
    }
    std::unique_lock lock(seen_mutex);
    seen_versions[path] = SeenVersion{key.value_or(VersionKey{path, 0, 0}), version, now};
    return version;
}

std::string mime_type(const fs::path& file) {
    static const std::map<std::string, std::string> types = {
        {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
        {".html", "text/html; charset=utf-8"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},                 {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},               {".webp", "image/webp"},
        {".gif", "image/gif"},                 {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},              {".woff", "font/woff"},
        {".ttf", "font/ttf"},                  {".map", "application/json"},
        {".pdf", "application/pdf"},           {".txt", "text/plain; charset=utf-8"},
        {".bcmap", "application/octet-stream"}, {".wasm", "application/wasm"},
    };
    auto it = types.find(file.extension().string());
    return it == types.end() ? "application/octet-stream" : it->second;
}

Response serve_static(const fs::path& static_dir, const std::string& name, const Request& req) {
    auto file = safe_join(static_dir, name);
    std::optional<VersionKey> key;
    if (file) key = key_of(*file);
    std::string content;
    if (!key || !read_file(*file, content)) {
        Response r = text("Not Found", 404);
        return r;
    }
    const std::string etag = "\"" + std::to_string(key->size) + "-" + std::to_string(key->mtime_ns) + "\"";
    if (req.header("if-none-match") == etag) {
        Response r;
        r.status = 304;
        r.content_type.clear();
        r.set_header("ETag", etag);
        return r;
    }
    Response r;
    r.body = std::move(content);
    r.content_type = mime_type(*file);
    r.set_header("ETag", etag);
    return r;
}

}  // namespace web
