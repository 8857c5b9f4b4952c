#pragma once
#include <filesystem>
#include <string>

#include <SQLiteCpp/Database.h>

#include "common/json.hpp"

// Reading and checking backup archives: what may be in one, unpacking it with every size and
// checksum checked, and the checks of the database inside. Used by backup_service.
namespace backup_archive {

inline constexpr const char* FORMAT_NAME = "quorvina-backup";

// The outcome of checking an archive: ok, or the user's message saying what is wrong.
struct Verified {
    bool ok = false;
    std::string message;
    Json manifest;
    Json counts;
};

Verified refuse(std::string message);

// Unpacks and checks `zip` into `staging` (which must exist and be empty). Never throws for
// a bad archive.
Verified verify_into(const std::filesystem::path& zip, const std::filesystem::path& staging);

std::string file_sha256(const std::filesystem::path& p);

// Rows per table of `db`, by table name.
Json table_counts(SQLite::Database& db);

// "uploads/a/b.png" style names of the folders a backup holds only: no absolute paths, no
// "..", no back-slashes.
bool safe_entry_name(const std::string& name);

}  // namespace backup_archive
