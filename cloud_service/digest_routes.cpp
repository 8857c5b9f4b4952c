// The daily schedule e-mail and its test send.
#include "cloud_service/api.hpp"
#include "cloud_service/service.hpp"

namespace cloud {

namespace {

// Today's live appointments in the practice's time zone, as a plain-text list.
std::string schedule_text(pqxx::work& tx, const Account& acct, const std::string& zone, std::string* date_out) {
    const std::string today = tx.exec_params1("SELECT (now() AT TIME ZONE $1)::date::text", zone)[0].as<std::string>();
    auto rows = tx.exec_params(
        "SELECT coalesce(a.data::json->>'time', ''), coalesce(c.data::json->>'name', ''), coalesce(a.data::json->>'title', "
        "a.data::json->>'appointment_type', '') FROM records a "
        "LEFT JOIN records c ON c.account_id = a.account_id AND c.entity = 'client' AND c.deleted_at IS NULL "
        "AND c.entity_id::text = a.data::json->>'client_id' "
        "WHERE a.account_id = $1 AND a.entity = 'appointment' AND a.deleted_at IS NULL AND left(a.data::json->>'date', 10) = $2 "
        "ORDER BY 1, 2",
        acct.id, today);
    if (date_out) *date_out = today;
    std::string out = "Today's schedule (" + today + ")\n\n";
    if (rows.empty()) out += "No appointments today.\n";
    for (const auto& r : rows) {
        std::string line = r[0].as<std::string>().empty() ? "--:--" : r[0].as<std::string>();
        line += "  " + (r[1].as<std::string>().empty() ? std::string("(no client)") : r[1].as<std::string>());
        if (!r[2].as<std::string>().empty()) line += "  " + r[2].as<std::string>();
        out += line + "\n";
    }
    return out;
}

web::Response test_digest(Service& s, web::Request& req) {
    Account who = s.authenticate(req);
    body_object(req);
    if (!s.config().digest_enabled) fail(503, "feature_disabled", "The daily e-mail is turned off on the service.");
    if (!s.mail()) fail(503, "email_not_configured", "The service cannot send e-mail.");
    if (who.email.empty()) fail(409, "account_email_missing", "The account has no e-mail address.");
    auto conn = s.pool().get();
    pqxx::work tx(*conn);
    if (!s.rate_allow(tx, "digest-test:" + who.id, 5, 3600LL * 1000000)) fail(429, "rate_limited", "Too many test e-mails; try later.");
    std::string date;
    const std::string body = schedule_text(tx, who, s.config().digest_time_zone, &date);
    if (!s.mail()->send(who.email, "Today's schedule", body)) fail(503, "unavailable", "The e-mail could not be sent.");
    tx.commit();
    return ok({{"sent_to", who.email}});
}

}  // namespace

void register_digest_routes(Service& s) { s.add_route("POST", "/v1/digest/test", test_digest); }

}  // namespace cloud
