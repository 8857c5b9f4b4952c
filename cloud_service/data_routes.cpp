// Record writes, the change feed and the bootstrap snapshot.
#include "cloud_service/api.hpp"
#include "cloud_service/records.hpp"
#include "cloud_service/service.hpp"
#include "common/text.hpp"

namespace cloud {

namespace {

ApiError to_api(const records::RecordError& e) { return ApiError(e.status, e.code, e.message, e.details); }

// Every text in the mutations that could name a record, to load them in one query.
void collect_ids(const Json& v, std::vector<std::string>& out) {
    std::vector<const Json*> todo{&v};
    while (!todo.empty()) {
        const Json* x = todo.back();
        todo.pop_back();
        if (x->is_string()) {
            const auto& s = x->get_ref<const std::string&>();
            if (s.size() == 36)
                if (auto u = parse_uuid(s)) out.push_back(*u);
        } else if (x->is_structured()) {
            for (const auto& c : *x) todo.push_back(&c);
        }
    }
}

web::Response mutations(Service& s, web::Request& req) {
    auto conn = s.pool().get();
    pqxx::work tx(*conn);
    Account who = s.authenticate(tx, req);
    Json b = body_object(req);
    if (!b.contains("contract_version") || b["contract_version"] != 1)
        fail(400, "unsupported_contract_version", "This contract version is not supported.");
    const std::string op = req_string(b, "operation_id", 200);
    if (op.empty()) invalid("operation_id is required.");
    if (!b.contains("mutations") || !b["mutations"].is_array() || b["mutations"].empty() || b["mutations"].size() > 500)
        invalid("mutations must be a list of 1 to 500 changes.");
    for (const auto& m : b["mutations"])
        if (!m.is_object()) invalid("each mutation must be an object.");
    const std::string fp = Service::fingerprint(b);
    Account acct = s.lock_account(tx, who.id);
    s.fence(tx, acct, b.value("device_id", Json(nullptr)), b.value("lease_generation", Json(nullptr)));
    if (s.migration_open(tx, acct)) fail(409, "migration_in_progress", "A record migration is in progress.");
    if (auto stored = s.replay(tx, acct, op, fp)) {
        tx.commit();
        return ok(*stored);
    }
    records::RecordTx rt(tx, acct.id, acct.head, time_text(now_us()));
    std::vector<std::string> ids;
    collect_ids(b["mutations"], ids);
    rt.preload(ids);
    records::Resolver resolver;
    Json results = Json::array();
    try {
        for (std::size_t i = 0; i < b["mutations"].size(); ++i) results.push_back(rt.apply_mutation(i, b["mutations"][i], resolver));
    } catch (const records::RecordError& e) {
        throw to_api(e);
    }
    rt.flush();
    Json body = {{"operation_id", op}, {"next_cursor", rt.head()}, {"results", results}};
    s.remember(tx, acct, op, fp, body);
    tx.commit();
    return ok(body);
}

std::int64_t query_int(const web::Request& req, const char* name, std::int64_t fallback) {
    auto v = req.arg(name);
    if (!v) return fallback;
    if (v->empty() || v->size() > 18 || v->find_first_not_of("0123456789") != std::string::npos)
        invalid(std::string(name) + " must be a whole number.");
    return std::stoll(*v);
}

std::int64_t page_limit(const web::Request& req) {
    std::int64_t limit = 250;
    if (auto v = req.arg("limit")) {
        if (v->empty() || v->find_first_not_of("0123456789") != std::string::npos) invalid("limit must be a whole number.");
        limit = v->size() > 6 ? 500 : std::stoll(*v);
        if (limit < 1) invalid("limit must be at least 1.");
    }
    return std::min<std::int64_t>(limit, 500);
}

void fence_from_headers(Service& s, pqxx::work& tx, const Account& acct, const web::Request& req) {
    Json gen = nullptr;
    const std::string g = req.header("x-lease-generation");
    if (!g.empty() && g.size() <= 18 && g.find_first_not_of("0123456789") == std::string::npos) gen = std::stoll(g);
    Json dev = req.header("x-device-id").empty() ? Json(nullptr) : Json(req.header("x-device-id"));
    s.fence(tx, acct, dev, gen);
}

// Appends `"name":value` where value is already JSON text.
void put_raw(std::string& out, const char* name, const std::string& raw) {
    out += '"';
    out += name;
    out += "\":";
    out += raw;
}
std::string jstr(const std::string& s) { return Json(s).dump(); }

web::Response changes(Service& s, web::Request& req) {
    auto conn = s.pool().get();
    pqxx::work tx(*conn);
    Account who = s.authenticate(tx, req);
    const std::int64_t after = query_int(req, "after", 0);
    const std::int64_t limit = page_limit(req);
    // Holding the account lock while reading gives one snapshot: no writer of this account
    // can commit between the head and the rows.
    Account acct = s.lock_account(tx, who.id);
    fence_from_headers(s, tx, acct, req);
    if (after > acct.head || after < acct.floor) fail(410, "cursor_expired", "The cursor is no longer served; bootstrap again.");
    auto rows = tx.exec_params(
        "SELECT cursor, entity, entity_id::text, version, action, data, deleted_at, changed_at FROM changes "
        "WHERE account_id = $1 AND cursor > $2 ORDER BY cursor LIMIT $3",
        acct.id, after, limit + 1);
    tx.commit();
    const bool more = static_cast<std::int64_t>(rows.size()) > limit;
    const std::size_t n = more ? static_cast<std::size_t>(limit) : rows.size();
    std::string out = "{\"ok\":true,\"changes\":[";
    std::int64_t last = after;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& r = rows[i];
        if (i) out += ',';
        last = r[0].as<std::int64_t>();
        out += "{\"cursor\":" + std::to_string(last);
        out += ",\"entity\":" + jstr(r[1].as<std::string>());
        out += ",\"entity_id\":" + jstr(r[2].as<std::string>());
        out += ",\"version\":" + std::to_string(r[3].as<int>());
        out += ",\"action\":" + jstr(r[4].as<std::string>()) + ",";
        put_raw(out, "data", r[5].is_null() ? "null" : r[5].as<std::string>());
        out += ",\"deleted_at\":" + (r[6].is_null() ? std::string("null") : jstr(r[6].as<std::string>()));
        out += ",\"changed_at\":" + jstr(r[7].as<std::string>()) + "}";
    }
    out += "],\"next_cursor\":" + std::to_string(more ? last : acct.head);
    out += more ? ",\"has_more\":true}" : ",\"has_more\":false}";
    web::Response res;
    res.content_type = "application/json";
    res.body = std::move(out);
    return res;
}

web::Response bootstrap(Service& s, web::Request& req) {
    auto conn = s.pool().get();
    pqxx::work tx(*conn);
    Account who = s.authenticate(tx, req);
    const std::int64_t after = query_int(req, "after", 0);
    const std::int64_t limit = page_limit(req);
    const std::int64_t asked = query_int(req, "snapshot_cursor", 0);
    Account acct = s.lock_account(tx, who.id);
    fence_from_headers(s, tx, acct, req);
    const std::int64_t snap = asked == 0 ? acct.head : asked;
    if (snap > acct.head) fail(409, "invalid_snapshot_cursor", "The snapshot cursor is ahead of the account.");
    if (snap < acct.floor) fail(410, "cursor_expired", "The snapshot is no longer served; bootstrap again.");
    // Parents before children: by rank, then by creation. A record created after the snapshot is
    // not in it, so the ordinals of a snapshot never move.
    // Every record has its own created_cursor, so (rank, created_cursor) orders them fully; a
    // mark left by the previous page lets this one start at its key.
    pqxx::result rows;
    auto mark = after == 0 ? pqxx::result()
                           : tx.exec_params("SELECT rank, created_cursor FROM bootstrap_marks WHERE account_id = $1 AND snapshot = $2 AND ordinal = $3",
                                            acct.id, snap, after);
    if (after == 0 || !mark.empty()) {
        const int rank = after == 0 ? 0 : mark[0][0].as<int>();
        const std::int64_t cc = after == 0 ? 0 : mark[0][1].as<std::int64_t>();
        rows = tx.exec_params(
            "SELECT entity, entity_id::text, version, deleted_at, data, last_cursor, rank, created_cursor FROM records "
            "WHERE account_id = $1 AND created_cursor <= $2 AND (rank, created_cursor) > ($3, $4) ORDER BY rank, created_cursor LIMIT $5",
            acct.id, snap, rank, cc, limit + 1);
    } else {
        rows = tx.exec_params(
            "SELECT entity, entity_id::text, version, deleted_at, data, last_cursor, rank, created_cursor FROM records "
            "WHERE account_id = $1 AND created_cursor <= $2 ORDER BY rank, created_cursor OFFSET $3 LIMIT $4",
            acct.id, snap, after, limit + 1);
    }
    const bool more = static_cast<std::int64_t>(rows.size()) > limit;
    const std::size_t n = more ? static_cast<std::size_t>(limit) : rows.size();
    // Records written since the snapshot are shown as they were at it.
    Json later = Json::array();
    for (std::size_t i = 0; i < n; ++i)
        if (rows[i][5].as<std::int64_t>() > snap) later.push_back(rows[i][1].as<std::string>());
    std::map<std::string, pqxx::row> at_snap;
    pqxx::result past;
    if (!later.empty()) {
        past = tx.exec_params(
            "SELECT DISTINCT ON (entity_id) entity_id::text, version, deleted_at, data FROM changes "
            "WHERE account_id = $1 AND cursor <= $2 AND entity_id IN (SELECT value::uuid FROM json_array_elements_text($3::json)) "
            "ORDER BY entity_id, cursor DESC",
            acct.id, snap, later.dump());
        for (const auto& r : past) at_snap.emplace(r[0].as<std::string>(), r);
    }
    if (n > 0 && more)
        tx.exec_params("INSERT INTO bootstrap_marks (account_id, snapshot, ordinal, rank, created_cursor, created_us) "
                       "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT DO NOTHING",
                       acct.id, snap, after + static_cast<std::int64_t>(n), rows[n - 1][6].as<int>(), rows[n - 1][7].as<std::int64_t>(), now_us());
    tx.commit();
    std::string out = "{\"ok\":true,\"records\":[";
    for (std::size_t i = 0; i < n; ++i) {
        const auto& r = rows[i];
        const std::string id = r[1].as<std::string>();
        int version = r[2].as<int>();
        std::optional<std::string> deleted = r[3].is_null() ? std::nullopt : std::optional(r[3].as<std::string>());
        std::string data = r[4].is_null() ? "null" : r[4].as<std::string>();
        if (auto it = at_snap.find(id); it != at_snap.end()) {
            const auto& c = it->second;
            version = c[1].as<int>();
            deleted = c[2].is_null() ? std::nullopt : std::optional(c[2].as<std::string>());
            data = c[3].is_null() ? "null" : c[3].as<std::string>();
        }
        if (i) out += ',';
        out += "{\"entity\":" + jstr(r[0].as<std::string>()) + ",\"entity_id\":" + jstr(id) +
               ",\"version\":" + std::to_string(version) + ",\"deleted_at\":" + (deleted ? jstr(*deleted) : std::string("null")) + ",";
        put_raw(out, "data", data);
        out += '}';
    }
    out += "],\"snapshot_cursor\":" + std::to_string(snap);
    out += ",\"next_after\":" + std::to_string(after + static_cast<std::int64_t>(n));
    out += more ? ",\"has_more\":true}" : ",\"has_more\":false,\"next_cursor\":" + std::to_string(snap) + "}";
    web::Response res;
    res.content_type = "application/json";
    res.body = std::move(out);
    return res;
}

}  // namespace

void register_data_routes(Service& s) {
    s.add_route("POST", "/v1/data/mutations", mutations);
    s.add_route("GET", "/v1/data/changes", changes);
    s.add_route("GET", "/v1/data/bootstrap", bootstrap);
}

}  // namespace cloud
