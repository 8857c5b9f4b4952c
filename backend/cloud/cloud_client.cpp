#include "cloud/cloud_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "common/crypto.hpp"

#ifndef QUORVINA_CLOUD_BASE_URL
#define QUORVINA_CLOUD_BASE_URL "http://127.0.0.1:8099"
#endif

namespace cloud_client {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Exchange {
    std::string body;
    std::map<std::string, std::string> headers;
};

size_t on_body(char* p, size_t size, size_t n, void* user) {
    static_cast<Exchange*>(user)->body.append(p, size * n);
    return size * n;
}

size_t on_header(char* p, size_t size, size_t n, void* user) {
    std::string line(p, size * n);
    auto* ex = static_cast<Exchange*>(user);
    // A new status line (after a 100 Continue) starts the header set again.
    if (line.rfind("HTTP/", 0) == 0) ex->headers.clear();
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        ex->headers[lower(line.substr(0, colon))] = v;
    }
    return size * n;
}

Result unreachable(const char* code = "unreachable") { return {0, Json{{"error", code}}, {}, false}; }

// Applies the trust setting: a CA bundle of our own (the development CA) when one is named.
void apply_tls(CURL* curl) {
    if (const char* ca = std::getenv("CLOUD_CA_FILE"); ca && *ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
}

struct Raw {
    CURLcode rc = CURLE_OK;
    long status = 0;
    Exchange ex;
};

Raw perform(const std::string& method, const std::string& url, const std::vector<std::string>& headers, const std::string* body,
            long timeout) {
    global_init();
    Raw out;
    // One handle per thread, reset for every call: its connection cache lets a thread's calls
    // to the same service reuse their connection (and TLS session) instead of opening anew.
    struct Handle {
        CURL* h = curl_easy_init();
        ~Handle() {
            if (h) curl_easy_cleanup(h);
        }
    };
    thread_local Handle handle;
    CURL* curl = handle.h;
    if (!curl) {
        out.rc = CURLE_FAILED_INIT;
        return out;
    }
    curl_easy_reset(curl);
    curl_slist* hl = nullptr;
    for (const auto& h : headers) hl = curl_slist_append(hl, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hl);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.ex);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.ex);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, std::min<long>(timeout, 10));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    apply_tls(curl);
    if (method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body->data() : "");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    }
    out.rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    curl_slist_free_all(hl);
    return out;
}

// Through the depth-limited parser: a broken or hostile server must not be able to exhaust
// the stack of code that walks the answer.
Json parse_or_null(const std::string& text, bool& okay) {
    Json j = parse_json(text);
    if (j.is_null()) {
        const auto first = text.find_first_not_of(" \t\r\n");
        const auto last = text.find_last_not_of(" \t\r\n");
        okay = first != std::string::npos && text.compare(first, last - first + 1, "null") == 0;
    } else {
        okay = true;
    }
    return j;
}

}  // namespace

std::string error_code(const Result& r) {
    if (!r.data.is_object() || !r.data.contains("error")) return "";
    const Json& e = r.data["error"];
    if (e.is_object() && e.contains("code") && e["code"].is_string()) return e["code"].get<std::string>();
    if (e.is_string()) return e.get<std::string>();
    return "";
}

std::string base_url() {
    const char* v = std::getenv("CLOUD_BASE_URL");
    std::string url = v ? v : QUORVINA_CLOUD_BASE_URL;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

Result request(const std::string& method, const std::string& path, const RequestOptions& o) {
    std::map<std::string, std::string> headers{{"Accept", "application/json"}};
    std::string body;
    const std::string* body_ptr = nullptr;
    if (o.json) {
        body = o.json->dump(-1, ' ', false, Json::error_handler_t::replace);
        headers["Content-Type"] = "application/json";
        body_ptr = &body;
    } else if (o.raw_body) {
        body = *o.raw_body;
        headers["Content-Type"] = "application/octet-stream";
        body_ptr = &body;
    }
    if (!o.token.empty()) headers["Authorization"] = "Bearer " + o.token;
    for (const auto& [k, v] : o.headers) {
        for (auto it = headers.begin(); it != headers.end();)
            it = lower(it->first) == lower(k) ? headers.erase(it) : std::next(it);
        headers[k] = v;
    }
    std::vector<std::string> lines;
    for (const auto& [k, v] : headers) lines.push_back(k + ": " + v);
    lines.push_back("Expect:");  // no 100-continue round trip
    // Without a body, no content type at all (curl would otherwise announce a form).
    bool has_type = false;
    for (const auto& [k, v] : headers) has_type |= lower(k) == "content-type";
    if (!has_type) lines.push_back("Content-Type:");
    Raw raw = perform(method, base_url() + path, lines, body_ptr, o.timeout_seconds);
    if (raw.rc != CURLE_OK || raw.status < 100) return unreachable();
    if (raw.status >= 200 && raw.status < 300) {
        const std::string ctype = lower(raw.ex.headers.count("content-type") ? raw.ex.headers["content-type"] : "");
        if (ctype.find("application/json") != std::string::npos) {
            bool okay = false;
            Json data = parse_or_null(raw.ex.body, okay);
            if (!okay) return unreachable();
            return {static_cast<int>(raw.status), std::move(data), std::move(raw.ex.headers), false};
        }
        return {static_cast<int>(raw.status), Json(std::move(raw.ex.body)), std::move(raw.ex.headers), true};
    }
    if (raw.status >= 400) {
        bool okay = false;
        Json data = parse_or_null(raw.ex.body, okay);
        if (!okay) data = Json{{"error", "http_error"}};
        return {static_cast<int>(raw.status), std::move(data), {}, false};
    }
    // A redirect or another status the service never sends.
    return unreachable();
}

namespace {

// Integer fields are always sent as integers, whatever the caller passed.
Json as_int(const Json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return v;
    if (v.is_number_float()) return static_cast<long long>(v.get<double>());
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        try {
            std::size_t used = 0;
            long long n = std::stoll(v.get<std::string>(), &used);
            return n;
        } catch (...) {
        }
    }
    return 0;
}
bool exactly_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }

Result post(const std::string& path, const std::string& token, Json body, long timeout = 15) {
    RequestOptions o;
    o.token = token;
    o.json = std::move(body);
    o.timeout_seconds = timeout;
    return request("POST", path, o);
}

Result get(const std::string& path, const std::string& token, std::map<std::string, std::string> headers = {}) {
    RequestOptions o;
    o.token = token;
    o.headers = std::move(headers);
    return request("GET", path, o);
}

// The listed fields set on a copy of the caller's object.
Json extended(const Json& metadata, const Json& fields) {
    Json out = metadata.is_object() ? metadata : Json::object();
    for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = it.value();
    return out;
}

std::string escape_path(const std::string& segment) {
    char* e = curl_easy_escape(nullptr, segment.c_str(), static_cast<int>(segment.size()));
    std::string out = e ? e : "";
    curl_free(e);
    return out;
}

}  // namespace

Result request_email_otp(const std::string& email) { return post("/auth/email/request", "", {{"email", email}}); }

Result verify_email_otp(const std::string& challenge_id, const std::string& email, const std::string& otp,
                        const std::string& machine_id, const std::string& app_version) {
    return post("/auth/email/verify", "",
                {{"challenge_id", challenge_id}, {"email", email}, {"otp", otp}, {"machine_id", machine_id}, {"app_version", app_version}});
}

Result whoami(const std::string& token) { return get("/auth/whoami", token); }

Result logout(const std::string& token) {
    RequestOptions o;
    o.token = token;
    return request("POST", "/auth/logout", o);
}

Result public_config(long timeout_seconds) {
    RequestOptions o;
    o.timeout_seconds = timeout_seconds;
    return request("GET", "/config/public", o);
}

Result acquire_device(const std::string& token, const std::string& device_id, const std::string& display_name,
                      const std::string& platform_info, const std::string& app_version) {
    return post("/v1/device/acquire", token,
                {{"device_id", device_id}, {"display_name", display_name}, {"platform_info", platform_info}, {"app_version", app_version}});
}

Result heartbeat_device(const std::string& token, const std::string& device_id, const Json& lease_generation, const Json& activity) {
    return post("/v1/device/heartbeat", token,
                {{"device_id", device_id}, {"lease_generation", as_int(lease_generation)}, {"activity", exactly_true(activity)}}, 6);
}

Result takeover_device(const std::string& token, const std::string& device_id, const std::string& display_name,
                       const std::string& platform_info, const std::string& app_version) {
    return post("/v1/device/takeover", token,
                {{"device_id", device_id}, {"display_name", display_name}, {"platform_info", platform_info},
                 {"app_version", app_version}, {"confirm", true}});
}

Result release_device(const std::string& token, const std::string& device_id, const Json& lease_generation) {
    return post("/v1/device/release", token, {{"device_id", device_id}, {"lease_generation", as_int(lease_generation)}});
}

Result mutate_records(const std::string& token, const std::string& operation_id, const std::string& device_id,
                      const Json& lease_generation, const Json& mutations) {
    Json ms = mutations;
    if (ms.is_array())
        for (auto& m : ms)
            if (m.is_object() && m.contains("expected_version")) m["expected_version"] = as_int(m["expected_version"]);
    return post("/v1/data/mutations", token,
                {{"contract_version", 1}, {"operation_id", operation_id}, {"device_id", device_id},
                 {"lease_generation", as_int(lease_generation)}, {"mutations", ms}});
}

namespace {
std::map<std::string, std::string> device_headers(const std::string& device_id, const Json& generation) {
    return {{"X-Device-Id", device_id}, {"X-Lease-Generation", std::to_string(as_int(generation).get<long long>())}};
}
}  // namespace

Result record_changes(const std::string& token, const std::string& device_id, const Json& lease_generation, long long after,
                      long long limit) {
    return get("/v1/data/changes?after=" + std::to_string(after) + "&limit=" + std::to_string(limit), token,
               device_headers(device_id, lease_generation));
}

Result record_bootstrap(const std::string& token, const std::string& device_id, const Json& lease_generation, long long after,
                        long long limit, long long snapshot_cursor) {
    return get("/v1/data/bootstrap?after=" + std::to_string(after) + "&limit=" + std::to_string(limit) +
                   "&snapshot_cursor=" + std::to_string(snapshot_cursor),
               token, device_headers(device_id, lease_generation));
}

Result start_record_migration(const std::string& token, const Json& manifest, const Json& lease_generation) {
    return post("/v1/migration/start", token, extended(manifest, {{"lease_generation", as_int(lease_generation)}}));
}

Result upload_record_migration_batch(const std::string& token, const std::string& migration_id, const std::string& operation_id,
                                     const std::string& device_id, const Json& lease_generation, const Json& batch_number,
                                     const std::string& entity, const Json& chunk_index, const Json& is_last_chunk,
                                     const Json& records) {
    return post("/v1/migration/batch", token,
                {{"contract_version", 2}, {"migration_id", migration_id}, {"operation_id", operation_id}, {"device_id", device_id},
                 {"lease_generation", as_int(lease_generation)}, {"batch_number", batch_number.is_null() ? Json(1) : as_int(batch_number)},
                 {"entity", entity}, {"chunk_index", as_int(chunk_index)}, {"is_last_chunk", exactly_true(is_last_chunk)},
                 {"records", records}});
}

Result verify_record_migration(const std::string& token, const std::string& migration_id, const std::string& device_id,
                               const Json& lease_generation) {
    return post("/v1/migration/verify", token,
                {{"contract_version", 2}, {"migration_id", migration_id}, {"device_id", device_id},
                 {"lease_generation", as_int(lease_generation)}});
}

Result commit_record_migration(const std::string& token, const std::string& migration_id, const std::string& device_id,
                               const Json& lease_generation, const Json& bootstrap_cursor, const Json& verified_counts) {
    return post("/v1/migration/commit", token,
                {{"contract_version", 2}, {"migration_id", migration_id}, {"device_id", device_id},
                 {"lease_generation", as_int(lease_generation)}, {"bootstrap_cursor", as_int(bootstrap_cursor)},
                 {"verified_counts", verified_counts}, {"confirm", true}});
}

Result initiate_migration_document(const std::string& token, const std::string& migration_id,
                                   const std::string& migration_source_key, const Json& lease_generation, const Json& metadata) {
    return post("/v1/migration/documents/uploads", token,
                extended(metadata, {{"contract_version", 1}, {"migration_id", migration_id},
                                    {"migration_source_key", migration_source_key}, {"lease_generation", as_int(lease_generation)}}));
}

Result finalize_migration_document(const std::string& token, const std::string& migration_id,
                                   const std::string& migration_source_key, const std::string& upload_id,
                                   const std::string& operation_id, const std::string& device_id, const Json& lease_generation) {
    return post("/v1/migration/documents/uploads/" + escape_path(upload_id) + "/finalize", token,
                {{"contract_version", 1}, {"migration_id", migration_id}, {"migration_source_key", migration_source_key},
                 {"operation_id", operation_id}, {"device_id", device_id}, {"lease_generation", as_int(lease_generation)}},
                45);
}

Result initiate_document_upload(const std::string& token, const std::string& operation_id, const std::string& device_id,
                                const Json& lease_generation, const Json& metadata) {
    return post("/v1/documents/uploads", token,
                extended(metadata, {{"contract_version", 1}, {"operation_id", operation_id}, {"device_id", device_id},
                                    {"lease_generation", as_int(lease_generation)}}));
}

Result finalize_document_upload(const std::string& token, const std::string& upload_id, const std::string& operation_id,
                                const std::string& device_id, const Json& lease_generation) {
    return post("/v1/documents/uploads/" + escape_path(upload_id) + "/finalize", token,
                {{"contract_version", 1}, {"operation_id", operation_id}, {"device_id", device_id},
                 {"lease_generation", as_int(lease_generation)}},
                45);
}

Result delete_document(const std::string& token, const std::string& document_id, const std::string& operation_id,
                       const std::string& device_id, const Json& lease_generation, const Json& expected_version) {
    RequestOptions o;
    o.token = token;
    o.timeout_seconds = 45;
    o.json = Json{{"contract_version", 1}, {"operation_id", operation_id}, {"device_id", device_id},
                  {"lease_generation", as_int(lease_generation)}, {"expected_version", as_int(expected_version)}};
    return request("DELETE", "/v1/documents/" + escape_path(document_id), o);
}

Result download_document(const std::string& token, const std::string& document_id) {
    RequestOptions o;
    o.token = token;
    o.timeout_seconds = 45;
    return request("GET", "/v1/documents/" + escape_path(document_id) + "/content", o);
}

Result send_test_digest(const std::string& token) { return post("/v1/digest/test", token, Json::object(), 30); }

Result sync_upload(const std::string& token, const std::string& raw_bytes, const std::string& machine_id) {
    RequestOptions o;
    o.token = token;
    o.raw_body = raw_bytes;
    if (!machine_id.empty()) o.headers["X-Machine-Id"] = machine_id;
    return request("POST", "/sync/upload", o);
}

Result sync_status(const std::string& token) { return get("/sync/status", token); }
Result sync_download(const std::string& token) { return get("/sync/download", token); }

std::string presigned_body(const Json& fields, const std::string& boundary, const std::string& file_bytes) {
    std::string body;
    std::string ctype = "application/octet-stream";
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        const std::string value = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
        if (it.key() == "Content-Type") ctype = value;
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + it.key() + "\"\r\n\r\n";
        body += value + "\r\n";
    }
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"upload\"\r\n";
    body += "Content-Type: " + ctype + "\r\n\r\n";
    body += file_bytes;
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

Result upload_presigned_post(const Json& upload, const std::string& file_path) {
    if (!upload.is_object() || !upload.contains("fields") || !upload["fields"].is_object() || !upload.contains("url"))
        return unreachable("invalid_upload_form");
    const std::string url = upload["url"].is_string() ? upload["url"].get<std::string>() : upload["url"].dump();
    if (url.rfind("https://", 0) != 0) return unreachable("invalid_upload_form");
    std::ifstream in(file_path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file_path);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string boundary = "----Quorvina" + crypto::to_hex(crypto::random_bytes(16));
    const std::string body = presigned_body(upload["fields"], boundary, bytes.str());
    // The form carries its own credentials: no bearer token and no Accept header go to storage.
    std::vector<std::string> headers = {"Content-Type: multipart/form-data; boundary=" + boundary,
                                        "Content-Length: " + std::to_string(body.size()), "Accept:", "Expect:"};
    Raw raw = perform("POST", url, headers, &body, 120);
    if (raw.rc != CURLE_OK || raw.status < 100) return unreachable("storage_unreachable");
    if (raw.status >= 200 && raw.status < 300) return {static_cast<int>(raw.status), Json::object(), std::move(raw.ex.headers), false};
    return {static_cast<int>(raw.status), Json{{"error", "storage_upload_failed"}}, {}, false};
}

}  // namespace cloud_client
