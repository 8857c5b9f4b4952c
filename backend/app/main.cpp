// The quorvina executable: the desktop launcher, the development server and a few tools.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_factory.hpp"
#include "app/config.hpp"
#include "app/launcher.hpp"
#include "common/build_info.hpp"
#include "common/crypto.hpp"
#include "common/memory.hpp"
#include "common/paths.hpp"
#include "db/data_store.hpp"
#include "desktop/window.hpp"
#include "nutrition/food_categories.hpp"
#include "services/practice/appointments_service.hpp"
#include "services/practice/backup_service.hpp"
#include "pdf/demo.hpp"
#include "web/access_gate.hpp"
#include "services/practice/database_setup.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

namespace fs = std::filesystem;

namespace {

void usage(std::ostream& out = std::cout) {
    out << "Usage: quorvina [--local|--cloud] [--no-window] [--no-browser]\n"
                 "       quorvina serve [--private] | pdf-demo OUT.pdf | categorize | import-followups | make-seed OUT.db\n"
                 "       quorvina backup OUT.zip | restore FILE.zip\n"
                 "       quorvina --version | --help\n"
                 "\n"
                 "Practice software for a dietitian: clients, foods and recipes, diet plans, PDF exports,\n"
                 "appointments. Without a command it opens the Quorvina window.\n"
                 "\n"
                 "Options:\n"
                 "  --local          keep records only in the local database (the default)\n"
                 "  --cloud          the cloud record profile\n"
                 "  --no-window      serve on 127.0.0.1 and print the address instead of opening the\n"
                 "                   window (what happens anyway without a display); Ctrl+C stops\n"
                 "  --no-browser     with --no-window, do not open the default browser\n"
                 "  --version        print the version and exit\n"
                 "  --help, -h       print this text and exit\n"
                 "\n"
                 "Commands:\n"
                 "  serve              start the web application directly, for development (DIET_DB,\n"
                 "                     AUTH_FILE, QUORVINA_UPLOAD_DIR as set; PORT, default 5000);\n"
                 "                     --private serves only the printed address's browser, as\n"
                 "                     the window is\n"
                 "  pdf-demo OUT.pdf   write a sample document of the PDF engine\n"
                 "  categorize         re-derive food groups and dish categories of the catalog\n"
                 "  import-followups   turn follow-up dates of older weigh-ins into appointments\n"
                 "  make-seed OUT.db   write an empty catalog database (schema only)\n"
                 "  backup OUT.zip     back up the practice's data (database and uploads) to one file\n"
                 "  restore FILE.zip   check a backup and restore it, keeping the current data as a backup\n"
                 "\n"
                 "Data folder: $QUORVINA_DATA_DIR, else $XDG_DATA_HOME/Quorvina (usually\n"
                 "~/.local/share/Quorvina); created on first start with the shipped catalog copied in.\n"
                 "Shipped files: " << paths::install_dir().string() << "\n";
}

// Blocks SIGINT and SIGTERM in every thread started afterwards, so that the main thread
// alone receives them through sigwait.
sigset_t block_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// The stop signals and SIGUSR2, a later start's request for a browser tab.
sigset_t block_launcher_signals() {
    sigset_t set = block_stop_signals();
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

int wait_for_signal(const sigset_t& set) {
    int sig = 0;
    sigwait(&set, &sig);
    return sig;
}

void wait_for_stop_signal(const sigset_t& set) { wait_for_signal(set); }

// Waits for a stop signal, opening a browser tab whenever a later start asks for one.
void serve_until_stopped(const sigset_t& set, const std::function<void()>& open_tab) {
    while (wait_for_signal(set) == SIGUSR2) open_tab();
}

// Serves on its own thread; stops the server and waits for the thread before the application
// goes away, so no request is still being answered while the application is destroyed.
class ServerThread {
public:
    explicit ServerThread(web::App& app) : app_(app), thread_([this] { app_.listen_after_bind(); }) {}
    ~ServerThread() {
        app_.stop();
        thread_.join();
    }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

private:
    web::App& app_;
    std::thread thread_;
};

void report_startup_failure(const std::string& message) {
    const std::string text = "Quorvina could not start:\n" + message;
    if (desktop::show_error("Quorvina", text)) return;
    std::cerr << text << "\n";
    if (::isatty(STDIN_FILENO)) {
        std::cerr << "Press Enter to close...";
        std::string line;
        std::getline(std::cin, line);
    }
}

// A key for this start only, for the address the window or browser opens first.
std::string new_access_key() { return crypto::to_hex(crypto::random_bytes(32)); }

int run_serve(bool private_server) {
    const sigset_t signals = block_stop_signals();
    const fs::path data_dir = fs::path(data_store::db_path()).parent_path();
    app_factory::Options options;
    options.secret_key = launcher::session_secret(data_dir.empty() ? fs::path(".") : data_dir);
    options.debug = true;
    const std::string key = private_server ? new_access_key() : std::string();
    options.access_key = key;
    options.open_browser = desktop::open_in_browser;
    auto app = app_factory::create_app(options);
    int port = 5000;
    if (auto p = config::env("PORT"); p && !p->empty()) port = std::stoi(*p);
    if (app->bind(port) < 0) {
        std::cerr << "Could not listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    ServerThread server(*app);
    const std::string url = "http://127.0.0.1:" + std::to_string(app->port()) + "/";
    std::cout << "Serving on " << (key.empty() ? url : web::keyed_url(url, key)) << std::endl;
    wait_for_stop_signal(signals);
    return 0;
}

// Another Quorvina holds the data folder: show it rather than start a second one.
int hand_over_to_running(const fs::path& data_dir, bool no_window, bool no_browser) {
    const launcher::RunningApp other = launcher::running_app(data_dir);
    if (!other.command.empty()) {
        report_startup_failure("A " + other.command + " of this data folder is running from the command line. "
                               "Start Quorvina again when it has finished.");
        return 1;
    }
    if (other.pid <= 0 || other.url.empty()) {
        std::cout << "Quorvina is already starting on this data folder." << std::endl;
        return 0;
    }
    if (other.window && !no_window && ::kill(static_cast<pid_t>(other.pid), SIGUSR1) == 0) {
        std::cout << "Quorvina is already running; its window was brought to the front." << std::endl;
        return 0;
    }
    std::cout << "Quorvina is already running at " << other.url << std::endl;
    // The running app opens the tab itself, with an address good for one visit: one given to
    // the browser from here would carry the start's key on its command line.
    if (no_browser || config::env("CI").value_or("") == "true" || !other.opens_browser ||
        ::kill(static_cast<pid_t>(other.pid), SIGUSR2) != 0)
        std::cout << "Open that address in your browser." << std::endl;
    return 0;
}

int run_launcher(launcher::Profile profile, bool no_window, bool no_browser) {
    // Until a window listens for it, a second start's request for the window is ignored
    // rather than ending this process.
    std::signal(SIGUSR1, SIG_IGN);
    const sigset_t signals = block_launcher_signals();
    std::unique_ptr<web::App> app;
    std::unique_ptr<launcher::DataFolderLock> lock;
    try {
        {
            // Before anything touches the folder: the umask and the first-run copy included.
            const fs::path dir = launcher::data_dir();
            ::umask(077);
            lock = launcher::DataFolderLock::try_acquire(dir);
            if (!lock) return hand_over_to_running(dir, no_window, no_browser);
        }
        launcher::prepare_environment(profile);
        const fs::path data_dir = launcher::data_dir();
        app_factory::Options options;
        options.secret_key = launcher::session_secret(data_dir);
        const std::string key = new_access_key();
        options.access_key = key;
        auto once = std::make_shared<web::OneTimeKeys>();
        options.one_time_keys = once;
        options.open_browser = desktop::open_in_browser;
        app = app_factory::create_app(options);
        const int port = launcher::find_free_port();
        if (app->bind(port) < 0) throw launcher::StartupError("Quorvina's local server did not start in time.");
        ServerThread server(*app);
        if (!launcher::wait_until_listening(port, 15.0))
            throw launcher::StartupError("Quorvina's local server did not start in time.");
        backup_service::start_daily_backup_in_background();
        const std::string base_url = "http://127.0.0.1:" + std::to_string(port) + "/";
        const std::string url = web::keyed_url(base_url, key);
        const auto open_tab = [&base_url, once] {
            if (!desktop::open_in_browser(web::keyed_url(base_url, once->issue())))
                std::cout << "Open the address above in your browser." << std::endl;
        };
        const fs::path storage = fs::path(data_store::db_path()).parent_path() / "webview_data";
        fs::create_directories(storage);
        const bool window = !no_window && desktop::can_show_window();
        lock->announce({::getpid(), url, window, true, ""});
        if (window) {
            desktop::WindowOptions w;
            w.title = "Quorvina";
            w.url = url;
            w.icon_path = (paths::static_dir() / "favicon.ico").string();
            w.storage_dir = storage.string();
            // Logging out or shutting down sends SIGTERM, which every thread blocks: without
            // this the window would stay until the session kills it.
            std::thread([signals, open_tab] {
                serve_until_stopped(signals, open_tab);
                desktop::close_window();
            }).detach();
            if (desktop::run_window(w)) return 0;
            lock->announce({::getpid(), url, false, true, ""});
        }
        std::cout << "Quorvina is running at " << url << "\nPress Ctrl+C to stop." << std::endl;
        if (!no_window && !no_browser && config::env("CI").value_or("") != "true") open_tab();
        serve_until_stopped(signals, open_tab);
        return 0;
    } catch (const std::exception& e) {
        report_startup_failure(e.what());
        return 1;
    }
}

// The scripted backup and restore work on the app's own data folder unless DIET_DB names
// another database.
void use_data_folder_when_unset() {
    if (config::env("DIET_DB").value_or("").empty()) {
        const fs::path dir = launcher::data_dir();
        ::setenv("DIET_DB", (dir / "diet.db").c_str(), 1);
        if (config::env("QUORVINA_UPLOAD_DIR").value_or("").empty()) ::setenv("QUORVINA_UPLOAD_DIR", (dir / "uploads").c_str(), 1);
    }
    if (!fs::exists(data_store::db_path())) throw std::runtime_error("No Quorvina data found at " + data_store::db_path() + ".");
}

int run_make_seed(const std::string& out) {
    const fs::path tmp = out + ".tmp";
    fs::remove(tmp);
    {
        auto conn = data_store::open_db(tmp.string());
        data_store::run_schema(*conn);
        SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
        database_setup::migrate(*conn);
        tx.commit();
        conn->exec("VACUUM");
    }
    fs::rename(tmp, out);
    std::cout << "Wrote an empty catalog (schema only) to " << out << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    memory::configure();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        usage();
        return 0;
    }
    if (!args.empty() && args[0] == "--version") {
        std::cout << "quorvina " << build_info::APP_VERSION << "\n";
        return 0;
    }
    // `quorvina backup --help` must print the usage, not write a backup file named "--help";
    // no command takes a file name that starts with a dash.
    if (args.size() >= 2 && args[0].rfind("-", 0) != 0 && args[1].rfind("-", 0) == 0) {
        if (args[1] == "--help" || args[1] == "-h") {
            usage();
            return 0;
        }
        std::cerr << "quorvina: unknown option " << args[1] << " for " << args[0] << "\n";
        usage(std::cerr);
        return 2;
    }
    try {
        if (!args.empty() && args[0] == "serve") return run_serve(args.size() > 1 && args[1] == "--private");
        if (!args.empty() && args[0] == "pdf-demo") {
            if (args.size() < 2) return usage(std::cerr), 2;
            return pdf::run_demo(args[1]);
        }
        if (!args.empty() && args[0] == "categorize") {
            auto conn = data_store::get_conn();
            database_setup::bring_up(*conn);
            std::cout << food_categories::format_counts(food_categories::run(*conn)) << std::endl;
            return 0;
        }
        if (!args.empty() && args[0] == "import-followups") return appointments_service::import_followups_command();
        if (!args.empty() && (args[0] == "backup" || args[0] == "restore")) {
            if (args.size() < 2) return usage(), 2;
            use_data_folder_when_unset();
            // Never under a running app: it would go on serving from what it had cached, and
            // its own writes could land between the steps.
            fs::path dir = fs::path(data_store::db_path()).parent_path();
            if (dir.empty()) dir = ".";
            const auto lock = launcher::DataFolderLock::try_acquire(dir);
            if (!lock) {
                std::cerr << launcher::folder_in_use_message(launcher::running_app(dir)) << "\n";
                return 1;
            }
            lock->announce({::getpid(), "", false, false, args[0]});
            return args[0] == "backup" ? backup_service::backup_command(args[1]) : backup_service::restore_command(args[1]);
        }
        if (!args.empty() && args[0] == "make-seed") {
            if (args.size() < 2) return usage(std::cerr), 2;
            return run_make_seed(args[1]);
        }
    } catch (const std::exception& e) {
        std::cerr << "quorvina: " << e.what() << "\n";
        return 1;
    }
    launcher::Profile profile =
        std::string(QUORVINA_DEFAULT_PROFILE_NAME) == "cloud" ? launcher::Profile::Cloud : launcher::Profile::Local;
    bool no_window = false, no_browser = false;
    for (const auto& a : args) {
        if (a == "--local") profile = launcher::Profile::Local;
        else if (a == "--cloud") profile = launcher::Profile::Cloud;
        else if (a == "--no-window") no_window = true;
        else if (a == "--no-browser") no_browser = true;
        else {
            std::cerr << "quorvina: unknown option " << a << "\n";
            usage(std::cerr);
            return 2;
        }
    }
    return run_launcher(profile, no_window, no_browser);
}
