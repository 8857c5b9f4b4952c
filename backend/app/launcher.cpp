#include "app/launcher.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/config.hpp"
#include "common/paths.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"

namespace launcher {

namespace fs = std::filesystem;

fs::path data_dir() {
    if (auto v = config::env("QUORVINA_DATA_DIR"); v && !v->empty()) return fs::path(*v);
    if (auto v = config::env("XDG_DATA_HOME"); v && !v->empty()) return fs::path(*v) / "Quorvina";
    const auto home = config::env("HOME");
    return fs::path(home && !home->empty() ? *home : ".") / ".local" / "share" / "Quorvina";
}

std::map<std::string, std::string> environment_table(const fs::path& dir, Profile profile) {
    const bool cloud = profile == Profile::Cloud;
    return {
        {"DIET_DB", (dir / "diet.db").string()},
        {"AUTH_FILE", (dir / ".auth.json").string()},
        {"QUORVINA_UPLOAD_DIR", (dir / "uploads").string()},
        {"CLOUD_BASE_URL", QUORVINA_CLOUD_BASE_URL},
        {"CLOUD_MODE", cloud ? "1" : "0"},
        {"DEVICE_LOCK_ENABLED", cloud ? "1" : "0"},
        {"RECORD_SYNC_ENABLED", cloud ? "1" : "0"},
        {"CLOUD_DOCUMENTS_ENABLED", cloud ? "1" : "0"},
        {"LEGACY_BLOB_SYNC_ENABLED", "0"},
        {"QUORVINA_DESKTOP", "1"},
    };
}

void first_run_copy(const fs::path& seed, const fs::path& db) {
    std::error_code ec;
    if (fs::exists(db, ec)) {
        // An empty file is no database (a copy cut off before its first byte, a disk that
        // filled): SQLite would take it as a new one and start without any foods. Unless its
        // write-ahead log holds pages, it is treated as missing.
        const fs::path wal = db.string() + "-wal";
        if (fs::file_size(db, ec) != 0 || ec || (fs::exists(wal, ec) && fs::file_size(wal, ec) != 0)) return;
        fs::remove(db, ec);
        fs::remove(wal, ec);
        fs::remove(db.string() + "-shm", ec);
    }
    if (!fs::is_regular_file(seed, ec)) throw StartupError("The Quorvina catalog is missing. Reinstall Quorvina.");
    // Copy to a temporary name and rename, so an interrupted copy never looks like a database.
    const fs::path tmp = db.string() + ".partial";
    fs::copy_file(seed, tmp, fs::copy_options::overwrite_existing);
    try {
        SQLite::Database conn(tmp.string(), SQLite::OPEN_READWRITE);
        conn.exec("INSERT OR REPLACE INTO cloud_sync_state (id, data_mode, last_cursor) VALUES (1, 'fresh', 0)");
    } catch (...) {
        fs::remove(tmp, ec);
        throw;
    }
    fs::rename(tmp, db);
}

void prepare_environment(Profile profile) {
    // Client records are health data: nothing the app writes may be readable by the other
    // users of the computer, including files SQLite and the window create later.
    ::umask(077);
    const fs::path dir = data_dir();
    fs::create_directories(dir);
    fs::create_directories(dir / "uploads");
    first_run_copy(paths::seed_db(), dir / "diet.db");
    // Folders and databases made by earlier versions were left open to every user.
    std::error_code ec;
    for (const fs::path& folder : {dir, dir / "uploads"})
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    for (const char* name : {"diet.db", "diet.db-wal", "diet.db-shm"})
        if (fs::exists(dir / name, ec))
            fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    for (const auto& [name, value] : environment_table(dir, profile)) ::setenv(name.c_str(), value.c_str(), 1);
}

namespace {

// A TCP connect to 127.0.0.1:port that gives up after `timeout_ms`.
bool can_connect(int port, int timeout_ms) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, timeout_ms) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

int find_free_port(int start, int tries) {
    for (int i = 0; i < tries; ++i) {
        const int port = start + i;
        if (!can_connect(port, 300)) return port;
    }
    throw StartupError("No free local port found for Quorvina.");
}

bool wait_until_listening(int port, double timeout_s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        if (can_connect(port, 300)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string session_secret(const fs::path& dir) {
    if (auto v = config::env("QUORVINA_SECRET_KEY"); v && !v->empty()) return *v;
    const fs::path file = dir / ".secret_key";
    {
        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        if (in) {
            ss << in.rdbuf();
            std::string key = ss.str();
            if (key.size() >= 32) return key;
        }
    }
    fs::create_directories(dir);
    const std::string key = crypto::random_bytes(32);
    const fs::path tmp = file.string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw StartupError("Could not write the session key in " + dir.string() + ".");
    const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
    ::close(fd);
    if (!written) throw StartupError("Could not write the session key in " + dir.string() + ".");
    fs::rename(tmp, file);
    return key;
}

namespace {

constexpr const char* LOCK_FILE = "quorvina.lock";

}  // namespace

std::unique_ptr<DataFolderLock> DataFolderLock::try_acquire(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path file = dir / LOCK_FILE;
    // Close-on-exec: a browser started from here must not keep the folder locked after we end.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw StartupError("Could not open " + file.string() + ".");
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    // Whoever held it before has ended; what it announced no longer holds.
    if (::ftruncate(fd, 0) != 0) {
    }
    return std::unique_ptr<DataFolderLock>(new DataFolderLock(fd));
}

DataFolderLock::~DataFolderLock() {
    if (::ftruncate(fd_, 0) != 0) {
    }
    ::close(fd_);
}

void DataFolderLock::announce(const RunningApp& me) {
    const std::string text =
        Json{{"pid", me.pid}, {"url", me.url}, {"window", me.window}, {"opens_browser", me.opens_browser},
             {"command", me.command}}.dump();
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        return;  // a later start then only says the folder is in use
}

RunningApp running_app(const fs::path& dir) {
    RunningApp app;
    std::ifstream in(dir / LOCK_FILE);
    std::stringstream ss;
    ss << in.rdbuf();
    const Json j = parse_json(ss.str());
    if (!j.is_object()) return app;
    if (j.contains("pid") && j["pid"].is_number_integer()) app.pid = j["pid"].get<long>();
    if (j.contains("url") && j["url"].is_string()) app.url = j["url"].get<std::string>();
    if (j.contains("window") && j["window"].is_boolean()) app.window = j["window"].get<bool>();
    if (j.contains("opens_browser") && j["opens_browser"].is_boolean())
        app.opens_browser = j["opens_browser"].get<bool>();
    if (j.contains("command") && j["command"].is_string()) app.command = j["command"].get<std::string>();
    return app;
}

std::string folder_in_use_message(const RunningApp& app) {
    if (!app.command.empty())
        return "Another " + app.command + " of this data folder is running. Wait for it to finish, then try again.";
    std::string where;
    if (!app.url.empty()) where = " (" + app.url.substr(0, app.url.find('?')) + ")";
    return "Quorvina is running on this data folder" + where +
           ". Close it first, or use Backup and restore on its Settings page.";
}

}  // namespace launcher
