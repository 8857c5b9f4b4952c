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
    std::string body;
    {
        auto conn = s.pool().get();
        pqxx::work tx(*conn);
        if (!s.rate_allow(tx, "digest-test:" + who.id, 5, 3600LL * 1000000)) fail(429, "rate_limited", "Too many test e-mails; try later.");
        std::string date;
        body = schedule_text(tx, who, s.config().digest_time_zone, &date);
        tx.commit();
    }
    // Sent with no connection held: a slow mail server must not starve the pool.
    if (!s.mail()->send(who.email, "Today's schedule", body)) fail(503, "unavailable", "The e-mail could not be sent.");
    return ok({{"sent_to", who.email}});
}

}  // namespace

void send_scheduled_digests(Service& s) {
    if (!s.config().digest_enabled || !s.mail()) return;
    const std::string zone = s.config().digest_time_zone;
    std::vector<Account> due;
    std::string today;
    {
        auto conn = s.pool().get();
        pqxx::work tx(*conn);
        auto now = tx.exec_params1("SELECT (now() AT TIME ZONE $1)::date::text, to_char(now() AT TIME ZONE $1, 'HH24:MI')", zone);
        today = now[0].as<std::string>();
        // The day is claimed before the mail goes, so that two replicas never both send it.
        auto rows = tx.exec_params(
            "INSERT INTO digest_sent (account_id, day) "
            "SELECT r.account_id, $1 FROM records r WHERE r.entity = 'practice' AND r.deleted_at IS NULL "
            "AND (r.data::json->>'digest_enabled') IN ('1', 'true') AND left(r.data::json->>'digest_time', 5) <= $2 "
            "AND coalesce(r.data::json->>'digest_time', '') <> '' "
            "ON CONFLICT DO NOTHING RETURNING account_id::text",
            today, now[1].as<std::string>());
        for (const auto& r : rows) {
            auto a = tx.exec_params1("SELECT id::text, email, created_at FROM accounts WHERE id = $1", r[0].as<std::string>());
            due.push_back(Account{a[0].as<std::string>(), a[1].as<std::string>(), a[2].as<std::string>()});
        }
        tx.commit();
    }
    for (const auto& acct : due) {
        std::string body;
        {
            auto conn = s.pool().get();
            pqxx::work tx(*conn);
            body = schedule_text(tx, acct, zone, nullptr);
            tx.commit();
        }
        if (!s.mail()->send(acct.email, "Today's schedule", body)) {
            // Unclaim, so that the next round tries again.
            auto conn = s.pool().get();
            pqxx::work undo(*conn);
            undo.exec_params("DELETE FROM digest_sent WHERE account_id = $1 AND day = $2", acct.id, today);
            undo.commit();
        }
    }
}

void register_digest_routes(Service& s) { s.add_route("POST", "/v1/digest/test", test_digest); }

}  // namespace cloud
