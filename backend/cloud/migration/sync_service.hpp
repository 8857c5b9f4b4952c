#pragma once
#include <string>

#include <SQLiteCpp/Database.h>

#include "common/errors.hpp"
#include "common/json.hpp"

// The legacy full archive of an account: the dietitian's own rows and uploaded files in one
// ZIP, restored whole on another computer (the newest archive wins). Shipped catalog rows are
// never packed: their ids are the same on every installation.
namespace sync_service {

// what() is a short code: bad_sync_payload, bad_sync_archive, ...
struct SyncError : AppError {
    using AppError::AppError;
};

inline constexpr int EXPORT_VERSION = 6;

// {version: 6, tables: {table: [row, ...]}}.
Json export_user_data(SQLite::Database* conn = nullptr);
// Replaces the packed rows by `data`'s in one transaction; {table: rows inserted}.
Json import_user_data(const Json& data, SQLite::Database* conn = nullptr);
// SHA-256 of the logical content (rows and referenced files), never of ZIP bytes.
std::string content_hash(SQLite::Database* conn = nullptr);
// The archive's bytes.
std::string pack(SQLite::Database* conn = nullptr);
// Checks every entry (names, declared sizes, checksums) before anything changes, then
// imports data.json and writes the files into the upload folder. Throws SyncError.
Json unpack(const std::string& blob_bytes, SQLite::Database* conn = nullptr);

}  // namespace sync_service
