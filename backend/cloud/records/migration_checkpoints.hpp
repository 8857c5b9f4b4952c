#pragma once
#include <string>

#include <SQLiteCpp/Database.h>

#include "cloud/records/record_kinds.hpp"
#include "common/json.hpp"

// The local record of a migration in progress: the manifest it started with, each kind's
// upload progress and the cloud ids of the uploaded rows, and the switch to record mode.
// Each call is one transaction; refusals throw record_kinds::MigrationSerializationError.
// Connections as in cache_apply.
namespace migration_checkpoints {

// Starts or resumes the migration of `manifest` and returns the SHA-256 of its canonical JSON;
// `migration_manifest_changed` when the same migration id started with another manifest.
std::string initialize_checkpoint(const Json& manifest, SQLite::Database* conn = nullptr);

// Stores one uploaded chunk's mappings (source key -> cloud id) and the kind's progress.
void apply_mapping_response(const Json& response, SQLite::Database* conn = nullptr);

// Records a verified, applied migration.
void mark_ready(const std::string& migration_id, const Json& verification, SQLite::Database* conn = nullptr);

// The cutover: the checkpoint is committed and the cache follows the cloud from `cursor`.
void mark_committed(const std::string& migration_id, long long cursor, SQLite::Database* conn = nullptr);

}  // namespace migration_checkpoints
