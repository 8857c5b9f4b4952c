#pragma once
#include <filesystem>
#include <string>

#include <SQLiteCpp/Database.h>

#include "common/errors.hpp"
#include "common/json.hpp"

// What must hold before a local practice may move to the cloud: a review of the local data
// that changes nothing, a backup of the database checked on its own connection against the
// live data, and the exact inputs of the upload (documents, their files, the archive
// reference). Only reads, apart from writing backups into their own folder.
namespace migration_preflight_service {

// what() is one of the codes: source_not_safe_to_backup, backup_integrity_failed,
// backup_content_mismatch, local_file_invalid, or a blocker's code.
struct MigrationPreflightError : AppError {
    using AppError::AppError;
};

inline constexpr long long MAX_DOCUMENT_BYTES = 26214400;

// `migration_backups` beside the database file.
std::filesystem::path default_backup_dir();
// Where the app keeps the files the records name (the logo, client reports).
std::filesystem::path default_upload_dir();

// {bytes, integrity, counts, schema_fingerprint, logical_fingerprint, serialization_error}
// of the database on `conn` whose file is `file`.
Json snapshot(SQLite::Database& conn, const std::filesystem::path& file);

// The review: {database, counts, total_records, schema_fingerprint, logical_fingerprint,
// backup, files, legacy_blob, blockers, can_backup, can_start}. Never throws for a damaged
// receipt or a missing file.
Json inspect(bool refresh_cloud = true, const std::filesystem::path& backup_dir = {},
             const std::filesystem::path& upload_dir = {});

// Makes and checks a backup; {filename, bytes, sha256, created_at, verified: true}.
Json create_verified_backup(const std::filesystem::path& backup_dir = {});

// {review, documents, local_files, legacy_blob}; stops on every blocker but pending documents.
Json migration_inputs(const std::filesystem::path& backup_dir = {}, const std::filesystem::path& upload_dir = {});

// `serialized` (a record serializer's result) as the local data stands on its own: the
// practice's logo reference, which names a cloud document once a migration's snapshot was
// applied, is taken out, so a migration resumed after that step still describes the same data.
Json without_cloud_logo(Json serialized);

// The legacy archive status: {state, has_data, version, checksum} as far as known.
Json legacy_blob_status();

}  // namespace migration_preflight_service
