#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "services/practice/backup_service.hpp"

// Backup archives made by hand for the restore tests: exactly the entries asked for, with a
// manifest whose sizes and checksums match them, as a tampering tool would write one.
namespace backup_fixtures {

struct Entry {
    std::string name, bytes;
};

// A zip of exactly these entries, at `path`.
std::filesystem::path make_zip(const std::filesystem::path& path, const std::vector<Entry>& entries);

// A manifest listing `files` with their true sizes and checksums.
std::string manifest_for(const std::vector<Entry>& files, int schema_version = backup_service::SCHEMA_VERSION);

// A backup of the current database (DIET_DB) after `sql` was run on a copy of it, with the
// manifest fixed to match the changed file; the live database is not touched.
std::filesystem::path tampered_backup(const std::filesystem::path& path, const std::string& sql);

}  // namespace backup_fixtures
