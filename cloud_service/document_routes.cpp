// Private documents: upload forms, the storage endpoint behind them, finalising and deleting.
#include <httplib.h>

#include "cloud_service/api.hpp"
#include "cloud_service/documents.hpp"
#include "cloud_service/service.hpp"
#include "common/canonical_json.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"

namespace cloud {

namespace {

constexpr std::int64_t SECOND = 1000000;
constexpr std::int64_t FORM_SECONDS = 15 * 60;
constexpr std::int64_t UPLOAD_TTL = 24 * 3600 * SECOND;
constexpr std::int64_t PURGE_AFTER = 30LL * 24 * 3600 * SECOND;

[[noreturn]] void bad_meta(const std::string& field, const std::string& reason) {
    fail(422, "validation_failed", field + ": " + reason, {{"field", field}, {"reason", reason}});
}

}  // namespace

Json document_metadata(const Json& b) {
    auto text_of = [&](const char* f) { return b.contains(f) && b[f].is_string() ? b[f].get<std::string>() : std::string(); };
    const std::string scope = text_of("scope"), category = text_of("category"), ctype = text_of("content_type");
    Json client = nullptr;
    if (scope == "practice" && category == "practice_logo") {
        if (ctype != "image/png" && ctype != "image/jpeg" && ctype != "image/webp") bad_meta("content_type", "must be PNG, JPEG or WebP");
        if (b.contains("client_id") && !b["client_id"].is_null()) bad_meta("client_id", "must be empty for a practice logo");
    } else if (scope == "client" && category == "medical_report") {
        if (ctype != "image/png" && ctype != "image/jpeg" && ctype != "application/pdf") bad_meta("content_type", "must be PNG, JPEG or PDF");
        auto id = b.contains("client_id") && b["client_id"].is_string() ? parse_uuid(b["client_id"].get<std::string>()) : std::nullopt;
        if (!id) bad_meta("client_id", "must name a client");
        client = *id;
    } else {
        bad_meta("category", "must be a practice logo or a client medical report");
    }
    if (!b.contains("size_bytes") || !b["size_bytes"].is_number_integer() || b["size_bytes"].get<std::int64_t>() < 1 ||
        b["size_bytes"].get<std::int64_t>() > MAX_DOCUMENT_BYTES)
        bad_meta("size_bytes", "must be a whole number from 1 to 26214400");
    const std::string sha = text_of("sha256_hex");
    if (!is_hex(sha, 64)) bad_meta("sha256_hex", "must be 64 lower-case hexadecimal characters");
    const std::string name = text_of("original_filename");
    const std::size_t n = text::char_count(name);
    if (n < 1 || n > 255 || name.find_first_of("/\\") != std::string::npos ||
        std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        bad_meta("original_filename", "must be 1 to 255 characters without slashes or control characters");
    if (!b.contains("title") || !b["title"].is_string() || text::char_count(b["title"].get<std::string>()) > 200)
        bad_meta("title", "must be text of at most 200 characters");
    return {{"scope", scope}, {"category", category}, {"title", b["title"]}, {"original_filename", name}, {"content_type", ctype},
            {"size_bytes", b["size_bytes"]}, {"sha256_hex", sha}, {"client_id", client}};
}

Json signed_form(const Service& s, const std::string& account_id, const std::string& upload_id, const Json& meta,
                 std::string* expires_at) {
    const std::string expires = time_text(now_us() + FORM_SECONDS * SECOND);
    const std::string key = account_id + "/" + upload_id;
    const Json policy = {{"account_id", account_id}, {"upload_id", upload_id}, {"key", key}, {"content_type", meta["content_type"]},
                         {"size_bytes", meta["size_bytes"]}, {"sha256_hex", meta["sha256_hex"]}, {"expires_at", expires}};
    const std::string p = crypto::base64url_encode(canonical_json::dump(policy));
    Json fields = Json::object();
    fields["key"] = key;
    fields["policy"] = p;
    fields["signature"] = crypto::to_hex(crypto::hmac_sha256(s.config().storage_secret, p));
    fields["Content-Type"] = meta["content_type"];
    if (expires_at) *expires_at = expires;
    return {{"url", s.config().storage_base_url + "/storage/uploads/" + upload_id}, {"fields", fields}};
}

Json create_document(records::RecordTx& rt, const Json& meta, const std::string& uploaded_at, bool logo_effects) {
    Json data = {{"scope", meta["scope"]}, {"category", meta["category"]}, {"title", meta["title"]},
                 {"original_filename", meta["original_filename"]}, {"content_type", meta["content_type"]},
                 {"size_bytes", meta["size_bytes"]}, {"sha256_hex", meta["sha256_hex"]}, {"storage_status", "ready"},
                 {"uploaded_at", uploaded_at}, {"client_id", meta["client_id"]}};
    const bool logo = meta["category"] == "practice_logo";
    records::Record* practice = nullptr;
    if (logo && logo_effects) {
        auto owner = rt.key_owner("practice");
        practice = owner ? rt.find(*owner) : nullptr;
        if (!practice || !practice->live()) fail(409, "practice_record_missing", "Create the practice record first.");
        // One live logo: the newest replaces the others, so removing it never revives an old one.
        for (const auto& id : rt.live_ids_of_kind("client_document")) {
            records::Record* d = rt.find(id);
            if (d && d->data.is_object() && d->data.value("category", "") == "practice_logo") rt.remove(*d);
        }
    }
    if (!logo && meta["client_id"].is_string()) {
        records::Record* c = rt.find(meta["client_id"].get<std::string>());
        if (!c || !c->live() || c->entity != "client") fail(422, "reference_invalid", "The client no longer exists.");
    }
    records::Record& doc = rt.create("client_document", crypto::uuid4(), data);
    if (practice) {
        Json pd = practice->data;
        pd["logo_document_id"] = doc.entity_id;
        rt.update(*practice, pd);
    }
    Json out = {{"entity_id", doc.entity_id}, {"version", doc.version}};
    for (auto it = data.begin(); it != data.end(); ++it) out[it.key()] = it.value();
    return out;
}

namespace {

void check_contract_v1(const Json& b) {
    if (!b.contains("contract_version") || b["contract_version"] != 1)
        fail(400, "unsupported_contract_version", "This contract version is not supported.");
}

web::Response initiate(Service& s, web::Request& req) {
    Account who = s.authenticate(req);
    Json b = body_object(req);
    check_contract_v1(b);
    const std::string op = req_string(b, "operation_id", 200);
    if (op.empty()) invalid("operation_id is required.");
    const std::string fp = Service::fingerprint(b);
    auto conn = s.pool().get();
    pqxx::work tx(*conn);
    Account acct = s.lock_account(tx, who.id);
    s.fence(tx, acct, b.value("device_id", Json(nullptr)), b.value("lease_generation", Json(nullptr)));
    if (s.migration_open(tx, acct)) fail(409, "migration_in_progress", "A record migration is in progress.");
    std::string upload_id;
    Json meta;
    if (auto stored = s.replay(tx, acct, op, fp)) {
        upload_id = (*stored)["upload_id"].get<std::string>();
        auto row = tx.exec_params1("SELECT metadata FROM uploads WHERE upload_id = $1 AND account_id = $2", upload_id, acct.id);
        meta = Json::parse(row[0].as<std::string>());
    } else {
        meta = document_metadata(b);
        records::RecordTx rt(tx, acct.id, acct.head, "");
        if (meta["category"] == "practice_logo") {
            auto owner = rt.key_owner("practice");
            records::Record* p = owner ? rt.find(*owner) : nullptr;
            if (!p || !p->live()) fail(409, "practice_record_missing", "Create the practice record first.");
        } else {
            records::Record* c = rt.find(meta["client_id"].get<std::string>());
            if (!c || !c->live() || c->entity != "client") bad_meta("client_id", "must name a live client");
        }
        upload_id = crypto::uuid4();
        tx.exec_params("INSERT INTO uploads (upload_id, account_id, operation_id, metadata, object_key, status, created_us) "
                       "VALUES ($1, $2, $3, $4, $5, 'pending', $6)",
                       upload_id, acct.id, op, meta.dump(), acct.id + "/" + upload_id, now_us());
        s.remember(tx, acct, op, fp, {{"upload_id", upload_id}});
    }
    tx.commit();
    std::string expires;
    Json form = signed_form(s, acct.id, upload_id, meta, &expires);
    return ok({{"upload_id", upload_id}, {"upload", form}, {"expires_at", expires}});
}

web::Response finalize(Service& s, web::Request& req) {
    Account who = s.authenticate(req);
    Json b = body_object(req);
    check_contract_v1(b);
    const std::string op = req_string(b, "operation_id", 200);
    // The path names the upload, so it is part of what the operation id stands for.
    const std::string fp = Service::fingerprint({{"body", b}, {"upload_id", req.view_arg("upload_id")}});
    auto uid = parse_uuid(req.view_arg("upload_id"));
    if (!uid) fail(404, "not_found", "No such upload.");
    auto conn = s.pool().get();
    pqxx::work tx(*conn);
    Account acct = s.lock_account(tx, who.id);
    s.fence(tx, acct, b.value("device_id", Json(nullptr)), b.value("lease_generation", Json(nullptr)));
    if (s.migration_open(tx, acct)) fail(409, "migration_in_progress", "A record migration is in progress.");
    auto rows = tx.exec_params(
        "SELECT metadata, object_key, status, response FROM uploads WHERE upload_id = $1 AND account_id = $2 AND migration_id IS NULL",
        *uid, acct.id);
    if (rows.empty()) fail(404, "not_found", "No such upload.");
    if (rows[0][2].as<std::string>() == "finalized") {
        Json r = Json::parse(rows[0][3].as<std::string>());
        r["next_cursor"] = std::max(r["next_cursor"].get<std::int64_t>(), acct.head);
        tx.commit();
        return ok(r);
    }
    if (auto stored = s.replay(tx, acct, op, fp)) {
        tx.commit();
        return ok(*stored);
    }
    if (rows[0][2].as<std::string>() != "uploaded" || !s.storage().exists(rows[0][1].as<std::string>()))
        fail(409, "upload_incomplete", "The file has not been stored yet.");
    const Json meta = Json::parse(rows[0][0].as<std::string>());
    records::RecordTx rt(tx, acct.id, acct.head, time_text(now_us()));
    Json doc = create_document(rt, meta, rt.now_text(), true);
    rt.flush();
    Json body = {{"document", doc}, {"next_cursor", rt.head()}};
    tx.exec_params("UPDATE uploads SET status = 'finalized', response = $2, document_id = $3 WHERE upload_id = $1", *uid, body.dump(),
                   doc["entity_id"].get<std::string>());
    s.remember(tx, acct, op, fp, body);
    tx.commit();
    return ok(body);
}

web::Response delete_document(Service& s, web::Request& req) {
    Account who = s.authenticate(req);
    Json b = body_object(req);
    check_contract_v1(b);
    const std::string op = req_string(b, "operation_id", 200);
    const std::int64_t expected = req_int(b, "expected_version");
    const std::string fp = Service::fingerprint({{"body", b}, {"document_id", req.view_arg("document_id")}});
    auto conn = s.pool().get();
    pqxx::work tx(*conn);
    Account acct = s.lock_account(tx, who.id);
    s.fence(tx, acct, b.value("device_id", Json(nullptr)), b.value("lease_generation", Json(nullptr)));
    if (s.migration_open(tx, acct)) fail(409, "migration_in_progress", "A record migration is in progress.");
    if (auto stored = s.replay(tx, acct, op, fp)) {
        tx.commit();
        return ok(*stored);
    }
    auto id = parse_uuid(req.view_arg("document_id"));
    records::RecordTx rt(tx, acct.id, acct.head, time_text(now_us()));
    records::Record* doc = id ? rt.find(*id) : nullptr;
    if (!doc || doc->entity != "client_document" || !doc->live()) fail(404, "not_found", "No such document.");
    if (doc->version != expected)
        fail(409, "conflict", "The document changed since it was read.", {{"current_version", doc->version}});
    rt.remove(*doc);
    if (auto owner = rt.key_owner("practice")) {
        records::Record* p = rt.find(*owner);
        if (p && p->live() && p->data.value("logo_document_id", Json(nullptr)) == Json(*id)) {
            Json pd = p->data;
            pd["logo_document_id"] = nullptr;
            rt.update(*p, pd);
        }
    }
    rt.flush();
    tx.exec_params("INSERT INTO purge_queue (object_key, account_id, purge_after_us) "
                   "SELECT object_key, account_id, $3 FROM uploads WHERE account_id = $1 AND document_id = $2 ON CONFLICT DO NOTHING",
                   acct.id, *id, now_us() + PURGE_AFTER);
    Json body = {{"next_cursor", rt.head()}};
    s.remember(tx, acct, op, fp, body);
    tx.commit();
    return ok(body);
}

// The bytes of a live document of this account, for the account's other devices (a logo
// changed on one shows on the next). Another account's id reads as unknown.
web::Response content(Service& s, web::Request& req) {
    Account who = s.authenticate(req);
    auto id = parse_uuid(req.view_arg("document_id"));
    if (!id) fail(404, "not_found", "No such document.");
    std::string object_key;
    {
        auto conn = s.pool().get();
        pqxx::nontransaction q(*conn);
        auto rows = q.exec_params(
            "SELECT u.object_key FROM records r JOIN uploads u ON u.account_id = r.account_id AND u.document_id = r.entity_id "
            "WHERE r.account_id = $1 AND r.entity_id = $2 AND r.entity = 'client_document' AND r.deleted_at IS NULL "
            "AND u.status = 'finalized' LIMIT 1",
            who.id, *id);
        if (rows.empty()) fail(404, "not_found", "No such document.");
        object_key = rows[0][0].as<std::string>();
    }
    auto bytes = s.storage().get(object_key);
    if (!bytes) fail(404, "not_found", "No such document.");
    web::Response r;
    r.status = 200;
    r.content_type = "application/octet-stream";
    r.body = std::move(*bytes);
    r.set_header("Cache-Control", "no-store");
    return r;
}

}  // namespace

// The storage endpoint behind the forms. It is reached without a bearer token: the signed
// policy alone says which account's upload it may write.
web::Response storage_post(Service& s, const web::Request& head, const httplib::ContentReader& reader) {
    const std::string path = head.path();
    auto uid = parse_uuid(path.substr(std::string("/storage/uploads/").size()));
    if (!uid) fail(403, "forbidden", "This form is not valid.");
    std::string account, object_key, status;
    std::int64_t created = 0;
    Json meta;
    {
        auto conn = s.pool().get();
        pqxx::nontransaction q(*conn);
        auto rows = q.exec_params("SELECT account_id::text, object_key, status, created_us, metadata FROM uploads WHERE upload_id = $1", *uid);
        if (rows.empty()) fail(403, "forbidden", "This form is not valid.");
        account = rows[0][0].as<std::string>();
        object_key = rows[0][1].as<std::string>();
        status = rows[0][2].as<std::string>();
        created = rows[0][3].as<std::int64_t>();
        meta = Json::parse(rows[0][4].as<std::string>());
    }
    const std::int64_t size = meta["size_bytes"].get<std::int64_t>();
    const std::string cl = head.header("content-length");
    if (cl.empty() || cl.size() > 12 || cl.find_first_not_of("0123456789") != std::string::npos)
        fail(400, "invalid_request", "The form needs a Content-Length.");
    if (std::stoll(cl) > size + 65536) fail(413, "payload_too_large", "The file is larger than announced.");
    if (head.header("content-type").find("multipart/form-data") == std::string::npos)
        fail(400, "invalid_request", "The body must be a multipart form.");

    struct Part {
        std::string name, filename, content;
    };
    std::vector<Part> parts;
    std::size_t total = 0;
    const std::size_t cap = static_cast<std::size_t>(size) + 65536;
    const bool read_ok = reader(
        [&](const httplib::MultipartFormData& f) {
            parts.push_back({f.name, f.filename, {}});
            return true;
        },
        [&](const char* data, size_t n) {
            total += n;
            if (total > cap || parts.empty()) return false;
            parts.back().content.append(data, n);
            return true;
        });
    if (!read_ok) fail(400, "invalid_request", "The form could not be read.");
    auto field = [&](const char* name) -> const Part* {
        for (const auto& p : parts)
            if (p.name == name && p.filename.empty()) return &p;
        return nullptr;
    };
    const Part* key = field("key");
    const Part* policy = field("policy");
    const Part* sig = field("signature");
    const Part* ctype = field("Content-Type");
    const Part* file = nullptr;
    for (const auto& p : parts)
        if (p.name == "file") file = &p;
    if (!key || !policy || !sig || !ctype || !file || parts.back().name != "file") fail(400, "invalid_request", "The form is incomplete.");
    const std::string expect_sig = crypto::to_hex(crypto::hmac_sha256(s.config().storage_secret, policy->content));
    if (!crypto::equal_constant_time(expect_sig, sig->content)) fail(403, "forbidden", "The form's signature does not match.");
    std::string decoded;
    if (!crypto::base64url_decode(policy->content, decoded)) fail(403, "forbidden", "The form's policy is not valid.");
    Json pol = Json::parse(decoded, nullptr, false);
    if (!pol.is_object() || pol.value("upload_id", "") != *uid || pol.value("account_id", "") != account ||
        pol.value("key", "") != object_key || key->content != object_key)
        fail(403, "forbidden", "The form does not belong to this upload.");
    if (pol.value("expires_at", "") <= time_text(now_us()) || now_us() - created > UPLOAD_TTL)
        fail(403, "forbidden", "The form has expired.");
    if (ctype->content != pol.value("content_type", "")) fail(403, "forbidden", "The form's Content-Type does not match its policy.");
    if (static_cast<std::int64_t>(file->content.size()) != pol.value("size_bytes", static_cast<std::int64_t>(-1)))
        fail(422, "validation_failed", "The file's size does not match.");
    if (crypto::sha256_hex(file->content) != pol.value("sha256_hex", "")) fail(422, "validation_failed", "The file's digest does not match.");
    if (status == "pending") {
        s.storage().put(object_key, file->content);
        auto conn = s.pool().get();
        pqxx::work tx(*conn);
        tx.exec_params("UPDATE uploads SET status = 'uploaded' WHERE upload_id = $1 AND status = 'pending'", *uid);
        tx.commit();
    } else if (!s.storage().exists(object_key)) {
        s.storage().put(object_key, file->content);
    }
    web::Response r;
    r.status = 204;
    r.content_type = "";
    return r;
}

void housekeeping(Service& s) {
    auto conn = s.pool().get();
    const std::int64_t now = now_us();
    pqxx::work tx(*conn);
    auto purge = tx.exec_params("DELETE FROM purge_queue WHERE purge_after_us < $1 RETURNING object_key", now);
    auto stale = tx.exec_params("DELETE FROM uploads WHERE status <> 'finalized' AND created_us < $1 RETURNING object_key", now - UPLOAD_TTL);
    tx.exec_params("DELETE FROM bootstrap_marks WHERE created_us < $1", now - 7 * 24 * 3600 * SECOND);
    tx.commit();
    for (const auto& r : purge) s.storage().remove(r[0].as<std::string>());
    for (const auto& r : stale) s.storage().remove(r[0].as<std::string>());
}

void register_document_routes(Service& s) {
    s.add_route("POST", "/v1/documents/uploads", initiate);
    s.add_route("POST", "/v1/documents/uploads/<upload_id>/finalize", finalize);
    s.add_route("DELETE", "/v1/documents/<document_id>", delete_document);
    s.add_route("GET", "/v1/documents/<document_id>/content", content);
}

}  // namespace cloud
