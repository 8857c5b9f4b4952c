// Documents: the signed storage form over HTTPS, finalising into records, logos and deletes.
#include <fstream>

#include "cloud_fixture.hpp"
#include "common/crypto.hpp"

using namespace cloud_test;
namespace cc = cloud_client;

namespace {

struct Doc {
    std::string path, bytes, sha;
};

Doc file_with(const std::string& bytes) {
    Doc d{(running().dir() / ("f-" + crypto::to_hex(crypto::random_bytes(4)))).string(), bytes, crypto::sha256_hex(bytes)};
    std::ofstream(d.path, std::ios::binary) << bytes;
    return d;
}

Json logo_meta(const Doc& f) {
    return {{"scope", "practice"}, {"category", "practice_logo"}, {"title", "Logo"}, {"original_filename", "logo.png"},
            {"content_type", "image/png"}, {"size_bytes", f.bytes.size()}, {"sha256_hex", f.sha}};
}

struct Fixture {
    Session s = new_account();
    Device d = acquire(s);
    std::string practice_id;
    Fixture() { practice_id = mutate_ok(s, d, Json::array({create("practice", "p", {{"name", "Clinic"}})}))["results"][0]["entity_id"]; }
    Json upload_logo(const Doc& f) {
        auto init = cc::initiate_document_upload(s.token, crypto::uuid4(), d.id, d.generation, logo_meta(f));
        EXPECT_EQ(init.status, 200) << init.data.dump();
        auto put = cc::upload_presigned_post(init.data["upload"], f.path);
        EXPECT_EQ(put.status, 204) << put.data.dump();
        auto fin = cc::finalize_document_upload(s.token, init.data["upload_id"], crypto::uuid4(), d.id, d.generation);
        EXPECT_EQ(fin.status, 200) << fin.data.dump();
        return fin.data;
    }
};

TEST(Documents, LogoUploadReplacesTheOldOneAndPointsThePracticeAtIt) {
    running();
    Fixture fx;
    Json first = fx.upload_logo(file_with("first logo bytes"));
    EXPECT_EQ(first["document"]["storage_status"], "ready");
    EXPECT_EQ(first["document"]["version"], 1);
    EXPECT_TRUE(first["document"]["client_id"].is_null());
    Json second = fx.upload_logo(file_with("second logo"));
    Json feed = all_changes(fx.s, fx.d);
    // practice create, logo 1 create, practice update, then: old logo delete, new create, practice update.
    ASSERT_EQ(feed.size(), 6u);
    EXPECT_EQ(feed[3]["action"], "delete");
    EXPECT_EQ(feed[3]["entity_id"], first["document"]["entity_id"]);
    EXPECT_EQ(feed[4]["entity_id"], second["document"]["entity_id"]);
    EXPECT_EQ(feed[5]["data"]["logo_document_id"], second["document"]["entity_id"]);
    EXPECT_EQ(second["next_cursor"], 6);

    // The device cannot set the logo itself.
    mutate_ok(fx.s, fx.d, Json::array({update("practice", fx.practice_id, 3, {{"name", "Clinic 2"}, {"logo_document_id", nullptr}})}));
    EXPECT_EQ(all_changes(fx.s, fx.d, 6)[0]["data"]["logo_document_id"], second["document"]["entity_id"]);

    // Deleting the logo clears the practice's pointer, and an older logo never comes back.
    auto del = cc::delete_document(fx.s.token, second["document"]["entity_id"], crypto::uuid4(), fx.d.id, fx.d.generation, 1);
    ASSERT_EQ(del.status, 200) << del.data.dump();
    Json after = all_changes(fx.s, fx.d, 7);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0]["action"], "delete");
    EXPECT_TRUE(after[1]["data"]["logo_document_id"].is_null());
    EXPECT_EQ(sql("SELECT count(*) FROM records WHERE account_id = '" + fx.s.account_id +
                  "' AND entity = 'client_document' AND deleted_at IS NULL")[0][0], "0");
    EXPECT_EQ(sql("SELECT count(*) FROM purge_queue WHERE account_id = '" + fx.s.account_id + "'")[0][0], "1");
    EXPECT_EQ(error_of(cc::delete_document(fx.s.token, second["document"]["entity_id"], crypto::uuid4(), fx.d.id, fx.d.generation, 2)),
              "not_found");
}

TEST(Documents, RepeatsReplayAndOrderMatters) {
    running();
    Fixture fx;
    Doc f = file_with("report");
    const std::string op = crypto::uuid4();
    auto a = cc::initiate_document_upload(fx.s.token, op, fx.d.id, fx.d.generation, logo_meta(f));
    auto b = cc::initiate_document_upload(fx.s.token, op, fx.d.id, fx.d.generation, logo_meta(f));
    EXPECT_EQ(a.data["upload_id"], b.data["upload_id"]);
    EXPECT_TRUE(b.data["upload"].is_object());
    const std::string id = a.data["upload_id"];
    EXPECT_EQ(error_of(cc::finalize_document_upload(fx.s.token, id, crypto::uuid4(), fx.d.id, fx.d.generation)), "upload_incomplete");
    ASSERT_EQ(cc::upload_presigned_post(b.data["upload"], f.path).status, 204);
    EXPECT_EQ(cc::upload_presigned_post(b.data["upload"], f.path).status, 204);  // the same bytes again
    const std::string fin_op = crypto::uuid4();
    auto fin1 = cc::finalize_document_upload(fx.s.token, id, fin_op, fx.d.id, fx.d.generation);
    auto fin2 = cc::finalize_document_upload(fx.s.token, id, crypto::uuid4(), fx.d.id, fx.d.generation);
    ASSERT_EQ(fin1.status, 200);
    EXPECT_EQ(fin2.data["document"], fin1.data["document"]);
    EXPECT_EQ(all_changes(fx.s, fx.d).size(), 3u);

    // One finalize's operation id sent for another upload is a different request, not a replay
    // of the first document.
    Doc g = file_with("second report");
    auto other = cc::initiate_document_upload(fx.s.token, crypto::uuid4(), fx.d.id, fx.d.generation, logo_meta(g));
    ASSERT_EQ(cc::upload_presigned_post(other.data["upload"], g.path).status, 204);
    auto reused = cc::finalize_document_upload(fx.s.token, other.data["upload_id"], fin_op, fx.d.id, fx.d.generation);
    EXPECT_EQ(reused.status, 409);
    EXPECT_EQ(error_of(reused), "operation_id_reused");
    EXPECT_EQ(sql("SELECT status FROM uploads WHERE upload_id = '" + other.data["upload_id"].get<std::string>() + "'")[0][0], "uploaded");
    auto own = cc::finalize_document_upload(fx.s.token, other.data["upload_id"], crypto::uuid4(), fx.d.id, fx.d.generation);
    ASSERT_EQ(own.status, 200);
    EXPECT_NE(own.data["document"]["entity_id"], fin1.data["document"]["entity_id"]);
}

TEST(Documents, MetadataAndPracticeChecks) {
    running();
    Session s = new_account();
    Device d = acquire(s);
    Doc f = file_with("x");
    EXPECT_EQ(error_of(cc::initiate_document_upload(s.token, crypto::uuid4(), d.id, d.generation, logo_meta(f))), "practice_record_missing");
    auto with = [&](const char* k, Json v) {
        Json m = logo_meta(f);
        m[k] = v;
        return cc::initiate_document_upload(s.token, crypto::uuid4(), d.id, d.generation, m);
    };
    struct Case {
        const char* field;
        Json value;
    } cases[] = {
        {"content_type", "application/pdf"}, {"size_bytes", 0}, {"size_bytes", 26214401}, {"size_bytes", "5"},
        {"sha256_hex", std::string(64, 'A')}, {"original_filename", "a/b.png"}, {"original_filename", "a\nb.png"},
        {"original_filename", ""}, {"title", std::string(201, 't')}, {"category", "medical_report"}, {"scope", "elsewhere"},
    };
    for (const auto& c : cases) {
        auto r = with(c.field, c.value);
        EXPECT_EQ(r.status, 422) << c.field << " " << c.value.dump();
        EXPECT_EQ(error_of(r), "validation_failed") << c.field;
    }
}

TEST(Documents, StorageRefusesForgedExpiredAndMismatchedForms) {
    running();
    Fixture fx;
    Doc f = file_with("the real bytes");
    auto init = cc::initiate_document_upload(fx.s.token, crypto::uuid4(), fx.d.id, fx.d.generation, logo_meta(f));
    ASSERT_EQ(init.status, 200);
    const Json form = init.data["upload"];
    EXPECT_EQ(form["url"].get<std::string>().rfind("https://", 0), 0u);
    std::vector<std::string> order;
    for (auto it = form["fields"].begin(); it != form["fields"].end(); ++it) order.push_back(it.key());
    EXPECT_EQ(order, (std::vector<std::string>{"key", "policy", "signature", "Content-Type"}));

    auto tampered = [&](const char* field, const std::string& value) {
        Json f2 = form;
        f2["fields"][field] = value;
        return cc::upload_presigned_post(f2, f.path).status;
    };
    EXPECT_EQ(tampered("signature", std::string(64, '0')), 403);
    EXPECT_EQ(tampered("Content-Type", "image/jpeg"), 403);
    EXPECT_EQ(tampered("key", fx.s.account_id + "/" + crypto::uuid4()), 403);
    // Another account's form cannot write this upload: its policy names the other upload.
    Fixture other;
    auto theirs = cc::initiate_document_upload(other.s.token, crypto::uuid4(), other.d.id, other.d.generation, logo_meta(f));
    Json swapped = form;
    swapped["fields"] = theirs.data["upload"]["fields"];
    EXPECT_EQ(cc::upload_presigned_post(swapped, f.path).status, 403);
    // Wrong bytes of the right size, and bytes of another size.
    Doc same_size = file_with(std::string(f.bytes.size(), 'z'));
    EXPECT_EQ(cc::upload_presigned_post(form, same_size.path).status, 422);
    EXPECT_EQ(cc::upload_presigned_post(form, file_with("short").path).status, 422);
    EXPECT_EQ(cc::upload_presigned_post(form, file_with(std::string(200000, 'q')).path).status, 413);
    // Not https: refused before anything is sent.
    Json plain = form;
    plain["url"] = "http://127.0.0.1:1/storage";
    auto local = cc::upload_presigned_post(plain, f.path);
    EXPECT_EQ(local.status, 0);
    EXPECT_EQ(error_of(local), "invalid_upload_form");
    // The storage form is not taken over plain HTTP, unless our proxy says it arrived over TLS.
    const std::string path = "/storage/uploads/" + init.data["upload_id"].get<std::string>();
    cc::RequestOptions over_http;
    over_http.raw_body = cc::presigned_body(form["fields"], "b0undary", f.bytes);
    over_http.headers["Content-Type"] = "multipart/form-data; boundary=b0undary";
    EXPECT_EQ(cc::request("POST", path, over_http).status, 404);
    EXPECT_EQ(sql("SELECT status FROM uploads WHERE upload_id = '" + init.data["upload_id"].get<std::string>() + "'")[0][0], "pending");
    over_http.headers["X-Forwarded-Proto"] = "https";
    EXPECT_EQ(cc::request("POST", path, over_http).status, 204);
    sql("UPDATE uploads SET status = 'pending' WHERE upload_id = '" + init.data["upload_id"].get<std::string>() + "'");
    // An expired upload is refused too.
    sql("UPDATE uploads SET created_us = 0 WHERE upload_id = '" + init.data["upload_id"].get<std::string>() + "'");
    EXPECT_EQ(cc::upload_presigned_post(form, f.path).status, 403);
}

TEST(Documents, DeletingAClientTakesItsDocumentsAlong) {
    running();
    Session s = new_account();
    Device d = acquire(s);
    const std::string cid = mutate_ok(s, d, Json::array({create("client", "c", {{"name", "A"}})}))["results"][0]["entity_id"];
    Doc f = file_with("%PDF-1.4 report");
    auto init = cc::initiate_document_upload(s.token, crypto::uuid4(), d.id, d.generation,
                                             {{"scope", "client"}, {"category", "medical_report"}, {"title", "Blood test"},
                                              {"original_filename", "blood.pdf"}, {"content_type", "application/pdf"},
                                              {"size_bytes", f.bytes.size()}, {"sha256_hex", f.sha}, {"client_id", cid}});
    ASSERT_EQ(init.status, 200) << init.data.dump();
    ASSERT_EQ(cc::upload_presigned_post(init.data["upload"], f.path).status, 204);
    auto fin = cc::finalize_document_upload(s.token, init.data["upload_id"], crypto::uuid4(), d.id, d.generation);
    ASSERT_EQ(fin.status, 200);
    EXPECT_EQ(fin.data["document"]["client_id"], cid);
    Json del = mutate_ok(s, d, Json::array({remove("client", cid, 1)}));
    Json feed = all_changes(s, d, 2);
    ASSERT_EQ(feed.size(), 2u);
    EXPECT_EQ(feed[0]["entity"], "client_document");
    EXPECT_EQ(feed[0]["action"], "delete");
    EXPECT_EQ(feed[1]["entity"], "client");
}

}  // namespace

TEST(Documents, ContentIsServedOnlyForTheAccountsOwnLiveDocument) {
    running();
    Fixture fx;
    const Doc f = file_with("logo bytes for another device");
    const std::string id = fx.upload_logo(f)["document"]["entity_id"];
    auto got = cc::download_document(fx.s.token, id);
    ASSERT_EQ(got.status, 200);
    EXPECT_TRUE(got.raw);
    EXPECT_EQ(got.data.get<std::string>(), f.bytes);

    const Session stranger = new_account();
    EXPECT_EQ(error_of(cc::download_document(stranger.token, id)), "not_found");
    EXPECT_EQ(cc::download_document("not-a-token", id).status, 401);
    EXPECT_EQ(error_of(cc::download_document(fx.s.token, "not-a-uuid")), "not_found");
    ASSERT_EQ(cc::delete_document(fx.s.token, id, crypto::uuid4(), fx.d.id, fx.d.generation, 1).status, 200);
    EXPECT_EQ(error_of(cc::download_document(fx.s.token, id)), "not_found");
}
