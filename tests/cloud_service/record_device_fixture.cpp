#include "record_device_fixture.hpp"

#include <cstdlib>

#include <SQLiteCpp/SQLiteCpp.h>

#include "cloud/access/cloud_document_service.hpp"
#include "cloud/auth_store.hpp"
#include "cloud/runtime/cloud_runtime_service.hpp"
#include "common/crypto.hpp"
#include "db/data_store.hpp"

namespace cloud_test {

namespace fs = std::filesystem;
namespace runtime = cloud_runtime_service;

namespace {
// Staged logos live in the system's temporary folder: each device gets its own, so a test can
// see that none is left behind.
fs::path private_tmp(std::string& saved) {
    if (const char* t = std::getenv("TMPDIR")) saved = t;
    const fs::path dir = fs::temp_directory_path() / ("quorvina-device-tmp-" + crypto::to_hex(crypto::random_bytes(6)));
    fs::create_directories(dir);
    ::setenv("TMPDIR", dir.c_str(), 1);
    return dir;
}
}  // namespace

RecordDevice::RecordDevice(const Session& s, bool documents)
    : session_(s), temp_dir_(private_tmp(saved_tmpdir_)), proxy_(running().service().http_port()) {
    proxy_.observe([this](const std::string& path) {
        std::lock_guard<std::mutex> g(lock_);
        ++calls_[path];
    });
    ::setenv("CLOUD_BASE_URL", proxy_.base_url().c_str(), 1);
    exec("INSERT OR REPLACE INTO cloud_sync_state (id, data_mode, last_cursor) VALUES (1, 'fresh', 0)");
    // The test server started in local mode, which seeds these; a record-mode start never does.
    exec("DELETE FROM portions; DELETE FROM recommendations");
    auth_store::set_session(s.token, {{"email", s.email}});
    runtime::configure({true, true, true, false, false, documents});
    runtime::reset_runtime();
    // What the process knows of the starter content is kept: it must tell accounts apart itself.
    cloud_document_service::reset_process_state();
}

RecordDevice::~RecordDevice() {
    runtime::release();
    runtime::configure({});
    runtime::reset_runtime();
    ::setenv("CLOUD_BASE_URL", ("http://127.0.0.1:" + std::to_string(running().service().http_port())).c_str(), 1);
    if (saved_tmpdir_.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(temp_dir_, ec);
}

Json RecordDevice::ready() { return runtime::ensure_ready(true); }

int RecordDevice::calls(const std::string& part) {
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (const auto& [path, count] : calls_)
        if (path.find(part) != std::string::npos) n += count;
    return n;
}

long long RecordDevice::count(const std::string& sql) {
    SQLite::Database db(data_store::db_path(), SQLite::OPEN_READONLY);
    return db.execAndGet(sql).getInt64();
}

std::string RecordDevice::text(const std::string& sql) {
    SQLite::Database db(data_store::db_path(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, sql);
    if (!q.executeStep() || q.getColumn(0).isNull()) return "";
    return q.getColumn(0).getString();
}

void RecordDevice::exec(const std::string& sql) {
    SQLite::Database db(data_store::db_path(), SQLite::OPEN_READWRITE);
    db.exec(sql);
}

int files_named(const fs::path& dir, const std::string& prefix) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
    return n;
}

}  // namespace cloud_test
