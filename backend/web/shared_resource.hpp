#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "web/http.hpp"

namespace web {

// Bytes a page fetches on its own rather than carrying inline (the catalog a page needs):
// one text, its content version, and its compressed forms, made once and then handed to
// every answer without a copy.
class SharedResource {
public:
    SharedResource(std::shared_ptr<const std::string> bytes, std::string content_type);

    const std::string& version() const { return version_; }
    const std::string& content_type() const { return content_type_; }
    const std::shared_ptr<const std::string>& bytes() const { return bytes_; }
    // Compressed forms, made on first use; null when compression failed.
    std::shared_ptr<const std::string> gzip() const;
    std::shared_ptr<const std::string> brotli() const;

private:
    std::shared_ptr<const std::string> bytes_;
    std::string content_type_;
    std::string version_;
    mutable std::once_flag gzip_once_, brotli_once_;
    mutable std::shared_ptr<const std::string> gzip_, brotli_;
};

// The resource kept under `name` for exactly these bytes: the same object while the caller
// hands in the same shared text (a cached value, rebuilt when what it follows changes), so its
// version and compressed forms are made once per text. Safe from any thread.
std::shared_ptr<const SharedResource> shared_resource(const std::string& name,
                                                      std::shared_ptr<const std::string> bytes,
                                                      const std::string& content_type = "application/json");

// Answers a resource: 304 when If-None-Match names it, else the bytes, brotli or gzip when the
// request accepts them. A request whose `v` argument is the current version may be cached for
// good (its address changes with the bytes); any other is revalidated each time.
Response serve_shared(const SharedResource& resource, const Request& req);

// Compressors, for the resource and its tests; nullopt when the library fails.
std::optional<std::string> gzip_bytes(std::string_view data);
std::optional<std::string> brotli_bytes(std::string_view data);

}  // namespace web
