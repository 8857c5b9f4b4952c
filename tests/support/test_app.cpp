#include "support/test_app.hpp"

#include <unistd.h>

#include <cstdlib>
#include <random>

#include "app/app_factory.hpp"
#include "app/launcher.hpp"

namespace test_support {

namespace fs = std::filesystem;

TempDataDir::TempDataDir() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("quorvina-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_ / "uploads");
    ::setenv("DIET_DB", db().c_str(), 1);
    ::setenv("AUTH_FILE", (dir_ / ".auth.json").c_str(), 1);
    ::setenv("QUORVINA_UPLOAD_DIR", (dir_ / "uploads").c_str(), 1);
    ::setenv("QUORVINA_SECRET_KEY", "test-secret-key-of-thirty-two-bytes!", 1);
}

TempDataDir::~TempDataDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    ::unsetenv("DIET_DB");
    ::unsetenv("AUTH_FILE");
    ::unsetenv("QUORVINA_UPLOAD_DIR");
}

TestServer::TestServer() {
    app_ = app_factory::create_app({launcher::session_secret(data_.path()), true, 4});
    port_ = app_->bind(0);
    if (port_ <= 0) throw std::runtime_error("test server could not bind");
    thread_ = std::thread([this] { app_->listen_after_bind(); });
    launcher::wait_until_listening(port_, 5.0);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_connection_timeout(5);
    client_->set_read_timeout(10);
}

TestServer::~TestServer() {
    app_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string cookie_from(const httplib::Result& res) {
    if (!res) return {};
    std::string c = res->get_header_value("Set-Cookie");
    auto semi = c.find(';');
    return semi == std::string::npos ? c : c.substr(0, semi);
}

}  // namespace test_support
