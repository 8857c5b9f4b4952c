// The record format: which rows travel, under which names, and how relations become references.
#include <gtest/gtest.h>

#include "cloud/records/record_serializers.hpp"
#include "common/canonical_json.hpp"
#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "db/rows.hpp"
#include "support/fixtures.hpp"

using test_support::insert_row;
namespace rs = record_serializers;
using record_kinds::MigrationSerializationError;

namespace {

class RecordSerializersTest : public test_support::DbTest {
protected:
    std::unique_ptr<SQLite::Database> conn = db_.conn();
    Json all() { return rs::serialize_implemented(conn.get()); }
    Json data_of(const char* kind, std::size_t i = 0) { return all()[kind].at(i)["data"]; }
    std::string code_of_failure() {
        try {
            all();
        } catch (const MigrationSerializationError& e) {
            return e.what();
        }
        return "";
    }
};

TEST(CatalogKeyTest, SlugsAndRefusals) {
    struct Case {
        const char* kind;
        Json source, id;
        const char* want;
    };
    const Case cases[] = {
        {"ingredient", "IFCT", 12, "ingredient:ifct:12"},
        {"dish", "  INDB / Dishes  ", 7, "dish:indb-dishes:7"},
        {"recipe", "--", 3, "recipe:local:3"},
        {"recipe", nullptr, 3, "recipe:local:3"},
        {"dish", "USDA SR28", 9, "dish:usda-sr28:9"},
    };
    for (const auto& c : cases) EXPECT_EQ(record_kinds::catalog_key(c.kind, c.source, c.id), c.want) << c.want;
    EXPECT_EQ(record_kinds::catalog_key("recipe", nullptr, 3, "curated"), "recipe:curated:3");
    auto code = [](const char* kind, Json id) {
        try {
            record_kinds::catalog_key(kind, "X", id);
        } catch (const MigrationSerializationError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(code("client", 1), "unsupported_catalog_kind");
    EXPECT_EQ(code("dish", 0), "invalid_catalog_local_id");
    EXPECT_EQ(code("dish", "5"), "invalid_catalog_local_id");
    EXPECT_EQ(code("dish", 2.5), "invalid_catalog_local_id");
}

TEST_F(RecordSerializersTest, EveryKindListedInOrderAndNoRawIdsInData) {
    const Json out = all();
    ASSERT_EQ(out.size(), record_kinds::IMPLEMENTED_ENTITIES.size());
    std::size_t i = 0;
    for (auto it = out.begin(); it != out.end(); ++it, ++i) EXPECT_EQ(it.key(), record_kinds::IMPLEMENTED_ENTITIES[i]);
    // The migration's canonical slots are the only rows of a new database.
    EXPECT_EQ(out["meal_slot"].size(), 10u);
    EXPECT_TRUE(out["practice"].empty());
    EXPECT_EQ(out["meal_slot"][0]["legacy_source_key"], out["meal_slot"][0]["data"]["slot_key"]);
    EXPECT_FALSE(out["meal_slot"][0]["data"].contains("key"));
}

TEST_F(RecordSerializersTest, FieldRulesOfTheSmallKinds) {
    rows::exec(*conn, "INSERT INTO practice (id, name, logo_file, accent_color, digest_enabled, digest_time, updated_at) "
                      "VALUES (1, 'Clinic', 'logo.png', '#123456', NULL, '07:00', '2026-01-01')");
    insert_row(*conn, "portions", {{"label", "Katori"}, {"applies_to", "Dairy, Dairy,,Fruits, "}});
    const Json practice = data_of("practice");
    EXPECT_FALSE(practice.contains("logo_file"));
    EXPECT_FALSE(practice.contains("digest_enabled"));
    EXPECT_FALSE(practice.contains("updated_at"));
    EXPECT_FALSE(practice.contains("id"));
    EXPECT_EQ(practice["digest_time"], "07:00");
    EXPECT_TRUE(practice["logo_document_id"].is_null());
    EXPECT_EQ(all()["practice"][0]["legacy_source_key"], "1");
    EXPECT_EQ(data_of("portion")["applies_to"], Json::array({"Dairy", "Fruits"}));

    // The logo is the newest ready practice logo the cloud knows, never this device's file.
    const long long old_logo = insert_row(*conn, "cloud_document_cache", {{"category", "practice_logo"}, {"storage_status", "ready"}, {"uploaded_at", "2026-01-01"}});
    const long long new_logo = insert_row(*conn, "cloud_document_cache", {{"category", "practice_logo"}, {"storage_status", "ready"}, {"uploaded_at", "2026-02-01"}});
    const long long unmapped = insert_row(*conn, "cloud_document_cache", {{"category", "practice_logo"}, {"storage_status", "ready"}, {"uploaded_at", "2026-03-01"}});
    insert_row(*conn, "cloud_entity_map", {{"entity_type", "client_document"}, {"legacy_source_key", "a"}, {"entity_uuid", "u-old"}, {"local_row_id", old_logo}});
    insert_row(*conn, "cloud_entity_map", {{"entity_type", "client_document"}, {"legacy_source_key", "b"}, {"entity_uuid", "u-new"}, {"local_row_id", new_logo}});
    (void)unmapped;
    EXPECT_EQ(data_of("practice")["logo_document_id"], "u-new");
    rows::exec(*conn, "UPDATE practice SET digest_enabled = 0");
    EXPECT_EQ(data_of("practice")["digest_enabled"], 0);
}

TEST_F(RecordSerializersTest, ReferencesToCatalogAndAccountRows) {
    const long long ifct = insert_row(*conn, "ingredients", {{"name", "Rice"}, {"source", "IFCT"}});
    const long long mine = insert_row(*conn, "ingredients", {{"name", "My ghee"}, {"source", "Custom"}});
    const long long catalog_recipe = insert_row(*conn, "recipes", {{"name", "Poha"}, {"name_key", "poha"}});
    const long long dish_a = insert_row(*conn, "dishes", {{"name", "A"}, {"source", "Recipe"}, {"recipe_ref", catalog_recipe}});
    const long long dish_b = insert_row(*conn, "dishes", {{"name", "B"}, {"source", "Custom"}});
    insert_row(*conn, "recipe_items", {{"dish_id", dish_b}, {"ingredient_id", mine}, {"quantity_g", 5}});
    insert_row(*conn, "recipe_items", {{"dish_id", dish_b}, {"ingredient_id", ifct}, {"quantity_g", 95}});
    insert_row(*conn, "recipe_items", {{"dish_id", dish_a}, {"ingredient_id", ifct}, {"quantity_g", 95}});
    const long long client = test_support::insert_client(*conn);
    const long long recall = insert_row(*conn, "food_recalls", {{"client_id", client}});
    insert_row(*conn, "food_recall_entries", {{"recall_id", recall}, {"food_type", "recipe"}, {"food_id", catalog_recipe}});
    insert_row(*conn, "food_recall_entries", {{"recall_id", recall}, {"food_type", "ingredient"}, {"food_id", 424242}});
    insert_row(*conn, "food_recall_entries", {{"recall_id", recall}, {"food_type", "dish"}, {"food_id", dish_b}});

    const Json out = all();
    EXPECT_EQ(out["custom_dish"][0]["data"]["recipe_ref"],
              Json({{"scope", "catalog"}, {"kind", "recipe"}, {"catalog_key", "recipe:curated:" + std::to_string(catalog_recipe)}}));
    EXPECT_EQ(out["custom_recipe"].size(), 0u);
    // Only the items of custom dishes travel; a recipe dish's come from its recipe.
    ASSERT_EQ(out["custom_dish_item"].size(), 2u);
    EXPECT_EQ(out["custom_dish_item"][0]["data"]["ingredient_ref"],
              Json({{"scope", "migration"}, {"kind", "ingredient"}, {"entity", "custom_ingredient"}, {"legacy_source_key", std::to_string(mine)}}));
    EXPECT_EQ(out["custom_dish_item"][1]["data"]["ingredient_ref"]["catalog_key"], "ingredient:ifct:" + std::to_string(ifct));
    EXPECT_EQ(out["custom_dish_item"][0]["data"]["custom_dish_id"]["legacy_source_key"], std::to_string(dish_b));
    const Json entries = out["food_recall_entry"];
    EXPECT_EQ(entries[0]["data"]["food_ref"]["catalog_key"], "recipe:local:" + std::to_string(catalog_recipe));
    EXPECT_TRUE(entries[1]["data"]["food_ref"].is_null());
    EXPECT_EQ(entries[2]["data"]["food_ref"]["entity"], "custom_dish");
    EXPECT_EQ(entries[2]["data"]["food_recall_id"]["entity"], "food_recall");
    for (const auto& e : entries) {
        EXPECT_FALSE(e["data"].contains("food_id"));
        EXPECT_FALSE(e["data"].contains("recall_id"));
    }
}

TEST_F(RecordSerializersTest, PlanExtrasAreReadLeniently) {
    const long long client = test_support::insert_client(*conn);
    test_support::insert_plan(*conn, client, {{"day_labels_json", "[\" Mon \", \"\", \"Tue\"]"}, {"day_notes_json", "[]"},
                                              {"guidelines_json", "{not json"}, {"meal_times_json", nullptr}});
    const Json plan = data_of("diet_plan");
    EXPECT_EQ(plan["day_labels"], Json::array({"Mon", "Tue"}));
    EXPECT_EQ(plan["day_notes"], Json::object());
    EXPECT_EQ(plan["guidelines"], Json::array());
    EXPECT_FALSE(plan.contains("meal_times"));
    EXPECT_EQ(plan["client_id"]["entity"], "client");
    for (const char* gone : {"id", "created_at", "updated_at", "day_labels_json", "guidelines_json"}) EXPECT_FALSE(plan.contains(gone)) << gone;
}

TEST_F(RecordSerializersTest, StoredValuesThatStopSerialization) {
    struct Case {
        const char* name;
        std::function<void(SQLite::Database&)> setup;
        const char* code;
    };
    const auto plan = [](SQLite::Database& c, const Json& f) { test_support::insert_plan(c, test_support::insert_client(c), f); };
    const Case cases[] = {
        {"saved meal with no items", [](auto& c) { insert_row(c, "saved_meals", {{"name", "x"}, {"items_json", "[]"}}); }, "invalid_saved_meal_items_json"},
        {"saved meal item without a dish", [](auto& c) { insert_row(c, "saved_meals", {{"name", "x"}, {"items_json", "[{\"servings\":1}]"}}); }, "invalid_saved_meal_item"},
        {"saved meal dish as text", [](auto& c) { insert_row(c, "saved_meals", {{"name", "x"}, {"items_json", "[{\"dish_id\":\"3\"}]"}}); }, "invalid_saved_meal_dish_reference"},
        {"saved meal dish gone", [](auto& c) { insert_row(c, "saved_meals", {{"name", "x"}, {"items_json", "[{\"dish_id\":999}]"}}); }, "missing_saved_meal_dish_reference"},
        {"recipe steps not a list", [](auto& c) { insert_row(c, "recipes", {{"name", "r"}, {"source", "Custom"}, {"instructions", "Boil"}}); }, "invalid_instructions_json"},
        {"preset config a list", [](auto& c) { insert_row(c, "export_presets", {{"name", "p"}, {"config_json", "[]"}}); }, "invalid_export_config_json"},
        {"plan export config broken", [&](auto& c) {
             plan(c, Json::object());
             insert_row(c, "plan_export_settings", {{"plan_id", 1}, {"config_json", "{"}});
         }, "invalid_plan_export_config_json"},
        {"day labels not texts", [&](auto& c) { plan(c, {{"day_labels_json", "[1]"}}); }, "invalid_day_labels_json"},
        {"dish ingredient gone", [](auto& c) {
             c.exec("PRAGMA foreign_keys = OFF");
             insert_row(c, "dishes", {{"name", "w"}, {"source", "Custom"}, {"ingredient_ref", 777}});
         }, "missing_dish_ingredient_reference"},
        {"dish recipe gone", [](auto& c) {
             c.exec("PRAGMA foreign_keys = OFF");
             insert_row(c, "dishes", {{"name", "w"}, {"source", "Recipe"}, {"recipe_ref", 777}});
         }, "missing_dish_recipe_reference"},
        {"recall food of an unknown type", [](auto& c) {
             const long long r = insert_row(c, "food_recalls", {{"client_id", test_support::insert_client(c)}});
             insert_row(c, "food_recall_entries", {{"recall_id", r}, {"food_type", "drink"}, {"food_id", 1}});
         }, "invalid_recall_food_reference"},
    };
    for (const auto& c : cases) {
        test_support::TempDb db;
        auto conn = db.conn();
        c.setup(*conn);
        std::string got;
        try {
            rs::serialize_implemented(conn.get());
        } catch (const MigrationSerializationError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.code) << c.name;
    }
}

TEST_F(RecordSerializersTest, ClientConditionsAreCleanedOrStopWithTheirOwnError) {
    test_support::insert_client(*conn, {{"medical_conditions_json", "[\" Diabetes \", \"diabetes\", \"PCOS\"]"}});
    const Json client = data_of("client");
    EXPECT_EQ(client["medical_conditions"], Json::array({"Diabetes", "PCOS"}));
    EXPECT_FALSE(client.contains("medical_conditions_json"));
    EXPECT_FALSE(client.contains("created_at"));
    rows::exec(*conn, "UPDATE clients SET medical_conditions_json = '[\"\"]'");
    EXPECT_THROW(all(), ValidationError);
}

TEST_F(RecordSerializersTest, FingerprintsFollowTheDataAndSerializingWritesNothing) {
    test_support::insert_client(*conn, {{"name", "Asha"}});
    test_support::insert_client(*conn, {{"name", "Ravi"}});
    const int changes_before = conn->getTotalChanges();
    const Json first = all();
    EXPECT_EQ(rs::logical_fingerprint(first), rs::logical_fingerprint(all()));
    // Written record by record, it is the hash of the whole value's canonical text, as the cloud computes it.
    EXPECT_EQ(rs::logical_fingerprint(first), crypto::sha256_hex(canonical_json::dump(first)));
    EXPECT_EQ(conn->getTotalChanges(), changes_before);
    rows::exec(*conn, "UPDATE clients SET phone = '1' WHERE name = 'Ravi'");
    const Json second = all();
    EXPECT_NE(rs::logical_fingerprint(first), rs::logical_fingerprint(second));
    EXPECT_EQ(first["client"][0]["source_hash"], second["client"][0]["source_hash"]);
    EXPECT_NE(first["client"][1]["source_hash"], second["client"][1]["source_hash"]);
    EXPECT_EQ(second["client"][1]["source_hash"], crypto::sha256_hex(canonical_json::dump(second["client"][1]["data"])));
}

TEST_F(RecordSerializersTest, ManifestAndChunks) {
    test_support::insert_client(*conn);
    const std::string mid = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    const std::string did = crypto::uuid4();
    const auto [manifest, records] = rs::build_manifest(mid, did, nullptr, Json::array(), conn.get());
    EXPECT_EQ(manifest["migration_id"], "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    EXPECT_EQ(manifest["contract_version"], 2);
    EXPECT_EQ(manifest["expected_counts"]["client"], 1);
    EXPECT_EQ(manifest["expected_counts"].size(), record_kinds::IMPLEMENTED_ENTITIES.size());
    EXPECT_EQ(manifest["logical_fingerprint"], rs::logical_fingerprint(records));
    EXPECT_EQ(manifest["schema_fingerprint"], rs::schema_fingerprint(conn.get()));
    EXPECT_EQ(manifest["backup_confirmed"], true);
    EXPECT_EQ(rs::with_lease(manifest, 7)["lease_generation"], 7);
    EXPECT_FALSE(manifest.contains("lease_generation"));
    for (const auto& bad : {std::string("not-a-uuid"), std::string("3f2504e0-4f89-11d3-9a0c-0305e82c3301")})
        EXPECT_THROW(rs::build_manifest(bad, did, nullptr, Json::array(), conn.get()), MigrationSerializationError) << bad;

    Json list = Json::array();
    for (int i = 0; i < 205; ++i) list.push_back(i);
    const Json chunks = rs::chunk_records(list);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[2], Json::array({200, 201, 202, 203, 204}));
    EXPECT_EQ(rs::chunk_records(list, 1).size(), 205u);
    for (const Json& size : {Json(0), Json(101), Json("10"), Json(2.5)}) EXPECT_THROW(rs::chunk_records(list, size), MigrationSerializationError);
}

}  // namespace
