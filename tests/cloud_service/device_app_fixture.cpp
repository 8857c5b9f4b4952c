#include "device_app_fixture.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/crypto.hpp"

namespace cloud_test {

namespace fs = std::filesystem;

namespace {

std::string bin() {
    const char* b = std::getenv("QUORVINA_BIN");
    return b ? b : project_root() + "/build/quorvina";
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

std::string project_root() { return std::getenv("QUORVINA_ROOT") ? std::getenv("QUORVINA_ROOT") : "."; }

DeviceApp::DeviceApp(const std::string& name, const Session& s, int cloud_port, Options options) : keep_dir_(options.keep_dir) {
    if (options.dir.empty()) {
        dir_ = fs::temp_directory_path() / ("quorvina-device-" + name + "-" + crypto::to_hex(crypto::random_bytes(4)));
        fs::create_directories(dir_ / "uploads");
        fs::copy_file(project_root() + "/seed/diet-base-production.db", dir_ / "diet.db");
        {
            SQLite::Database db((dir_ / "diet.db").string(), SQLite::OPEN_READWRITE);
            db.exec("INSERT OR REPLACE INTO cloud_sync_state (id, data_mode, last_cursor) VALUES (1, 'fresh', 0)");
        }
        std::ofstream(dir_ / ".auth.json") << Json{{"token", s.token}, {"account", {{"email", s.email}}}}.dump();
    } else {
        dir_ = options.dir;
    }
    const fs::path log = dir_ / "out.txt";
    fs::remove(log);
    pid_ = fork();
    if (pid_ == 0) {
        const std::map<std::string, std::string> env = {
            {"DIET_DB", (dir_ / "diet.db").string()}, {"AUTH_FILE", (dir_ / ".auth.json").string()},
            {"QUORVINA_UPLOAD_DIR", (dir_ / "uploads").string()}, {"CLOUD_BASE_URL", "http://127.0.0.1:" + std::to_string(cloud_port)},
            {"CLOUD_MODE", "1"}, {"DEVICE_LOCK_ENABLED", "1"}, {"RECORD_SYNC_ENABLED", "1"},
            {"CLOUD_DOCUMENTS_ENABLED", options.documents ? "1" : "0"}, {"LEGACY_BLOB_SYNC_ENABLED", "0"}, {"PORT", "0"},
            {"QUORVINA_ROOT", project_root()}};
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        FILE* out = std::fopen(log.c_str(), "w");
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
        execl(bin().c_str(), bin().c_str(), "serve", static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 600 && port_ == 0; ++i) {
        usleep(50 * 1000);
        const std::string out = read_text(log);
        const auto at = out.find("http://127.0.0.1:");
        if (at != std::string::npos) port_ = std::atoi(out.c_str() + at + 17);
    }
    if (port_ == 0) throw std::runtime_error("device did not start: " + read_text(log));
    http_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    http_->set_read_timeout(60);
}

DeviceApp::~DeviceApp() {
    if (!reaped_) {
        kill(pid_, SIGTERM);
        int st = 0;
        waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    if (!keep_dir_) fs::remove_all(dir_, ec);
}

void DeviceApp::kill_now() {
    if (reaped_) return;
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    reaped_ = true;
}

Json DeviceApp::query(const std::string& sql) {
    SQLite::Database db((dir_ / "diet.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, sql);
    Json rows = Json::array();
    while (q.executeStep()) {
        Json row = Json::array();
        for (int i = 0; i < q.getColumnCount(); ++i) row.push_back(q.getColumn(i).isNull() ? Json() : Json(q.getColumn(i).getString()));
        rows.push_back(row);
    }
    return rows;
}

}  // namespace cloud_test
