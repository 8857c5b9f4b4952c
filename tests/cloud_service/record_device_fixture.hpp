#pragma once
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "cloud_fixture.hpp"
#include "device_proxy_fixture.hpp"
#include "support/test_app.hpp"

// One device in this test process: the real app on a fresh cache in record mode, signed in to
// an account, its cloud behind a proxy that counts every call by path and can break some.
// Devices of one test run one after another (the process has one data folder at a time); a
// device releases its lease when it goes, so the next one can take the account over.
namespace cloud_test {

class RecordDevice {
public:
    explicit RecordDevice(const Session& s, bool documents = true);
    ~RecordDevice();

    test_support::TestServer& server() { return server_; }
    httplib::Client& http() { return server_.client(); }
    Proxy& proxy() { return proxy_; }
    const Session& session() const { return session_; }
    const std::filesystem::path& temp_dir() const { return temp_dir_; }
    std::filesystem::path uploads() const { return server_.data().path() / "uploads"; }

    // The lease runtime's check, forced: the lease and the account's records.
    Json ready();
    // Calls the proxy has seen of cloud paths containing `part` ("/v1/data/mutations").
    int calls(const std::string& part);

    long long count(const std::string& sql);
    std::string text(const std::string& sql);  // first column of the first row, "" when none
    void exec(const std::string& sql);

private:
    Session session_;
    std::string saved_tmpdir_;
    std::filesystem::path temp_dir_;
    test_support::TestServer server_;
    Proxy proxy_;
    std::mutex lock_;
    std::map<std::string, int> calls_;
};

// Files of `dir` whose name begins with `prefix`.
int files_named(const std::filesystem::path& dir, const std::string& prefix);

}  // namespace cloud_test
