#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "exports/export_config.hpp"
#include "support/export_fixtures.hpp"
#include "support/test_app.hpp"

using test_support::TestServer;

namespace {

class ExportStudioHttp : public ::testing::Test {
protected:
    TestServer s_;
    long long plan_ = [] {
        auto conn = data_store::get_conn();
        return test_support::insert_sample_plan(*conn, 3, 4, 2, "Plan: Week 1/2*");
    }();
    std::string base_ = "/plans/" + std::to_string(plan_) + "/export";

    static Json body(const httplib::Result& res) { return parse_json(res->body); }
    httplib::Result post(const std::string& path, const std::string& json) {
        return s_.client().Post(path, json, "application/json");
    }
    httplib::Result put(const std::string& path, const std::string& json) {
        return s_.client().Put(path, json, "application/json");
    }
    Json settings_row() {
        auto conn = data_store::get_conn();
        return rows::query_one(*conn, "SELECT * FROM plan_export_settings WHERE plan_id = ?", {plan_});
    }
};

}  // namespace

TEST_F(ExportStudioHttp, StateAndSettings) {
    auto res = s_.client().Get(base_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    Json state = body(res);
    EXPECT_EQ(state["ok"], true);
    EXPECT_EQ(state["plan"]["days"], 3);
    EXPECT_EQ(state["builtin_presets"].size(), 4u);
    EXPECT_FALSE(state["settings"]["saved"]);

    res = s_.client().Get("/plans/99999/export");
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(body(res), Json({{"ok", false}, {"error", "Diet plan not found."}}));

    for (const char* bad : {"", "[1]", "{\"config\": 3}", "{}", "not json"}) {
        res = put(base_ + "/settings", bad);
        EXPECT_EQ(res->status, 400) << bad;
        EXPECT_EQ(body(res)["error"], "Export config is required.") << bad;
    }
    res = put(base_ + "/settings", R"({"config": {"version": 1, "style": {"accent_color": "red"}}})");
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(body(res)["error"], "style.accent_color must be a six-digit hex colour.");
    res = put(base_ + "/settings", R"({"config": {"version": 1, "preset_key": "compact"}})");
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(body(res)["settings"]["config"]["preset_key"], "compact");
    EXPECT_EQ(body(res)["settings"]["saved"], true);
    res = put("/plans/99999/export/settings", R"({"config": {}})");
    EXPECT_EQ(res->status, 404);
}

TEST_F(ExportStudioHttp, CustomPresets) {
    auto res = post(base_ + "/presets", R"({"name": "  Weekly   handout ", "config": {"preset_key": "full_report"}})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201);
    const Json preset = body(res)["preset"];
    EXPECT_EQ(preset["name"], "Weekly handout");
    EXPECT_EQ(preset["config"]["preset_key"], "full_report");
    const std::string one = base_ + "/presets/" + std::to_string(preset["id"].get<long long>());

    struct Case {
        std::string method, path, json;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {"POST", base_ + "/presets", R"({"name": "Weekly handout", "config": {}})", 409, "A preset with this name already exists."},
        {"POST", base_ + "/presets", R"({"name": "X"})", 400, "Preset name and export config are required."},
        {"POST", base_ + "/presets", R"([])", 400, "Preset name and export config are required."},
        {"POST", base_ + "/presets", R"({"name": "   ", "config": {}})", 400, "Preset name is required."},
        {"POST", base_ + "/presets", R"({"name": ")" + std::string(500, 'n') + R"(", "config": {}})", 400,
         "Preset name must be at most 80 characters."},
        {"POST", base_ + "/presets", R"({"name": "__vthvmevd_mcvy_hhkl_npqjor__", "config": {}})", 400,
         "This preset name is reserved."},
        {"POST", base_ + "/presets", R"({"name": "Days", "config": {"version": 1, "layout": {"selected_days": [4]}}})", 400,
         "layout.selected_days must contain unique day numbers from 1 to 3."},
        {"POST", "/plans/99999/export/presets", R"({"name": "Y", "config": {}})", 404, "Diet plan not found."},
        {"PUT", base_ + "/presets/424242", R"({"name": "Y", "config": {}})", 404, "Export preset not found."},
        {"DELETE", base_ + "/presets/424242/delete", "", 404, "Export preset not found."},
        {"DELETE", "/plans/99999/export/presets/1/delete", "", 404, "Diet plan not found."},
    };
    for (const auto& c : cases) {
        httplib::Result r = c.method == "POST" ? post(c.path, c.json)
                            : c.method == "PUT" ? put(c.path, c.json)
                                                : s_.client().Delete(c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " " << c.json.substr(0, 60);
        EXPECT_EQ(body(r), Json({{"ok", false}, {"error", c.error}})) << c.method << " " << c.path;
    }

    res = put(one, R"({"name": "Renamed", "config": {"preset_key": "compact"}})");
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(body(res)["preset"]["name"], "Renamed");
    EXPECT_EQ(body(s_.client().Get(base_))["custom_presets"][0]["name"], "Renamed");
    res = s_.client().Delete(one + "/delete");
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(body(res), Json({{"ok", true}}));
    EXPECT_EQ(body(s_.client().Get(base_))["custom_presets"], Json::array());
}

TEST_F(ExportStudioHttp, PreviewAndDownload) {
    // Without a body the stored (here: default) configuration is used.
    auto res = s_.client().Post(base_ + "/preview");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/pdf");
    EXPECT_EQ(res->get_header_value("X-Export-Layout"), "quick_share");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store, max-age=0");
    EXPECT_NE(res->get_header_value("Content-Disposition").find("inline"), std::string::npos);
    EXPECT_NE(res->get_header_value("Content-Disposition").find("Plan Week 12 - Quick Share.pdf"), std::string::npos);
    EXPECT_EQ(res->body.substr(0, 5), "%PDF-");
    EXPECT_TRUE(settings_row().is_null()) << "a preview stores nothing";

    struct Case {
        std::string json;
        std::string layout;
    };
    const Case layouts[] = {
        {R"({"config": {"preset_key": "week_overview"}})", "week_overview"},
        {R"({"preset_key": "full_report"})", "full_report"},
        {R"({"config": {"preset_key": "custom", "layout": {"mode": "nutrition_table"}}})", "nutrition_table"},
        {R"({"config": {"version": 1, "preset_key": "clinical_weekly", "layout": {"mode": "day_list"}}})", "clinical_weekly"},
    };
    for (const auto& c : layouts) {
        res = post(base_ + "/preview", c.json);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << c.json << res->body;
        EXPECT_EQ(res->get_header_value("X-Export-Layout"), c.layout) << c.json;
    }

    const std::pair<std::string, std::string> refused[] = {
        {"[1, 2]", "Export request must be a JSON object."},
        {R"({"config": 3})", "Export config must be a JSON object."},
        {R"({"config": {"version": 1, "style": {"accent_color": "#12"}}})", "style.accent_color must be a six-digit hex colour."},
        {R"({"config": {"version": 1, "layout": {"selected_days": [1, 1]}}})",
         "layout.selected_days must contain unique day numbers from 1 to 3."},
    };
    for (const auto& [json, error] : refused) {
        for (const char* route : {"/preview", "/download"}) {
            res = post(base_ + route, json);
            EXPECT_EQ(res->status, 400) << route << json;
            EXPECT_EQ(body(res)["error"], error) << route << json;
        }
    }
    EXPECT_EQ(post("/plans/99999/export/preview", "{}")->status, 404);
    EXPECT_EQ(s_.client().Post("/plans/99999/export/download")->status, 404);
    EXPECT_TRUE(settings_row().is_null());

    // A download of a plan without settings renders Quick Share and stores it with the time.
    res = s_.client().Post(base_ + "/download");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("X-Export-Layout"), "quick_share");
    EXPECT_NE(res->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
    const Json row = settings_row();
    ASSERT_FALSE(row.is_null());
    EXPECT_FALSE(row["last_exported_at"].is_null());
    EXPECT_EQ(parse_json(row["config_json"].get<std::string>())["preset_key"], "quick_share");

    res = post(base_ + "/download", R"({"config": {"preset_key": "compact"}})");
    EXPECT_EQ(res->get_header_value("X-Export-Layout"), "compact");
    EXPECT_NE(res->get_header_value("Content-Disposition").find("Compact.pdf"), std::string::npos);
    EXPECT_EQ(parse_json(settings_row()["config_json"].get<std::string>())["preset_key"], "compact");
}
