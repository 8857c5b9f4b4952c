// A small record migration from start to commit, with its refusals.
#include <fstream>

#include "cloud_fixture.hpp"
#include "cloud_service/records.hpp"
#include "common/canonical_json.hpp"
#include "common/crypto.hpp"

using namespace cloud_test;
namespace cc = cloud_client;

namespace {

Json rec(const std::string& key, Json data) {
    return {{"legacy_source_key", key}, {"source_hash", crypto::sha256_hex(canonical_json::dump(data))}, {"data", data}};
}
Json mig_ref(const std::string& entity, const std::string& key) {
    return {{"scope", "migration"}, {"entity", entity}, {"legacy_source_key", key}};
}

struct Plan {
    Json practice = Json::array({rec("practice:1", {{"name", "Clinic"}})});
    Json clients_a = Json::array({rec("client:1", {{"name", "Asha"}})});
    Json clients_b = Json::array({rec("client:2", {{"name", "Ravi"}, {"medical_conditions", {"Diabetes"}}})});
    Json plans = Json::array({rec("diet_plan:1", {{"client_id", mig_ref("client", "client:1")}, {"name", "Week 1"}})});
    std::string report = "%PDF-1.4 lab report";
    bool earlier_release = false;  // a device that knows only the first release's kinds
    bool counted(const cloud::records::Kind& k) const {
        return earlier_release ? cloud::records::manifest_must_count(k) : cloud::records::is_record_kind(k);
    }
    Json document() const {
        return {{"legacy_source_key", "doc:1"}, {"scope", "client"}, {"category", "medical_report"}, {"title", "Lab"},
                {"original_filename", "lab.pdf"}, {"content_type", "application/pdf"}, {"size_bytes", report.size()},
                {"sha256_hex", crypto::sha256_hex(report)}, {"client_legacy_source_key", "client:1"}};
    }
    Json counts() const {
        Json c = Json::object();
        for (const auto& k : cloud::records::KINDS)
            if (counted(k)) c[k.name] = 0;
        c["practice"] = 1;
        c["client"] = 2;
        c["diet_plan"] = 1;
        return c;
    }
    std::string fingerprint() const {
        Json logical = Json::object();
        for (const auto& k : cloud::records::KINDS)
            if (counted(k)) logical[k.name] = Json::array();
        for (const auto& r : practice) logical["practice"].push_back(r);
        for (const auto& r : clients_a) logical["client"].push_back(r);
        for (const auto& r : clients_b) logical["client"].push_back(r);
        for (const auto& r : plans) logical["diet_plan"].push_back(r);
        return crypto::sha256_hex(canonical_json::dump(logical));
    }
    Json manifest(const std::string& id, const Device& d) const {
        return {{"contract_version", 2}, {"migration_id", id}, {"device_id", d.id}, {"schema_fingerprint", std::string(64, 'a')},
                {"logical_fingerprint", fingerprint()}, {"expected_counts", counts()}, {"documents", Json::array({document()})},
                {"legacy_blob", nullptr}, {"backup_confirmed", true}};
    }
};

cc::Result chunk(const Session& s, const Device& d, const std::string& mid, const std::string& entity, int batch, int index, bool last,
                 const Json& records, std::string op = "") {
    if (op.empty()) op = entity + ":" + std::to_string(index);
    return cc::upload_record_migration_batch(s.token, mid, op, d.id, d.generation, batch, entity, index, last, records);
}

TEST(Migration, EndToEndWithItsRefusals) {
    running();
    Session s = new_account();
    Device d = acquire(s);
    Plan p;
    const std::string mid = crypto::uuid4();
    auto start = cc::start_record_migration(s.token, p.manifest(mid, d), d.generation);
    ASSERT_EQ(start.status, 200) << start.data.dump();
    EXPECT_EQ(start.data["status"], "started");
    // Resuming with the same manifest is fine; another manifest under the id is not.
    EXPECT_EQ(cc::start_record_migration(s.token, p.manifest(mid, d), d.generation).status, 200);
    Json changed = p.manifest(mid, d);
    changed["schema_fingerprint"] = std::string(64, 'b');
    EXPECT_EQ(error_of(cc::start_record_migration(s.token, changed, d.generation)), "migration_manifest_changed");
    EXPECT_EQ(error_of(cc::start_record_migration(s.token, p.manifest(crypto::uuid4(), d), d.generation)), "migration_in_progress");
    // The account is frozen while the migration is open.
    EXPECT_EQ(error_of(cc::mutate_records(s.token, crypto::uuid4(), d.id, d.generation, Json::array({create("client", "x", {{"name", "x"}})}))),
              "migration_in_progress");

    EXPECT_EQ(error_of(chunk(s, d, mid, "client", 2, 0, false, p.clients_a)), "chunk_out_of_order");

    ASSERT_EQ(chunk(s, d, mid, "practice", 1, 0, true, p.practice).status, 200);
    auto a = chunk(s, d, mid, "client", 2, 0, false, p.clients_a);
    ASSERT_EQ(a.status, 200) << a.data.dump();
    EXPECT_EQ(a.data["uploaded_count"], 1);
    EXPECT_EQ(a.data["entity_complete"], false);
    EXPECT_EQ(chunk(s, d, mid, "client", 2, 0, false, p.clients_a).data["mappings"], a.data["mappings"]);  // a replay
    EXPECT_EQ(error_of(chunk(s, d, mid, "client", 2, 0, false, p.clients_b)), "migration_chunk_changed");
    Json too_many = Json::array({p.clients_b[0], rec("client:3", {{"name", "Extra"}})});
    EXPECT_EQ(error_of(chunk(s, d, mid, "client", 2, 1, true, too_many)), "migration_count_mismatch");
    Json bad_hash = p.clients_b;
    bad_hash[0]["source_hash"] = std::string(64, '0');
    EXPECT_EQ(error_of(chunk(s, d, mid, "client", 2, 1, true, bad_hash)), "validation_failed");
    auto b = chunk(s, d, mid, "client", 2, 1, true, p.clients_b);
    ASSERT_EQ(b.status, 200) << b.data.dump();
    EXPECT_EQ(b.data["entity_complete"], true);
    EXPECT_EQ(error_of(chunk(s, d, mid, "diet_plan", 3, 0, true, Json::array({rec("diet_plan:x", {{"client_id", mig_ref("client", "nobody")}})}))),
              "reference_invalid");
    ASSERT_EQ(chunk(s, d, mid, "diet_plan", 3, 0, true, p.plans).status, 200);

    EXPECT_EQ(error_of(cc::verify_record_migration(s.token, mid, d.id, d.generation)), "documents_incomplete");
    // The document, for the client the migration mapped.
    const std::string client1 = a.data["mappings"][0]["entity_id"];
    Json meta = p.document();
    meta.erase("legacy_source_key");
    meta.erase("client_legacy_source_key");
    meta["operation_id"] = crypto::uuid4();
    meta["device_id"] = d.id;
    Json wrong = meta;
    wrong["client_id"] = b.data["mappings"][0]["entity_id"];
    EXPECT_EQ(error_of(cc::initiate_migration_document(s.token, mid, "doc:1", d.generation, wrong)), "reference_invalid");
    meta["client_id"] = client1;
    Json tampered = meta;
    tampered["title"] = "Other";
    EXPECT_EQ(error_of(cc::initiate_migration_document(s.token, mid, "doc:1", d.generation, tampered)), "migration_document_mismatch");
    auto up = cc::initiate_migration_document(s.token, mid, "doc:1", d.generation, meta);
    ASSERT_EQ(up.status, 200) << up.data.dump();
    EXPECT_EQ(cc::initiate_migration_document(s.token, mid, "doc:1", d.generation, meta).data["upload_id"], up.data["upload_id"]);
    const std::string file = (running().dir() / "lab.pdf").string();
    std::ofstream(file, std::ios::binary) << p.report;
    ASSERT_EQ(cc::upload_presigned_post(up.data["upload"], file).status, 204);
    auto fin = cc::finalize_migration_document(s.token, mid, "doc:1", up.data["upload_id"], crypto::uuid4(), d.id, d.generation);
    ASSERT_EQ(fin.status, 200) << fin.data.dump();
    EXPECT_EQ(cc::initiate_migration_document(s.token, mid, "doc:1", d.generation, meta).data["document"], fin.data["document"]);

    auto ver = cc::verify_record_migration(s.token, mid, d.id, d.generation);
    ASSERT_EQ(ver.status, 200) << ver.data.dump();
    const long long initial = ver.data["initial_cursor"];
    EXPECT_EQ(initial, 5);
    EXPECT_EQ(cc::verify_record_migration(s.token, mid, d.id, d.generation).data["initial_cursor"], initial);
    // After verify, only replays of chunks are served.
    EXPECT_EQ(chunk(s, d, mid, "diet_plan", 3, 0, true, p.plans).status, 200);

    auto boot = cc::record_bootstrap(s.token, d.id, d.generation, 0, 250, initial);
    ASSERT_EQ(boot.status, 200);
    std::map<std::string, int> per_kind;
    for (const auto& r : boot.data["records"]) per_kind[r["entity"]]++;
    EXPECT_EQ(per_kind, (std::map<std::string, int>{{"practice", 1}, {"client", 2}, {"diet_plan", 1}, {"client_document", 1}}));
    for (const auto& r : boot.data["records"]) {
        if (r["entity"] == "diet_plan") EXPECT_EQ(r["data"]["client_id"], client1);
        if (r["entity"] == "client_document") EXPECT_EQ(r["data"]["client_id"], client1);
    }
    EXPECT_EQ(sql("SELECT count(*) FROM records WHERE account_id = '" + s.account_id + "' AND data LIKE '%\"migration\"%'")[0][0], "0");

    EXPECT_EQ(error_of(cc::commit_record_migration(s.token, mid, d.id, d.generation, initial - 1, p.counts())), "cursor_mismatch");
    Json counts = p.counts();
    counts["client"] = 1;
    EXPECT_EQ(error_of(cc::commit_record_migration(s.token, mid, d.id, d.generation, initial, counts)), "migration_count_mismatch");
    auto done = cc::commit_record_migration(s.token, mid, d.id, d.generation, initial, p.counts());
    ASSERT_EQ(done.status, 200) << done.data.dump();
    EXPECT_EQ(done.data["status"], "committed");
    EXPECT_EQ(cc::commit_record_migration(s.token, mid, d.id, d.generation, initial, p.counts()).status, 200);
    // The freeze is over; another migration finds the account taken; the archive stays closed.
    mutate_ok(s, d, Json::array({create("client", "x", {{"name", "After"}})}));
    EXPECT_EQ(error_of(cc::start_record_migration(s.token, p.manifest(crypto::uuid4(), d), d.generation)), "account_not_empty");
    EXPECT_EQ(error_of(cc::sync_upload(s.token, "PK")), "invalid_archive");
}

// A device of an earlier release neither counts nor fingerprints the kinds added since.
TEST(Migration, AManifestWithoutTheKindsAddedSinceStillVerifies) {
    running();
    Session s = new_account();
    Device d = acquire(s);
    Plan p;
    p.earlier_release = true;
    const std::string mid = crypto::uuid4();
    Json m = p.manifest(mid, d);
    m["documents"] = Json::array();
    ASSERT_FALSE(m["expected_counts"].contains("plan_template"));
    auto start = cc::start_record_migration(s.token, m, d.generation);
    ASSERT_EQ(start.status, 200) << start.data.dump();
    ASSERT_EQ(chunk(s, d, mid, "practice", 1, 0, true, p.practice).status, 200);
    ASSERT_EQ(chunk(s, d, mid, "client", 2, 0, false, p.clients_a).status, 200);
    ASSERT_EQ(chunk(s, d, mid, "client", 2, 1, true, p.clients_b).status, 200);
    ASSERT_EQ(chunk(s, d, mid, "diet_plan", 3, 0, true, p.plans).status, 200);
    auto ver = cc::verify_record_migration(s.token, mid, d.id, d.generation);
    EXPECT_EQ(ver.status, 200) << ver.data.dump();
}

TEST(Migration, ManifestShapeAndDeviceChecks) {
    running();
    Session s = new_account();
    Device d = acquire(s);
    Plan p;
    const std::string mid = crypto::uuid4();
    struct Case {
        const char* what;
        const char* field;
        Json value;
    } cases[] = {
        {"short fingerprint", "logical_fingerprint", "abc"},
        {"counts missing a kind", "expected_counts", Json{{"practice", 1}}},
        {"backup not confirmed", "backup_confirmed", false},
        {"not a v4 id", "migration_id", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
        {"documents not a list", "documents", Json::object()},
    };
    for (const auto& c : cases) {
        Json m = p.manifest(mid, d);
        m[c.field] = c.value;
        EXPECT_EQ(error_of(cc::start_record_migration(s.token, m, d.generation)), "invalid_request") << c.what;
    }
    for (const Json& scope : {Json(7), Json::object(), Json::array(), Json(true), Json(nullptr)}) {
        Json m = p.manifest(mid, d);
        m["documents"][0]["scope"] = scope;
        auto r = cc::start_record_migration(s.token, m, d.generation);
        EXPECT_EQ(r.status, 400) << scope.dump();
        EXPECT_EQ(error_of(r), "invalid_request") << scope.dump();
    }
    Json m = p.manifest(mid, d);
    m["legacy_blob"] = {{"version", 1}, {"checksum", std::string(64, 'c')}};
    EXPECT_EQ(error_of(cc::start_record_migration(s.token, m, d.generation)), "legacy_blob_changed");
    ASSERT_EQ(cc::start_record_migration(s.token, p.manifest(mid, d), d.generation).status, 200);
    // Another device of the account, once it holds the lease, is not this migration's device.
    Device other{new_device_id(), 0};
    other.generation = cc::takeover_device(s.token, other.id, "Other", "p", "1").data["lease_generation"].get<long long>();
    EXPECT_EQ(error_of(cc::verify_record_migration(s.token, mid, other.id, other.generation)), "migration_device_mismatch");
    EXPECT_EQ(error_of(cc::verify_record_migration(s.token, mid, d.id, d.generation)), "device_in_use");
    // Under another account the migration does not exist.
    Session b = new_account();
    Device bd = acquire(b);
    EXPECT_EQ(error_of(cc::verify_record_migration(b.token, mid, bd.id, bd.generation)), "not_found");
}

TEST(Migration, DuplicateUniqueKeysAreRefusedAtUpload) {
    running();
    Session s = new_account();
    Device d = acquire(s);
    Plan p;
    Json slots = Json::array({rec("slot:1", {{"slot_key", "breakfast"}}), rec("slot:2", {{"slot_key", "breakfast"}})});
    Json m = p.manifest(crypto::uuid4(), d);
    m["expected_counts"]["meal_slot"] = 2;
    ASSERT_EQ(cc::start_record_migration(s.token, m, d.generation).status, 200);
    const std::string mid = m["migration_id"];
    ASSERT_EQ(chunk(s, d, mid, "practice", 1, 0, true, p.practice).status, 200);
    EXPECT_EQ(error_of(chunk(s, d, mid, "meal_slot", 1, 0, true, slots)), "duplicate_record");
    ASSERT_EQ(chunk(s, d, mid, "meal_slot", 1, 0, false, Json::array({slots[0]})).status, 200);
    EXPECT_EQ(error_of(chunk(s, d, mid, "meal_slot", 1, 1, true, Json::array({slots[1]}))), "duplicate_record");
}

}  // namespace
