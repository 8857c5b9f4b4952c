#pragma once
#include <filesystem>

// Where the shipped files are: found from the executable's own location, never from paths
// compiled in. QUORVINA_ROOT overrides (tests and tools run from a build folder use it).
namespace paths {

// The install folder: the folder that holds backend/, frontend/ and seed/.
std::filesystem::path install_dir();

std::filesystem::path templates_dir();  // frontend/templates
std::filesystem::path static_dir();     // frontend/static
std::filesystem::path schema_file();    // backend/schema.sql
std::filesystem::path seed_db();        // seed/diet-base-production.db
std::filesystem::path data_files_dir(); // backend/data

}  // namespace paths
