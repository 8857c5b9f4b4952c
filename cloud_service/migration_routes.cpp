// The one-time record migration: a device uploads its local records in chunks, kind by kind,
// with their documents; verify publishes them all as creates at once, commit ends the freeze.
#include <algorithm>

#include "cloud_service/api.hpp"
#include "cloud_service/documents.hpp"
#include "cloud_service/records.hpp"
#include "cloud_service/service.hpp"
#include "common/canonical_json.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"

namespace cloud {

namespace {

struct Migration {
    std::string id, device_id, status;
    Json manifest;
    std::optional<std::int64_t> initial_cursor;
};

bool is_record_kind(const std::string& e) {
    const auto* k = records::find_kind(e);
    return k && records::is_record_kind(*k);
}

void check_contract(const Json& b, int version) {
    if (!b.contains("contract_version") || b["contract_version"] != version)
        fail(400, "unsupported_contract_version", "This contract version is not supported.");
}

// The migration named in the body, locked with the account; refuses another device's calls.
Migration load(Service& s, pqxx::work& tx, const Account& acct, const Json& b) {
    const std::string id = req_uuid(b, "migration_id");
    s.fence(tx, acct, b.value("device_id", Json(nullptr)), b.value("lease_generation", Json(nullptr)));
    auto rows = tx.exec_params("SELECT device_id::text, status, manifest, initial_cursor FROM migrations WHERE account_id = $1 AND migration_id = $2",
                               acct.id, id);
    if (rows.empty()) fail(404, "not_found", "No such migration.");
    Migration m{id, rows[0][0].as<std::string>(), rows[0][1].as<std::string>(), Json::parse(rows[0][2].as<std::string>()), std::nullopt};
    if (!rows[0][3].is_null()) m.initial_cursor = rows[0][3].as<std::int64_t>();
    if (parse_uuid(b["device_id"].get<std::string>()) != m.device_id)
        fail(409, "migration_device_mismatch", "This migration belongs to another device.");
    return m;
}

void validate_manifest(const Json& b) {
    req_uuid(b, "migration_id", true);
    req_uuid(b, "device_id");
    for (const char* f : {"schema_fingerprint", "logical_fingerprint"})
        if (!b.contains(f) || !b[f].is_string() || !is_hex(b[f].get<std::string>(), 64)) invalid(std::string(f) + " must be 64 hexadecimal characters.");
    const Json& counts = b.value("expected_counts", Json(nullptr));
    if (!counts.is_object()) invalid("expected_counts must name the 21 record kinds.");
    for (const auto& k : records::KINDS)
        if (records::manifest_must_count(k) && !counts.contains(k.name)) invalid("expected_counts must name the 21 record kinds.");
    for (auto it = counts.begin(); it != counts.end(); ++it)
        if (!is_record_kind(it.key()) || !it.value().is_number_integer() || it.value().get<std::int64_t>() < 0)
            invalid("expected_counts must hold a whole number for each record kind.");
    if (!b.contains("documents") || !b["documents"].is_array()) invalid("documents must be a list.");
    std::set<std::string> keys;
    for (const auto& d : b["documents"]) {
        if (!d.is_object()) invalid("each document must be an object.");
        const std::string key = d.value("legacy_source_key", Json("")).is_string() ? d.value("legacy_source_key", "") : "";
        if (key.empty() || !keys.insert(key).second) invalid("each document needs its own legacy_source_key.");
        if (!d.contains("scope") || !d["scope"].is_string()) invalid("document " + key + ": scope must be text.");
        try {
            Json meta = d;
            if (d["scope"] == "client") {
                if (!d.contains("client_legacy_source_key") || !d["client_legacy_source_key"].is_string())
                    invalid("a client document needs client_legacy_source_key.");
                meta["client_id"] = "00000000-0000-4000-8000-000000000000";  // checked when it uploads
            } else {
                meta.erase("client_id");
            }
            document_metadata(meta);
        } catch (const ApiError& e) {
            if (e.status == 400) throw;
            invalid(std::string("document ") + key + ": " + e.what());
        }
    }
    if (!b.contains("backup_confirmed") || b["backup_confirmed"] != true) invalid("backup_confirmed must be true.");
    if (!b.contains("legacy_blob")) invalid("legacy_blob is required.");
}

web::Response start(Service& s, web::Request& req) {
    Account who = s.authenticate(req);
    Json b = body_object(req);
    check_contract(b, 2);
    validate_manifest(b);
    const std::string id = *parse_uuid(b["migration_id"].get<std::string>());
    const std::string hash = Service::fingerprint(b);
    auto conn = s.pool().get();
    pqxx::work tx(*conn);
    Account acct = s.lock_account(tx, who.id);
    s.fence(tx, acct, b["device_id"], b.value("lease_generation", Json(nullptr)));
    auto known = tx.exec_params("SELECT manifest_hash, status FROM migrations WHERE account_id = $1 AND migration_id = $2", acct.id, id);
    if (!known.empty()) {
        if (known[0][0].as<std::string>() != hash) fail(409, "migration_manifest_changed", "This migration was started with another manifest.");
        tx.commit();
        return ok({{"migration_id", id}, {"status", known[0][1].as<std::string>()}});
    }
    if (s.migration_open(tx, acct)) fail(409, "migration_in_progress", "Another migration is in progress.");
    if (!tx.exec_params("SELECT 1 FROM records WHERE account_id = $1 AND deleted_at IS NULL LIMIT 1", acct.id).empty() ||
        !tx.exec_params("SELECT 1 FROM migrations WHERE account_id = $1 AND status = 'committed'", acct.id).empty())
        fail(409, "account_not_empty", "This account already holds records.");
    auto arch = tx.exec_params("SELECT version, checksum FROM archives WHERE account_id = $1 ORDER BY version DESC LIMIT 1", acct.id);
    const Json& blob = b["legacy_blob"];
    const bool blob_ok = arch.empty() ? blob.is_null()
                                      : blob.is_object() && blob.value("version", Json(nullptr)) == arch[0][0].as<int>() &&
                                            blob.value("checksum", Json(nullptr)) == arch[0][1].as<std::string>();
    if (!blob_ok) fail(409, "legacy_blob_changed", "The archive changed since the migration was prepared.");
    Json manifest = b;
    manifest.erase("lease_generation");
    tx.exec_params("INSERT INTO migrations (account_id, migration_id, device_id, manifest, manifest_hash, status) VALUES ($1, $2, $3, $4, $5, 'started')",
                   acct.id, id, *parse_uuid(b["device_id"].get<std::string>()), manifest.dump(), hash);
    tx.commit();
    return ok({{"migration_id", id}, {"status", "started"}});
}

// Uploaded count and whether the last chunk came, per kind.
std::map<std::string, std::pair<std::int64_t, bool>> progress(pqxx::work& tx, const Account& acct, const std::string& mid) {
    std::map<std::string, std::pair<std::int64_t, bool>> out;
    for (const auto& r : tx.exec_params("SELECT entity, count(*) FROM staged_records WHERE account_id = $1 AND migration_id = $2 GROUP BY entity",
                                        acct.id, mid))
        out[r[0].as<std::string>()].first = r[1].as<std::int64_t>();
    for (const auto& r : tx.exec_params("SELECT entity FROM staged_chunks WHERE account_id = $1 AND migration_id = $2 AND is_last", acct.id, mid))
        out[r[0].as<std::string>()].second = true;
    return out;
}

bool kind_complete(const std::map<std::string, std::pair<std::int64_t, bool>>& p, const Json& expected, const std::string& kind) {
    const std::int64_t want = expected.value(kind, Json(0)).get<std::int64_t>();
    auto it = p.find(kind);
    const std::int64_t have = it == p.end() ? 0 : it->second.first;
    const bool last = it != p.end() && it->second.second;
    return have == want && (want == 0 || last);
}

web::Response batch(Service& s, web::Request& req) {
    Account who = s.authenticate(req);
    Json b = body_object(req);
    check_contract(b, 2);
    const std::string op = req_string(b, "operation_id", 200);
    const std::string entity = req_string(b, "entity", 64);
    const records::Kind* kind = records::find_kind(entity);
    if (!kind || !records::is_record_kind(*kind)) invalid("entity is not a record kind.");
    if (req_int(b, "batch_number") != kind->batch) invalid("batch_number does not match the kind.");
    const std::int64_t chunk = req_int(b, "chunk_index");
    if (chunk < 0) invalid("chunk_index must not be negative.");
    if (!b.contains("is_last_chunk") || !b["is_last_chunk"].is_boolean()) invalid("is_last_chunk must be true or false.");
    const bool last = b["is_last_chunk"].get<bool>();
    const Json& recs = b.value("records", Json(nullptr));
    if (!recs.is_array() || recs.empty() || recs.size() > 100) invalid("records must hold 1 to 100 records.");
    std::set<std::string> keys;
    for (const auto& r : recs) {
        if (!r.is_object() || !r.contains("legacy_source_key") || !r["legacy_source_key"].is_string() ||
            r["legacy_source_key"].get<std::string>().empty() || !r.contains("source_hash") || !r["source_hash"].is_string() ||
            !r.contains("data"))
            invalid("each record needs legacy_source_key, source_hash and data.");
        if (!keys.insert(r["legacy_source_key"].get<std::string>()).second) invalid("legacy_source_key is repeated in the chunk.");
    }
    const std::string records_hash = crypto::sha256_hex(canonical_json::dump(recs));

    auto conn = s.pool().get();
    pqxx::work tx(*conn);
    Account acct = s.lock_account(tx, who.id);
    Migration m = load(s, tx, acct, b);
    // Replays, of the chunk or of the operation, get the stored answer when nothing changed.
    auto stored = tx.exec_params(
        "SELECT records_hash, response, entity, chunk_index FROM staged_chunks WHERE account_id = $1 AND migration_id = $2 "
        "AND ((entity = $3 AND chunk_index = $4) OR operation_id = $5)",
        acct.id, m.id, entity, chunk, op);
    for (const auto& r : stored) {
        const bool same = r[0].as<std::string>() == records_hash && r[2].as<std::string>() == entity && r[3].as<std::int64_t>() == chunk;
        if (!same) fail(409, "migration_chunk_changed", "This chunk was uploaded with other records.");
        tx.commit();
        return ok(Json::parse(r[1].as<std::string>()));
    }
    if (m.status != "started" && m.status != "uploading") fail(409, "migration_not_open", "The migration takes no more records.");
    const Json& expected = m.manifest["expected_counts"];
    auto prog = progress(tx, acct, m.id);
    const std::int64_t chunks_before = tx.exec_params1(
        "SELECT count(*) FROM staged_chunks WHERE account_id = $1 AND migration_id = $2 AND entity = $3", acct.id, m.id, entity)[0].as<std::int64_t>();
    bool in_order = chunk == chunks_before && !prog[entity].second;
    for (const auto& k : records::KINDS)
        if (k.rank < kind->rank && !kind_complete(prog, expected, k.name)) in_order = false;
    if (!in_order) fail(409, "chunk_out_of_order", "Upload the chunks in order, kind by kind.");
    const std::int64_t before = prog[entity].first, want = expected.value(entity, Json(0)).get<std::int64_t>();
    const std::int64_t after = before + static_cast<std::int64_t>(recs.size());
    if (after > want || (last && after < want))
        fail(409, "migration_count_mismatch", "The chunk does not add up to the expected count.",
             {{"entity", entity}, {"uploaded_count", before}, {"expected_count", want}});

    // References to records of lower kinds resolve through this migration's own mappings.
    records::RecordTx rt(tx, acct.id, acct.head, "");
    records::Resolver resolver;
    std::map<std::pair<std::string, std::string>, std::optional<std::string>> memo;
    resolver.migration = [&](const std::string& e, const std::string& key) -> std::optional<std::string> {
        const records::Kind* k = records::find_kind(e);
        if (!k || k->rank >= kind->rank) return std::nullopt;
        auto mk = std::make_pair(e, key);
        if (auto it = memo.find(mk); it != memo.end()) return it->second;
        auto rows = tx.exec_params("SELECT entity_id::text FROM staged_records WHERE account_id = $1 AND migration_id = $2 AND entity = $3 "
                                   "AND legacy_source_key = $4",
                                   acct.id, m.id, e, key);
        std::optional<std::string> id;
        if (!rows.empty()) id = rows[0][0].as<std::string>();
        return memo[mk] = id;
    };
    Json keys_json = Json::array();
    for (const auto& k : keys) keys_json.push_back(k);
    if (!tx.exec_params("SELECT 1 FROM staged_records WHERE account_id = $1 AND migration_id = $2 AND entity = $3 AND legacy_source_key IN "
                        "(SELECT value FROM json_array_elements_text($4::json)) LIMIT 1",
                        acct.id, m.id, entity, keys_json.dump()).empty())
        fail(422, "validation_failed", "A legacy_source_key was already uploaded in another chunk.");
    Json rows = Json::array(), mappings = Json::array(), staged_keys = Json::array();
    for (std::size_t i = 0; i < recs.size(); ++i) {
        const Json& r = recs[i];
        Json data = r["data"];
        const std::string source = canonical_json::dump(data);
        if (s.config().verify_source_hash && crypto::sha256_hex(source) != r["source_hash"].get<std::string>())
            fail(422, "validation_failed", "source_hash does not match the record's data.", {{"index", i}, {"entity", entity}});
        try {
            rt.validate(entity, data, resolver, nullptr, true);
        } catch (const records::RecordError& e) {
            Json d = e.details;
            d["index"] = i;
            throw ApiError(e.status, e.code, e.message, d);
        }
        records::Record probe;
        probe.entity = entity;
        probe.data = data;
        probe.live_data = data;
        for (const auto& k : records::RecordTx::keys_of(probe)) staged_keys.push_back(k);
        const std::string id = crypto::uuid4();
        rows.push_back({{"legacy_source_key", r["legacy_source_key"]}, {"entity_id", id}, {"position", i}, {"source_hash", r["source_hash"]},
                        {"source_data", source}, {"data", records::data_text(data)}});
        mappings.push_back({{"legacy_source_key", r["legacy_source_key"]}, {"entity_id", id}});
    }
    if (!staged_keys.empty()) {
        auto taken = tx.exec_params("INSERT INTO staged_keys (account_id, migration_id, key) SELECT DISTINCT $1::uuid, $2::uuid, value "
                                    "FROM json_array_elements_text($3::json) ON CONFLICT DO NOTHING RETURNING key",
                                    acct.id, m.id, staged_keys.dump());
        if (taken.size() != staged_keys.size())
            fail(409, "duplicate_record", "Two uploaded records hold the same unique key.", {{"entity", entity}});
    }
    tx.exec_params(
        "INSERT INTO staged_records (account_id, migration_id, entity, rank, legacy_source_key, entity_id, chunk_index, position, source_hash, "
        "source_data, data) SELECT $1, $2, $3, $4, x.legacy_source_key, x.entity_id, $5, x.position, x.source_hash, x.source_data, x.data "
        "FROM json_to_recordset($6::json) AS x(legacy_source_key text, entity_id uuid, position int, source_hash text, source_data text, data text)",
        acct.id, m.id, entity, kind->rank, chunk, rows.dump());
    Json body = {{"migration_id", m.id}, {"entity", entity}, {"chunk_index", chunk}, {"mappings", mappings},
                 {"uploaded_count", after}, {"expected_count", want}, {"entity_complete", last && after == want}};
    tx.exec_params("INSERT INTO staged_chunks (account_id, migration_id, entity, chunk_index, operation_id, records_hash, is_last, response) "
                   "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                   acct.id, m.id, entity, chunk, op, records_hash, last, body.dump());
    tx.exec_params("UPDATE migrations SET status = 'uploading' WHERE account_id = $1 AND migration_id = $2 AND status = 'started'", acct.id, m.id);
    tx.commit();
    return ok(body);
}

web::Response verify(Service& s, web::Request& req) {
    Account who = s.authenticate(req);
    Json b = body_object(req);
    check_contract(b, 2);
    auto conn = s.pool().get();
    pqxx::work tx(*conn);
    Account acct = s.lock_account(tx, who.id);
    Migration m = load(s, tx, acct, b);
    if (m.status == "verified" || m.status == "committed") {
        tx.commit();
        return ok({{"migration_id", m.id}, {"initial_cursor", *m.initial_cursor}});
    }
    if (m.status != "started" && m.status != "uploading") fail(409, "migration_not_open", "The migration was aborted.");
    const Json& expected = m.manifest["expected_counts"];
    auto prog = progress(tx, acct, m.id);
    for (const auto& k : records::KINDS)
        if (records::is_record_kind(k) && !kind_complete(prog, expected, k.name))
            fail(409, "migration_incomplete", std::string("Not every record was uploaded: ") + k.name, {{"entity", k.name}});
    auto docs = tx.exec_params(
        "SELECT migration_source_key, response, metadata, document_id::text FROM uploads WHERE account_id = $1 AND migration_id = $2 AND status = 'finalized'",
        acct.id, m.id);
    std::map<std::string, std::pair<Json, std::string>> finished;
    for (const auto& d : docs) finished[d[0].as<std::string>()] = {Json::parse(d[1].as<std::string>()), d[3].as<std::string>()};
    for (const auto& d : m.manifest["documents"])
        if (!finished.count(d["legacy_source_key"].get<std::string>())) fail(409, "documents_incomplete", "Not every document was uploaded.");

    auto staged = tx.exec_params(
        "SELECT entity, legacy_source_key, source_hash, source_data, data, entity_id::text FROM staged_records "
        "WHERE account_id = $1 AND migration_id = $2 ORDER BY rank, chunk_index, position",
        acct.id, m.id);
    if (s.config().verify_fingerprint) {
        Json logical = Json::object();
        // The device fingerprints every kind it knows: a kind added since its release is not
        // in its manifest, nor in its fingerprint.
        for (const auto& k : records::KINDS)
            if (records::manifest_must_count(k) || (records::is_record_kind(k) && expected.contains(k.name)))
                logical[k.name] = Json::array();
        for (const auto& r : staged)
            logical[r[0].as<std::string>()].push_back(
                {{"legacy_source_key", r[1].as<std::string>()}, {"source_hash", r[2].as<std::string>()}, {"data", Json::parse(r[3].as<std::string>())}});
        if (crypto::sha256_hex(canonical_json::dump(logical)) != m.manifest["logical_fingerprint"].get<std::string>())
            fail(409, "fingerprint_mismatch", "The uploaded records do not match the manifest.");
    }
    // Publish everything at once: the practice points at its migrated logo from the start.
    std::optional<std::string> logo;
    for (const auto& [key, doc] : finished)
        if (doc.first["document"].value("category", "") == "practice_logo") logo = doc.second;
    records::RecordTx rt(tx, acct.id, acct.head, time_text(now_us()));
    for (const auto& r : staged) {
        Json data = Json::parse(r[4].as<std::string>());
        if (r[0].as<std::string>() == "practice") data["logo_document_id"] = logo ? Json(*logo) : Json(nullptr);
        rt.create(r[0].as<std::string>(), r[5].as<std::string>(), data);
    }
    for (const auto& d : m.manifest["documents"]) {
        const auto& [answer, doc_id] = finished[d["legacy_source_key"].get<std::string>()];
        Json data = answer["document"];
        data.erase("entity_id");
        data.erase("version");
        rt.create("client_document", doc_id, data);
    }
    rt.flush();
    tx.exec_params("UPDATE migrations SET status = 'verified', initial_cursor = $3 WHERE account_id = $1 AND migration_id = $2", acct.id, m.id,
                   rt.head());
    tx.commit();
    return ok({{"migration_id", m.id}, {"initial_cursor", rt.head()}});
}

web::Response commit(Service& s, web::Request& req) {
    Account who = s.authenticate(req);
    Json b = body_object(req);
    check_contract(b, 2);
    if (!b.contains("confirm") || b["confirm"] != true) fail(400, "confirmation_required", "Confirm the migration.");
    const std::int64_t cursor = req_int(b, "bootstrap_cursor");
    const Json counts = b.value("verified_counts", Json(nullptr));
    auto conn = s.pool().get();
    pqxx::work tx(*conn);
    Account acct = s.lock_account(tx, who.id);
    Migration m = load(s, tx, acct, b);
    if (m.status != "verified" && m.status != "committed") fail(409, "migration_not_verified", "Verify the migration first.");
    if (cursor != *m.initial_cursor) fail(409, "cursor_mismatch", "The bootstrap cursor is not the migration's.");
    if (!counts.is_object() || canonical_json::dump(counts) != canonical_json::dump(m.manifest["expected_counts"]))
        fail(409, "migration_count_mismatch", "The verified counts differ from the manifest.");
    tx.exec_params("UPDATE migrations SET status = 'committed' WHERE account_id = $1 AND migration_id = $2", acct.id, m.id);
    tx.commit();
    return ok({{"migration_id", m.id}, {"status", "committed"}, {"initial_cursor", *m.initial_cursor}});
}

// The manifest entry of a document key, or null.
Json manifest_document(const Migration& m, const std::string& key) {
    for (const auto& d : m.manifest["documents"])
        if (d["legacy_source_key"] == key) return d;
    return nullptr;
}

web::Response document_initiate(Service& s, web::Request& req) {
    Account who = s.authenticate(req);
    Json b = body_object(req);
    check_contract(b, 1);
    const std::string key = req_string(b, "migration_source_key", 1000);
    auto conn = s.pool().get();
    pqxx::work tx(*conn);
    Account acct = s.lock_account(tx, who.id);
    Migration m = load(s, tx, acct, b);
    const Json entry = manifest_document(m, key);
    if (entry.is_null()) fail(409, "migration_document_mismatch", "The manifest names no such document.");
    for (const char* f : {"scope", "category", "title", "original_filename", "content_type", "size_bytes", "sha256_hex"})
        if (!b.contains(f) || b[f] != entry[f]) fail(409, "migration_document_mismatch", std::string("The document differs from the manifest: ") + f);
    auto existing = tx.exec_params(
        "SELECT upload_id::text, status, response, metadata FROM uploads WHERE account_id = $1 AND migration_id = $2 AND migration_source_key = $3",
        acct.id, m.id, key);
    if (!existing.empty() && existing[0][1].as<std::string>() == "finalized") {
        tx.commit();
        return ok({{"document", Json::parse(existing[0][2].as<std::string>())["document"]}});
    }
    if (m.status != "started" && m.status != "uploading") fail(409, "migration_not_open", "The migration takes no more documents.");
    std::string upload_id;
    Json meta;
    if (!existing.empty()) {
        upload_id = existing[0][0].as<std::string>();
        meta = Json::parse(existing[0][3].as<std::string>());
    } else {
        Json input = b;
        if (entry["scope"] == "client") {
            auto mapped = tx.exec_params("SELECT entity_id::text FROM staged_records WHERE account_id = $1 AND migration_id = $2 AND entity = 'client' "
                                         "AND legacy_source_key = $3",
                                         acct.id, m.id, entry["client_legacy_source_key"].get<std::string>());
            auto given = b.contains("client_id") && b["client_id"].is_string() ? parse_uuid(b["client_id"].get<std::string>()) : std::nullopt;
            if (mapped.empty() || !given || *given != mapped[0][0].as<std::string>())
                fail(422, "reference_invalid", "client_id is not the client this migration uploaded for the document.");
        } else {
            input.erase("client_id");
        }
        meta = document_metadata(input);
        upload_id = crypto::uuid4();
        tx.exec_params("INSERT INTO uploads (upload_id, account_id, metadata, object_key, status, created_us, migration_id, migration_source_key) "
                       "VALUES ($1, $2, $3, $4, 'pending', $5, $6, $7)",
                       upload_id, acct.id, meta.dump(), acct.id + "/" + upload_id, now_us(), m.id, key);
    }
    tx.commit();
    std::string expires;
    Json form = signed_form(s, acct.id, upload_id, meta, &expires);
    return ok({{"upload_id", upload_id}, {"upload", form}, {"expires_at", expires}});
}

web::Response document_finalize(Service& s, web::Request& req) {
    Account who = s.authenticate(req);
    Json b = body_object(req);
    check_contract(b, 1);
    const std::string key = req_string(b, "migration_source_key", 1000);
    auto uid = parse_uuid(req.view_arg("upload_id"));
    auto conn = s.pool().get();
    pqxx::work tx(*conn);
    Account acct = s.lock_account(tx, who.id);
    Migration m = load(s, tx, acct, b);
    if (!uid) fail(404, "not_found", "No such upload.");
    auto rows = tx.exec_params(
        "SELECT status, response, metadata, object_key FROM uploads WHERE account_id = $1 AND upload_id = $2 AND migration_id = $3 AND migration_source_key = $4",
        acct.id, *uid, m.id, key);
    if (rows.empty()) fail(404, "not_found", "No such upload.");
    if (rows[0][0].as<std::string>() == "finalized") {
        tx.commit();
        return ok({{"document", Json::parse(rows[0][1].as<std::string>())["document"]}});
    }
    if (rows[0][0].as<std::string>() != "uploaded" || !s.storage().exists(rows[0][3].as<std::string>()))
        fail(409, "upload_incomplete", "The file has not been stored yet.");
    // Staged: the record itself is published with the others when the migration is verified.
    const Json meta = Json::parse(rows[0][2].as<std::string>());
    const std::string doc_id = crypto::uuid4();
    Json doc = {{"entity_id", doc_id}, {"version", 1}, {"scope", meta["scope"]}, {"category", meta["category"]}, {"title", meta["title"]},
                {"original_filename", meta["original_filename"]}, {"content_type", meta["content_type"]}, {"size_bytes", meta["size_bytes"]},
                {"sha256_hex", meta["sha256_hex"]}, {"storage_status", "ready"}, {"uploaded_at", time_text(now_us())},
                {"client_id", meta["client_id"]}};
    Json body = {{"document", doc}};
    tx.exec_params("UPDATE uploads SET status = 'finalized', response = $2, document_id = $3 WHERE upload_id = $1", *uid, body.dump(), doc_id);
    tx.commit();
    return ok(body);
}

}  // namespace

void register_migration_routes(Service& s) {
    s.add_route("POST", "/v1/migration/start", start);
    s.add_route("POST", "/v1/migration/batch", batch);
    s.add_route("POST", "/v1/migration/verify", verify);
    s.add_route("POST", "/v1/migration/commit", commit);
    s.add_route("POST", "/v1/migration/documents/uploads", document_initiate);
    s.add_route("POST", "/v1/migration/documents/uploads/<upload_id>/finalize", document_finalize);
}

}  // namespace cloud
