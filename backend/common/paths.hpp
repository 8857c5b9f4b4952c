#pragma once
#include <filesystem>

// Where the shipped files are: found from the executable's own location, never from the
// working directory or from paths compiled in. Installed, the executable is <prefix>/bin/quorvina
// and the files are in <prefix>/share/quorvina; in a build tree they are the source tree the
// build folder sits in. QUORVINA_ROOT overrides both (tests and tools run from a build folder).
namespace paths {

// The install folder: the folder that holds backend/, frontend/ and seed/. When neither
// layout is found it is the executable's own folder, so the missing files fail start-up with
// their own messages instead of being looked for in the working directory.
std::filesystem::path install_dir();

// The install folder for an executable at `exe`, without looking at QUORVINA_ROOT.
std::filesystem::path install_dir_for(const std::filesystem::path& exe);

std::filesystem::path templates_dir();  // frontend/templates
std::filesystem::path static_dir();     // frontend/static
std::filesystem::path schema_file();    // backend/schema.sql
std::filesystem::path seed_db();        // seed/diet-base-production.db
std::filesystem::path data_files_dir(); // backend/data

}  // namespace paths
