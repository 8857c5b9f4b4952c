// The write bridge's diff and operation split, and the runtime's small rules, without a cloud.
#include <gtest/gtest.h>

#include "cloud/runtime/cloud_runtime_service.hpp"
#include "cloud/runtime/record_write_bridge.hpp"
#include "common/canonical_json.hpp"

namespace bridge = record_write_bridge;
using bridge::Mapping;
using bridge::Mappings;
using bridge::Snapshot;

namespace {

void put(Snapshot& s, const std::string& kind, const std::string& key, Json data) {
    auto& k = s[kind];
    if (!k.data.count(key)) k.order.push_back(key);
    k.data[key] = std::move(data);
}

Json mref(const std::string& kind, const std::string& entity, const std::string& key) {
    return {{"scope", "migration"}, {"kind", kind}, {"entity", entity}, {"legacy_source_key", key}};
}

std::vector<std::string> actions(const Json& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m["action"].get<std::string>() + " " + m["entity"].get<std::string>());
    return out;
}

}  // namespace

TEST(RecordWriteBridge, DiffOrdersCreatesUpdatesThenDeletesChildrenFirst) {
    Snapshot before, after;
    put(before, "client", "1", {{"name", "Asha"}});
    put(before, "client", "2", {{"name", "Ravi"}});
    put(before, "diet_plan", "5", {{"client_id", mref("client", "client", "2")}, {"name", "P"}});
    put(after, "client", "1", {{"name", "Asha K"}});
    put(after, "client", "3", {{"name", "Meena"}});
    put(after, "diet_plan", "6", {{"client_id", mref("client", "client", "3")}, {"name", "Q"}, {"owner", mref("client", "client", "1")}});
    Mappings m;
    m[{"client", "1"}] = {"c1", 4, nullptr};
    m[{"client", "2"}] = {"c2", 2, nullptr};
    m[{"diet_plan", "5"}] = {"p5", 7, nullptr};

    const Json list = bridge::build_mutations(before, after, m);
    EXPECT_EQ(actions(list), (std::vector<std::string>{"create client", "create diet_plan", "update client", "delete diet_plan", "delete client"}));
    EXPECT_EQ(list[0]["temp_id"], "client:3");
    EXPECT_EQ(list[0]["entity_id"], nullptr);
    EXPECT_EQ(list[0]["expected_version"], 0);
    // A direct parent field carries the bare reference; any other field keeps its kind.
    EXPECT_EQ(list[1]["data"]["client_id"], (Json{{"scope", "operation"}, {"temp_id", "client:3"}}));
    EXPECT_EQ(list[1]["data"]["owner"], (Json{{"scope", "account"}, {"kind", "client"}, {"entity_id", "c1"}}));
    EXPECT_EQ(list[2]["entity_id"], "c1");
    EXPECT_EQ(list[2]["expected_version"], 4);
    EXPECT_EQ(list[3]["entity_id"], "p5");
    EXPECT_EQ(list[3]["data"], Json::object());

    // Nothing changed: nothing to send.
    EXPECT_TRUE(bridge::build_mutations(after, after, m).empty());
}

TEST(RecordWriteBridge, NeverSentParentsTravelWithTheChangeThatNeedsThem) {
    Snapshot before, after;
    put(before, "custom_dish", "40", {{"name", "Wrapper"}});
    put(before, "custom_dish_item", "41", {{"custom_dish_id", mref("dish", "custom_dish", "40")}, {"grams", 100}});
    put(before, "diet_plan", "5", {{"name", "P"}});
    after = before;
    put(after, "plan_meal", "900", {{"diet_plan_id", mref("diet_plan", "diet_plan", "5")}, {"dish", mref("dish", "custom_dish", "40")}});
    Mappings m;
    m[{"diet_plan", "5"}] = {"p5", 1, nullptr};

    const Json list = bridge::build_mutations(before, after, m);
    ASSERT_EQ(actions(list), (std::vector<std::string>{"create custom_dish", "create custom_dish_item", "create plan_meal"}));
    EXPECT_EQ(list[1]["data"]["custom_dish_id"], (Json{{"scope", "operation"}, {"temp_id", "custom_dish:40"}}));
    EXPECT_EQ(list[2]["data"]["dish"], (Json{{"scope", "operation"}, {"temp_id", "custom_dish:40"}, {"kind", "dish"}}));
    EXPECT_EQ(list[2]["data"]["diet_plan_id"], "p5");
}

TEST(RecordWriteBridge, SingletonsExportSettingsAndRefusals) {
    Snapshot before, after;
    put(before, "practice", "1", {{"name", "Old"}});
    put(after, "practice", "1", {{"name", "New"}});
    put(after, "plan_export_setting", "5", {{"layout", "classic"}});
    Mappings m;
    m[{"plan_export_setting", "5"}] = {"e5", 3, "2026-01-01T00:00:00.000000Z"};
    const Json list = bridge::build_mutations(before, after, m);
    // A practice never sent is created; an export setting deleted in the cloud is restored
    // and then updated at the version after the restore.
    ASSERT_EQ(actions(list), (std::vector<std::string>{"restore plan_export_setting", "update plan_export_setting", "create practice"}));
    EXPECT_EQ(list[0]["expected_version"], 3);
    EXPECT_EQ(list[1]["expected_version"], 4);
    EXPECT_EQ(list[2]["temp_id"], "practice:1");

    struct Case {
        const char* name;
        Snapshot before, after;
        Mappings mappings;
        const char* code;
    };
    Snapshot one, edited, dangling;
    put(one, "client", "1", {{"name", "A"}});
    put(edited, "client", "1", {{"name", "B"}});
    put(dangling, "diet_plan", "9", {{"client_id", mref("client", "client", "77")}});
    Mappings deleted_parent;
    deleted_parent[{"client", "77"}] = {"c77", 2, "2026-01-01T00:00:00.000000Z"};
    const std::vector<Case> cases = {
        {"update without mapping", one, edited, {}, "cloud_mapping_missing"},
        {"delete without mapping", one, {}, {}, "cloud_mapping_missing"},
        {"reference to nothing", {}, dangling, {}, "cloud_reference_missing"},
        {"deleted parent is not revived", {}, dangling, deleted_parent, "cloud_reference_missing"},
    };
    for (const auto& c : cases) {
        try {
            bridge::build_mutations(c.before, c.after, c.mappings);
            ADD_FAILURE() << c.name;
        } catch (const bridge::CloudWriteError& e) {
            EXPECT_STREQ(e.what(), c.code) << c.name;
        }
    }
    Snapshot many;
    for (int i = 1; i <= 10001; ++i) put(many, "client", std::to_string(i), {{"n", i}});
    EXPECT_THROW(bridge::build_mutations({}, many, {}), bridge::CloudWriteError);
}

TEST(RecordWriteBridge, OperationsHoldAtMost200MutationsAnd800000Characters) {
    Json list = Json::array();
    for (int i = 0; i < 450; ++i) list.push_back({{"entity", "plan_meal"}, {"n", i}});
    auto ops = bridge::split_operations(list);
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0].size(), 200u);
    EXPECT_EQ(ops[1].size(), 200u);
    EXPECT_EQ(ops[2].size(), 50u);
    EXPECT_EQ(ops[2][0]["n"], 400);

    // Sizes count canonical characters; a single larger mutation travels alone.
    const std::string big(300000, 'x'), huge(900000, 'y');
    Json sized = Json::array({Json{{"t", big}}, Json{{"t", big}}, Json{{"t", big}}, Json{{"t", huge}}, Json{{"t", "s"}}});
    ops = bridge::split_operations(sized);
    ASSERT_EQ(ops.size(), 4u);
    EXPECT_EQ(ops[0].size(), 2u);
    EXPECT_EQ(ops[1].size(), 1u);
    EXPECT_EQ(ops[2].size(), 1u);
    EXPECT_EQ(ops[3].size(), 1u);
}

TEST(RecordWriteBridge, FailureMessages) {
    const std::string lost = "Internet connection lost. Quorvina will continue automatically when the connection returns.";
    const std::string other = "The cloud did not confirm this change. No local changes were saved. Please retry.";
    struct Case {
        const char* code;
        std::string message;
        bool retry;
    };
    for (const Case& c : std::vector<Case>{
             {"lease_required", lost, true},
             {"cloud_mutation_failed:unreachable", lost, true},
             {"cloud_mutation_failed:invalid_response", lost, true},
             {"cloud_delta_incomplete", lost, true},
             {"cloud_mutation_failed:validation_failed",
              "The cloud did not accept this change because a value is too long or not allowed. No local changes were saved. Please check your entries and try again.",
              false},
             {"cloud_mutation_failed:device_in_use", other, false},
             {"cloud_cursor_regressed", other, false},
             {"", other, false},
         }) {
        const auto f = bridge::failure_for(c.code);
        EXPECT_EQ(f.message, c.message) << c.code;
        EXPECT_EQ(f.auto_retry, c.retry) << c.code;
    }
}

TEST(CloudRuntime, SafeReturnAddressesAndFreshnessWindow) {
    using cloud_runtime_service::safe_return_to;
    EXPECT_EQ(safe_return_to("  /clients/4?tab=plans "), "/clients/4?tab=plans");
    for (const std::string& bad : std::vector<std::string>{"//evil.example/x", "/cloud/session/?x=1", "/cloud/session#top", "clients", "https://x.org/",
                                  "/" + std::string(2048, 'a'), ""})
        EXPECT_FALSE(safe_return_to(bad)) << bad;

    using cloud_runtime_service::freshness_window_seconds;
    EXPECT_EQ(freshness_window_seconds({{"timing", {{"heartbeat_seconds", 3}}}}), 10);
    EXPECT_EQ(freshness_window_seconds({{"timing", Json::object()}}), 60);
    EXPECT_EQ(freshness_window_seconds({{"timing", {{"heartbeat_seconds", 45}}}}), 90);
    EXPECT_EQ(freshness_window_seconds(Json::object()), 60);

    // Local mode: the runtime never stores a state nor talks to anyone.
    const Json s = cloud_runtime_service::ensure_ready();
    EXPECT_EQ(s["state"], "ready");
    EXPECT_EQ(s["feature_disabled"], true);
    EXPECT_EQ(cloud_runtime_service::status()["state"], "checking");
}
