#include "common/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace paths {

namespace fs = std::filesystem;

namespace {

bool holds_schema(const fs::path& dir) {
    std::error_code ec;
    return fs::is_regular_file(dir / "backend" / "schema.sql", ec);
}

}  // namespace

fs::path install_dir_for(const fs::path& exe) {
    const fs::path bin = exe.parent_path();
    // The installed layout comes first, so that an installed copy never picks up a source
    // tree that happens to lie above it.
    if (const fs::path share = bin.parent_path() / "share" / "quorvina"; !bin.empty() && holds_schema(share))
        return share;
    // A build folder sits inside the source tree: the nearest folder upwards with the schema.
    for (fs::path d = bin; !d.empty(); d = d.parent_path()) {
        if (holds_schema(d)) return d;
        if (d == d.parent_path()) break;
    }
    return {};
}

fs::path install_dir() {
    static const fs::path dir = [] {
        if (const char* root = std::getenv("QUORVINA_ROOT"); root && *root) return fs::path(root);
        std::error_code ec;
        const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return fs::current_path();  // no /proc: nothing better to go on
        const fs::path found = install_dir_for(exe);
        // Neither layout: the executable's own folder, where the missing files then fail
        // start-up with their own messages ("The Quorvina catalog is missing...").
        return found.empty() ? exe.parent_path() : found;
    }();
    return dir;
}

fs::path templates_dir() { return install_dir() / "frontend" / "templates"; }
fs::path static_dir() { return install_dir() / "frontend" / "static"; }
fs::path schema_file() { return install_dir() / "backend" / "schema.sql"; }
fs::path seed_db() { return install_dir() / "seed" / "diet-base-production.db"; }
fs::path data_files_dir() { return install_dir() / "backend" / "data"; }

}  // namespace paths
