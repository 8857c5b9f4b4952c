// The cloud client against a scripted server: what each kind of failure turns into, and the
// exact requests it sends.
#include <httplib.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/cloud_client.hpp"

namespace cc = cloud_client;

namespace {

class Scripted {
public:
    Scripted() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        setenv("CLOUD_BASE_URL", (url() + "/").c_str(), 1);
    }
    ~Scripted() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    httplib::Server server_;
    httplib::Request last_;
    std::mutex mu_;

private:
    int port_ = 0;
    std::thread thread_;
};

TEST(CloudClient, FailuresBecomeTriples) {
    Scripted s;
    s.server_.Get("/html500", [](const httplib::Request&, httplib::Response& r) {
        r.status = 500;
        r.set_content("<html>oops</html>", "text/html");
    });
    s.server_.Get("/badjson", [](const httplib::Request&, httplib::Response& r) { r.set_content("{not json", "application/json"); });
    s.server_.Get("/conflict", [](const httplib::Request&, httplib::Response& r) {
        r.status = 409;
        r.set_content(R"({"ok":false,"error":{"code":"device_in_use"},"lease":{"display_name":"PC"}})", "application/json");
    });
    s.server_.Get("/slow", [](const httplib::Request&, httplib::Response& r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        r.set_content("{}", "application/json");
    });
    s.server_.Get("/zip", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(std::string("PK\x03\x04\x00bytes", 10), "application/zip");
        r.set_header("X-Sync-Version", "3");
    });
    s.server_.Get("/string-error", [](const httplib::Request&, httplib::Response& r) {
        r.status = 429;
        r.set_content(R"({"error":"otp_recently_sent"})", "application/json");
    });

    auto html = cc::request("GET", "/html500");
    EXPECT_EQ(html.status, 500);
    EXPECT_EQ(html.data["error"], "http_error");
    EXPECT_TRUE(html.headers.empty());

    auto bad = cc::request("GET", "/badjson");
    EXPECT_EQ(bad.status, 0);
    EXPECT_EQ(bad.data["error"], "unreachable");

    auto conflict = cc::request("GET", "/conflict");
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.data["lease"]["display_name"], "PC");
    EXPECT_EQ(cc::error_code(conflict), "device_in_use");
    EXPECT_EQ(cc::error_code(cc::request("GET", "/string-error")), "otp_recently_sent");

    cc::RequestOptions quick;
    quick.timeout_seconds = 1;
    auto slow = cc::request("GET", "/slow", quick);
    EXPECT_EQ(slow.status, 0);
    EXPECT_EQ(slow.data["error"], "unreachable");

    auto zip = cc::request("GET", "/zip");
    EXPECT_EQ(zip.status, 200);
    EXPECT_TRUE(zip.raw);
    EXPECT_EQ(zip.data.get<std::string>().size(), 10u);
    EXPECT_EQ(zip.headers["x-sync-version"], "3");
}

TEST(CloudClient, RefusedConnectionIsUnreachable) {
    // A port that was just free and has nothing listening.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    close(fd);
    setenv("CLOUD_BASE_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
    auto r = cc::whoami("t");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data["error"], "unreachable");
    EXPECT_TRUE(r.headers.empty());
}

TEST(CloudClient, RequestsCarryTheContractsShape) {
    Scripted s;
    httplib::Request seen;
    auto record = [&](const httplib::Request& q, httplib::Response& r) {
        std::lock_guard lock(s.mu_);
        seen = q;
        r.set_content(R"({"ok":true})", "application/json");
    };
    s.server_.Get(".*", record);
    s.server_.Post(".*", record);
    s.server_.Delete(".*", record);

    cc::record_changes("tok", "dev-1", Json(7), 7, 250);
    EXPECT_EQ(seen.path, "/v1/data/changes");
    EXPECT_EQ(seen.target, "/v1/data/changes?after=7&limit=250");
    EXPECT_EQ(seen.get_header_value("X-Lease-Generation"), "7");
    EXPECT_EQ(seen.get_header_value("X-Device-Id"), "dev-1");
    EXPECT_EQ(seen.get_header_value("Authorization"), "Bearer tok");
    EXPECT_EQ(seen.get_header_value("Accept"), "application/json");

    cc::record_bootstrap("tok", "dev-1", 3);
    EXPECT_EQ(seen.target, "/v1/data/bootstrap?after=0&limit=250&snapshot_cursor=0");

    // activity is true only for the boolean true; generations become integers.
    for (const Json& activity : {Json("true"), Json(1), Json(nullptr)}) {
        cc::heartbeat_device("tok", "dev-1", Json("4"), activity);
        Json body = Json::parse(seen.body);
        EXPECT_EQ(body["activity"], false) << activity.dump();
        EXPECT_EQ(body["lease_generation"], 4);
    }
    cc::heartbeat_device("tok", "dev-1", 4, true);
    EXPECT_EQ(Json::parse(seen.body)["activity"], true);

    cc::takeover_device("tok", "dev-1", "PC", "linux", "1.0");
    EXPECT_EQ(Json::parse(seen.body)["confirm"], true);

    cc::mutate_records("tok", "op-1", "dev-1", Json(2.0), Json::array({{{"entity", "client"}, {"expected_version", "3"}}}));
    Json m = Json::parse(seen.body);
    EXPECT_EQ(m["contract_version"], 1);
    EXPECT_EQ(m["lease_generation"], 2);
    EXPECT_EQ(m["mutations"][0]["expected_version"], 3);

    cc::initiate_document_upload("tok", "op-2", "dev-1", 5, {{"title", "Logo"}, {"operation_id", "caller's"}});
    Json d = Json::parse(seen.body);
    EXPECT_EQ(d["operation_id"], "op-2");  // the listed fields win over the caller's
    EXPECT_EQ(d["title"], "Logo");
    EXPECT_EQ(d["contract_version"], 1);

    cc::delete_document("tok", "doc-1", "op-3", "dev-1", 5, 2);
    EXPECT_EQ(seen.method, "DELETE");
    EXPECT_EQ(seen.path, "/v1/documents/doc-1");
    EXPECT_EQ(Json::parse(seen.body)["expected_version"], 2);

    cc::sync_upload("tok", std::string("\x00\x01zip", 5), std::string(32, 'a'));
    EXPECT_EQ(seen.get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(seen.get_header_value("X-Machine-Id"), std::string(32, 'a'));
    EXPECT_EQ(seen.body.size(), 5u);

    cc::logout("tok");
    EXPECT_TRUE(seen.body.empty());
    EXPECT_FALSE(seen.has_header("Content-Type"));
}

TEST(CloudClient, PresignedFormBodyAndRefusals) {
    Json fields = Json::object();
    fields["a"] = "1";
    fields["b"] = "two";
    fields["Content-Type"] = "image/png";
    const std::string body = cc::presigned_body(fields, "----QuorvinaX", "PNGDATA");
    const std::string want =
        "------QuorvinaX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
        "------QuorvinaX\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ntwo\r\n"
        "------QuorvinaX\r\nContent-Disposition: form-data; name=\"Content-Type\"\r\n\r\nimage/png\r\n"
        "------QuorvinaX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"upload\"\r\nContent-Type: image/png\r\n\r\n"
        "PNGDATA\r\n------QuorvinaX--\r\n";
    EXPECT_EQ(body, want);
    EXPECT_NE(cc::presigned_body(Json::object(), "b", "x").find("Content-Type: application/octet-stream"), std::string::npos);

    for (const Json& form : {Json{{"url", "http://storage.example/up"}, {"fields", Json::object()}}, Json{{"url", "https://s.example/"}},
                             Json{{"url", "https://s.example/"}, {"fields", "x"}}, Json("not an object")}) {
        auto r = cc::upload_presigned_post(form, "/nonexistent");  // refused before the file is even read
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.data["error"], "invalid_upload_form");
    }
}

}  // namespace
