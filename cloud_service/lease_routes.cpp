// The device lease: one device of an account at a time writes, fenced by its generation.
#include "cloud_service/api.hpp"
#include "cloud_service/service.hpp"

namespace cloud {

namespace {

constexpr std::int64_t SECOND = 1000000;

struct DeviceInfo {
    std::string device_id, display_name, platform_info, app_version;
};

DeviceInfo device_info(const Json& b) {
    DeviceInfo d;
    d.device_id = req_uuid(b, "device_id");
    d.display_name = req_string(b, "display_name", 120);
    d.platform_info = req_string(b, "platform_info", 255);
    d.app_version = req_string(b, "app_version", 64);
    return d;
}

Json grant(pqxx::work& tx, Account& acct, const DeviceInfo& d) {
    const std::int64_t now = now_us(), expires = now + LEASE_SECONDS * SECOND;
    const std::int64_t gen = acct.lease_counter + 1;
    tx.exec_params("UPDATE accounts SET lease_counter = $2 WHERE id = $1", acct.id, gen);
    tx.exec_params(
        "INSERT INTO leases (account_id, device_id, generation, display_name, platform_info, app_version, acquired_us, heartbeat_us, "
        "activity_us, expires_us, released) VALUES ($1, $2, $3, $4, $5, $6, $7, $7, $7, $8, false) "
        "ON CONFLICT (account_id) DO UPDATE SET device_id = EXCLUDED.device_id, generation = EXCLUDED.generation, "
        "display_name = EXCLUDED.display_name, platform_info = EXCLUDED.platform_info, app_version = EXCLUDED.app_version, "
        "acquired_us = EXCLUDED.acquired_us, heartbeat_us = EXCLUDED.heartbeat_us, activity_us = EXCLUDED.activity_us, "
        "expires_us = EXCLUDED.expires_us, released = false",
        acct.id, d.device_id, gen, d.display_name, d.platform_info, d.app_version, now, expires);
    acct.lease_counter = gen;
    return lease_body(gen, expires);
}

web::Response acquire(Service& s, web::Request& req) {
    Account who = s.authenticate(req);
    Json b = body_object(req);
    DeviceInfo d = device_info(b);
    auto conn = s.pool().get();
    pqxx::work tx(*conn);
    Account acct = s.lock_account(tx, who.id);
    auto rows = tx.exec_params("SELECT device_id::text, expires_us, released FROM leases WHERE account_id = $1", acct.id);
    if (!rows.empty() && !rows[0][2].as<bool>() && now_us() < rows[0][1].as<std::int64_t>() && rows[0][0].as<std::string>() != d.device_id)
        s.refuse_in_use(tx, acct);
    Json body = grant(tx, acct, d);
    tx.commit();
    return ok(body);
}

web::Response takeover(Service& s, web::Request& req) {
    Account who = s.authenticate(req);
    Json b = body_object(req);
    DeviceInfo d = device_info(b);
    if (!b.contains("confirm") || b["confirm"] != true) fail(400, "confirmation_required", "Confirm the takeover.");
    auto conn = s.pool().get();
    pqxx::work tx(*conn);
    Account acct = s.lock_account(tx, who.id);
    Json body = grant(tx, acct, d);
    tx.commit();
    return ok(body);
}

web::Response heartbeat(Service& s, web::Request& req) {
    auto conn = s.pool().get();
    pqxx::work tx(*conn);
    Account who = s.authenticate(tx, req);
    Json b = body_object(req);
    Account acct = s.lock_account(tx, who.id);
    s.fence(tx, acct, b.value("device_id", Json(nullptr)), b.value("lease_generation", Json(nullptr)), false);
    const std::int64_t now = now_us(), expires = now + LEASE_SECONDS * SECOND;
    const bool activity = b.contains("activity") && b["activity"] == true;
    tx.exec_params("UPDATE leases SET expires_us = $2, heartbeat_us = $3, activity_us = CASE WHEN $4 THEN $3 ELSE activity_us END "
                   "WHERE account_id = $1",
                   acct.id, expires, now, activity);
    const std::int64_t gen = b["lease_generation"].get<std::int64_t>();
    tx.commit();
    return ok(lease_body(gen, expires));
}

web::Response release(Service& s, web::Request& req) {
    Account who = s.authenticate(req);
    Json b = body_object(req);
    auto dev = b.contains("device_id") && b["device_id"].is_string() ? parse_uuid(b["device_id"].get<std::string>()) : std::nullopt;
    const bool gen_ok = b.contains("lease_generation") && b["lease_generation"].is_number_integer();
    bool released = false;
    if (dev && gen_ok) {
        auto conn = s.pool().get();
        pqxx::work tx(*conn);
        Account acct = s.lock_account(tx, who.id);
        released = !tx.exec_params("UPDATE leases SET released = true WHERE account_id = $1 AND device_id = $2 AND generation = $3 "
                                   "AND NOT released RETURNING 1",
                                   acct.id, *dev, b["lease_generation"].get<std::int64_t>())
                        .empty();
        tx.commit();
    }
    return ok({{"released", released}});
}

}  // namespace

void register_lease_routes(Service& s) {
    s.add_route("POST", "/v1/device/acquire", acquire);
    s.add_route("POST", "/v1/device/takeover", takeover);
    s.add_route("POST", "/v1/device/heartbeat", heartbeat);
    s.add_route("POST", "/v1/device/release", release);
}

}  // namespace cloud
