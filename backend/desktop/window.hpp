#pragma once
#include <string>

// The native window around the local web application, and the start-up error box.
namespace desktop {

struct WindowOptions {
    std::string title;
    std::string url;
    int width = 1360;
    int height = 860;
    int min_width = 1024;
    int min_height = 700;
    std::string icon_path;     // window icon (favicon.ico)
    std::string storage_dir;   // persistent browser storage (cookies, local storage)
};

// True when a display is there and the toolkit starts on it.
bool can_show_window();

// Opens the window and runs its loop until the window is closed; SIGUSR1 meanwhile brings it
// to the front. Returns false when no window could be created.
bool run_window(const WindowOptions& options);

// Asks the window's loop to end as if the window had been closed; safe to call from any
// thread. Does nothing when no window loop runs.
void close_window();

// Shows a modal error box with an OK button; false when none could be shown.
bool show_error(const std::string& title, const std::string& text);

// Opens `url` in the user's default browser (xdg-open), without a shell.
bool open_in_browser(const std::string& url);

}  // namespace desktop
