// Record writes: their rules, references, versions and exactly-once application.
#include <thread>

#include "cloud_fixture.hpp"
#include "common/canonical_json.hpp"
#include "common/crypto.hpp"

using namespace cloud_test;
namespace cc = cloud_client;

namespace {

struct Account {
    Session s = new_account();
    Device d = acquire(s);
};

long long head(const Session& s) { return std::stoll(sql("SELECT head_cursor FROM accounts WHERE id = '" + s.account_id + "'")[0][0].get<std::string>()); }

TEST(Mutations, CreatesWithOperationReferencesAreRewrittenAndStored) {
    running();
    Account a;
    Json r = mutate_ok(a.s, a.d,
                       Json::array({create("client", "c", {{"name", "Asha"}}),
                                    create("diet_plan", "p", {{"client_id", temp_ref("c")}, {"name", "Week 1"}, {"day_labels", {"Mon"}}}),
                                    create("custom_dish", "dish", {{"name", "Poha"}, {"recipe_ref", nullptr}, {"ingredient_ref", nullptr}}),
                                    create("plan_meal", "m", {{"diet_plan_id", temp_ref("p")}, {"food_ref", temp_ref("dish", "dish")},
                                                              {"servings", 1.5}, {"extra", {{"note", temp_ref("c", "client")}}}}),
                                    create("saved_meal", "sm", {{"items", {{{"food_ref", temp_ref("dish", "dish")}},
                                                                           {{"food_ref", {{"scope", "catalog"}, {"kind", "dish"}, {"catalog_key", "dish:poha:1"}}}}}}})}));
    ASSERT_EQ(r["results"].size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(r["results"][i]["index"], i);
        EXPECT_EQ(r["results"][i]["action"], "create");
        EXPECT_EQ(r["results"][i]["version"], 1);
        EXPECT_TRUE(r["results"][i]["entity_id"].get<std::string>()[14] == '4');
    }
    EXPECT_EQ(r["results"][1]["temp_id"], "p");
    EXPECT_EQ(r["next_cursor"], head(a.s));
    const std::string client_id = r["results"][0]["entity_id"], plan_id = r["results"][1]["entity_id"],
                      dish_id = r["results"][2]["entity_id"];
    Json feed = all_changes(a.s, a.d);
    ASSERT_EQ(feed.size(), 5u);
    const Json& meal = feed[3]["data"];
    EXPECT_EQ(canonical_json::dump(feed[4]["data"]["items"][0]["food_ref"]), canonical_json::dump(ref("dish", dish_id)));
    EXPECT_EQ(feed[4]["data"]["items"][1]["food_ref"]["catalog_key"], "dish:poha:1");
    EXPECT_EQ(meal["diet_plan_id"], plan_id);
    EXPECT_EQ(canonical_json::dump(meal["food_ref"]), canonical_json::dump(ref("dish", dish_id)));
    EXPECT_EQ(canonical_json::dump(meal["extra"]["note"]), canonical_json::dump(ref("client", client_id)));
    EXPECT_EQ(feed[1]["data"]["client_id"], client_id);
    // Nothing stored anywhere still names an operation.
    EXPECT_EQ(sql("SELECT count(*) FROM records WHERE account_id = '" + a.s.account_id + "' AND data LIKE '%\"operation\"%'")[0][0], "0");
}

TEST(Mutations, RuleViolationsAreRefusedWithTheirCodes) {
    running();
    Account a;
    Json base = mutate_ok(a.s, a.d,
                          Json::array({create("client", "c", {{"name", "Asha"}}), create("practice", "pr", {{"name", "Clinic"}}),
                                       create("meal_slot", "ms", {{"slot_key", "breakfast"}}),
                                       create("export_preset", "ep", {{"name", "Classic"}, {"config", Json::object()}}),
                                       create("diet_plan", "p", {{"client_id", temp_ref("c")}}),
                                       create("food_recall", "fr", {{"client_id", temp_ref("c")}}),
                                       create("food_display_name", "fn", {{"food_ref", {{"scope", "catalog"}, {"kind", "dish"}, {"catalog_key", "dish:indb:1"}}}, {"name", "Idli (soft)"}})}));
    const std::string client_id = base["results"][0]["entity_id"], slot_id = base["results"][2]["entity_id"],
                      plan_id = base["results"][4]["entity_id"], recall_id = base["results"][5]["entity_id"];
    Session other = new_account();
    Device od = acquire(other);
    const std::string foreign = mutate_ok(other, od, Json::array({create("client", "f", {{"name", "Other"}})}))["results"][0]["entity_id"];
    const Json catalog_dish = {{"scope", "catalog"}, {"kind", "dish"}, {"catalog_key", "dish:indb:1"}};
    std::string deep = "x";
    Json nest = deep;
    for (int i = 0; i < 40; ++i) nest = Json::array({nest});
    struct Case {
        const char* what;
        Json mutation;
        int status;
        const char* code;
    } cases[] = {
        {"unknown kind", create("planet", "t", Json::object()), 422, "validation_failed"},
        {"documents come only through uploads", create("client_document", "t", Json::object()), 422, "validation_failed"},
        {"unknown action", {{"entity", "client"}, {"action", "merge"}, {"entity_id", nullptr}, {"expected_version", 0}, {"data", {}}}, 422, "validation_failed"},
        {"create without temp id", create("client", "", {{"name", "x"}}), 422, "validation_failed"},
        {"data not an object", create("client", "t", Json::array()), 422, "validation_failed"},
        {"too deep", create("client", "t", {{"x", nest}}), 422, "validation_failed"},
        {"string too long", create("client", "t", {{"notes", std::string(100001, 'a')}}), 422, "validation_failed"},
        {"bad slot key", create("meal_slot", "t", {{"slot_key", "brunch"}}), 422, "validation_failed"},
        {"taken slot key", create("meal_slot", "t", {{"slot_key", "breakfast"}}), 409, "duplicate_record"},
        {"second practice", create("practice", "t", {{"name", "Again"}}), 409, "duplicate_record"},
        {"taken preset name", create("export_preset", "t", {{"name", "Classic"}, {"config", Json::object()}}), 409, "duplicate_record"},
        {"slot key changed", update("meal_slot", slot_id, 1, {{"slot_key", "lunch"}}), 422, "validation_failed"},
        {"slot deleted", remove("meal_slot", slot_id, 1), 422, "validation_failed"},
        {"medical conditions too many", create("client", "t", {{"medical_conditions", Json(std::vector<std::string>(31, "x"))}}), 422, "validation_failed"},
        {"medical condition blank", create("client", "t", {{"medical_conditions", {"  "}}}), 422, "validation_failed"},
        {"saved meal empty", create("saved_meal", "t", {{"items", Json::array()}}), 422, "validation_failed"},
        {"saved meal item without a food", create("saved_meal", "t", {{"items", {{{"food_ref", nullptr}}}}}), 422, "validation_failed"},
        {"saved meal food without scope", create("saved_meal", "t", {{"items", {{{"food_ref", {{"kind", "dish"}}}}}}}), 422, "reference_invalid"},
        {"saved meal food of an unknown scope",
         create("saved_meal", "t", {{"items", {{{"food_ref", {{"scope", "galaxy"}, {"kind", "dish"}, {"entity_id", client_id}}}}}}}), 422, "reference_invalid"},
        {"saved meal food kind not text", create("saved_meal", "t", {{"items", {{{"food_ref", {{"kind", 5}}}}}}}), 422, "reference_invalid"},
        {"saved meal food naming a client", create("saved_meal", "t", {{"items", {{{"food_ref", ref("dish", client_id)}}}}}), 422, "reference_invalid"},
        {"saved meal food of a catalog recipe",
         create("saved_meal", "t", {{"items", {{{"food_ref", {{"scope", "catalog"}, {"kind", "recipe"}, {"catalog_key", "recipe:poha:1"}}}}}}}), 422, "reference_invalid"},
        {"custom origin with key", create("custom_recipe", "t", {{"origin", "custom"}, {"base_catalog_key", "recipe:poha:1"}}), 422, "validation_failed"},
        {"override without key", create("custom_recipe", "t", {{"origin", "catalog_override"}, {"base_catalog_key", nullptr}}), 422, "validation_failed"},
        {"parent missing", create("diet_plan", "t", {{"name", "x"}}), 422, "validation_failed"},
        {"parent of another account", create("diet_plan", "t", {{"client_id", foreign}}), 422, "reference_invalid"},
        {"parent of the wrong kind", create("food_recall", "t", {{"client_id", slot_id}}), 422, "reference_invalid"},
        {"reference of the wrong kind", create("plan_meal", "t", {{"diet_plan_id", plan_id}, {"food_ref", ref("recipe", client_id)}}), 422, "reference_invalid"},
        {"reference naming a record of another kind", create("plan_meal", "t", {{"diet_plan_id", plan_id}, {"food_ref", ref("dish", client_id)}}), 422, "reference_invalid"},
        {"plan meal without a food", create("plan_meal", "t", {{"diet_plan_id", plan_id}}), 422, "validation_failed"},
        {"template without items", create("plan_template", "t", {{"name", "Week"}, {"days", 7}, {"items", "x"}}), 422, "validation_failed"},
        {"template without a name", create("plan_template", "t", {{"days", 7}, {"items", Json::array()}}), 422, "validation_failed"},
        {"template tags not texts", create("plan_template", "t", {{"name", "Week"}, {"days", 7}, {"items", Json::array()}, {"tags", {3}}}), 422, "validation_failed"},
        {"template food naming a client",
         create("plan_template", "t", {{"name", "Week"}, {"days", 7}, {"items", {{{"food_ref", ref("dish", client_id)}}}}}), 422, "reference_invalid"},
        {"template alternative without a food",
         create("plan_template", "t", {{"name", "Week"}, {"days", 7}, {"items", {{{"food_ref", nullptr}, {"alternatives", {{{"servings", 1}}}}}}}}), 422, "validation_failed"},
        {"saved meal alternative with alternatives of its own",
         create("saved_meal", "t", {{"items", {{{"food_ref", catalog_dish}, {"alternatives", {{{"food_ref", catalog_dish}, {"alternatives", Json::array()}}}}}}}}), 422, "validation_failed"},
        {"plan meal alternative with alternatives of its own",
         create("plan_meal", "t", {{"diet_plan_id", plan_id}, {"food_ref", catalog_dish}, {"alternatives", {{{"food_ref", catalog_dish}, {"alternatives", Json::array()}}}}}), 422, "validation_failed"},
        {"template alternative naming a client",
         create("plan_template", "t", {{"name", "Week"}, {"days", 7},
                                       {"items", {{{"food_ref", nullptr}, {"alternatives", {{{"food_ref", ref("dish", client_id)}}}}}}}}), 422, "reference_invalid"},
        {"unknown temp id", create("diet_plan", "t", {{"client_id", temp_ref("nope")}}), 422, "reference_invalid"},
        {"catalog key of another kind", create("custom_dish", "t", {{"recipe_ref", {{"scope", "catalog"}, {"kind", "recipe"}, {"catalog_key", "dish:poha:1"}}}}), 422, "reference_invalid"},
        {"food type mismatch", create("food_recall_entry", "t", {{"food_recall_id", recall_id}, {"food_type", "dish"},
                                                                  {"food_ref", {{"scope", "catalog"}, {"kind", "recipe"}, {"catalog_key", "recipe:poha:1"}}}}), 422, "validation_failed"},
        {"update of an unknown record", update("client", crypto::uuid4(), 1, {{"name", "x"}}), 404, "not_found"},
        {"update of another account's record", update("client", foreign, 1, {{"name", "x"}}), 404, "not_found"},
        {"update at a stale version", update("client", client_id, 7, {{"name", "x"}}), 409, "conflict"},
        {"update with the wrong kind", update("diet_plan", client_id, 1, {{"name", "x"}}), 404, "not_found"},
        {"food name without a name", create("food_display_name", "t", {{"food_ref", {{"scope", "catalog"}, {"kind", "dish"}, {"catalog_key", "dish:indb:2"}}}, {"name", " "}}), 422, "validation_failed"},
        {"food name without a food", create("food_display_name", "t", {{"name", "Chaas"}}), 422, "validation_failed"},
        {"food name of a recipe", create("food_display_name", "t", {{"food_ref", {{"scope", "catalog"}, {"kind", "recipe"}, {"catalog_key", "recipe:poha:1"}}}, {"name", "Poha"}}), 422, "reference_invalid"},
        {"second name for a food", create("food_display_name", "t", {{"food_ref", {{"scope", "catalog"}, {"kind", "dish"}, {"catalog_key", "dish:indb:1"}}}, {"name", "Idli"}}), 409, "duplicate_record"},
        {"restore of a live record", {{"entity", "client"}, {"action", "restore"}, {"entity_id", client_id}, {"expected_version", 1}, {"data", nullptr}}, 409, "conflict"},
    };
    const long long before = head(a.s);
    for (const auto& c : cases) {
        // Each case rides behind a valid create, which must roll back with it.
        auto r = cc::mutate_records(a.s.token, crypto::uuid4(), a.d.id, a.d.generation,
                                    Json::array({create("client", "ok", {{"name", "Fine"}}), c.mutation}));
        EXPECT_EQ(r.status, c.status) << c.what << " " << r.data.dump();
        EXPECT_EQ(error_of(r), c.code) << c.what;
        if (r.status == 422) {
            EXPECT_EQ(r.data["error"]["details"]["index"], 1) << c.what;
        }
    }
    EXPECT_EQ(head(a.s), before);
    auto conflict = cc::mutate_records(a.s.token, crypto::uuid4(), a.d.id, a.d.generation,
                                       Json::array({update("client", client_id, 3, {{"name", "x"}})}));
    EXPECT_EQ(conflict.data["error"]["details"]["current_version"], 1);

    // One export setting per plan, even once it is deleted: it is restored, never made again.
    Json pes = create("plan_export_setting", "s", {{"diet_plan_id", plan_id}, {"config", Json::object()}});
    const std::string sid = mutate_ok(a.s, a.d, Json::array({pes}))["results"][0]["entity_id"];
    mutate_ok(a.s, a.d, Json::array({remove("plan_export_setting", sid, 1)}));
    EXPECT_EQ(error_of(cc::mutate_records(a.s.token, crypto::uuid4(), a.d.id, a.d.generation, Json::array({pes}))), "duplicate_record");
}

TEST(Mutations, BadShapesAreInvalidRequests) {
    running();
    Account a;
    auto post = [&](const std::string& body) {
        cc::RequestOptions o;
        o.token = a.s.token;
        o.raw_body = body;
        o.headers["Content-Type"] = "application/json";
        return cc::request("POST", "/v1/data/mutations", o);
    };
    Json good = {{"contract_version", 1}, {"operation_id", "x"}, {"device_id", a.d.id}, {"lease_generation", a.d.generation},
                 {"mutations", Json::array({create("client", "c", {{"name", "A"}})})}};
    std::string nested(5000, '[');
    struct Case {
        std::string body;
        int status;
        const char* code;
    } cases[] = {
        {"{not json", 400, "invalid_request"},
        {"[1,2]", 400, "invalid_request"},
        {nested, 400, "invalid_request"},
        {Json(good).dump().replace(Json(good).dump().find("\"contract_version\":1"), 20, "\"contract_version\":2"), 400, "unsupported_contract_version"},
        {Json{{"contract_version", 1}, {"operation_id", "x"}, {"device_id", a.d.id}, {"lease_generation", a.d.generation}, {"mutations", Json::array()}}.dump(), 400, "invalid_request"},
        {Json{{"contract_version", 1}, {"operation_id", 5}, {"device_id", a.d.id}, {"lease_generation", a.d.generation}, {"mutations", good["mutations"]}}.dump(), 400, "invalid_request"},
        {Json{{"contract_version", 1}, {"operation_id", "x"}, {"device_id", a.d.id}, {"lease_generation", a.d.generation}, {"mutations", {1}}}.dump(), 400, "invalid_request"},
        {"{\"a\":\"" + std::string(17 << 20, 'x') + "\"}", 413, "payload_too_large"},
    };
    for (const auto& c : cases) {
        auto r = post(c.body);
        EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
        EXPECT_EQ(error_of(r), c.code) << c.body.substr(0, 80);
    }
    EXPECT_EQ(head(a.s), 0);
}

TEST(Mutations, VersionsStepByOneThroughDeleteRestoreAndUpdate) {
    running();
    Account a;
    const std::string id = mutate_ok(a.s, a.d, Json::array({create("client", "c", {{"name", "Asha"}})}))["results"][0]["entity_id"];
    mutate_ok(a.s, a.d, Json::array({update("client", id, 1, {{"name", "Asha K"}})}));
    mutate_ok(a.s, a.d, Json::array({remove("client", id, 2)}));
    Json r = mutate_ok(a.s, a.d,
                       Json::array({{{"entity", "client"}, {"action", "restore"}, {"entity_id", id}, {"expected_version", 3}, {"data", nullptr}},
                                    update("client", id, 4, {{"name", "Asha Kumar"}})}));
    EXPECT_EQ(r["results"][0]["version"], 4);
    EXPECT_EQ(r["results"][1]["version"], 5);
    Json feed = all_changes(a.s, a.d);
    ASSERT_EQ(feed.size(), 5u);
    const char* actions[] = {"create", "update", "delete", "restore", "update"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(feed[i]["action"], actions[i]);
        EXPECT_EQ(feed[i]["version"], i + 1);
    }
    EXPECT_EQ(feed[2]["data"], nullptr);
    EXPECT_TRUE(feed[2]["deleted_at"].is_string());
    EXPECT_EQ(feed[3]["data"]["name"], "Asha K");  // the last live data came back
}

TEST(Mutations, DeletesRefuseToStrandReferrersButCascadeDocuments) {
    running();
    Account a;
    Json r = mutate_ok(a.s, a.d,
                       Json::array({create("client", "c", {{"name", "Asha"}}), create("diet_plan", "p", {{"client_id", temp_ref("c")}})}));
    const std::string cid = r["results"][0]["entity_id"], pid = r["results"][1]["entity_id"];
    auto in_use = cc::mutate_records(a.s.token, crypto::uuid4(), a.d.id, a.d.generation, Json::array({remove("client", cid, 1)}));
    EXPECT_EQ(in_use.status, 409);
    EXPECT_EQ(error_of(in_use), "reference_in_use");
    // Children first, as the device sends them, passes in one operation.
    Json ok = mutate_ok(a.s, a.d, Json::array({remove("diet_plan", pid, 1), remove("client", cid, 1)}));
    EXPECT_EQ(ok["results"][1]["version"], 2);
    // A restore needs its parent live again.
    auto orphan = cc::mutate_records(a.s.token, crypto::uuid4(), a.d.id, a.d.generation,
                                     Json::array({{{"entity", "diet_plan"}, {"action", "restore"}, {"entity_id", pid}, {"expected_version", 2}, {"data", nullptr}}}));
    EXPECT_EQ(error_of(orphan), "reference_invalid");
}

TEST(Mutations, ExactlyOnceUnderRetries) {
    running();
    Account a;
    const std::string op = crypto::uuid4();
    Json muts = Json::array({create("client", "c", {{"name", "Asha"}}), create("client", "d", {{"name", "Ravi"}})});
    auto first = cc::mutate_records(a.s.token, op, a.d.id, a.d.generation, muts);
    ASSERT_EQ(first.status, 200);
    auto again = cc::mutate_records(a.s.token, op, a.d.id, a.d.generation, muts);
    EXPECT_EQ(again.data["results"], first.data["results"]);
    // A resubmission after a reconnect carries a new generation and is still the same operation.
    Device newer = a.d;
    newer.generation = cc::acquire_device(a.s.token, a.d.id, "Test laptop", "linux", "1.2.4").data["lease_generation"].get<long long>();
    mutate_ok(a.s, newer, Json::array({create("client", "e", {{"name", "Later"}})}));
    auto later = cc::mutate_records(a.s.token, op, newer.id, newer.generation, muts);
    EXPECT_EQ(later.data["results"], first.data["results"]);
    EXPECT_EQ(later.data["next_cursor"], head(a.s));  // never behind what the device may have pulled
    // Another body under the same id is refused and applies nothing.
    auto reused = cc::mutate_records(a.s.token, op, newer.id, newer.generation, Json::array({create("client", "z", {{"name", "Z"}})}));
    EXPECT_EQ(reused.status, 409);
    EXPECT_EQ(error_of(reused), "operation_id_reused");
    EXPECT_EQ(head(a.s), 3);

    // Concurrent duplicates: one applies, every answer is the same.
    const std::string op2 = crypto::uuid4();
    std::vector<cc::Result> answers(8);
    std::vector<std::thread> ts;
    for (auto& ans : answers)
        ts.emplace_back([&, p = &ans] { *p = cc::mutate_records(a.s.token, op2, newer.id, newer.generation, muts); });
    for (auto& t : ts) t.join();
    for (const auto& ans : answers) {
        ASSERT_EQ(ans.status, 200);
        EXPECT_EQ(ans.data["results"], answers[0].data["results"]);
    }
    EXPECT_EQ(head(a.s), 5);

    // A failing operation stores nothing, so its retry runs again (and can now succeed).
    const std::string op3 = crypto::uuid4();
    const std::string cid = first.data["results"][0]["entity_id"];
    Json five = Json::array({create("client", "1", {{"name", "1"}}), create("client", "2", {{"name", "2"}}),
                             update("client", cid, 2, {{"name", "x"}}), create("client", "4", {{"name", "4"}}),
                             create("client", "5", {{"name", "5"}})});
    auto failed = cc::mutate_records(a.s.token, op3, newer.id, newer.generation, five);
    EXPECT_EQ(error_of(failed), "conflict");
    EXPECT_EQ(failed.data["error"]["details"]["index"], 2);
    EXPECT_EQ(head(a.s), 5);
    mutate_ok(a.s, newer, Json::array({update("client", cid, 1, {{"name", "y"}})}));
    auto retried = cc::mutate_records(a.s.token, op3, newer.id, newer.generation, five);
    EXPECT_EQ(retried.status, 200);
    EXPECT_EQ(head(a.s), 11);
}

}  // namespace
