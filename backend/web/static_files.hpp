#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "web/http.hpp"

namespace web {

// Joins a request's file name to `root`, refusing anything that would leave it (.., absolute
// names, NUL bytes). The result is lexically inside root; nullopt when it would not be.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& root, const std::string& name);

// The first 10 hex digits of the MD5 of a static file's content, cached by (path, mtime in
// nanoseconds, size); the file is looked at again at most once a second. Nothing (nullopt)
// for a name outside the folder, a folder, or any error.
std::optional<std::string> asset_version(const std::filesystem::path& static_dir, const std::string& name);

// Content type by file extension.
std::string mime_type(const std::filesystem::path& file);

// Answers a static file: 200 with the bytes, 304 when If-None-Match matches, 404 otherwise.
Response serve_static(const std::filesystem::path& static_dir, const std::string& name, const Request& req);

}  // namespace web
