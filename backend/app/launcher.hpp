#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

// The desktop launcher's preparation steps, each usable on its own (tests drive them).
namespace launcher {

// A start-up failure; what() is the message shown after "Quorvina could not start:".
struct StartupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Profile { Local, Cloud };

// QUORVINA_DATA_DIR when set and non-empty, else $XDG_DATA_HOME (or ~/.local/share)/Quorvina.
std::filesystem::path data_dir();

// The variables the launcher sets for a profile (every entry overwrites the environment).
std::map<std::string, std::string> environment_table(const std::filesystem::path& data_dir, Profile profile);

// Copies the seed to `db` when `db` does not exist yet and marks the copy as a fresh install.
// Throws StartupError("The Quorvina catalog is missing. Reinstall Quorvina.") when the seed
// is not a regular file; then no database file is created.
void first_run_copy(const std::filesystem::path& seed, const std::filesystem::path& db);

// Creates the data and uploads folders, performs the first-run copy, sets the environment.
void prepare_environment(Profile profile);

// The first port from `start` on which nothing answers a 0.3 s connect, over `tries` ports.
// Throws StartupError("No free local port found for Quorvina.").
int find_free_port(int start = 5000, int tries = 20);

// True as soon as 127.0.0.1:port accepts a connection within `timeout_s` seconds.
bool wait_until_listening(int port, double timeout_s = 15.0);

// The session-signing key: QUORVINA_SECRET_KEY when set, else 32 random bytes kept in
// `<data_dir>/.secret_key`, created once and readable only by the user.
std::string session_secret(const std::filesystem::path& data_dir);

// One Quorvina per data folder: two at once would each cache what the other changes, and a
// restore from the command line would swap the database under a running window. The lock is
// an flock on `<data_dir>/quorvina.lock`, so it ends with the process however it ends.
struct RunningApp {
    long pid = 0;
    std::string url;      // the address with its key (the file is readable only by the user)
    bool window = false;  // shows a window, which SIGUSR1 brings to the front
    // Opens a browser tab with a one-time address on SIGUSR2 (older versions would end).
    bool opens_browser = false;
    std::string command;  // "backup" or "restore" when a command holds the folder, else empty
};

class DataFolderLock {
public:
    // The lock on `dir` (created when missing), or null when another process holds it.
    static std::unique_ptr<DataFolderLock> try_acquire(const std::filesystem::path& dir);
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

    // Tells a later start who holds the folder.
    void announce(const RunningApp& me);

private:
    explicit DataFolderLock(int fd) : fd_(fd) {}
    int fd_;
};

// What the holder of `dir`'s lock announced; pid 0 when nothing was.
RunningApp running_app(const std::filesystem::path& dir);

// The message for a backup or restore from the command line while `app` holds the folder.
std::string folder_in_use_message(const RunningApp& app);

}  // namespace launcher
