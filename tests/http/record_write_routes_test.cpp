// Every mutating route of the application runs through the write bridge in record mode, so a
// route added later cannot write the cache behind the cloud's back.
#include <gtest/gtest.h>

#include <regex>

#include "app/app_factory.hpp"
#include "app/launcher.hpp"
#include "cloud/records/record_serializers.hpp"
#include "cloud/runtime/cloud_runtime_service.hpp"
#include "controllers/record_write_hooks.hpp"
#include "support/test_app.hpp"

namespace {

std::string fill_rule(const std::string& rule) {
    static const std::regex part("<(int:|path:)?([a-z_]+)>");
    std::string out;
    std::sregex_iterator it(rule.begin(), rule.end(), part), end;
    std::size_t last = 0;
    for (; it != end; ++it) {
        out += rule.substr(last, it->position() - last);
        out += (*it)[1] == "int:" ? "1" : "x";
        last = it->position() + it->length();
    }
    return out + rule.substr(last);
}

struct RecordMode {
    RecordMode() { cloud_runtime_service::configure({true, true, true, false, false}); }
    ~RecordMode() { cloud_runtime_service::configure({}); }
};

}  // namespace

TEST(RecordWriteRoutes, EveryMutatingRouteIsBridgedOrExempt) {
    // The sign-in gate would send every request of this account-less app to the sign-in page
    // before the bridge sees it; what is probed here is the bridge.
    test_support::TempDataDir data;
    auto app = app_factory::create_app({.secret_key = launcher::session_secret(data.path()), .debug = true, .threads = 4, .request_gate = false});
    const Json records_before = record_serializers::serialize_implemented();
    RecordMode on;
    int mutating = 0;
    for (const auto& r : app->routes()) {
        for (const auto& method : r.methods) {
            if (method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE") continue;
            ++mutating;
            web::Request req;
            req.method_ = method;
            req.path_ = fill_rule(r.rule);
            req.headers_.emplace("accept", "text/html");
            const long long before = record_write_hooks::bridged_requests();
            web::Response res = app->handle(req);
            const bool bridged = record_write_hooks::bridged_requests() == before + 1;
            const bool exempt = record_write_hooks::EXEMPT_ENDPOINTS.count(r.endpoint) || r.endpoint.rfind("cloud_", 0) == 0;
            EXPECT_NE(bridged, exempt) << method << " " << r.rule << " (" << r.endpoint << ")";
            EXPECT_NE(res.status, 500) << method << " " << r.rule << ": " << res.body.substr(0, 300);
        }
    }
    EXPECT_GT(mutating, 40);
    // Without a cloud no route may have changed a record of the cache.
    EXPECT_EQ(record_serializers::serialize_implemented(), records_before);
}

TEST(RecordWriteRoutes, LocalModeNeverClones) {
    test_support::TestServer server;
    const long long before = record_write_hooks::bridged_requests();
    auto res = server.client().Post("/clients/new", "name=Asha+Rao&gender=female", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_LT(res->status, 400);
    EXPECT_EQ(record_write_hooks::bridged_requests(), before);
}
