#include "cloud/migration/migration_preflight_service.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <fstream>
#include <vector>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/SQLiteCpp.h>

#include "cloud/auth_store.hpp"
#include "cloud/cloud_client.hpp"
#include "cloud/records/record_kinds.hpp"
#include "cloud/records/record_serializers.hpp"
#include "common/canonical_json.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "services/practice/backup_archive.hpp"
#include "services/practice/practice_profile_service.hpp"

namespace migration_preflight_service {

namespace fs = std::filesystem;
namespace rs = record_serializers;

namespace {

fs::path live_path() { return fs::path(data_store::db_path()); }
fs::path or_default(const fs::path& given, fs::path (*fallback)()) { return given.empty() ? fallback() : given; }

std::string utc_stamp(bool iso) {
    const auto now = std::chrono::system_clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, iso ? "%Y-%m-%dT%H:%M:%S" : "%Y%m%dT%H%M%S", &tm);
    char frac[16];
    std::snprintf(frac, sizeof frac, iso ? ".%06lldZ" : "%06lldZ", static_cast<long long>(us % 1000000));
    return std::string(buf) + frac;
}

bool is_hex64(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
}

std::string type_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::array<unsigned char, 16> b{};
    in.read(reinterpret_cast<char*>(b.data()), b.size());
    const auto n = static_cast<std::size_t>(in.gcount());
    auto starts = [&](std::initializer_list<int> sig, std::size_t at = 0) {
        if (n < at + sig.size()) return false;
        std::size_t i = at;
        for (int v : sig)
            if (b[i++] != static_cast<unsigned char>(v)) return false;
        return true;
    };
    if (starts({'%', 'P', 'D', 'F', '-'})) return "application/pdf";
    if (starts({137, 'P', 'N', 'G', 13, 10, 26, 10})) return "image/png";
    if (starts({255, 216, 255})) return "image/jpeg";
    if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return "image/webp";
    return "";
}

Json file_entry(const std::string& source, const std::string& source_key, const std::string& category, const std::string& title,
                const Json& client_id, const std::string& stored, const fs::path& upload_dir) {
    Json e = {{"source", source}, {"source_key", source_key}, {"category", category}, {"title", title}};
    if (!client_id.is_null()) e["client_local_id"] = client_id;
    const fs::path name = fs::path(stored).filename();
    e["filename"] = name.string();
    e["bytes"] = 0;
    e["content_type"] = nullptr;
    e["sha256_hex"] = nullptr;
    std::error_code ec;
    const fs::path file = upload_dir / name;
    const bool had_folder = fs::path(stored).has_parent_path();
    if (stored.empty() || name.empty() || had_folder || !fs::is_regular_file(file, ec)) {
        e["state"] = "missing";
        e["detail"] = "Referenced file was not found";
        return e;
    }
    const auto size = fs::file_size(file, ec);
    const std::string type = ec ? "" : type_of(file);
    e["bytes"] = ec ? 0 : static_cast<long long>(size);
    e["content_type"] = type.empty() ? Json() : Json(type);
    const bool logo = category == "practice_logo";
    const bool accepted = logo ? (type == "image/png" || type == "image/jpeg" || type == "image/webp")
                               : (type == "image/png" || type == "image/jpeg" || type == "application/pdf");
    if (ec || size < 1 || static_cast<long long>(size) > MAX_DOCUMENT_BYTES) {
        e["state"] = "invalid_size";
        e["detail"] = "File size is outside the allowed range";
    } else if (!accepted) {
        e["state"] = "unsupported_type";
        e["detail"] = "File type is not supported";
    } else {
        try {
            e["sha256_hex"] = backup_archive::file_sha256(file);
            e["state"] = "ready";
            e["detail"] = "Ready to upload";
        } catch (const std::exception&) {
            e["state"] = "missing";
            e["detail"] = "Referenced file was not found";
        }
    }
    return e;
}

Json local_files(SQLite::Database& conn, const fs::path& upload_dir) {
    Json files = Json::array();
    SQLite::Statement logo(conn, "SELECT logo_file FROM practice WHERE id = 1");
    if (logo.executeStep() && !logo.getColumn(0).isNull() && !logo.getColumn(0).getString().empty())
        files.push_back(file_entry("practice.logo_file", "practice:1", "practice_logo", "Practice logo", nullptr,
                                   logo.getColumn(0).getString(), upload_dir));
    SQLite::Statement reports(conn, "SELECT id, client_id, title, file_path FROM client_reports "
                                    "WHERE file_path IS NOT NULL AND file_path <> '' ORDER BY id");
    while (reports.executeStep()) {
        const long long id = reports.getColumn(0).getInt64();
        const std::string title = reports.getColumn(2).isNull() ? "" : reports.getColumn(2).getString();
        const Json client = reports.getColumn(1).isNull() ? Json() : Json(reports.getColumn(1).getInt64());
        files.push_back(file_entry("client_reports", "client_report:" + std::to_string(id), "medical_report",
                                   title.empty() ? "Client document" : title, client, reports.getColumn(3).getString(), upload_dir));
    }
    return files;
}

std::unique_ptr<SQLite::Database> open_backup(const fs::path& file, int flags) {
    auto db = std::make_unique<SQLite::Database>(file.string(), flags);
    db->exec("PRAGMA foreign_keys = ON");
    return db;
}

// The newest receipt in `dir` that still describes the live data.
Json latest_verified_backup(const fs::path& dir, const Json& live) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return nullptr;
    const std::string suffix = ".receipt.json";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string n = entry.path().filename().string();
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) names.push_back(n);
    }
    std::sort(names.rbegin(), names.rend());
    const std::string db_name = live_path().filename().string();
    for (const auto& n : names) {
        try {
            std::ifstream in(dir / n, std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const Json r = parse_json(text);
            if (!r.is_object()) continue;
            const Json fname = r.value("backup_filename", Json()), bytes = r.value("backup_bytes", Json()), sha = r.value("backup_sha256", Json());
            if (!fname.is_string() || !bytes.is_number_integer() || !sha.is_string()) continue;
            // The receipt names its own file; a name with a folder part could point anywhere.
            const std::string backup_name = fname.get<std::string>();
            if (backup_name.empty() || fs::path(backup_name).filename().string() != backup_name || n != backup_name + suffix) continue;
            const fs::path file = dir / backup_name;
            if (!fs::is_regular_file(file, ec)) continue;
            if (r.value("source_filename", Json()) != db_name) continue;
            if (r.value("schema_fingerprint", Json()) != live["schema_fingerprint"] || live["logical_fingerprint"].is_null() ||
                r.value("logical_fingerprint", Json()) != live["logical_fingerprint"])
                continue;
            const auto size = fs::file_size(file, ec);
            if (ec || bytes.get<long long>() != static_cast<long long>(size)) continue;
            const std::string digest = sha.get<std::string>();
            if (!is_hex64(digest) || backup_archive::file_sha256(file) != digest) continue;
            return {{"filename", backup_name}, {"bytes", static_cast<long long>(size)}, {"sha256", digest},
                    {"created_at", r.value("created_at", Json())}, {"verified", true}};
        } catch (const std::exception&) {
            continue;
        }
    }
    return nullptr;
}

Json blocker(const std::string& code, const std::string& message) { return {{"code", code}, {"message", message}}; }

}  // namespace

Json without_cloud_logo(Json serialized) {
    if (!serialized.is_object() || !serialized.contains("practice")) return serialized;
    for (auto& r : serialized["practice"]) {
        if (!r.is_object() || !r.contains("data") || !r["data"].is_object() || r["data"].value("logo_document_id", Json()).is_null())
            continue;
        Json data = r["data"];
        data["logo_document_id"] = nullptr;
        r = rs::make_record(r["legacy_source_key"].get<std::string>(), data);
    }
    return serialized;
}

fs::path default_backup_dir() { return live_path().parent_path() / "migration_backups"; }
fs::path default_upload_dir() { return practice_profile_service::upload_dir(); }

Json snapshot(SQLite::Database& conn, const fs::path& file) {
    Json s = Json::object();
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    s["bytes"] = ec ? 0 : static_cast<long long>(size);
    std::string integrity;
    try {
        SQLite::Statement q(conn, "PRAGMA integrity_check");
        integrity = q.executeStep() ? q.getColumn(0).getString() : "";
    } catch (const std::exception& e) {
        integrity = e.what();
    }
    s["integrity"] = integrity;
    s["counts"] = Json::object();
    s["logical_fingerprint"] = nullptr;
    s["serialization_error"] = nullptr;
    try {
        const Json serialized = without_cloud_logo(rs::serialize_implemented(&conn));
        for (const auto kind : record_kinds::IMPLEMENTED_ENTITIES)
            s["counts"][std::string(kind)] = static_cast<long long>(serialized[std::string(kind)].size());
        s["logical_fingerprint"] = rs::logical_fingerprint(serialized);
    } catch (const std::exception& e) {
        s["counts"] = Json::object();
        s["serialization_error"] = std::string(e.what()).empty() ? "serialization_failed" : e.what();
    }
    try {
        s["schema_fingerprint"] = rs::schema_fingerprint(&conn);
    } catch (const std::exception&) {
        s["schema_fingerprint"] = nullptr;
    }
    return s;
}

Json legacy_blob_status() {
    const auto token = auth_store::token();
    if (!token || token->empty()) return {{"state", "unreachable"}};
    const auto r = cloud_client::sync_status(*token);
    if (r.status != 200 || !r.data.is_object()) return {{"state", "unreachable"}};
    if (r.data.value("has_data", Json()) != true) return {{"state", "none"}, {"has_data", false}};
    const Json version = r.data.value("version", Json());
    std::string checksum = r.data.value("checksum", Json()).is_string() ? r.data["checksum"].get<std::string>() : "";
    std::transform(checksum.begin(), checksum.end(), checksum.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!is_hex64(checksum)) return {{"state", "checksum_required"}, {"has_data", true}, {"version", version}};
    return {{"state", "ready"}, {"has_data", true}, {"version", version}, {"checksum", checksum}};
}

Json inspect(bool refresh_cloud, const fs::path& backup_dir_in, const fs::path& upload_dir_in) {
    const fs::path backup_dir = or_default(backup_dir_in, default_backup_dir);
    const fs::path upload_dir = or_default(upload_dir_in, default_upload_dir);
    auto conn = data_store::open_db(live_path().string());
    const Json live = snapshot(*conn, live_path());
    Json files;
    try {
        files = local_files(*conn, upload_dir);
    } catch (const std::exception&) {
        files = Json::array();
    }
    conn.reset();
    Json review = Json::object();
    review["database"] = {{"filename", live_path().filename().string()}, {"bytes", live["bytes"]}, {"integrity", live["integrity"]}};
    review["counts"] = live["counts"];
    long long total = 0;
    for (const auto& [k, v] : live["counts"].items()) total += v.get<long long>();
    review["total_records"] = total;
    review["schema_fingerprint"] = live["schema_fingerprint"];
    review["logical_fingerprint"] = live["logical_fingerprint"];
    review["serialization_error"] = live["serialization_error"];
    review["backup"] = latest_verified_backup(backup_dir, live);
    review["files"] = files;
    review["legacy_blob"] = refresh_cloud ? legacy_blob_status() : Json{{"state", "not_checked"}};

    const bool sound = live["integrity"] == "ok";
    const bool serialized = live["serialization_error"].is_null();
    long long not_ready = 0;
    for (const auto& f : files)
        if (f["state"] != "ready") ++not_ready;
    Json blockers = Json::array();
    if (!sound) blockers.push_back(blocker("sqlite_integrity", "Local database integrity check failed."));
    if (!serialized) blockers.push_back(blocker("serialization", "Some local records cannot be serialized safely."));
    if (review["backup"].is_null()) blockers.push_back(blocker("backup_required", "Create and verify a recoverable local backup."));
    if (not_ready > 0)
        blockers.push_back(blocker("local_file_invalid", std::to_string(not_ready) + " referenced local file(s) need attention."));
    if (!files.empty())
        blockers.push_back(blocker("document_migration_pending",
                                   std::to_string(files.size()) + " private file(s) must upload and verify before final migration."));
    const std::string legacy = review["legacy_blob"]["state"].get<std::string>();
    if (refresh_cloud && legacy == "unreachable") blockers.push_back(blocker("cloud_unreachable", "Cloud migration metadata is unavailable."));
    if (refresh_cloud && legacy == "checksum_required")
        blockers.push_back(blocker("legacy_checksum_required",
                                   "The staging helper must expose the legacy backup checksum before migration starts."));
    review["blockers"] = blockers;
    review["can_backup"] = sound && serialized;
    review["can_start"] = blockers.empty();
    return review;
}

Json create_verified_backup(const fs::path& backup_dir_in) {
    const fs::path backup_dir = or_default(backup_dir_in, default_backup_dir);
    const fs::path live_file = live_path();
    Json live;
    {
        auto conn = data_store::open_db(live_file.string());
        live = snapshot(*conn, live_file);
    }
    if (live["integrity"] != "ok" || !live["serialization_error"].is_null()) throw MigrationPreflightError("source_not_safe_to_backup");

    const std::string name = live_file.stem().string() + ".migration-" + utc_stamp(false) + ".sqlite3";
    const fs::path backup = backup_dir / name, tmp = backup_dir / (name + ".tmp");
    const fs::path receipt = backup_dir / (name + ".receipt.json"), receipt_tmp = backup_dir / (name + ".receipt.json.tmp");
    auto clean_up = [&] {
        std::error_code ec;
        fs::remove(tmp, ec);
        fs::remove(receipt_tmp, ec);
        if (fs::exists(backup, ec) && !fs::exists(receipt, ec)) fs::remove(backup, ec);
    };
    try {
        fs::create_directories(backup_dir);
        {
            auto src = data_store::open_db(live_file.string());
            SQLite::Database dest(tmp.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            SQLite::Backup copy(dest, *src);
            copy.executeStep();
        }
        Json copied;
        {
            auto conn = open_backup(tmp, SQLite::OPEN_READWRITE);
            copied = snapshot(*conn, tmp);
        }
        if (copied["integrity"] != "ok") throw MigrationPreflightError("backup_integrity_failed");
        if (copied["schema_fingerprint"] != live["schema_fingerprint"] || copied["logical_fingerprint"] != live["logical_fingerprint"])
            throw MigrationPreflightError("backup_content_mismatch");
        fs::rename(tmp, backup);
        const long long bytes = static_cast<long long>(fs::file_size(backup));
        const std::string digest = backup_archive::file_sha256(backup);
        const std::string created = utc_stamp(true);
        const Json r = {{"contract_version", 1},          {"created_at", created},
                        {"source_filename", live_file.filename().string()}, {"backup_filename", name},
                        {"backup_bytes", bytes},          {"backup_sha256", digest},
                        {"integrity", "ok"},              {"schema_fingerprint", live["schema_fingerprint"]},
                        {"logical_fingerprint", live["logical_fingerprint"]}, {"counts", live["counts"]}};
        {
            std::ofstream out(receipt_tmp, std::ios::binary | std::ios::trunc);
            out << canonical_json::dump(r);
            out.flush();
            if (!out) throw std::runtime_error("the backup receipt could not be written");
        }
        fs::rename(receipt_tmp, receipt);
        return {{"filename", name}, {"bytes", bytes}, {"sha256", digest}, {"created_at", created}, {"verified", true}};
    } catch (...) {
        clean_up();
        throw;
    }
}

Json migration_inputs(const fs::path& backup_dir, const fs::path& upload_dir_in) {
    const fs::path upload_dir = or_default(upload_dir_in, default_upload_dir);
    Json review = inspect(true, backup_dir, upload_dir);
    for (const auto& b : review["blockers"])
        if (b["code"] != "document_migration_pending") throw MigrationPreflightError(b["code"].get<std::string>());
    Json documents = Json::array(), files = Json::array();
    for (const auto& f : review["files"]) {
        if (f["state"] != "ready") throw MigrationPreflightError("local_file_invalid");
        const bool practice = f["category"] == "practice_logo";
        Json doc = {{"legacy_source_key", f["source_key"]}, {"scope", practice ? "practice" : "client"}, {"category", f["category"]},
                    {"title", f["title"]}, {"original_filename", f["filename"]}, {"content_type", f["content_type"]},
                    {"size_bytes", f["bytes"]}, {"sha256_hex", f["sha256_hex"]}};
        if (!practice) {
            // A report without its client has no place in the account.
            if (!f.value("client_local_id", Json()).is_number_integer()) throw MigrationPreflightError("local_file_invalid");
            doc["client_legacy_source_key"] = std::to_string(f["client_local_id"].get<long long>());
        }
        Json file = doc;
        file["path"] = fs::absolute(upload_dir / f["filename"].get<std::string>()).string();
        documents.push_back(doc);
        files.push_back(file);
    }
    Json legacy = nullptr;
    if (review["legacy_blob"]["state"] == "ready")
        legacy = {{"version", review["legacy_blob"].value("version", Json()).is_number_integer() ? review["legacy_blob"]["version"] : Json(0)},
                  {"checksum", review["legacy_blob"]["checksum"]}};
    return {{"review", review}, {"documents", documents}, {"local_files", files}, {"legacy_blob", legacy}};
}

}  // namespace migration_preflight_service
