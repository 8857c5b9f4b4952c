#pragma once
#include <httplib.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cloud_fixture.hpp"

// One installation of the app as its own `quorvina serve` process on a data folder made as the
// installer does, signed in to an account, talking to the cloud at `cloud_port`.
namespace cloud_test {

class DeviceApp {
public:
    struct Options {
        bool documents = false;      // CLOUD_DOCUMENTS_ENABLED
        std::filesystem::path dir;   // an earlier device's folder to start on again; empty: a new one
        bool keep_dir = false;       // leave the folder when the device goes
    };
    DeviceApp(const std::string& name, const Session& s, int cloud_port) : DeviceApp(name, s, cloud_port, Options{}) {}
    DeviceApp(const std::string& name, const Session& s, int cloud_port, Options options);
    ~DeviceApp();

    httplib::Client& http() { return *http_; }
    httplib::Result post_form(const std::string& path, const httplib::Params& fields) { return http_->Post(path, fields); }
    const std::filesystem::path& dir() const { return dir_; }
    pid_t pid() const { return pid_; }
    // Ends the process at once, as a power cut would (the destructor then only cleans up).
    void kill_now();

    // Reads this installation's cache as it is on disk: every value as text, null as null.
    Json query(const std::string& sql);
    long long count(const std::string& sql) { return std::stoll(query(sql)[0][0].get<std::string>()); }

private:
    std::filesystem::path dir_;
    bool keep_dir_ = false;
    pid_t pid_ = 0;
    bool reaped_ = false;
    int port_ = 0;
    std::unique_ptr<httplib::Client> http_;
};

// The project's folder (QUORVINA_ROOT, else ".").
std::string project_root();

}  // namespace cloud_test
