// The window itself, as a module the launcher loads only when it opens a window: the toolkit
// and the web view bring some fifty libraries whose start-up alone kept about 50 MB resident,
// which a server without a window (and every test and benchmark) has no use for.
#include "desktop/window_module.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>

namespace {

using desktop::WindowOptions;

bool can_show_window() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    if ((!x || !*x) && (!w || !*w)) return false;
    static const bool ok = [] {
        // Without a program name GTK calls the window "<unknown>", and the desktop cannot
        // match it to quorvina.desktop (its icon in the dock and the app switcher).
        g_set_prgname("quorvina");
        g_set_application_name("Quorvina");
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return ok;
}

bool run_window(const WindowOptions& o) {
    if (!can_show_window()) return false;
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", o.storage_dir.c_str(), "base-cache-directory", (o.storage_dir + "/cache").c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    // The catalog the builder and the dish form fetch is cached for good under versioned
    // addresses; the browser model keeps it on disk in the cache folder across restarts.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
    WebKitCookieManager* cookies = webkit_web_context_get_cookie_manager(context);
    webkit_cookie_manager_set_persistent_storage(cookies, (o.storage_dir + "/cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
    GdkGeometry geometry{};
    geometry.min_width = o.min_width;
    geometry.min_height = o.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (!o.icon_path.empty()) gtk_window_set_icon_from_file(GTK_WINDOW(window), o.icon_path.c_str(), nullptr);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), o.url.c_str());
    gtk_widget_show_all(window);
    // The launcher blocks SIGTERM and SIGINT and waits for them on a thread of its own, but
    // the toolkit starts threads that do not block them, and one of those would take the
    // default action (end the process on the spot). A handler makes either path close the
    // window the same way.
    auto quit = [](gpointer) -> gboolean {
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_CONTINUE;
    };
    const guint on_term = g_unix_signal_add(SIGTERM, quit, nullptr);
    const guint on_int = g_unix_signal_add(SIGINT, quit, nullptr);
    // A second start on the same data folder asks for the window this way.
    auto present = [](gpointer w) -> gboolean {
        gtk_window_present(GTK_WINDOW(w));
        return G_SOURCE_CONTINUE;
    };
    const guint on_usr1 = g_unix_signal_add(SIGUSR1, present, window);
    gtk_main();
    g_source_remove(on_term);
    g_source_remove(on_int);
    g_source_remove(on_usr1);
    return true;
}

void close_window() {
    // The loop belongs to the main thread: hand it the request rather than touching GTK here.
    g_idle_add(
        [](gpointer) -> gboolean {
            if (gtk_main_level() > 0) gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

bool show_error(const std::string& title, const std::string& text) {
    if (!can_show_window()) return false;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return true;
}

}  // namespace

extern "C" const desktop::WindowModule quorvina_window_module = {
    desktop::WINDOW_MODULE_VERSION, can_show_window, run_window, close_window, show_error,
};
