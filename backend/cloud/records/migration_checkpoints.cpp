#include "cloud/records/migration_checkpoints.hpp"

#include "cloud/records/cache_tx.hpp"
#include "common/canonical_json.hpp"
#include "common/crypto.hpp"
#include "db/rows.hpp"

namespace migration_checkpoints {

using record_kinds::MigrationSerializationError;

namespace {

[[noreturn]] void refuse(const char* code) { throw MigrationSerializationError(code); }

Json checkpoint(SQLite::Database& c, const std::string& migration_id) {
    return rows::query_one(c, "SELECT id, manifest_hash, progress_json FROM cloud_migration_checkpoint WHERE migration_uuid = ?",
                           {migration_id});
}

Json progress_of(const Json& row) {
    Json p = row["progress_json"].is_string() ? parse_json(row["progress_json"].get<std::string>()) : Json();
    return p.is_object() ? p : Json::object();
}

bool positive_decimal(const std::string& key) {
    return !key.empty() && key.size() <= 18 && key.find_first_not_of("0123456789") == std::string::npos &&
           key.find_first_not_of('0') != std::string::npos;
}

// The local row a migrated record's source key names; none for meal slots.
std::optional<long long> local_row_of(SQLite::Database& c, const std::string& kind, const std::string& key) {
    if (kind == "practice") return 1;
    if (kind == "meal_slot") return std::nullopt;
    if (!positive_decimal(key)) refuse("invalid_legacy_source_key");
    const long long id = std::stoll(key);
    const std::string table(record_kinds::table_of(kind));
    const char* column = kind == "plan_export_setting" ? "plan_id" : "id";
    if (rows::query_one(c, "SELECT 1 FROM " + table + " WHERE " + column + " = ?", {id}).is_null()) refuse("legacy_source_row_missing");
    return id;
}

long long int_or_zero(const Json& response, const char* key) {
    auto it = response.find(key);
    if (it == response.end() || it->is_null()) return 0;
    if (!it->is_number_integer()) refuse("bad_mapping_response");
    return it->get<long long>();
}

}  // namespace

std::string initialize_checkpoint(const Json& manifest, SQLite::Database* conn) {
    const std::string text = canonical_json::dump(manifest);
    const std::string hash = crypto::sha256_hex(text);
    const std::string id = manifest.at("migration_id").get<std::string>();
    return cache_tx::run(conn, nullptr, [&](SQLite::Database& c) {
        const Json existing = checkpoint(c, id);
        if (!existing.is_null() && existing["manifest_hash"] != hash) refuse("migration_manifest_changed");
        if (existing.is_null()) {
            rows::exec(c,
                       "INSERT INTO cloud_migration_checkpoint (migration_uuid, manifest_hash, status, manifest_json, progress_json, "
                       "updated_at) VALUES (?, ?, 'started', ?, '{}', datetime('now', 'localtime'))",
                       {id, hash, text});
        } else {
            rows::exec(c, "UPDATE cloud_migration_checkpoint SET updated_at = datetime('now', 'localtime') WHERE id = ?",
                       Json::array({existing["id"]}));
        }
        c.exec("INSERT OR IGNORE INTO cloud_sync_state (id, last_cursor) VALUES (1, 0)");
        rows::exec(c,
                   "UPDATE cloud_sync_state SET data_mode = 'migrating', active_migration_uuid = ?, "
                   "updated_at = datetime('now', 'localtime') WHERE id = 1",
                   {id});
        return hash;
    });
}

void apply_mapping_response(const Json& response, SQLite::Database* conn) {
    if (!response.is_object() || !response.contains("entity") || !response["entity"].is_string() ||
        !record_kinds::is_implemented(response["entity"].get_ref<const std::string&>()) || !response.contains("mappings") ||
        !response["mappings"].is_array())
        refuse("bad_mapping_response");
    const std::string kind = response["entity"].get<std::string>();
    cache_tx::run(conn, "bad_mapping_response", [&](SQLite::Database& c) {
        for (const auto& m : response["mappings"]) {
            if (!m.is_object()) refuse("bad_mapping_response");
            const auto uuid = record_kinds::uuid4_text(m.value("entity_id", Json()));
            if (!uuid || !m.contains("legacy_source_key") || !m["legacy_source_key"].is_string()) refuse("bad_mapping_response");
            const std::string key = m["legacy_source_key"].get<std::string>();
            const auto local = local_row_of(c, kind, key);
            rows::exec(c,
                       "INSERT INTO cloud_entity_map (entity_type, legacy_source_key, entity_uuid, local_row_id, version, deleted_at, "
                       "updated_at) VALUES (?, ?, ?, ?, 1, NULL, datetime('now', 'localtime')) "
                       "ON CONFLICT (entity_type, legacy_source_key) DO UPDATE SET entity_uuid = excluded.entity_uuid, "
                       "local_row_id = excluded.local_row_id, version = max(coalesce(version, 1), 1), deleted_at = NULL, "
                       "updated_at = excluded.updated_at",
                       {kind, key, *uuid, local ? Json(*local) : Json()});
        }
        const Json mid = response.value("migration_id", Json());
        const Json row = mid.is_string() ? checkpoint(c, mid.get<std::string>()) : Json();
        if (row.is_null()) refuse("migration_checkpoint_missing");
        Json progress = progress_of(row);
        progress[kind] = {{"uploaded_count", int_or_zero(response, "uploaded_count")},
                          {"expected_count", int_or_zero(response, "expected_count")},
                          {"chunk_index", int_or_zero(response, "chunk_index")},
                          {"complete", response.value("entity_complete", Json()) == Json(true)}};
        rows::exec(c,
                   "UPDATE cloud_migration_checkpoint SET progress_json = ?, status = 'uploading', "
                   "updated_at = datetime('now', 'localtime') WHERE id = ?",
                   {canonical_json::dump(progress), row["id"]});
        return 0;
    });
}

void mark_ready(const std::string& migration_id, const Json& verification, SQLite::Database* conn) {
    if (!verification.is_object()) refuse("bad_migration_verification");
    cache_tx::run(conn, nullptr, [&](SQLite::Database& c) {
        const Json row = checkpoint(c, migration_id);
        if (row.is_null()) refuse("migration_checkpoint_missing");
        Json progress = progress_of(row);
        progress["verification"] = verification;
        rows::exec(c,
                   "UPDATE cloud_migration_checkpoint SET progress_json = ?, status = 'ready', "
                   "updated_at = datetime('now', 'localtime') WHERE id = ?",
                   {canonical_json::dump(progress), row["id"]});
        return 0;
    });
}

void mark_committed(const std::string& migration_id, long long cursor, SQLite::Database* conn) {
    cache_tx::run(conn, nullptr, [&](SQLite::Database& c) {
        const Json row = checkpoint(c, migration_id);
        if (row.is_null()) refuse("migration_checkpoint_missing");
        rows::exec(c,
                   "UPDATE cloud_migration_checkpoint SET status = 'committed', updated_at = datetime('now', 'localtime') "
                   "WHERE id = ?",
                   Json::array({row["id"]}));
        c.exec("INSERT OR IGNORE INTO cloud_sync_state (id) VALUES (1)");
        rows::exec(c,
                   "UPDATE cloud_sync_state SET data_mode = 'records', last_cursor = ?, active_migration_uuid = NULL, "
                   "updated_at = datetime('now', 'localtime') WHERE id = 1",
                   {cursor});
        return 0;
    });
}

}  // namespace migration_checkpoints
