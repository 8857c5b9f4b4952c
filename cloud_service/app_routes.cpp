// The newest application release, as the operator announces it: the app shows a notice with the
// download address when it is newer than itself. Public, and never more than these three values.
#include "cloud_service/api.hpp"
#include "cloud_service/service.hpp"

namespace cloud {

namespace {

web::Response latest(Service& s, web::Request&) {
    const Config& c = s.config();
    if (c.app_latest_version.empty()) return ok({{"version", nullptr}, {"download_url", nullptr}, {"sha256", nullptr}});
    return ok({{"version", c.app_latest_version}, {"download_url", c.app_download_url}, {"sha256", c.app_download_sha256}});
}

}  // namespace

void register_app_routes(Service& s) { s.add_route("GET", "/app/latest", latest); }

}  // namespace cloud
