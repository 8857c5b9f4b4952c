// The launcher as a user starts it: a fresh data folder, no display, the URL on the console.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string bin() {
    const char* b = std::getenv("QUORVINA_BIN");
    return b ? b : "build/quorvina";
}

struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("quorvina-proc-" + std::to_string(::getpid()));
    Scratch() { fs::create_directories(dir); }
    ~Scratch() { fs::remove_all(dir); }
};

// Starts the launcher with a clean environment; stdout and stderr go to one file.
// `browser_dir`, when given, holds the xdg-open the launcher finds first, and the launcher
// may open a browser.
pid_t spawn_launcher(const fs::path& data_dir, const fs::path& log, const std::string& root = "",
                     const fs::path& browser_dir = {}) {
    pid_t pid = fork();
    if (pid == 0) {
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "DIET_DB", "AUTH_FILE", "QUORVINA_UPLOAD_DIR", "PORT", "CI"}) ::unsetenv(v);
        ::setenv("QUORVINA_DATA_DIR", data_dir.c_str(), 1);
        ::setenv("QUORVINA_SECRET_KEY", "launcher-test-key", 1);
        if (!root.empty()) ::setenv("QUORVINA_ROOT", root.c_str(), 1);
        FILE* out = std::fopen(log.c_str(), "w");
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
        FILE* in = std::fopen("/dev/null", "r");
        dup2(fileno(in), 0);
        if (!browser_dir.empty()) {
            const std::string path = browser_dir.string() + ":" + std::getenv("PATH");
            ::setenv("PATH", path.c_str(), 1);
            execl(bin().c_str(), bin().c_str(), "--no-window", static_cast<char*>(nullptr));
            _exit(127);
        }
        execl(bin().c_str(), bin().c_str(), "--no-window", "--no-browser", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(LauncherProcess, FirstRunServesTheDesktopProfileWithoutAWindow) {
    if (!fs::exists("seed/diet-base-production.db")) GTEST_SKIP() << "no seed database built";
    Scratch s;
    const fs::path data = s.dir / "data";
    const fs::path log = s.dir / "out.txt";
    // A stand-in for the desktop's browser opener, which records the address it was given.
    const fs::path opener = s.dir / "opener";
    fs::create_directories(opener);
    std::ofstream(opener / "xdg-open") << "#!/bin/sh\necho \"$1\" >> \"" << (s.dir / "opened.txt").string() << "\"\n";
    fs::permissions(opener / "xdg-open", fs::perms::owner_all);
    const pid_t pid = spawn_launcher(data, log, "", opener);
    // A failed assertion must not leave the app running.
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid <= 0) return;
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } reap{pid};
    std::string out;
    int port = 0;
    std::string key;
    for (int i = 0; i < 300 && key.empty(); ++i) {
        usleep(50 * 1000);
        out = read(log);
        auto at = out.find("http://127.0.0.1:");
        if (at == std::string::npos) continue;
        port = std::atoi(out.c_str() + at + 17);
        const auto k = out.find("/?key=", at);
        const auto end = out.find('\n', at);
        if (k != std::string::npos && end != std::string::npos) key = out.substr(k + 6, end - k - 6);
    }
    ASSERT_GT(port, 0) << out;
    ASSERT_FALSE(key.empty()) << "the address carries no key:\n" << out;

    // Any other local program (another account on a shared computer) reads nothing.
    httplib::Client other("127.0.0.1", port);
    for (const char* path : {"/", "/clients", "/settings/backup/status", "/static/style.css"}) {
        auto r = other.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 403) << path;
        EXPECT_EQ(r->body.find("<html"), std::string::npos) << path;
    }
    auto post = other.Post("/clients/new", "name=Intruder", "application/x-www-form-urlencoded");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 403);
    EXPECT_EQ(other.Get("/?key=" + std::string(key.size(), '0'))->status, 403);

    // The printed address lets in the one who opens it, by a cookie that never holds the key.
    httplib::Client client("127.0.0.1", port);
    auto first = client.Get("/?key=" + key);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 303);
    EXPECT_EQ(first->get_header_value("Location"), "/");
    const std::string set_cookie = first->get_header_value("Set-Cookie");
    EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos) << set_cookie;
    EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos) << set_cookie;
    EXPECT_EQ(set_cookie.find(key), std::string::npos);
    const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
    auto res = client.Get("/", {{"Cookie", cookie}});

    // One app per data folder: a second start points at this one, and the scripted backup
    // and restore refuse to work under it.
    const fs::path log2 = s.dir / "second.txt";
    const pid_t second = spawn_launcher(data, log2);
    int second_status = 0;
    waitpid(second, &second_status, 0);
    EXPECT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 0);
    EXPECT_NE(read(log2).find("Quorvina is already running at http://127.0.0.1:" + std::to_string(port) + "/?key=" + key),
              std::string::npos) << read(log2);
    EXPECT_EQ(read(log2).find("Database ready"), std::string::npos) << "the second start opened the database";
    for (const char* command : {"backup", "restore"}) {
        const std::string cmd = "QUORVINA_DATA_DIR='" + data.string() + "' DIET_DB= '" + bin() + "' " + command +
                                " '" + (s.dir / "x.zip").string() + "' > '" + (s.dir / "cmd.txt").string() + "' 2>&1";
        const int rc = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << command;
        EXPECT_NE(read(s.dir / "cmd.txt").find("Quorvina is running on this data folder (http://127.0.0.1:" +
                                                std::to_string(port) + "/). Close it first"),
                  std::string::npos)
            << command << ": " << read(s.dir / "cmd.txt");
    }
    EXPECT_FALSE(fs::exists(s.dir / "x.zip"));

    // The browser is handed addresses good for one visit each, never the start's key: a
    // browser's command line can be read by every account. A later start asks the running
    // app for such a tab rather than passing the key on itself.
    const auto opened = [&] {
        std::vector<std::string> keys;
        std::istringstream lines(read(s.dir / "opened.txt"));
        for (std::string line; std::getline(lines, line);)
            if (auto k = line.find("/?key="); k != std::string::npos) keys.push_back(line.substr(k + 6));
        return keys;
    };
    const pid_t third = spawn_launcher(data, s.dir / "third.txt", "", opener);
    waitpid(third, &second_status, 0);
    for (int i = 0; i < 100 && opened().empty(); ++i) usleep(50 * 1000);
    const auto keys = opened();
    ASSERT_EQ(keys.size(), 1u) << read(s.dir / "third.txt");
    for (const auto& once : keys) {
        EXPECT_NE(once, key);
        httplib::Client browser("127.0.0.1", port);
        auto in = browser.Get("/?key=" + once);
        ASSERT_TRUE(in);
        EXPECT_EQ(in->status, 303);
        EXPECT_NE(in->get_header_value("Set-Cookie").find("HttpOnly"), std::string::npos);
        EXPECT_EQ(browser.Get("/?key=" + once)->status, 403) << "a one-visit address let in twice";
    }
    EXPECT_EQ(kill(pid, 0), 0) << "the request for a tab ended the running app";
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    reap.pid = 0;
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_TRUE(fs::exists(data / "diet.db"));
    EXPECT_TRUE(fs::is_directory(data / "uploads"));
    EXPECT_TRUE(fs::is_directory(data / "webview_data"));
    EXPECT_NE(out.find("Database ready: " + (data / "diet.db").string()), std::string::npos) << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LauncherProcess, MissingCatalogIsReportedAndNothingIsCreated) {
    Scratch s;
    const fs::path data = s.dir / "data";
    const fs::path log = s.dir / "out.txt";
    fs::create_directories(s.dir / "install" / "backend");
    std::ofstream(s.dir / "install" / "backend" / "schema.sql") << "";
    const pid_t pid = spawn_launcher(data, log, (s.dir / "install").string());
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_NE(read(log).find("Quorvina could not start:\nThe Quorvina catalog is missing. Reinstall Quorvina."),
              std::string::npos) << read(log);
    EXPECT_FALSE(fs::exists(data / "diet.db"));
}

// A session that ends (log-out, shut-down) sends SIGTERM; the window must close and the process
// end cleanly instead of waiting to be killed. Needs Xvfb for a display.
TEST(LauncherProcess, WindowClosesOnSigterm) {
    if (!fs::exists("seed/diet-base-production.db")) GTEST_SKIP() << "no seed database built";
    if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) GTEST_SKIP() << "Xvfb is not installed";
    Scratch s;
    const int display = 200 + ::getpid() % 500;
    const pid_t xvfb = fork();
    if (xvfb == 0) {
        FILE* null = std::fopen("/dev/null", "w");
        dup2(fileno(null), 1);
        dup2(fileno(null), 2);
        const std::string name = ":" + std::to_string(display);
        execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1366x900x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(display);
    for (int i = 0; i < 100 && !fs::exists(socket); ++i) usleep(50 * 1000);
    struct KillOnExit {
        pid_t pid;
        ~KillOnExit() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop_xvfb{xvfb};
    ASSERT_TRUE(fs::exists(socket)) << "Xvfb did not start";

    const fs::path data = s.dir / "data";
    const fs::path log = s.dir / "out.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        for (const char* v : {"WAYLAND_DISPLAY", "DIET_DB", "AUTH_FILE", "QUORVINA_UPLOAD_DIR", "PORT"}) ::unsetenv(v);
        ::setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
        ::setenv("QUORVINA_DATA_DIR", data.c_str(), 1);
        ::setenv("QUORVINA_SECRET_KEY", "launcher-test-key", 1);
        FILE* out = std::fopen(log.c_str(), "w");
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
        execl(bin().c_str(), bin().c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The browser storage is made just before the window opens.
    for (int i = 0; i < 300 && !fs::exists(data / "webview_data"); ++i) usleep(50 * 1000);
    usleep(1500 * 1000);
    ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the launcher ended by itself:\n" << read(log);

    // A second start on the same folder brings this window forward instead of opening another.
    const std::string second = "DISPLAY=:" + std::to_string(display) + " QUORVINA_DATA_DIR='" + data.string() + "' '" +
                               bin() + "' > '" + (s.dir / "second.txt").string() + "' 2>&1";
    const int rc = std::system(second.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << read(s.dir / "second.txt");
    EXPECT_NE(read(s.dir / "second.txt").find("its window was brought to the front"), std::string::npos)
        << read(s.dir / "second.txt");
    usleep(300 * 1000);
    ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the request for the window ended the first start:\n" << read(log);
    kill(pid, SIGTERM);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 200 && done == 0; ++i) {
        usleep(50 * 1000);
        done = waitpid(pid, &status, WNOHANG);
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "still running 10 s after SIGTERM:\n" << read(log);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read(log);
}

// The shipped files are found from the executable, never from the working directory: a copy
// of the program away from any install fails on the catalog even when started inside a
// complete source tree.
TEST(LauncherProcess, ShippedFilesAreNeverTakenFromTheWorkingDirectory) {
    if (!fs::exists("seed/diet-base-production.db")) GTEST_SKIP() << "no seed database built";
    Scratch s;
    fs::create_directories(s.dir / "bin");
    const fs::path copy = s.dir / "bin" / "quorvina";
    fs::copy_file(bin(), copy);
    const fs::path log = s.dir / "out.txt";
    const fs::path tree = fs::current_path();
    const pid_t pid = fork();
    if (pid == 0) {
        for (const char* v : {"QUORVINA_ROOT", "DISPLAY", "WAYLAND_DISPLAY", "DIET_DB", "AUTH_FILE"}) ::unsetenv(v);
        ::setenv("QUORVINA_DATA_DIR", (s.dir / "data").c_str(), 1);
        if (::chdir(tree.c_str()) != 0) _exit(126);
        FILE* out = std::fopen(log.c_str(), "w");
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
        execl(copy.c_str(), copy.c_str(), "--no-window", "--no-browser", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 400 && done == 0; ++i) {
        usleep(50 * 1000);
        done = waitpid(pid, &status, WNOHANG);
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "started from the working directory's files:\n" << read(log);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << read(log);
    EXPECT_NE(read(log).find("The Quorvina catalog is missing. Reinstall Quorvina."), std::string::npos) << read(log);
}

// A command's own help: `quorvina backup --help` once wrote a backup file named "--help" into the
// working folder. No command may take a dash-led word as its file name.
TEST(LauncherProcess, CommandsAnswerHelpAndRefuseUnknownOptionsWithoutWritingFiles) {
    Scratch s;
    const std::string binary = fs::absolute(bin()).string();
    const struct {
        const char* args;
        int exit_code;
        const char* says;
    } cases[] = {
        {"backup --help", 0, "Usage: quorvina"},   {"restore --help", 0, "Usage: quorvina"},
        {"backup -h", 0, "Usage: quorvina"},       {"pdf-demo --help", 0, "Usage: quorvina"},
        {"make-seed --help", 0, "Usage: quorvina"}, {"backup --force", 2, "unknown option --force for backup"},
    };
    for (const auto& c : cases) {
        const fs::path out = s.dir / "out.txt";
        const std::string command = "cd '" + s.dir.string() + "' && QUORVINA_DATA_DIR='" + (s.dir / "data").string() +
                                    "' '" + binary + "' " + c.args + " >'" + out.string() + "' 2>&1";
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_code) << c.args << ": " << read(out);
        EXPECT_NE(read(out).find(c.says), std::string::npos) << c.args << ": " << read(out);
        fs::remove(out);
    }
    EXPECT_TRUE(fs::is_empty(s.dir)) << "a command wrote a file for its option";
}
