#include "cloud/migration/migration_orchestration_service.hpp"

#include <malloc.h>

#include <filesystem>
#include <set>
#include <vector>

#include <SQLiteCpp/Backup.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "cloud/auth_store.hpp"
#include "cloud/cloud_client.hpp"
#include "cloud/migration/migration_preflight_service.hpp"
#include "cloud/records/cache_apply.hpp"
#include "cloud/records/migration_checkpoints.hpp"
#include "cloud/records/record_kinds.hpp"
#include "cloud/records/record_serializers.hpp"
#include "common/canonical_json.hpp"
#include "common/crypto.hpp"
#include "db/data_store.hpp"

namespace migration_orchestration_service {

namespace cc = cloud_client;
namespace rs = record_serializers;
using Error = MigrationOrchestrationError;

namespace {

Settings g_settings;
std::function<void(const std::string&)> g_observer;

constexpr long long CHUNK_SIZE = 100;
constexpr long long PAGE_LIMIT = 250;
constexpr int MAX_BOOTSTRAP_PAGES = 1000;

void step_done(const std::string& step) {
    if (g_observer) g_observer(step);
}

std::unique_ptr<SQLite::Database> cache_conn() { return data_store::open_db(data_store::db_path()); }

struct Lease {
    std::string token, device;
    long long generation = 0;
};

Lease preconditions() {
    const auto& f = g_settings;
    if (!f.cloud_mode || !f.device_lock || !f.record_sync || !f.cloud_documents || f.legacy_blob_sync)
        throw Error("migration_feature_disabled");
    Lease l;
    l.token = auth_store::token().value_or("");
    const Json lease = auth_store::device_lease();
    const Json gen = lease.is_object() ? lease.value("lease_generation", Json()) : Json();
    if (l.token.empty() || !gen.is_number_integer() || gen.get<long long>() < 1) throw Error("lease_required");
    l.generation = gen.get<long long>();
    l.device = auth_store::device_id();
    return l;
}

// The answer's data when the call succeeded; otherwise the cloud's code or the step's own.
const Json& ok_or_throw(const cc::Result& r, const char* fallback) {
    if (r.status == 200 && r.data.is_object() && r.data.value("ok", Json()) == true) return r.data;
    const std::string code = cc::error_code(r);
    throw Error(code.empty() ? fallback : code);
}

struct Checkpoint {
    bool found = false;
    std::string status, updated_at, manifest_json;
    Json progress;
};

Checkpoint read_checkpoint(SQLite::Database& conn, const std::string& id) {
    Checkpoint c;
    SQLite::Statement q(conn, "SELECT status, progress_json, updated_at, manifest_json FROM cloud_migration_checkpoint WHERE migration_uuid = ?");
    q.bind(1, id);
    if (!q.executeStep()) return c;
    c.found = true;
    c.status = q.getColumn(0).isNull() ? "" : q.getColumn(0).getString();
    c.progress = q.getColumn(1).isNull() ? Json::object() : parse_json(q.getColumn(1).getString());
    c.updated_at = q.getColumn(2).isNull() ? "" : q.getColumn(2).getString();
    c.manifest_json = q.getColumn(3).isNull() ? "" : q.getColumn(3).getString();
    return c;
}

std::string active_migration(SQLite::Database& conn) {
    SQLite::Statement q(conn, "SELECT active_migration_uuid FROM cloud_sync_state WHERE id = 1");
    if (q.executeStep() && !q.getColumn(0).isNull()) return q.getColumn(0).getString();
    return "";
}

void mark_aborted(SQLite::Database& conn, const std::string& id) {
    SQLite::Statement u(conn, "UPDATE cloud_migration_checkpoint SET status = 'aborted', updated_at = datetime('now','localtime') "
                              "WHERE migration_uuid = ?");
    u.bind(1, id);
    u.exec();
}

// An operator may end a migration in the cloud that can no longer finish (the local data
// changed after it started). The cloud still answers the old manifest with that status, so
// the device learns of it here and may begin again under a new id.
bool aborted_in_cloud(const Lease& l, SQLite::Database& conn, const std::string& id) {
    const Checkpoint c = read_checkpoint(conn, id);
    if (!c.found || c.manifest_json.empty()) return false;
    const Json old = parse_json(c.manifest_json);
    if (!old.is_object()) return false;
    const auto r = cc::start_record_migration(l.token, rs::with_lease(old, l.generation), l.generation);
    if (r.status == 200 && r.data.is_object() && r.data.value("status", Json()) == "aborted") {
        mark_aborted(conn, id);
        return true;
    }
    return false;
}

std::string client_uuid(SQLite::Database& conn, const std::string& client_key) {
    SQLite::Statement q(conn, "SELECT entity_uuid FROM cloud_entity_map WHERE entity_type = 'client' AND legacy_source_key = ? "
                              "AND deleted_at IS NULL");
    q.bind(1, client_key);
    if (!q.executeStep() || q.getColumn(0).isNull()) throw Error("document_parent_not_uploaded");
    return q.getColumn(0).getString();
}

int batch_of(std::string_view kind) {
    int batch = 0;
    for (const auto& slice : {record_kinds::BATCH1_ENTITIES, record_kinds::BATCH2_ENTITIES, record_kinds::BATCH3_ENTITIES,
                              record_kinds::BATCH4_ENTITIES}) {
        ++batch;
        for (const auto k : slice)
            if (k == kind) return batch;
    }
    return 0;
}

// A chunk's answer must account for exactly the records sent; a cloud that says it stored
// others (or more, or fewer) would leave local rows mapped to records it does not hold.
void check_chunk_answer(const Json& answer, const std::string& kind, const std::string& mid, const Json& chunk, long long uploaded,
                        long long expected, bool last) {
    auto mismatch = [] { throw Error("record_upload_failed", "record_upload_failed: the cloud's answer does not match the uploaded records"); };
    if (answer.value("entity", Json()) != kind || answer.value("migration_id", Json()) != mid) mismatch();
    const Json& mappings = answer.value("mappings", Json());
    if (!mappings.is_array() || mappings.size() != chunk.size()) mismatch();
    std::set<std::string> sent, got;
    for (const auto& r : chunk) sent.insert(r["legacy_source_key"].get<std::string>());
    for (const auto& m : mappings) {
        if (!m.is_object() || !m.value("legacy_source_key", Json()).is_string()) mismatch();
        got.insert(m["legacy_source_key"].get<std::string>());
    }
    if (sent != got) mismatch();
    if (answer.value("uploaded_count", Json()) != uploaded || answer.value("expected_count", Json()) != expected ||
        (answer.value("entity_complete", Json()) == true) != last)
        mismatch();
}

// The stored document must be the file we described.
void check_document(const Json& doc, const Json& file, const char* code) {
    if (!doc.is_object() || doc.value("sha256_hex", Json()) != file["sha256_hex"] || doc.value("size_bytes", Json()) != file["size_bytes"])
        throw Error(code, std::string(code) + ": the cloud's document does not match the local file");
}

void upload_documents(const Lease& l, SQLite::Database& conn, const std::string& mid, const Json& files) {
    for (const auto& f : files) {
        const std::string key = f["legacy_source_key"].get<std::string>();
        Json meta = {{"operation_id", operation_id(mid, "document:init:" + key)},
                     {"device_id", l.device},
                     {"scope", f["scope"]},
                     {"category", f["category"]},
                     {"title", f["title"]},
                     {"original_filename", f["original_filename"]},
                     {"content_type", f["content_type"]},
                     {"size_bytes", f["size_bytes"]},
                     {"sha256_hex", f["sha256_hex"]}};
        if (f["scope"] == "client") meta["client_id"] = client_uuid(conn, f["client_legacy_source_key"].get<std::string>());
        const Json init = ok_or_throw(cc::initiate_migration_document(l.token, mid, key, l.generation, meta), "document_init_failed");
        if (init.contains("document") && init["document"].is_object()) {
            check_document(init["document"], f, "document_init_failed");
            step_done("document:" + key);
            continue;
        }
        if (!init.value("upload", Json()).is_object() || !init.value("upload_id", Json()).is_string()) throw Error("document_init_failed");
        const auto posted = cc::upload_presigned_post(init["upload"], f["path"].get<std::string>());
        if (posted.status != 200 && posted.status != 201 && posted.status != 204) {
            const std::string code = cc::error_code(posted);
            throw Error(code.empty() ? "document_upload_failed" : code);
        }
        const Json fin = ok_or_throw(cc::finalize_migration_document(l.token, mid, key, init["upload_id"].get<std::string>(),
                                                                     operation_id(mid, "document:finalize:" + key), l.device, l.generation),
                                     "document_finalize_failed");
        check_document(fin.value("document", Json()), f, "document_finalize_failed");
        step_done("document:" + key);
    }
}

// The snapshot's pages. With `seen` empty, the SHA-256 of each page is recorded there; given
// the hashes of an earlier read, every page must come back the same.
Json download_snapshot(const Lease& l, long long cursor, std::vector<std::string>& seen) {
    const bool again = !seen.empty();
    Json pages = Json::array();
    long long after = 0;
    for (int i = 0; i < MAX_BOOTSTRAP_PAGES; ++i) {
        const Json page = ok_or_throw(cc::record_bootstrap(l.token, l.device, l.generation, after, PAGE_LIMIT, cursor), "bootstrap_failed");
        const std::string digest = crypto::sha256_hex(canonical_json::dump(page));
        if (!again) seen.push_back(digest);
        else if (static_cast<std::size_t>(i) >= seen.size() || seen[static_cast<std::size_t>(i)] != digest)
            throw Error("bootstrap_failed", "bootstrap_failed: the snapshot changed between two reads");
        pages.push_back(page);
        if (page.value("has_more", Json()) != true) {
            if (again && seen.size() != pages.size()) throw Error("bootstrap_failed", "bootstrap_failed: the snapshot changed between two reads");
            return pages;
        }
        const Json na = page.value("next_after", Json(0));
        const long long next = na.is_number_integer() ? na.get<long long>() : 0;
        if (next <= after) throw Error("bootstrap_stalled");
        after = next;
    }
    throw Error("bootstrap_too_large");
}

// Large documents come and go in turn here; giving their memory back keeps the peak to one.
void release_free_memory() { malloc_trim(0); }

// The cloud's snapshot must bring back exactly the local records. It is tried on a copy of the
// database first: applied to the live one, a snapshot that differs would overwrite the master
// copy before anyone confirmed anything.
void check_snapshot_on_copy(SQLite::Database& live, Json pages, long long cursor, const Json& expected, long long documents,
                            const std::string& logical_fingerprint) {
    namespace fs = std::filesystem;
    const fs::path tmp = fs::path(data_store::db_path()).parent_path() /
                         (".migration-check-" + crypto::to_hex(crypto::random_bytes(6)) + ".sqlite3");
    struct Remove {
        fs::path p;
        ~Remove() {
            std::error_code ec;
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(p.string() + suffix, ec);
        }
    } remove{tmp};
    {
        SQLite::Database dest(tmp.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        SQLite::Backup copy(dest, live);
        copy.executeStep();
    }
    auto conn = data_store::open_db(tmp.string());
    cache_apply::apply_bootstrap_snapshot(pages, cursor, expected, documents, conn.get(), "migrating");
    // The pages and the serialized records are the two largest things here; never both at once.
    pages = Json();
    release_free_memory();
    if (rs::logical_fingerprint(migration_preflight_service::without_cloud_logo(rs::serialize_implemented(conn.get()))) !=
        logical_fingerprint)
        throw Error("bootstrap_local_mismatch", "bootstrap_local_mismatch: the cloud's snapshot differs from the local records");
}

// The manifest and records of the data as it stands locally, whether or not an earlier attempt
// already applied the cloud's snapshot (which gives the practice its logo document's id).
std::pair<Json, Json> legacy_manifest(const std::string& mid, const std::string& device, const Json& inputs, SQLite::Database& conn) {
    auto [manifest, records] = rs::build_manifest(mid, device, inputs["legacy_blob"], inputs["documents"], &conn);
    bool has_logo_reference = false;
    for (const auto& r : records["practice"])
        if (!r["data"].value("logo_document_id", Json()).is_null()) has_logo_reference = true;
    if (has_logo_reference) {
        records = migration_preflight_service::without_cloud_logo(std::move(records));
        manifest["logical_fingerprint"] = rs::logical_fingerprint(records);
    }
    return {std::move(manifest), std::move(records)};
}

bool non_negative_int(const Json& v) { return v.is_number_integer() && v.get<long long>() >= 0; }

}  // namespace

void configure(const Settings& settings) { g_settings = settings; }
const Settings& settings() { return g_settings; }
void set_step_observer(std::function<void(const std::string&)> observer) { g_observer = std::move(observer); }

std::string operation_id(const std::string& migration_id, const std::string& step) {
    std::string digest;
    {
        const std::string hex = crypto::sha256_hex(migration_id + ":" + step);
        for (std::size_t i = 0; i < 32; i += 2) digest.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    digest[6] = static_cast<char>((static_cast<unsigned char>(digest[6]) & 0x0F) | 0x40);
    digest[8] = static_cast<char>((static_cast<unsigned char>(digest[8]) & 0x3F) | 0x80);
    const std::string h = crypto::to_hex(digest);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
}

Json status() {
    auto conn = cache_conn();
    Json s = {{"data_mode", "legacy"}, {"last_cursor", 0}, {"migration_id", nullptr}, {"status", nullptr}, {"updated_at", nullptr}};
    SQLite::Statement q(*conn, "SELECT data_mode, last_cursor, active_migration_uuid FROM cloud_sync_state WHERE id = 1");
    if (q.executeStep()) {
        if (!q.getColumn(0).isNull() && !q.getColumn(0).getString().empty()) s["data_mode"] = q.getColumn(0).getString();
        if (!q.getColumn(1).isNull()) s["last_cursor"] = q.getColumn(1).getInt64();
        if (!q.getColumn(2).isNull()) s["migration_id"] = q.getColumn(2).getString();
    }
    if (s["migration_id"].is_string()) {
        const Checkpoint c = read_checkpoint(*conn, s["migration_id"].get<std::string>());
        if (c.found) {
            s["status"] = c.status;
            s["updated_at"] = c.updated_at;
            if (c.progress.is_object() && c.progress.contains("verification")) s["verification"] = c.progress["verification"];
        }
    }
    return s;
}

Json upload_and_verify() {
    const Lease l = preconditions();
    const Json inputs = migration_preflight_service::migration_inputs();
    auto conn = cache_conn();

    std::string mid = active_migration(*conn);
    if (!mid.empty()) {
        const Checkpoint c = read_checkpoint(*conn, mid);
        if (c.found && (c.status == "aborted" || c.status == "committed")) mid.clear();
    }
    if (mid.empty()) mid = crypto::uuid4();

    Json manifest, records;
    std::tie(manifest, records) = legacy_manifest(mid, l.device, inputs, *conn);
    try {
        migration_checkpoints::initialize_checkpoint(manifest, conn.get());
    } catch (const record_kinds::MigrationSerializationError& e) {
        if (std::string(e.what()) != "migration_manifest_changed" || !aborted_in_cloud(l, *conn, mid)) throw;
        mid = crypto::uuid4();
        std::tie(manifest, records) = legacy_manifest(mid, l.device, inputs, *conn);
        migration_checkpoints::initialize_checkpoint(manifest, conn.get());
    }

    const Json started = ok_or_throw(cc::start_record_migration(l.token, rs::with_lease(manifest, l.generation), l.generation),
                                     "migration_start_failed");
    if (started.value("status", Json()) == "aborted") {
        mark_aborted(*conn, mid);
        throw Error("migration_aborted", "migration_aborted: the cloud ended this migration; the next attempt starts a new one");
    }
    step_done("start");

    for (const auto kind_view : record_kinds::IMPLEMENTED_ENTITIES) {
        const std::string kind(kind_view);
        const Json chunks = rs::chunk_records(records[kind], CHUNK_SIZE);
        const long long expected = manifest["expected_counts"][kind].get<long long>();
        long long uploaded = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const bool last = i + 1 == chunks.size();
            uploaded += static_cast<long long>(chunks[i].size());
            const Json answer = ok_or_throw(
                cc::upload_record_migration_batch(l.token, mid, operation_id(mid, "record:" + kind + ":" + std::to_string(i)), l.device,
                                                  l.generation, batch_of(kind), kind, static_cast<long long>(i), last, chunks[i]),
                "record_upload_failed");
            check_chunk_answer(answer, kind, mid, chunks[i], uploaded, expected, last);
            migration_checkpoints::apply_mapping_response(answer, conn.get());
            step_done("record:" + kind + ":" + std::to_string(i));
        }
    }

    // Only the fingerprint is needed from here on; the records are the largest thing held.
    const std::string fingerprint = manifest["logical_fingerprint"].get<std::string>();
    records = Json();
    release_free_memory();

    upload_documents(l, *conn, mid, inputs["local_files"]);

    const Json verified = ok_or_throw(cc::verify_record_migration(l.token, mid, l.device, l.generation), "migration_verify_failed");
    if (!non_negative_int(verified.value("initial_cursor", Json())) || verified.value("migration_id", Json(mid)) != mid)
        throw Error("migration_verify_failed");
    const long long cursor = verified["initial_cursor"].get<long long>();
    step_done("verify");

    const long long documents = static_cast<long long>(inputs["documents"].size());
    std::vector<std::string> page_hashes;
    check_snapshot_on_copy(*conn, download_snapshot(l, cursor, page_hashes), cursor, manifest["expected_counts"], documents, fingerprint);
    release_free_memory();
    // Read again rather than kept: the same pages, page for page, or nothing is applied.
    const Json pages = download_snapshot(l, cursor, page_hashes);
    const Json applied = cache_apply::apply_bootstrap_snapshot(pages, cursor, manifest["expected_counts"], documents, conn.get(), "migrating");
    step_done("bootstrap");

    Json bootstrap_counts = Json::object();
    for (const auto kind : record_kinds::IMPLEMENTED_ENTITIES)
        bootstrap_counts[std::string(kind)] = applied["counts"].value(std::string(kind), Json(0));
    const Json verification = {{"initial_cursor", cursor},
                               {"verified_counts", manifest["expected_counts"]},
                               {"verified_document_count", documents},
                               {"bootstrap_counts", bootstrap_counts}};
    migration_checkpoints::mark_ready(mid, verification, conn.get());
    step_done("ready");
    Json out = {{"ok", true}, {"migration_id", mid}};
    for (const auto& [k, v] : verification.items()) out[k] = v;
    return out;
}

Json commit_verified(bool confirm) {
    if (!confirm) throw Error("confirmation_required");
    const Lease l = preconditions();
    const Json st = status();
    if (st["status"] != "ready" || !st["migration_id"].is_string()) throw Error("migration_not_ready");
    const std::string mid = st["migration_id"].get<std::string>();
    const Json v = st.value("verification", Json());
    if (!v.is_object() || !non_negative_int(v.value("initial_cursor", Json())) || !non_negative_int(v.value("verified_document_count", Json())))
        throw Error("migration_not_ready");
    const Json counts = v.value("verified_counts", Json());
    if (!counts.is_object() || counts.size() != record_kinds::IMPLEMENTED_ENTITIES.size()) throw Error("migration_not_ready");
    for (const auto kind : record_kinds::IMPLEMENTED_ENTITIES)
        if (!counts.contains(std::string(kind)) || !non_negative_int(counts[std::string(kind)])) throw Error("migration_not_ready");
    const long long cursor = v["initial_cursor"].get<long long>();

    ok_or_throw(cc::commit_record_migration(l.token, mid, l.device, l.generation, cursor, counts), "migration_commit_failed");
    step_done("commit_sent");
    migration_checkpoints::mark_committed(mid, cursor);
    step_done("committed");
    return {{"ok", true}, {"migration_id", mid}, {"initial_cursor", cursor}};
}

}  // namespace migration_orchestration_service
