#include "cloud/migration/sync_local.hpp"

#include "cloud/auth_store.hpp"
#include "cloud/cloud_client.hpp"
#include "cloud/migration/sync_service.hpp"

namespace sync_local {

namespace {

Settings g_settings;

std::string token() { return auth_store::token().value_or(""); }

Json disabled(const char* what) { return {{"ok", true}, {what, false}, {"reason", "legacy_sync_disabled"}}; }
Json failed(const char* reason) { return {{"ok", false}, {"reason", reason}}; }

}  // namespace

void configure(const Settings& settings) { g_settings = settings; }

Json push() {
    if (!g_settings.legacy_blob_sync) return disabled("uploaded");
    const std::string t = token();
    if (t.empty()) return failed("no_session");
    const std::string hash = sync_service::content_hash();
    const auto [version, stored] = auth_store::sync_state();
    if (stored && *stored == hash) return {{"ok", true}, {"uploaded", false}};
    const auto r = cloud_client::sync_upload(t, sync_service::pack(), auth_store::machine_id());
    if (r.status == 200 && r.data.is_object()) {
        const Json v = r.data.value("version", Json());
        const long long now = v.is_number_integer() ? v.get<long long>() : version;
        auth_store::set_sync_state(now, hash);
        return {{"ok", true}, {"uploaded", true}, {"version", now}};
    }
    return failed(r.status == 0 ? "offline" : "upload_failed");
}

Json pull_if_newer() {
    if (!g_settings.legacy_blob_sync) return disabled("pulled");
    const std::string t = token();
    if (t.empty()) return failed("no_session");
    const auto st = cloud_client::sync_status(t);
    if (st.status != 200 || !st.data.is_object() || !st.data.contains("has_data")) return {{"ok", true}, {"pulled", false}};
    const Json v = st.data.value("version", Json(0));
    const long long cloud_version = v.is_number_integer() ? v.get<long long>() : 0;
    if (cloud_version <= auth_store::sync_state().first) return {{"ok", true}, {"pulled", false}};
    const auto dl = cloud_client::sync_download(t);
    if (dl.status != 200 || !dl.raw || !dl.data.is_string()) return failed("download_failed");
    try {
        sync_service::unpack(dl.data.get<std::string>());
    } catch (const std::exception&) {
        return failed("restore_failed");
    }
    auth_store::set_sync_state(cloud_version, sync_service::content_hash());
    return {{"ok", true}, {"pulled", true}, {"version", cloud_version}};
}

Json on_signed_in() {
    if (!g_settings.legacy_blob_sync || g_settings.record_sync) return {{"ok", true}, {"pulled", false}};
    return pull_if_newer();
}

Json on_signing_out() {
    if (token().empty()) return {{"ok", true}, {"uploaded", false}};
    return push();
}

}  // namespace sync_local
