#pragma once
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "web/app.hpp"

namespace test_support {

// A fresh data folder with DIET_DB, AUTH_FILE and QUORVINA_UPLOAD_DIR pointing into it;
// removed, and the variables restored, when the object goes away.
class TempDataDir {
public:
    TempDataDir();
    ~TempDataDir();
    const std::filesystem::path& path() const { return dir_; }
    std::filesystem::path db() const { return dir_ / "diet.db"; }

private:
    std::filesystem::path dir_;
};

// The real application on 127.0.0.1 and an ephemeral port, over a fresh database, with a
// client that sends the Host header the server expects.
class TestServer {
public:
    TestServer();
    ~TestServer();
    web::App& app() { return *app_; }
    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    httplib::Client& client() { return *client_; }
    const TempDataDir& data() const { return data_; }

private:
    TempDataDir data_;
    std::unique_ptr<web::App> app_;
    std::thread thread_;
    int port_ = 0;
    std::unique_ptr<httplib::Client> client_;
};

// The Set-Cookie value of a response reduced to "name=value", for sending back.
std::string cookie_from(const httplib::Result& res);

}  // namespace test_support
