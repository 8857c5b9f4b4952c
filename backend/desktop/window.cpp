#include "desktop/window.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "desktop/window_module.hpp"

extern char** environ;

namespace desktop {

namespace {

// The module is looked for beside the executable (a build folder), then where the package
// installs it relative to the executable's folder.
const WindowModule* load_module() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return nullptr;
    const std::filesystem::path bin = exe.parent_path();
    for (const auto& candidate : {bin / "quorvina-window.so", bin / QUORVINA_WINDOW_MODULE_DIR / "quorvina-window.so"}) {
        if (!std::filesystem::is_regular_file(candidate, ec)) continue;
        void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) continue;
        const auto* table = static_cast<const WindowModule*>(::dlsym(handle, "quorvina_window_module"));
        if (table && table->version == WINDOW_MODULE_VERSION) return table;
        ::dlclose(handle);
    }
    return nullptr;
}

std::atomic<const WindowModule*> loaded{nullptr};

// Loaded on the first question about a window; without a display it is never loaded at all.
const WindowModule* module() {
    static std::once_flag once;
    std::call_once(once, [] { loaded.store(load_module()); });
    return loaded.load();
}

bool display_named() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

}  // namespace

bool can_show_window() {
    if (!display_named()) return false;
    const WindowModule* m = module();
    return m && m->can_show_window();
}

bool run_window(const WindowOptions& options) {
    if (!display_named()) return false;
    const WindowModule* m = module();
    return m && m->run_window(options);
}

void close_window() {
    // Only a loaded module can have a loop running; this may be called from any thread.
    if (const WindowModule* m = loaded.load()) m->close_window();
}

bool show_error(const std::string& title, const std::string& text) {
    if (!display_named()) return false;
    const WindowModule* m = module();
    return m && m->show_error(title, text);
}

bool open_in_browser(const std::string& url) {
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
    // Its complaints about missing browsers would only confuse; the caller says what to do.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace desktop
