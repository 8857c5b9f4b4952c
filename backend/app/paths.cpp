#include "app/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace paths {

namespace fs = std::filesystem;

namespace {

// The install folder is the nearest folder, from the executable upwards, that holds the
// shipped schema; a build folder sits inside the source tree, so development runs find it too.
fs::path find_install_dir() {
    if (const char* root = std::getenv("QUORVINA_ROOT"); root && *root) return fs::path(root);
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    fs::path dir = ec ? fs::current_path() : exe.parent_path();
    for (fs::path d = dir; !d.empty(); d = d.parent_path()) {
        if (fs::exists(d / "backend" / "schema.sql", ec)) return d;
        if (d == d.parent_path()) break;
    }
    return fs::current_path();
}

}  // namespace

fs::path install_dir() {
    static const fs::path dir = find_install_dir();
    return dir;
}

fs::path templates_dir() { return install_dir() / "frontend" / "templates"; }
fs::path static_dir() { return install_dir() / "frontend" / "static"; }
fs::path schema_file() { return install_dir() / "backend" / "schema.sql"; }
fs::path seed_db() { return install_dir() / "seed" / "diet-base-production.db"; }
fs::path data_files_dir() { return install_dir() / "backend" / "data"; }

}  // namespace paths
