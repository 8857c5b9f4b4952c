#include "web/shared_resource.hpp"

#include <map>
#include <vector>

#include <brotli/encode.h>
#include <zlib.h>

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace web {

namespace {

// Made once per catalog revision, so a slower, tighter setting pays for itself at once; the
// highest brotli levels took seconds on the dish table, which the first open would wait for.
constexpr int GZIP_LEVEL = 9;
constexpr int BROTLI_QUALITY = 9;

std::vector<std::string> split_list(const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= s.size()) {
        std::size_t j = s.find(',', i);
        if (j == std::string::npos) j = s.size();
        out.push_back(text::trim(std::string_view(s).substr(i, j - i)));
        i = j + 1;
    }
    return out;
}

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::mutex registry_mutex;
std::map<std::string, std::shared_ptr<const SharedResource>> registry;

// Whether an Accept-Encoding value allows `coding` (a q of 0 refuses it).
bool accepts(const std::string& header, std::string_view coding) {
    for (const auto& raw : split_list(header)) {
        const std::string item = ascii_lower(raw);
        const auto semi = item.find(';');
        const std::string name = text::trim(item.substr(0, semi));
        if (name != coding && name != "*") continue;
        if (semi == std::string::npos) return true;
        const std::string params = item.substr(semi + 1);
        const auto q = params.find("q=");
        if (q == std::string::npos) return true;
        try {
            return std::stod(params.substr(q + 2)) > 0;
        } catch (...) {
            return false;
        }
    }
    return false;
}

// If-None-Match lists entity tags, or says "*".
bool names_tag(const std::string& header, const std::string& tag) {
    if (text::trim(header) == "*") return true;
    for (const auto& raw : split_list(header)) {
        std::string t = raw;
        if (t.rfind("W/", 0) == 0) t = t.substr(2);
        if (t == tag) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> gzip_bytes(std::string_view data) {
    z_stream zs{};
    // 15 + 16: a gzip wrapper rather than zlib's own.
    if (deflateInit2(&zs, GZIP_LEVEL, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    const auto written = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    out.resize(written);
    return out;
}

std::optional<std::string> brotli_bytes(std::string_view data) {
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) return std::nullopt;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return std::nullopt;
    out.resize(size);
    return out;
}

SharedResource::SharedResource(std::shared_ptr<const std::string> bytes, std::string content_type)
    : bytes_(bytes ? std::move(bytes) : std::make_shared<const std::string>()),
      content_type_(std::move(content_type)),
      version_(crypto::sha256_hex(*bytes_).substr(0, 16)) {}

std::shared_ptr<const std::string> SharedResource::gzip() const {
    std::call_once(gzip_once_, [this] {
        if (auto z = gzip_bytes(*bytes_)) gzip_ = std::make_shared<const std::string>(std::move(*z));
    });
    return gzip_;
}

std::shared_ptr<const std::string> SharedResource::brotli() const {
    std::call_once(brotli_once_, [this] {
        if (auto b = brotli_bytes(*bytes_)) brotli_ = std::make_shared<const std::string>(std::move(*b));
    });
    return brotli_;
}

std::shared_ptr<const SharedResource> shared_resource(const std::string& name, std::shared_ptr<const std::string> bytes,
                                                      const std::string& content_type) {
    {
        std::lock_guard lock(registry_mutex);
        const auto it = registry.find(name);
        if (it != registry.end() && it->second->bytes() == bytes && it->second->content_type() == content_type)
            return it->second;
    }
    // Hashing happens outside the lock; two callers with the same new text make equal objects.
    auto made = std::make_shared<const SharedResource>(std::move(bytes), content_type);
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[name];
    if (slot && slot->bytes() == made->bytes() && slot->content_type() == content_type) return slot;
    slot = made;
    return made;
}

Response serve_shared(const SharedResource& resource, const Request& req) {
    Response res;
    res.content_type = resource.content_type();
    const std::string accept = req.header("accept-encoding");
    std::shared_ptr<const std::string> body = resource.bytes();
    std::string coding;
    if (accepts(accept, "br")) {
        if (auto b = resource.brotli()) body = b, coding = "br";
    }
    if (coding.empty() && accepts(accept, "gzip")) {
        if (auto z = resource.gzip()) body = z, coding = "gzip";
    }
    // Each form has a tag of its own: a cache must never answer a gzip request with brotli bytes.
    const std::string tag = "\"" + resource.version() + (coding.empty() ? "" : "-" + coding) + "\"";
    res.set_header("ETag", tag);
    res.set_header("Vary", "Accept-Encoding");
    const auto v = req.arg("v");
    res.set_header("Cache-Control", v && *v == resource.version() ? "public, max-age=31536000, immutable" : "no-cache");
    if (names_tag(req.header("if-none-match"), tag)) {
        res.status = 304;
        return res;
    }
    if (!coding.empty()) res.set_header("Content-Encoding", coding);
    res.shared_body = std::move(body);
    return res;
}

}  // namespace web
