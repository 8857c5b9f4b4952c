#include "device_proxy_fixture.hpp"

#include <chrono>

namespace cloud_test {

Proxy::Proxy(int upstream_port) : upstream_(upstream_port) {
    server_.set_payload_max_length(64u << 20);
    auto forward = [this](const httplib::Request& req, httplib::Response& res) {
        Fault before, after;
        std::function<void(const std::string&)> observer;
        {
            std::lock_guard<std::mutex> g(lock_);
            before = before_;
            after = after_;
            observer = observer_;
        }
        if (observer) observer(req.path);
        if (before && before(req, nullptr, res)) return;
        httplib::Client up("127.0.0.1", upstream_);
        up.set_read_timeout(30);
        httplib::Headers h;
        for (const auto& [k, v] : req.headers)
            if (k != "Host" && k != "Content-Length" && k != "Content-Type" && k.rfind("REMOTE", 0) != 0 && k.rfind("LOCAL", 0) != 0)
                h.emplace(k, v);
        const std::string type = req.get_header_value("Content-Type");
        httplib::Result r = req.method == "GET"      ? up.Get(req.target, h)
                            : req.method == "DELETE" ? up.Delete(req.target, h, req.body, type)
                                                     : up.Post(req.target, h, req.body, type);
        if (after && after(req, &r, res)) return;
        if (!r) {
            res.status = 502;
            return;
        }
        res.status = r->status;
        res.set_content(r->body, r->get_header_value("Content-Type"));
    };
    server_.Get(".*", forward);
    server_.Post(".*", forward);
    server_.Delete(".*", forward);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

Proxy::~Proxy() {
    server_.stop();
    thread_.join();
}

void Proxy::fail_before(Fault f) {
    std::lock_guard<std::mutex> g(lock_);
    before_ = std::move(f);
}
void Proxy::fail_after(Fault f) {
    std::lock_guard<std::mutex> g(lock_);
    after_ = std::move(f);
}
void Proxy::clear() {
    std::lock_guard<std::mutex> g(lock_);
    before_ = nullptr;
    after_ = nullptr;
}

void Proxy::observe(std::function<void(const std::string&)> fn) {
    std::lock_guard<std::mutex> g(lock_);
    observer_ = std::move(fn);
}

void Proxy::cut(httplib::Response& res) {
    res.set_content_provider(64, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
}

}  // namespace cloud_test
