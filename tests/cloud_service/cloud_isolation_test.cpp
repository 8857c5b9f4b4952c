// Every id of another account behaves as unknown.
#include "cloud_fixture.hpp"
#include "common/crypto.hpp"

using namespace cloud_test;
namespace cc = cloud_client;

namespace {

TEST(Isolation, AnotherAccountsIdsAreUnknownEverywhere) {
    running();
    Session a = new_account();
    Device ad = acquire(a);
    Json made = mutate_ok(a, ad,
                          Json::array({create("practice", "p", {{"name", "A's clinic"}}), create("client", "c", {{"name", "A's client"}}),
                                       create("diet_plan", "dp", {{"client_id", temp_ref("c")}})}));
    const std::string a_client = made["results"][1]["entity_id"], a_plan = made["results"][2]["entity_id"];
    auto up = cc::initiate_document_upload(a.token, crypto::uuid4(), ad.id, ad.generation,
                                           {{"scope", "client"}, {"category", "medical_report"}, {"title", "Report"},
                                            {"original_filename", "r.pdf"}, {"content_type", "application/pdf"}, {"size_bytes", 4},
                                            {"sha256_hex", std::string(64, 'b')}, {"client_id", a_client}});
    ASSERT_EQ(up.status, 200) << up.data.dump();
    const std::string a_upload = up.data["upload_id"];
    const Json a_before = sql("SELECT head_cursor, lease_counter FROM accounts WHERE id = '" + a.account_id + "'");

    Session b = new_account();
    Device bd = acquire(b);
    auto mut = [&](Json m) { return cc::mutate_records(b.token, crypto::uuid4(), bd.id, bd.generation, Json::array({m})); };
    struct Case {
        const char* what;
        cc::Result r;
        int status;
        const char* code;
    } cases[] = {
        {"update", mut(update("client", a_client, 1, {{"name", "x"}})), 404, "not_found"},
        {"delete", mut(remove("client", a_client, 1)), 404, "not_found"},
        {"parent reference", mut(create("diet_plan", "t", {{"client_id", a_client}})), 422, "reference_invalid"},
        {"nested reference", mut(create("plan_meal", "t", {{"diet_plan_id", a_plan}, {"food_ref", ref("dish", a_client)}})), 422, "reference_invalid"},
        {"finalize", cc::finalize_document_upload(b.token, a_upload, crypto::uuid4(), bd.id, bd.generation), 404, "not_found"},
        {"document delete", cc::delete_document(b.token, a_client, crypto::uuid4(), bd.id, bd.generation, 1), 404, "not_found"},
        {"document for A's client",
         cc::initiate_document_upload(b.token, crypto::uuid4(), bd.id, bd.generation,
                                      {{"scope", "client"}, {"category", "medical_report"}, {"title", "R"}, {"original_filename", "r.pdf"},
                                       {"content_type", "application/pdf"}, {"size_bytes", 4}, {"sha256_hex", std::string(64, 'b')},
                                       {"client_id", a_client}}),
         422, "validation_failed"},
        {"A's device id under B", cc::heartbeat_device(b.token, ad.id, ad.generation, false), 409, "device_in_use"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.r.status, c.status) << c.what << " " << c.r.data.dump();
        EXPECT_EQ(error_of(c.r), c.code) << c.what;
    }
    // B's own views never show A's records; A's cursors and lease are untouched.
    EXPECT_TRUE(all_changes(b, bd).empty());
    EXPECT_TRUE(cc::record_bootstrap(b.token, bd.id, bd.generation).data["records"].empty());
    EXPECT_EQ(cc::sync_status(b.token).data["has_data"], false);
    EXPECT_EQ(sql("SELECT head_cursor, lease_counter FROM accounts WHERE id = '" + a.account_id + "'"), a_before);
    EXPECT_EQ(cc::heartbeat_device(a.token, ad.id, ad.generation, false).status, 200);
}

}  // namespace
