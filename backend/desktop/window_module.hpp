#pragma once
#include <string>

#include "desktop/window.hpp"

// What the window module (quorvina-window.so) gives the launcher: one table, found by name
// once the module is loaded. Both sides are built together; the version guards against a
// module left over from another build.
namespace desktop {

inline constexpr int WINDOW_MODULE_VERSION = 1;

struct WindowModule {
    int version;
    bool (*can_show_window)();
    bool (*run_window)(const WindowOptions&);
    void (*close_window)();
    bool (*show_error)(const std::string& title, const std::string& text);
};

}  // namespace desktop
