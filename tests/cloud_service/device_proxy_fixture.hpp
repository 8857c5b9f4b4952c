#pragma once
#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

// Stands between a device and the real service, as the network does: it forwards every call,
// and a test can make it lose, cut or garble the answers to some of them.
namespace cloud_test {

class Proxy {
public:
    // Return true after filling `res` to answer instead of the service; `upstream` is the
    // service's own answer (null when the call was not forwarded first).
    using Fault = std::function<bool(const httplib::Request& req, const httplib::Result* upstream, httplib::Response& res)>;

    explicit Proxy(int upstream_port);
    ~Proxy();
    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Faults before forwarding (the service never hears the call) and after (it did).
    void fail_before(Fault f);
    void fail_after(Fault f);
    void clear();
    // Called with the path of every call that reaches the proxy (faults and observer stay
    // independent: clear() keeps the observer).
    void observe(std::function<void(const std::string& path)> fn);

    // Answers with headers and then drops the connection: the device reads no answer.
    static void cut(httplib::Response& res);

private:
    int upstream_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex lock_;
    Fault before_, after_;
    std::function<void(const std::string&)> observer_;
};

}  // namespace cloud_test
