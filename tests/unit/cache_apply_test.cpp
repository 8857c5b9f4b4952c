// Applying cloud change pages and snapshots to the local cache, the account reset and the
// migration checkpoints: what lands where, and that a refused input leaves nothing behind.
#include <gtest/gtest.h>

#include "cloud/records/cache_apply.hpp"
#include "cloud/records/migration_checkpoints.hpp"
#include "cloud/records/record_serializers.hpp"
#include "common/canonical_json.hpp"
#include "common/crypto.hpp"
#include "db/rows.hpp"
#include "support/fixtures.hpp"

using record_kinds::MigrationSerializationError;
using test_support::insert_row;

namespace {

Json change(const std::string& entity, const std::string& id, int version, const std::string& action, long long cursor,
            Json data = nullptr) {
    Json c = {{"entity", entity}, {"entity_id", id}, {"version", version}, {"action", action}, {"cursor", cursor}};
    if (action == "delete") c["deleted_at"] = "2026-12-01T10:00:00.000000Z";
    else c["data"] = std::move(data);
    return c;
}
Json page(Json changes, long long next) { return {{"changes", std::move(changes)}, {"next_cursor", next}, {"has_more", false}}; }
Json account_ref(const std::string& kind, const std::string& id) { return {{"scope", "account"}, {"kind", kind}, {"entity_id", id}}; }

template <typename F>
std::string code_of(F&& f) {
    try {
        f();
    } catch (const MigrationSerializationError& e) {
        return e.what();
    }
    return "";
}

class CacheApplyTest : public test_support::DbTest {
protected:
    std::unique_ptr<SQLite::Database> conn = db_.conn();
    const std::string client_id = crypto::uuid4();
    long long catalog_dish = 0, catalog_recipe = 0;

    void SetUp() override {
        catalog_recipe = insert_row(*conn, "recipes", {{"name", "Poha"}, {"name_key", "poha"}, {"servings", 2}});
        catalog_dish = insert_row(*conn, "dishes", {{"name", "Idli"}, {"source", "INDB"}});
        rows::exec(*conn, "INSERT INTO cloud_sync_state (id, data_mode, last_cursor) VALUES (1, 'records', 10)");
        ASSERT_EQ(apply({change("client", client_id, 1, "create", 11, {{"name", "Asha"}, {"medical_conditions", {"Diabetes"}}})}, 11), 11);
    }
    long long apply(Json changes, long long next, const Json& hints = nullptr) {
        return cache_apply::apply_delta_page(page(std::move(changes), next), conn.get(), hints);
    }
    // Everything a refused page could have touched.
    std::string state() {
        Json s = record_serializers::serialize_implemented(conn.get());
        for (const char* t : {"cloud_entity_map", "cloud_sync_state", "cloud_catalog_map", "cloud_migration_checkpoint", "recipes", "dishes"})
            s[t] = rows::query(*conn, std::string("SELECT * FROM ") + t + " ORDER BY id");
        return canonical_json::dump(s);
    }
    long long local_id(const std::string& kind, const std::string& uuid) {
        return rows::query_one(*conn, "SELECT local_row_id FROM cloud_entity_map WHERE entity_type = ? AND entity_uuid = ?",
                               {kind, uuid})["local_row_id"].get<long long>();
    }
};

// A plan item's "or" alternatives travel with food references, never a device's dish ids: a
// custom dish arrives as this cache's own row and goes out again as the same reference.
TEST_F(CacheApplyTest, AlternativesArriveAsThisCachesDishesAndLeaveAsReferences) {
    const std::string plan = crypto::uuid4(), meal = crypto::uuid4(), dish = crypto::uuid4();
    const Json catalog = {{"scope", "catalog"}, {"kind", "dish"}, {"catalog_key", "dish:indb:" + std::to_string(catalog_dish)}};
    const Json alternatives = Json::array({{{"food_ref", account_ref("dish", dish)}, {"servings", 2}},
                                           {{"food_ref", catalog}, {"servings", 1}}});
    apply({change("custom_dish", dish, 1, "create", 12, {{"name", "Moong chilla"}, {"recipe_ref", nullptr}, {"ingredient_ref", nullptr}}),
           change("diet_plan", plan, 1, "create", 13, {{"client_id", client_id}, {"name", "Week"}, {"day_labels", Json::array()}}),
           change("plan_meal", meal, 1, "create", 14,
                  {{"diet_plan_id", plan}, {"food_ref", catalog}, {"servings", 1}, {"day_number", 1}, {"alternatives", alternatives}})},
          20);
    const Json row = rows::query_one(*conn, "SELECT alternatives_json FROM plan_meals WHERE id = ?", {local_id("plan_meal", meal)});
    const Json stored = Json::parse(row["alternatives_json"].get<std::string>());
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["dish_id"], local_id("custom_dish", dish));
    EXPECT_EQ(stored[1]["dish_id"], catalog_dish);
    EXPECT_FALSE(stored[0].contains("food_ref"));

    // Out again, the record names the foods as the service knows them.
    const Json records = record_serializers::serialize_implemented(conn.get());
    const std::string text = canonical_json::dump(records);
    EXPECT_EQ(text.find("alternatives_json"), std::string::npos) << "sent as this device's text, with its dish ids";
    EXPECT_NE(text.find("\"alternatives\":[{\"food_ref\":"), std::string::npos) << text.substr(0, 2000);

    // A nested alternative is refused and the page changes nothing.
    const std::string before = state();
    Json nested = alternatives;
    nested[0]["alternatives"] = Json::array({{{"food_ref", catalog}}});
    EXPECT_THROW(apply({change("plan_meal", meal, 2, "update", 21,
                               {{"diet_plan_id", plan}, {"food_ref", catalog}, {"servings", 1}, {"day_number", 1}, {"alternatives", nested}})},
                       21),
                 std::exception);
    EXPECT_EQ(state(), before);
}

// A template outlives its foods: one deleted since travels as a null reference (the new plan
// names it and leaves it out) instead of stopping every record of the account; the others and
// their "or" choices arrive as this cache's dishes and leave as references again.
TEST_F(CacheApplyTest, ATemplateTravelsWithFoodReferencesAndKeepsAFoodThatHasGone) {
    const std::string dish = crypto::uuid4(), templ = crypto::uuid4();
    const Json catalog = {{"scope", "catalog"}, {"kind", "dish"}, {"catalog_key", "dish:indb:" + std::to_string(catalog_dish)}};
    const Json items = Json::array(
        {{{"day", 1}, {"slot", "lunch"}, {"food_ref", catalog}, {"servings", 1.5},
          {"alternatives", Json::array({{{"food_ref", account_ref("dish", dish)}, {"servings", 1}}})}},
         {{"day", 1}, {"slot", "dinner"}, {"food_ref", nullptr}, {"servings", 2}, {"custom_name", "Old khichdi"}}});
    apply({change("custom_dish", dish, 1, "create", 12, {{"name", "Moong chilla"}, {"recipe_ref", nullptr}, {"ingredient_ref", nullptr}}),
           change("plan_template", templ, 1, "create", 13,
                  {{"name", "PCOS week"}, {"days", 7}, {"tags", {"pcos"}}, {"energy_per_day", 1400}, {"items", items},
                   {"notes", {{"1", {{"lunch", "Less salt"}}}}}, {"extras", Json::object()}})},
          20);
    const Json row = rows::query_one(*conn, "SELECT * FROM plan_templates WHERE id = ?", {local_id("plan_template", templ)});
    EXPECT_EQ(row["name"], "PCOS week");
    EXPECT_EQ(row["tags_json"], "[\"pcos\"]");
    EXPECT_TRUE(row["source_plan_id"].is_null());
    const Json stored = Json::parse(row["items_json"].get<std::string>());
    EXPECT_EQ(stored[0]["dish_id"], catalog_dish);
    EXPECT_EQ(stored[0]["alternatives"][0]["dish_id"], local_id("custom_dish", dish));
    EXPECT_TRUE(stored[1]["dish_id"].is_null());
    EXPECT_EQ(stored[1]["custom_name"], "Old khichdi");

    // Out again; the catalog dish deleted meanwhile goes as a null reference too.
    rows::exec(*conn, "DELETE FROM dishes WHERE id = ?", {catalog_dish});
    const Json sent = record_serializers::serialize_implemented(conn.get())["plan_template"].at(0)["data"];
    EXPECT_FALSE(sent.contains("items_json"));
    EXPECT_FALSE(sent.contains("source_plan_id"));
    EXPECT_TRUE(sent["items"][0]["food_ref"].is_null());
    EXPECT_EQ(sent["items"][0]["alternatives"][0]["food_ref"]["scope"], "migration");
    EXPECT_FALSE(sent["items"][0]["alternatives"][0].contains("dish_id"));
    EXPECT_EQ(sent["tags"], Json::array({"pcos"}));
    EXPECT_EQ(sent["notes"]["1"]["lunch"], "Less salt");

    // Items that are not a list of objects, or tags that are not texts, change nothing.
    const std::string before = state();
    for (const Json& bad : {Json{{"items", "x"}}, Json{{"items", Json::array({7})}}, Json{{"tags", {1}}}}) {
        Json data = {{"name", "PCOS week"}, {"days", 7}, {"items", items}};
        data.update(bad);
        EXPECT_THROW(apply({change("plan_template", templ, 2, "update", 21, data)}, 21), std::exception) << bad.dump();
        EXPECT_EQ(state(), before) << bad.dump();
    }
}

// The practice's name for a food arrives for this cache's own row of the food, a second
// record for the same food takes that row over, and it leaves again as the same reference.
TEST_F(CacheApplyTest, PracticeFoodNamesNameTheFoodByReference) {
    const std::string name = crypto::uuid4(), again = crypto::uuid4(), dish = crypto::uuid4();
    const Json catalog = {{"scope", "catalog"}, {"kind", "dish"}, {"catalog_key", "dish:indb:" + std::to_string(catalog_dish)}};
    apply({change("custom_dish", dish, 1, "create", 12, {{"name", "Moong chilla"}, {"recipe_ref", nullptr}, {"ingredient_ref", nullptr}}),
           change("food_display_name", name, 1, "create", 13, {{"food_ref", catalog}, {"name", "Idli (soft)"}}),
           change("food_display_name", crypto::uuid4(), 1, "create", 14, {{"food_ref", account_ref("dish", dish)}, {"name", "Chilla"}})},
          20);
    EXPECT_EQ(rows::query(*conn, "SELECT dish_id, name FROM food_display_names ORDER BY name"),
              (Json::array({{{"dish_id", local_id("custom_dish", dish)}, {"name", "Chilla"}},
                            {{"dish_id", catalog_dish}, {"name", "Idli (soft)"}}})));

    apply({change("food_display_name", again, 1, "create", 21, {{"food_ref", catalog}, {"name", "Idli"}})}, 21);
    EXPECT_EQ(rows::query_one(*conn, "SELECT COUNT(*) AS n FROM food_display_names WHERE dish_id = ?", {catalog_dish})["n"], 1);
    EXPECT_EQ(rows::query_one(*conn, "SELECT name FROM food_display_names WHERE dish_id = ?", {catalog_dish})["name"], "Idli");

    const Json out = record_serializers::serialize_implemented(conn.get())["food_display_name"];
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(canonical_json::dump(out[0]["data"]), canonical_json::dump(Json{{"food_ref", catalog}, {"name", "Idli"}}));
    EXPECT_EQ(out[1]["data"]["food_ref"]["scope"], "migration");

    // A name without its food, or without a name, is refused and changes nothing.
    const std::string before = state();
    for (const Json& data : {Json{{"name", "X"}}, Json{{"food_ref", catalog}, {"name", "  "}}})
        EXPECT_THROW(apply({change("food_display_name", crypto::uuid4(), 1, "create", 22, data)}, 22), MigrationSerializationError);
    EXPECT_EQ(state(), before);
}

TEST_F(CacheApplyTest, ChangesLandAsRowsWithTheirMappings) {
    const std::string plan = crypto::uuid4(), meal = crypto::uuid4(), dish = crypto::uuid4(), recipe = crypto::uuid4();
    const Json catalog = {{"scope", "catalog"}, {"kind", "dish"}, {"catalog_key", "dish:indb:" + std::to_string(catalog_dish)}};
    EXPECT_EQ(apply({change("custom_recipe", recipe, 1, "create", 12, {{"name", "Poha"}, {"instructions", {"Rinse"}}, {"origin", "custom"}, {"base_catalog_key", nullptr}}),
                     change("custom_dish", dish, 1, "create", 13, {{"name", "Poha plate"}, {"recipe_ref", account_ref("recipe", recipe)}, {"ingredient_ref", nullptr}}),
                     change("diet_plan", plan, 1, "create", 14, {{"client_id", client_id}, {"name", "Week 1"}, {"day_labels", {"Mon"}}, {"day_notes", Json::array()}, {"cloud_only", 1}}),
                     change("plan_meal", meal, 1, "create", 15, {{"diet_plan_id", plan}, {"food_ref", catalog}, {"servings", 1.5}, {"day_number", 1}})},
                    20),
              20);
    const Json r = rows::query_one(*conn, "SELECT * FROM recipes WHERE id = ?", {local_id("custom_recipe", recipe)});
    // A recipe named like another gets a name key of its own.
    EXPECT_EQ(r["name_key"], "poha-cloud-" + recipe.substr(0, 8));
    EXPECT_EQ(r["source"], "Custom");
    EXPECT_EQ(r["instructions"], "[\"Rinse\"]");
    const Json d = rows::query_one(*conn, "SELECT * FROM dishes WHERE id = ?", {local_id("custom_dish", dish)});
    EXPECT_EQ(d["source"], "Recipe");
    EXPECT_EQ(d["recipe_ref"], r["id"]);
    const Json p = rows::query_one(*conn, "SELECT * FROM diet_plans WHERE id = ?", {local_id("diet_plan", plan)});
    EXPECT_EQ(p["client_id"], local_id("client", client_id));
    EXPECT_EQ(p["day_notes_json"], "{}");
    const Json m = rows::query_one(*conn, "SELECT * FROM plan_meals WHERE id = ?", {local_id("plan_meal", meal)});
    EXPECT_EQ(m["dish_id"], catalog_dish);
    EXPECT_EQ(m["quantity_g"], 1.5);
    // The catalog key is remembered once resolved.
    EXPECT_FALSE(rows::query_one(*conn, "SELECT 1 FROM cloud_catalog_map WHERE catalog_key = ?", Json::array({catalog["catalog_key"]})).is_null());
    EXPECT_EQ(rows::query_one(*conn, "SELECT last_cursor FROM cloud_sync_state")["last_cursor"], 20);
    const Json map = rows::query_one(*conn, "SELECT * FROM cloud_entity_map WHERE entity_uuid = ?", {plan});
    EXPECT_EQ(map["legacy_source_key"], "cloud:" + plan);
    EXPECT_EQ(map["version"], 1);

    // Updates, a replayed version, a delete and a tombstone for a record never seen.
    const std::string stranger = crypto::uuid4();
    apply({change("diet_plan", plan, 2, "update", 21, {{"client_id", client_id}, {"name", "Week 2"}, {"day_labels", Json::array()}}),
           change("diet_plan", plan, 2, "update", 22, {{"client_id", client_id}, {"name", "ignored"}, {"day_labels", Json::array()}}),
           change("plan_meal", meal, 2, "delete", 23), change("plan_meal_note", stranger, 3, "delete", 24)},
          24);
    EXPECT_EQ(rows::query_one(*conn, "SELECT name FROM diet_plans WHERE id = ?", Json::array({p["id"]}))["name"], "Week 2");
    EXPECT_TRUE(rows::query_one(*conn, "SELECT 1 FROM plan_meals WHERE id = ?", Json::array({m["id"]})).is_null());
    const Json tomb = rows::query_one(*conn, "SELECT * FROM cloud_entity_map WHERE entity_uuid = ?", {stranger});
    EXPECT_EQ(tomb["legacy_source_key"], "cloud:" + stranger);
    EXPECT_TRUE(tomb["local_row_id"].is_null());
    EXPECT_FALSE(tomb["deleted_at"].is_null());
}

TEST_F(CacheApplyTest, NewDishOfARecipeWithADishTakesThatRowAndHintsPlaceNewRecords) {
    const long long existing = insert_row(*conn, "dishes", {{"name", "Poha"}, {"source", "Recipe"}, {"recipe_ref", catalog_recipe}});
    const std::string dish = crypto::uuid4(), progress = crypto::uuid4();
    const Json ref = {{"scope", "catalog"}, {"kind", "recipe"}, {"catalog_key", "recipe:curated:" + std::to_string(catalog_recipe)}};
    apply({change("custom_dish", dish, 1, "create", 12, {{"name", "Poha (cloud)"}, {"recipe_ref", ref}})}, 12);
    EXPECT_EQ(local_id("custom_dish", dish), existing);
    EXPECT_EQ(rows::query_one(*conn, "SELECT count(*) AS n FROM dishes WHERE recipe_ref = ?", {catalog_recipe})["n"], 1);
    const Json hints = {{progress, {{"entity", "client_progress"}, {"local_id", 77}}}};
    apply({change("client_progress", progress, 1, "create", 13, {{"client_id", client_id}, {"legacy_next_followup_date", "2027-01-01"}})}, 13, hints);
    EXPECT_EQ(local_id("client_progress", progress), 77);
    EXPECT_EQ(rows::query_one(*conn, "SELECT next_followup FROM client_progress WHERE id = 77")["next_followup"], "2027-01-01");
}

TEST_F(CacheApplyTest, EditOfAShippedRecipeLandsOnItsRowAndReplacesItsLines) {
    insert_row(*conn, "recipe_lines", {{"recipe_id", catalog_recipe}, {"seq", 1}, {"item", "poha"}, {"qty", 1}});
    insert_row(*conn, "recipe_lines", {{"recipe_id", catalog_recipe}, {"seq", 2}, {"item", "onion"}, {"qty", 1}});
    const std::string recipe = crypto::uuid4(), line = crypto::uuid4();
    apply({change("custom_recipe", recipe, 1, "create", 12, {{"name", "My poha"}, {"instructions", {"Rinse"}}, {"origin", "catalog_override"},
                                                              {"base_catalog_key", "recipe:curated:" + std::to_string(catalog_recipe)}}),
           change("custom_recipe_line", line, 1, "create", 13, {{"custom_recipe_id", recipe}, {"seq", 1}, {"item", "poha"}, {"qty", "1/2"}})},
          13);
    EXPECT_EQ(local_id("custom_recipe", recipe), catalog_recipe);
    const Json r = rows::query_one(*conn, "SELECT * FROM recipes WHERE id = ?", {catalog_recipe});
    EXPECT_EQ(r["edited"], 1);
    EXPECT_EQ(r["name_key"], "my poha");
    // The shipped lines would otherwise stand beside the account's and count twice.
    EXPECT_EQ(rows::query(*conn, "SELECT item, qty FROM recipe_lines WHERE recipe_id = ?", {catalog_recipe}),
              Json::array({{{"item", "poha"}, {"qty", "1/2"}}}));
}

TEST_F(CacheApplyTest, RefusedPagesLeaveNothingBehind) {
    const std::string fresh = crypto::uuid4();
    const Json good = change("client", fresh, 1, "create", 12, {{"name", "Ravi"}});
    auto with_good = [&](Json bad) { return Json::array({good, std::move(bad)}); };
    Json deep = Json::array();
    for (int i = 0; i < 80; ++i) deep = Json::array({deep});
    Json too_many = Json::array();
    for (int i = 0; i < 31; ++i) too_many.push_back("Condition " + std::to_string(i));
    const std::string other = crypto::uuid4();
    struct Case {
        const char* name;
        Json page;
        const char* code;
    };
    const Case cases[] = {
        {"not a page", Json::array(), "bad_delta_page"},
        {"no next cursor", {{"changes", Json::array()}}, "bad_delta_page"},
        {"unknown kind", page(with_good(change("invoice", other, 1, "create", 13, Json::object())), 13), "unsupported_delta_entity"},
        {"cursor repeated", page(with_good(change("client", other, 1, "create", 12, Json::object())), 13), "delta_cursor_not_increasing"},
        {"cursor at the stored one", page(Json::array({change("client", other, 1, "create", 11, Json::object())}), 13), "delta_cursor_not_increasing"},
        {"next cursor behind", page(with_good(change("client", other, 1, "create", 13, Json::object())), 12), "bad_next_cursor"},
        {"not a v4 id", page(with_good(change("client", "6ba7b810-9dad-11d1-80b4-00c04fd430c8", 1, "create", 13, Json::object())), 13), "invalid_delta_entity_id"},
        {"version zero", page(with_good(change("client", other, 0, "create", 13, Json::object())), 13), "invalid_delta_version"},
        {"unknown action", page(with_good(change("client", other, 1, "merge", 13, Json::object())), 13), "invalid_delta_action"},
        {"version backwards", page(Json::array({change("client", client_id, 3, "update", 12, {{"name", "x"}}),
                                                change("client", client_id, 2, "update", 13, {{"name", "y"}})}), 13), "cloud_version_regressed"},
        {"delete without time", page(with_good(Json{{"entity", "client"}, {"entity_id", client_id}, {"version", 2}, {"action", "delete"}, {"cursor", 13}}), 13), "delta_delete_timestamp_required"},
        {"delete the practice", page(with_good(change("practice", other, 1, "delete", 13)), 13), "non_deletable_delta"},
        {"create without data", page(with_good(change("client", other, 1, "create", 13, nullptr)), 13), "delta_data_required"},
        {"portion categories as text", page(with_good(change("portion", other, 1, "create", 13, {{"applies_to", "Dairy"}})), 13), "invalid_portion_categories"},
        {"recipe steps as text", page(with_good(change("custom_recipe", other, 1, "create", 13, {{"instructions", "Boil"}, {"origin", "custom"}})), 13), "invalid_recipe_instructions"},
        {"recipe of no origin", page(with_good(change("custom_recipe", other, 1, "create", 13, {{"instructions", Json::array()}, {"origin", "copied"}})), 13), "invalid_recipe_origin"},
        {"preset config a list", page(with_good(change("export_preset", other, 1, "create", 13, {{"config", Json::array()}})), 13), "invalid_export_config"},
        {"saved meal without items", page(with_good(change("saved_meal", other, 1, "create", 13, {{"items", Json::array()}})), 13), "invalid_saved_meal_items"},
        {"day labels of numbers", page(with_good(change("diet_plan", other, 1, "create", 13, {{"client_id", client_id}, {"day_labels", {1}}})), 13), "invalid_day_labels"},
        {"reference as text", page(with_good(change("custom_dish", other, 1, "create", 13, {{"recipe_ref", "poha"}})), 13), "invalid_cloud_reference"},
        {"migration reference", page(with_good(change("custom_dish", other, 1, "create", 13, {{"recipe_ref", {{"scope", "migration"}, {"kind", "recipe"}}}})), 13), "invalid_cloud_reference"},
        {"parent of another account", page(with_good(change("food_recall", other, 1, "create", 13, {{"client_id", crypto::uuid4()}})), 13), "cloud_parent_not_applied"},
        {"parent not an id", page(with_good(change("food_recall", other, 1, "create", 13, {{"client_id", account_ref("client", client_id)}})), 13), "invalid_cloud_parent"},
        {"catalog recipe this catalog lacks", page(with_good(change("custom_recipe", other, 1, "create", 13, {{"instructions", Json::array()}, {"origin", "catalog_override"}, {"base_catalog_key", "recipe:curated:99999"}})), 13), "catalog_mapping_missing"},
        {"catalog key of the wrong kind", page(with_good(change("custom_dish", other, 1, "create", 13, {{"recipe_ref", {{"scope", "catalog"}, {"kind", "recipe"}, {"catalog_key", "dish:indb:1"}}}})), 13), "catalog_mapping_missing"},
        {"parent of another kind", page(with_good(change("food_recall_entry", other, 1, "create", 13, {{"food_type", "recipe"}, {"food_recall_id", client_id},
                                                                                                               {"food_ref", {{"scope", "catalog"}, {"kind", "dish"}, {"catalog_key", "dish:indb:1"}}}})), 13), "cloud_parent_not_applied"},
        {"client with too many conditions", page(with_good(change("client", other, 1, "create", 13, {{"medical_conditions", too_many}})), 13), "bad_delta_page"},
        {"member of the wrong type", page(with_good(change("meal_slot", other, 1, "create", 13, {{"slot_key", 5}})), 13), "bad_delta_page"},
        {"deeply nested data", page(with_good(change("client", other, 1, "create", 13, {{"notes", deep}})), 13), "bad_delta_page"},
    };
    const std::string before = state();
    for (const auto& c : cases) {
        EXPECT_EQ(code_of([&] { cache_apply::apply_delta_page(c.page, conn.get()); }), c.code) << c.name;
        EXPECT_EQ(state(), before) << c.name;
    }
}

TEST_F(CacheApplyTest, RecallReferenceMustMatchItsFoodType) {
    const std::string recall = crypto::uuid4(), entry = crypto::uuid4();
    apply({change("food_recall", recall, 1, "create", 12, {{"client_id", client_id}})}, 12);
    const Json dish_ref = {{"scope", "catalog"}, {"kind", "dish"}, {"catalog_key", "dish:indb:" + std::to_string(catalog_dish)}};
    EXPECT_EQ(code_of([&] { apply({change("food_recall_entry", entry, 1, "create", 13, {{"food_recall_id", recall}, {"food_type", "recipe"}, {"food_ref", dish_ref}})}, 13); }),
              "invalid_recall_food_reference");
    apply({change("food_recall_entry", entry, 1, "create", 13, {{"food_recall_id", recall}, {"food_type", "dish"}, {"food_ref", dish_ref}})}, 13);
    EXPECT_EQ(rows::query_one(*conn, "SELECT food_id FROM food_recall_entries WHERE id = ?", {local_id("food_recall_entry", entry)})["food_id"], catalog_dish);
}

// ---------------------------------------------------------------- snapshots

Json boot_record(const std::string& entity, const std::string& id, Json data, int version = 1) {
    return {{"entity", entity}, {"entity_id", id}, {"version", version}, {"deleted_at", nullptr}, {"data", std::move(data)}};
}
Json boot_page(Json records, long long cursor, long long after, bool more) {
    Json p = {{"records", std::move(records)}, {"snapshot_cursor", cursor}, {"next_after", after}, {"has_more", more}};
    if (!more) p["next_cursor"] = cursor;
    return p;
}
Json counts_with(std::initializer_list<std::pair<const char*, int>> given) {
    Json c = Json::object();
    for (const auto k : record_kinds::IMPLEMENTED_ENTITIES) c[std::string(k)] = 0;
    for (const auto& [k, n] : given) c[k] = n;
    return c;
}

class SnapshotTest : public test_support::DbTest {
protected:
    std::unique_ptr<SQLite::Database> conn = db_.conn();
    const std::string a = crypto::uuid4(), b = crypto::uuid4(), plan = crypto::uuid4(), gone = crypto::uuid4();
    Json pages() {
        Json tomb = boot_record("client", gone, nullptr, 2);
        tomb["deleted_at"] = "2026-11-01T00:00:00.000000Z";
        return Json::array({boot_page({boot_record("client", a, {{"name", "Asha"}}), boot_record("client", b, {{"name", "Ravi"}})}, 40, 2, true),
                            boot_page({tomb, boot_record("diet_plan", plan, {{"client_id", b}, {"name", "P"}, {"day_labels", Json::array()}})}, 40, 4, false)});
    }
    void SetUp() override { rows::exec(*conn, "INSERT INTO cloud_sync_state (id, data_mode, last_cursor) VALUES (1, 'fresh', 0)"); }
    std::string state() {
        Json s = record_serializers::serialize_implemented(conn.get());
        for (const char* t : {"cloud_entity_map", "cloud_sync_state"}) s[t] = rows::query(*conn, std::string("SELECT * FROM ") + t + " ORDER BY id");
        return canonical_json::dump(s);
    }
};

TEST_F(SnapshotTest, CompleteSnapshotIsAppliedWithItsCursor) {
    const Json result = cache_apply::apply_bootstrap_snapshot(pages(), 40, counts_with({{"client", 2}, {"diet_plan", 1}}), 0, conn.get(), "migrating");
    EXPECT_EQ(result["cursor"], 40);
    EXPECT_EQ(result["counts"]["client"], 2);
    EXPECT_EQ(result["counts"]["client_document"], 0);
    const Json st = rows::query_one(*conn, "SELECT * FROM cloud_sync_state");
    EXPECT_EQ(st["data_mode"], "migrating");
    EXPECT_EQ(st["last_cursor"], 40);
    EXPECT_EQ(st["snapshot_cursor"], 40);
    EXPECT_EQ(rows::query_one(*conn, "SELECT count(*) AS n FROM clients")["n"], 2);
    EXPECT_EQ(rows::query_one(*conn, "SELECT version FROM cloud_entity_map WHERE entity_uuid = ?", {gone})["version"], 2);
}

TEST_F(SnapshotTest, RefusedSnapshotsWriteNothing) {
    const Json good = pages();
    const Json counts = counts_with({{"client", 2}, {"diet_plan", 1}});
    auto edit = [&](auto f) {
        Json p = good;
        f(p);
        return p;
    };
    struct Case {
        const char* name;
        Json pages, counts;
        Json documents;
        std::string mode;
        const char* code;
    };
    const Case cases[] = {
        {"no pages", Json::array(), counts, 0, "migrating", "bad_bootstrap"},
        {"unknown mode", good, counts, 0, "legacy", "bad_bootstrap_mode"},
        {"one client fewer than expected", good, counts_with({{"client", 3}, {"diet_plan", 1}}), 0, "migrating", "bootstrap_count_mismatch"},
        {"a kind missing from the counts", good, Json{{"client", 2}}, 0, "migrating", "bootstrap_count_mismatch"},
        {"documents expected", good, counts, 1, "migrating", "bootstrap_document_count_mismatch"},
        {"cursor moved between pages", edit([](Json& p) { p[1]["snapshot_cursor"] = 41; p[1]["next_cursor"] = 41; }), counts, 0, "migrating", "bootstrap_cursor_changed"},
        {"pages out of order", edit([](Json& p) { p[1]["next_after"] = 1; }), counts, 0, "migrating", "bootstrap_order_regressed"},
        {"cursor on a page with more", edit([](Json& p) { p[0]["next_cursor"] = 40; }), counts, 0, "migrating", "bad_bootstrap"},
        {"last page of another cursor", edit([](Json& p) { p[1]["next_cursor"] = 39; }), counts, 0, "migrating", "bootstrap_incomplete"},
        {"truncated after a page with more", Json::array({good[0]}), counts_with({{"client", 2}}), 0, "migrating", "bootstrap_incomplete"},
        {"page after the last", edit([&](Json& p) { p.push_back(boot_page(Json::array(), 40, 4, false)); p[1].erase("next_cursor"); p[1]["has_more"] = true; p[0]["has_more"] = false; p[0]["next_cursor"] = 40; }), counts, 0, "migrating", "bootstrap_extra_page"},
        {"unknown kind", edit([](Json& p) { p[1]["records"].push_back(boot_record("invoice", crypto::uuid4(), Json::object())); }), counts, 0, "migrating", "unsupported_bootstrap_entity"},
        {"record id not v4", edit([](Json& p) { p[0]["records"][0]["entity_id"] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8"; }), counts, 0, "migrating", "bad_bootstrap_record"},
        {"same record twice", edit([&](Json& p) { p[0]["records"][1]["entity_id"] = a; }), counts, 0, "migrating", "bad_bootstrap_record"},
        {"live record without data", edit([](Json& p) { p[0]["records"][0]["data"] = "x"; }), counts, 0, "migrating", "bad_bootstrap_record"},
        {"plan before its client", edit([](Json& p) { std::swap(p[0]["records"], p[1]["records"]); }), counts, 0, "migrating", "cloud_parent_not_applied"},
    };
    const std::string before = state();
    for (const auto& c : cases) {
        EXPECT_EQ(code_of([&] { cache_apply::apply_bootstrap_snapshot(c.pages, 40, c.counts, c.documents, conn.get(), c.mode); }), c.code) << c.name;
        EXPECT_EQ(state(), before) << c.name;
    }
}

TEST_F(SnapshotTest, FreshSnapshotOnlyOnAnEmptyFreshCache) {
    rows::exec(*conn, "UPDATE cloud_sync_state SET data_mode = 'legacy'");
    EXPECT_EQ(code_of([&] { cache_apply::apply_fresh_bootstrap_snapshot(pages(), 40, conn.get()); }), "fresh_bootstrap_not_allowed");
    rows::exec(*conn, "UPDATE cloud_sync_state SET data_mode = 'fresh'");
    insert_row(*conn, "cloud_entity_map", {{"entity_type", "client"}, {"legacy_source_key", "7"}, {"entity_uuid", crypto::uuid4()}});
    EXPECT_EQ(code_of([&] { cache_apply::apply_fresh_bootstrap_snapshot(pages(), 40, conn.get()); }), "fresh_bootstrap_not_allowed");
    rows::exec(*conn, "DELETE FROM cloud_entity_map");
    const Json result = cache_apply::apply_fresh_bootstrap_snapshot(pages(), 40, conn.get());
    EXPECT_EQ(result["counts"]["diet_plan"], 1);
    EXPECT_EQ(rows::query_one(*conn, "SELECT data_mode FROM cloud_sync_state")["data_mode"], "records");
}

// ---------------------------------------------------------------- account reset

TEST_F(SnapshotTest, AccountResetClearsEveryAccountRowAndKeepsTheCatalog) {
    cache_apply::apply_fresh_bootstrap_snapshot(pages(), 40, conn.get());
    const long long catalog_recipe = insert_row(*conn, "recipes", {{"name", "Poha"}, {"name_key", "poha"}});
    rows::exec(*conn, "UPDATE recipes SET name = 'My poha', edited = 1, energy_kcal = 300 WHERE id = ?", {catalog_recipe});
    insert_row(*conn, "recipes", {{"name", "Mine"}, {"name_key", "mine"}, {"source", "Custom"}});
    insert_row(*conn, "ingredients", {{"name", "Catalog rice"}, {"source", "IFCT"}});
    insert_row(*conn, "ingredients", {{"name", "Own"}, {"source", "Custom"}});
    rows::exec(*conn, "INSERT INTO practice (id, name, accent_color, plan_simple_mode, digest_time) VALUES (1, 'Clinic', '#ffffff', 1, '07:00')");
    insert_row(*conn, "export_presets", {{"name", "p"}, {"config_json", "{}"}});
    insert_row(*conn, "plan_templates", {{"name", "Another account's week"}, {"days", 7}, {"items_json", "[]"}});
    const long long idli = insert_row(*conn, "dishes", {{"name", "Idli"}, {"source", "INDB"}});
    insert_row(*conn, "food_display_names", {{"dish_id", idli}, {"name", "Soft idli"}});

    EXPECT_EQ(code_of([&] { cache_apply::reset_account_cache_for_bootstrap("nobody", conn.get()); }), "invalid_cache_account");
    cache_apply::reset_account_cache_for_bootstrap("  Meera@Example.IN ", conn.get());
    for (const char* t : {"clients", "diet_plans", "export_presets", "plan_templates", "portions", "meal_slots", "cloud_entity_map",
                          "food_display_names"})
        EXPECT_EQ(rows::query_one(*conn, std::string("SELECT count(*) AS n FROM ") + t)["n"], 0) << t;
    EXPECT_EQ(rows::query_one(*conn, "SELECT count(*) AS n FROM ingredients WHERE source = 'IFCT'")["n"], 1);
    EXPECT_EQ(rows::query_one(*conn, "SELECT count(*) AS n FROM ingredients")["n"], 1);
    const Json r = rows::query_one(*conn, "SELECT * FROM recipes");
    EXPECT_EQ(r["name"], "Catalog recipe " + std::to_string(catalog_recipe));
    EXPECT_EQ(r["edited"], 0);
    EXPECT_EQ(r["energy_kcal"], 0.0);
    const Json p = rows::query_one(*conn, "SELECT * FROM practice");
    EXPECT_EQ(p["accent_color"], "#0c7c90");
    EXPECT_EQ(p["plan_simple_mode"], 0);
    EXPECT_TRUE(p["name"].is_null());
    EXPECT_TRUE(p["digest_time"].is_null());
    const Json st = rows::query_one(*conn, "SELECT * FROM cloud_sync_state");
    EXPECT_EQ(st["data_mode"], "fresh");
    EXPECT_EQ(st["last_cursor"], 0);
    EXPECT_EQ(st["account_email"], "meera@example.in");
    EXPECT_TRUE(st["snapshot_cursor"].is_null());

    for (const char* mode : {"legacy", "migrating"}) {
        rows::exec(*conn, "UPDATE cloud_sync_state SET data_mode = ?", {mode});
        EXPECT_EQ(code_of([&] { cache_apply::reset_account_cache_for_bootstrap("a@b.in", conn.get()); }), "account_cache_reset_not_allowed") << mode;
    }
}

// ---------------------------------------------------------------- checkpoints

TEST_F(SnapshotTest, CheckpointsFollowTheMigration) {
    const long long client = test_support::insert_client(*conn);
    const std::string mid = crypto::uuid4();
    const Json manifest = {{"migration_id", mid}, {"expected_counts", {{"client", 1}}}};
    const std::string hash = migration_checkpoints::initialize_checkpoint(manifest, conn.get());
    EXPECT_EQ(hash, crypto::sha256_hex(canonical_json::dump(manifest)));
    EXPECT_EQ(migration_checkpoints::initialize_checkpoint(manifest, conn.get()), hash);
    Json changed = manifest;
    changed["expected_counts"]["client"] = 2;
    EXPECT_EQ(code_of([&] { migration_checkpoints::initialize_checkpoint(changed, conn.get()); }), "migration_manifest_changed");
    EXPECT_EQ(rows::query_one(*conn, "SELECT active_migration_uuid FROM cloud_sync_state")["active_migration_uuid"], mid);

    const std::string uuid = crypto::uuid4();
    auto response = [&](const char* entity, const std::string& key, const std::string& migration) {
        return Json{{"entity", entity}, {"migration_id", migration}, {"mappings", {{{"legacy_source_key", key}, {"entity_id", uuid}}}},
                    {"uploaded_count", 1}, {"expected_count", 1}, {"chunk_index", 0}, {"entity_complete", true}};
    };
    struct Case {
        const char* name;
        Json response;
        const char* code;
    };
    const Case cases[] = {
        {"unknown kind", response("client_document", "1", mid), "bad_mapping_response"},
        {"mappings not a list", Json{{"entity", "client"}, {"mappings", "x"}}, "bad_mapping_response"},
        {"entity id not v4", Json{{"entity", "client"}, {"migration_id", mid}, {"mappings", {{{"legacy_source_key", "1"}, {"entity_id", "x"}}}}}, "bad_mapping_response"},
        {"key not decimal", response("client", "client:1", mid), "invalid_legacy_source_key"},
        {"key of no row", response("client", "999", mid), "legacy_source_row_missing"},
        {"plan settings of no plan", response("plan_export_setting", "5", mid), "legacy_source_row_missing"},
        {"no such migration", response("client", std::to_string(client), crypto::uuid4()), "migration_checkpoint_missing"},
        {"count as text", [&] { Json r = response("client", std::to_string(client), mid); r["uploaded_count"] = "1"; return r; }(), "bad_mapping_response"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(code_of([&] { migration_checkpoints::apply_mapping_response(c.response, conn.get()); }), c.code) << c.name;
        EXPECT_TRUE(rows::query_one(*conn, "SELECT 1 FROM cloud_entity_map").is_null()) << c.name;
    }
    migration_checkpoints::apply_mapping_response(response("client", std::to_string(client), mid), conn.get());
    migration_checkpoints::apply_mapping_response(response("meal_slot", "lunch", mid), conn.get());
    const Json map = rows::query_one(*conn, "SELECT * FROM cloud_entity_map WHERE entity_type = 'client'");
    EXPECT_EQ(map["entity_uuid"], uuid);
    EXPECT_EQ(map["local_row_id"], client);
    EXPECT_EQ(map["version"], 1);
    EXPECT_TRUE(rows::query_one(*conn, "SELECT local_row_id FROM cloud_entity_map WHERE entity_type = 'meal_slot'")["local_row_id"].is_null());
    Json cp = rows::query_one(*conn, "SELECT * FROM cloud_migration_checkpoint");
    EXPECT_EQ(cp["status"], "uploading");
    EXPECT_EQ(parse_json(cp["progress_json"].get<std::string>())["client"],
              Json({{"chunk_index", 0}, {"complete", true}, {"expected_count", 1}, {"uploaded_count", 1}}));

    EXPECT_EQ(code_of([&] { migration_checkpoints::mark_ready(mid, "ok", conn.get()); }), "bad_migration_verification");
    EXPECT_EQ(code_of([&] { migration_checkpoints::mark_ready(crypto::uuid4(), Json::object(), conn.get()); }), "migration_checkpoint_missing");
    migration_checkpoints::mark_ready(mid, {{"initial_cursor", 9}}, conn.get());
    EXPECT_EQ(rows::query_one(*conn, "SELECT status FROM cloud_migration_checkpoint")["status"], "ready");
    EXPECT_EQ(code_of([&] { migration_checkpoints::mark_committed(crypto::uuid4(), 9, conn.get()); }), "migration_checkpoint_missing");
    migration_checkpoints::mark_committed(mid, 9, conn.get());
    const Json st = rows::query_one(*conn, "SELECT * FROM cloud_sync_state");
    EXPECT_EQ(st["data_mode"], "records");
    EXPECT_EQ(st["last_cursor"], 9);
    EXPECT_TRUE(st["active_migration_uuid"].is_null());
}

}  // namespace
