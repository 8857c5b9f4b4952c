#include "cloud/access/cloud_document_service.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <SQLiteCpp/SQLiteCpp.h>

#include "cloud/auth_store.hpp"
#include "cloud/cloud_client.hpp"
#include "cloud/records/cache_apply.hpp"
#include "cloud/runtime/cache_write_lock.hpp"
#include "cloud/runtime/cloud_runtime_service.hpp"
#include "common/crypto.hpp"
#include "db/data_store.hpp"
#include "services/practice/practice_profile_service.hpp"

namespace cloud_document_service {

namespace fs = std::filesystem;
namespace pps = practice_profile_service;

namespace {

constexpr const char* WRONG_TYPE = "Logo must be a PNG, JPG or WebP image.";
constexpr int MAX_PULL_PAGES = 100;
constexpr double RETRY_SECONDS = 60;

[[noreturn]] void fail(const std::string& code) { throw CloudDocumentError(code); }

thread_local Json tl_action;

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A Windows path reads as a path too: only the last component is the file's name.
std::string base_name(std::string_view filename) {
    std::string name(filename);
    for (char& c : name)
        if (c == '\\') c = '/';
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::optional<std::string> accepted_extension(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    const std::string ext = lower_ascii(name.substr(dot));
    if (logo_content_type(ext).empty()) return std::nullopt;
    return ext;
}

void remove_quietly(const fs::path& p) noexcept {
    std::error_code ec;
    fs::remove(p, ec);
}

bool succeeded(const cloud_client::Result& r) {
    return r.status == 200 && r.data.is_object() && r.data.value("ok", Json()) == true;
}

std::string code_or(const cloud_client::Result& r, const char* fallback) {
    const std::string code = cloud_client::error_code(r);
    return code.empty() ? fallback : code;
}

long long next_cursor_of(const cloud_client::Result& r) {
    const Json n = r.data.value("next_cursor", Json());
    return n.is_number_integer() ? n.get<long long>() : 0;
}

// Removes every practice_logo* file of the uploads folder but `keep`.
void remove_other_logo_files(const std::string& keep) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(pps::upload_dir(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(pps::LOGO_BASENAME, 0) == 0 && name != keep) remove_quietly(entry.path());
    }
}

// The logo the cloud confirmed becomes this device's copy: written beside the old one and
// renamed over it, so a reader never sees half a file.
void cache_logo_file(const fs::path& source, const std::string& extension) {
    pps::ensure_upload_dir();
    const std::string name = std::string(pps::LOGO_BASENAME) + extension;
    const fs::path target = pps::upload_dir() / name;
    const fs::path fresh = pps::upload_dir() / (name + ".new");
    try {
        fs::copy_file(source, fresh, fs::copy_options::overwrite_existing);
        fs::rename(fresh, target);
    } catch (...) {
        remove_quietly(fresh);
        throw;
    }
    remove_other_logo_files(name);
    pps::set_logo(name);
}

void clear_cached_logo() {
    remove_other_logo_files("");
    pps::set_logo(std::nullopt);
}

struct Lease {
    std::string token, device_id;
    Json generation;
};

Lease lease_or_fail() {
    const auto& f = cloud_runtime_service::settings();
    if (!f.cloud_mode || !f.record_sync || !f.cloud_documents) fail("cloud_documents_required");
    Lease l;
    l.token = auth_store::token().value_or("");
    const Json lease = auth_store::device_lease();
    l.generation = lease.is_object() ? lease.value("lease_generation", Json()) : Json();
    if (l.token.empty() || !l.generation.is_number_integer() || l.generation.get<long long>() < 1) fail("lease_required");
    l.device_id = auth_store::device_id();
    return l;
}

// Brings the cache up to `target`, the cursor of the cloud's confirmation.
void pull_to(const Lease& l, long long target) {
    std::lock_guard<std::recursive_timed_mutex> lock(cache_write_lock::lock());
    auto cache = data_store::open_db(data_store::db_path());
    long long cursor = 0;
    {
        SQLite::Statement q(*cache, "SELECT last_cursor FROM cloud_sync_state WHERE id = 1");
        if (q.executeStep() && !q.getColumn(0).isNull()) cursor = q.getColumn(0).getInt64();
    }
    if (target < cursor) fail("cloud_cursor_regressed");
    for (int pages = 0; pages < MAX_PULL_PAGES && cursor < target; ++pages) {
        const auto page = cloud_client::record_changes(l.token, l.device_id, l.generation, cursor, 250);
        if (page.status != 200 || !page.data.is_object()) fail("cloud_delta_failed");
        cursor = cache_apply::apply_delta_page(page.data, cache.get());
        if (page.data.value("has_more", Json()) != true && cursor < target) fail("cloud_delta_incomplete");
    }
    if (cursor < target) fail("cloud_delta_limit");
}

struct CurrentLogo {
    std::string entity_id, sha256_hex, content_type;
    long long version = 0, size_bytes = 0;
};

// The newest ready practice logo whose cloud record is live.
std::optional<CurrentLogo> current_logo(SQLite::Database& conn) {
    SQLite::Statement q(conn,
                        "SELECT m.entity_uuid, m.version, d.sha256_hex, d.content_type, d.size_bytes "
                        "FROM cloud_document_cache d JOIN cloud_entity_map m "
                        "ON m.entity_type = 'client_document' AND m.local_row_id = d.id AND m.deleted_at IS NULL "
                        "WHERE d.category = 'practice_logo' AND d.storage_status = 'ready' "
                        "ORDER BY d.uploaded_at DESC, d.id DESC LIMIT 1");
    if (!q.executeStep()) return std::nullopt;
    CurrentLogo c;
    c.entity_id = q.getColumn(0).getString();
    c.version = q.getColumn(1).isNull() ? 0 : q.getColumn(1).getInt64();
    c.sha256_hex = q.getColumn(2).isNull() ? "" : q.getColumn(2).getString();
    c.content_type = q.getColumn(3).isNull() ? "" : q.getColumn(3).getString();
    c.size_bytes = q.getColumn(4).isNull() ? 0 : q.getColumn(4).getInt64();
    return c;
}

fs::path new_temp_file(const std::string& extension) {
    std::string templ = (fs::temp_directory_path() / ("quorvina-logo-XXXXXX" + extension)).string();
    const int fd = ::mkstemps(templ.data(), static_cast<int>(extension.size()));
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "The logo could not be saved");
    ::close(fd);
    return templ;
}

void write_file(const fs::path& path, std::string_view bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::system_error(errno, std::generic_category(), "The logo could not be saved");
    const std::size_t n = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
    const int err = n == bytes.size() ? 0 : errno;
    if (std::fclose(f) != 0 || n != bytes.size())
        throw std::system_error(err ? err : EIO, std::generic_category(), "The logo could not be saved");
}

// What this process last found in agreement: the cloud logo (or none) and the local file name.
struct SyncMemo {
    std::mutex lock;
    std::string agreed;
    double retry_at = 0;
};
SyncMemo& memo() {
    static SyncMemo m;
    return m;
}
double monotonic_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string extension_for(const std::string& content_type) {
    if (content_type == "image/png") return ".png";
    if (content_type == "image/jpeg") return ".jpg";
    if (content_type == "image/webp") return ".webp";
    return "";
}

// Downloads the current cloud logo into this device's copy, or clears a copy the cloud no
// longer has. Returns the state both now agree on.
std::string sync_logo(SQLite::Database& conn) {
    const auto logo = current_logo(conn);
    std::string local;
    {
        SQLite::Statement q(conn, "SELECT logo_file FROM practice WHERE id = 1");
        if (q.executeStep() && !q.getColumn(0).isNull()) local = q.getColumn(0).getString();
    }
    const std::string agreed = (logo ? logo->entity_id : "") + "|" + local;
    {
        std::lock_guard<std::mutex> g(memo().lock);
        if (memo().agreed == agreed) return agreed;
    }
    if (!logo) {
        if (local.empty()) return agreed;
        clear_cached_logo();
        return "|";
    }
    const std::string extension = extension_for(logo->content_type);
    if (extension.empty()) return agreed;  // not a logo this device can show
    const fs::path local_path = pps::upload_dir() / fs::path(local).filename();
    std::error_code ec;
    if (!local.empty() && fs::is_regular_file(local_path, ec) && crypto::sha256_file_hex(local_path.string()) == logo->sha256_hex)
        return agreed;
    const auto r = cloud_client::download_document(auth_store::token().value_or(""), logo->entity_id);
    if (r.status != 200 || !r.raw || !r.data.is_string()) throw CloudDocumentError("document_download_failed");
    const std::string& bytes = r.data.get_ref<const std::string&>();
    // Only the bytes the record describes are shown: a mangled download is not a logo.
    if (crypto::sha256_hex(bytes) != logo->sha256_hex) throw CloudDocumentError("document_digest_mismatch");
    const fs::path temp = new_temp_file(extension);
    try {
        write_file(temp, bytes);
        pps::check_logo_image(temp);
        cache_logo_file(temp, extension);
    } catch (...) {
        remove_quietly(temp);
        throw;
    }
    remove_quietly(temp);
    return logo->entity_id + "|" + std::string(pps::LOGO_BASENAME) + extension;
}

}  // namespace

std::string logo_content_type(std::string_view extension) {
    if (extension == ".png") return "image/png";
    if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
    if (extension == ".webp") return "image/webp";
    return "";
}

Json stage_practice_logo(std::string_view filename, std::string_view bytes) {
    const std::string name = base_name(filename);
    const auto extension = accepted_extension(name);
    if (!extension) throw ValidationError(WRONG_TYPE);
    const fs::path temp = new_temp_file(*extension);
    try {
        write_file(temp, bytes);
        pps::check_logo_image(temp);
        const std::string content_type = logo_content_type(*extension);
        Json metadata = {{"scope", "practice"},
                         {"category", "practice_logo"},
                         {"title", "Practice logo"},
                         {"original_filename", name},
                         {"content_type", content_type},
                         {"size_bytes", static_cast<long long>(fs::file_size(temp))},
                         {"sha256_hex", crypto::sha256_file_hex(temp.string())}};
        return Json{{"action", "upload"},
                    {"temp_path", temp.string()},
                    {"extension", *extension},
                    {"operation_id", crypto::uuid4()},
                    {"finalize_operation_id", crypto::uuid4()},
                    {"metadata", std::move(metadata)}};
    } catch (...) {
        remove_quietly(temp);
        throw;
    }
}

Json stage_practice_logo_remove() {
    auto conn = data_store::get_conn();
    const auto logo = current_logo(*conn);
    if (!logo) fail("practice_logo_mapping_missing");
    return Json{{"action", "delete"},
                {"document_id", logo->entity_id},
                {"expected_version", logo->version},
                {"operation_id", crypto::uuid4()}};
}

void commit_practice_logo(const Json& action) {
    if (action.is_null()) return;
    const Lease l = lease_or_fail();
    const Json kind = action.is_object() ? action.value("action", Json()) : Json();
    long long target = 0;
    if (kind == "upload") {
        const std::string temp_path = action.value("temp_path", "");
        const auto init = cloud_client::initiate_document_upload(l.token, action.value("operation_id", ""), l.device_id, l.generation,
                                                                 action.value("metadata", Json::object()));
        if (!succeeded(init)) fail(code_or(init, "document_initiate_failed"));
        const Json upload_id = init.data.value("upload_id", Json());
        const Json upload = init.data.value("upload", Json());
        if (!upload_id.is_string() || !upload.is_object()) fail("invalid_upload_response");
        const auto stored = cloud_client::upload_presigned_post(upload, temp_path);
        if (stored.status < 200 || stored.status > 299) fail("storage_upload_failed");
        const auto fin = cloud_client::finalize_document_upload(l.token, upload_id.get<std::string>(),
                                                                action.value("finalize_operation_id", ""), l.device_id, l.generation);
        if (!succeeded(fin)) fail(code_or(fin, "document_finalize_failed"));
        cache_logo_file(temp_path, action.value("extension", ""));
        target = next_cursor_of(fin);
    } else if (kind == "delete") {
        const auto del = cloud_client::delete_document(l.token, action.value("document_id", ""), action.value("operation_id", ""),
                                                       l.device_id, l.generation, action.value("expected_version", Json(0)));
        if (!succeeded(del)) fail(code_or(del, "document_delete_failed"));
        target = next_cursor_of(del);
        clear_cached_logo();
    } else {
        fail("unsupported_document_action");
    }
    pull_to(l, target);
    // The copy now agrees with the cloud; no download is needed for what this device sent.
    std::lock_guard<std::mutex> g(memo().lock);
    memo().agreed.clear();
}

void cleanup_staged_action(const Json& action) noexcept {
    try {
        if (!action.is_object()) return;
        const Json p = action.value("temp_path", Json());
        if (p.is_string() && !p.get<std::string>().empty()) remove_quietly(p.get<std::string>());
    } catch (...) {
    }
}

void set_request_action(Json action) { tl_action = std::move(action); }

Json take_request_action() {
    Json a = std::move(tl_action);
    tl_action = nullptr;
    return a;
}

void reset_process_state() {
    std::lock_guard<std::mutex> g(memo().lock);
    memo().agreed.clear();
    memo().retry_at = 0;
}

void ensure_practice_logo_cached() {
    const auto& f = cloud_runtime_service::settings();
    if (!f.cloud_mode || !f.record_sync || !f.cloud_documents) return;
    if (auth_store::token().value_or("").empty()) return;
    {
        std::lock_guard<std::mutex> g(memo().lock);
        if (monotonic_now() < memo().retry_at) return;
    }
    // A write in progress may be changing the logo itself; the next page looks again.
    std::unique_lock<std::recursive_timed_mutex> lock(cache_write_lock::lock(), std::try_to_lock);
    if (!lock.owns_lock()) return;
    try {
        auto conn = data_store::get_conn();
        {
            SQLite::Statement q(*conn, "SELECT data_mode FROM cloud_sync_state WHERE id = 1");
            if (!q.executeStep() || q.getColumn(0).isNull() || q.getColumn(0).getString() != "records") return;
        }
        const std::string agreed = sync_logo(*conn);
        std::lock_guard<std::mutex> g(memo().lock);
        memo().agreed = agreed;
    } catch (const std::exception&) {
        // The page shows the copy it has; the next try comes after a pause.
        std::lock_guard<std::mutex> g(memo().lock);
        memo().retry_at = monotonic_now() + RETRY_SECONDS;
    }
}

}  // namespace cloud_document_service
