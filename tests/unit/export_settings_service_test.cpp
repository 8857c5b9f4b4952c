#include <gtest/gtest.h>

#include <string>

#include "common/clock.hpp"
#include "db/rows.hpp"
#include "exports/export_config.hpp"
#include "exports/export_settings_service.hpp"
#include "support/fixtures.hpp"

namespace es = export_settings_service;
namespace ec = export_config;

namespace {

class ExportSettings : public test_support::DbTest {
protected:
    std::unique_ptr<SQLite::Database> conn_ = db_.conn();
    long long client_ = test_support::insert_client(*conn_);
    long long plan_ = test_support::insert_plan(*conn_, client_, {{"name", "Week one"}, {"days", 7}});
    long long other_ = test_support::insert_plan(*conn_, client_, {{"name", "Other"}, {"days", 3}});

    void TearDown() override { clock_util::set_fixed_now(std::nullopt); }

    Json full_report_days(Json days) {
        Json c = ec::get_builtin_preset("full_report");
        c["layout"]["selected_days"] = std::move(days);
        return c;
    }

    template <typename E>
    std::string refusal(auto&& call) {
        try {
            call();
        } catch (const E& e) {
            return e.what();
        }
        return "(accepted)";
    }
};

}  // namespace

TEST_F(ExportSettings, StudioOpensWithTheConfigurationSavedLastForAnyPlan) {
    const Json fresh = es::get_export_studio_state(other_);
    EXPECT_FALSE(fresh["settings"]["saved"]);
    EXPECT_EQ(fresh["settings"]["config"], ec::default_config(3));
    EXPECT_TRUE(fresh["settings"]["updated_at"].is_null());
    EXPECT_EQ(fresh["plan"], Json({{"id", other_}, {"name", "Other"}, {"days", 3}}));
    EXPECT_EQ(fresh["client"], Json({{"id", client_}, {"name", "Asha Rao"}}));
    EXPECT_EQ(fresh["builtin_presets"].size(), 4u);
    EXPECT_EQ(fresh["custom_presets"], Json::array());

    es::save_plan_export_settings(plan_, full_report_days({1, 2}));
    const Json opened = es::get_export_studio_state(other_);
    EXPECT_TRUE(opened["settings"]["saved"]);
    EXPECT_EQ(opened["settings"]["config"], ec::get_builtin_preset("full_report", 3));
    EXPECT_TRUE(opened["settings"]["last_exported_at"].is_null());
    // The plan's own read without use_latest still has nothing stored.
    EXPECT_FALSE(es::get_plan_export_settings(other_)["saved"]);
    // The plan that was saved keeps its own selected days.
    EXPECT_EQ(es::get_plan_export_settings(plan_)["config"]["layout"]["selected_days"], Json({1, 2}));
    // The reserved row never shows as a custom preset.
    EXPECT_EQ(es::list_custom_export_presets(), Json::array());

    EXPECT_EQ(refusal<es::PlanNotFoundError>([] { es::get_export_studio_state(999); }), "Diet plan not found.");
}

TEST_F(ExportSettings, SettingsSavesKeepTheExportTimeThatOnlyDownloadsSet) {
    clock_util::set_fixed_now("2025-03-05 10:00:00");
    es::save_plan_export_settings(plan_, ec::default_config());
    clock_util::set_fixed_now("2025-03-05 10:05:00");
    Json s = es::save_plan_export_settings(plan_, ec::default_config());
    EXPECT_TRUE(s["last_exported_at"].is_null());
    EXPECT_EQ(s["updated_at"], "2025-03-05 10:05:00");

    clock_util::set_fixed_now("2025-03-05 11:00:00");
    s = es::record_plan_export(plan_);
    EXPECT_EQ(s["last_exported_at"], "2025-03-05 11:00:00");

    clock_util::set_fixed_now("2025-03-06 09:00:00");
    s = es::save_plan_export_settings(plan_, ec::get_builtin_preset("compact"));
    EXPECT_EQ(s["last_exported_at"], "2025-03-05 11:00:00");
    EXPECT_EQ(s["config"]["preset_key"], "compact");

    // Stored as stable JSON of the validated configuration.
    const Json row = rows::query_one(*conn_, "SELECT * FROM plan_export_settings WHERE plan_id = ?", {plan_});
    EXPECT_EQ(row["config_json"], ec::stable_json(ec::get_builtin_preset("compact")));
    EXPECT_EQ(row["config_version"], 1);

    // A refused configuration stores nothing.
    const Json before = rows::query(*conn_, "SELECT * FROM plan_export_settings");
    const Json bad = {{"version", 1}, {"layout", {{"selected_days", {8}}}}};
    EXPECT_EQ(refusal<ec::ExportConfigError>([&] { es::save_plan_export_settings(plan_, bad); }),
              "layout.selected_days must contain unique day numbers from 1 to 7.");
    EXPECT_EQ(rows::query(*conn_, "SELECT * FROM plan_export_settings"), before);
    EXPECT_EQ(refusal<es::PlanNotFoundError>([] { es::save_plan_export_settings(999, Json::object()); }),
              "Diet plan not found.");
}

TEST_F(ExportSettings, DamagedStoredRowsReadAsDefaults) {
    for (const char* stored : {"{not json", "[1,2]", "\"text\"", ""}) {
        rows::exec(*conn_, "INSERT OR REPLACE INTO plan_export_settings (plan_id, config_version, config_json) VALUES (?, 1, ?)",
                   {plan_, stored});
        const Json s = es::get_plan_export_settings(plan_);
        EXPECT_TRUE(s["saved"]) << stored;
        EXPECT_EQ(s["config"], ec::default_config(7)) << stored;
    }
    rows::exec(*conn_, "INSERT INTO export_presets (name, config_json) VALUES (?, 'nonsense')",
               {std::string(es::LAST_USED_PRESET)});
    EXPECT_EQ(es::get_export_studio_state(plan_)["settings"]["config"], ec::default_config(7));
    // A plan whose stored day count is not a number validates against seven days.
    rows::exec(*conn_, "UPDATE diet_plans SET days = 'many' WHERE id = ?", {other_});
    EXPECT_EQ(es::plan_day_count(other_), 7);
}

TEST_F(ExportSettings, PresetNamesAreCleanedAndUnique) {
    struct Case {
        Json name;
        std::string message;
    };
    const Case refused[] = {
        {Json(), "Preset name is required."},
        {3, "Preset name is required."},
        {"   ", "Preset name is required."},
        {std::string(es::LAST_USED_PRESET), "This preset name is reserved."},
        {"  " + std::string(es::LAST_USED_PRESET) + " ", "This preset name is reserved."},
        {std::string(81, 'n'), "Preset name must be at most 80 characters."},
        {std::string(500, 'n'), "Preset name must be at most 80 characters."},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(refusal<es::InvalidExportPresetNameError>([&] { es::create_custom_export_preset(c.name, Json::object()); }),
                  c.message)
            << c.name.dump();
    }
    EXPECT_EQ(es::clean_preset_name(std::string(80, 'n')), std::string(80, 'n'));

    const Json p = es::create_custom_export_preset("  My   weekly\thandout ", full_report_days({3}));
    EXPECT_EQ(p["name"], "My weekly handout");
    // The preset remembers the built-in it was made from: that key chooses its layout.
    EXPECT_EQ(p["config"]["preset_key"], "full_report");
    EXPECT_EQ(p["config"]["layout"]["selected_days"], Json::array());
    EXPECT_EQ(p["config"]["content"]["nutrition_mode"], "per_meal");
    EXPECT_EQ(es::get_custom_export_preset(p["id"]), p);
    const Json stored = Json::parse(
        rows::query_one(*conn_, "SELECT config_json FROM export_presets WHERE id = ?", Json::array({p["id"]}))["config_json"].get<std::string>());
    EXPECT_EQ(stored["preset_key"], "full_report");

    EXPECT_EQ(refusal<es::DuplicateExportPresetError>([] { es::create_custom_export_preset("My weekly handout", Json::object()); }),
              "A preset with this name already exists.");
    EXPECT_EQ(rows::query_one(*conn_, "SELECT COUNT(*) AS n FROM export_presets")["n"], 1);
    // A refused configuration is reported before anything is written.
    EXPECT_THROW(es::create_custom_export_preset("Fresh", {{"version", 1}, {"style", 1}}), ec::ExportConfigError);
}

TEST_F(ExportSettings, CustomPresetsListUpdateAndDelete) {
    const Json b = es::create_custom_export_preset("beta", Json::object());
    const Json a = es::create_custom_export_preset("Alpha", ec::get_builtin_preset("week_overview"));
    es::save_plan_export_settings(plan_, Json::object());  // creates the reserved row
    const long long reserved =
        rows::query_one(*conn_, "SELECT id FROM export_presets WHERE name = ?", {std::string(es::LAST_USED_PRESET)})["id"];

    Json list = es::list_custom_export_presets();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "Alpha");
    EXPECT_EQ(list[1]["name"], "beta");

    clock_util::set_fixed_now("2025-04-01 08:00:00");
    const Json renamed = es::update_custom_export_preset(b["id"], "Gamma", ec::get_builtin_preset("compact"));
    EXPECT_EQ(renamed["name"], "Gamma");
    EXPECT_EQ(renamed["updated_at"], "2025-04-01 08:00:00");
    EXPECT_EQ(renamed["config"]["layout"]["text_size"], "small");
    // Keeping its own name is not a clash; taking another's is.
    EXPECT_NO_THROW(es::update_custom_export_preset(b["id"], "Gamma", Json::object()));
    EXPECT_EQ(refusal<es::DuplicateExportPresetError>([&] { es::update_custom_export_preset(b["id"], "Alpha", Json::object()); }),
              "A preset with this name already exists.");

    for (long long id : {reserved, 12345LL}) {
        EXPECT_EQ(refusal<es::ExportPresetNotFoundError>([&] { es::get_custom_export_preset(id); }), "Export preset not found.");
        EXPECT_EQ(refusal<es::ExportPresetNotFoundError>([&] { es::update_custom_export_preset(id, "X", Json::object()); }),
                  "Export preset not found.");
        EXPECT_EQ(refusal<es::ExportPresetNotFoundError>([&] { es::delete_custom_export_preset(id); }),
                  "Export preset not found.");
    }
    es::delete_custom_export_preset(a["id"]);
    list = es::list_custom_export_presets();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "Gamma");
    EXPECT_FALSE(rows::query_one(*conn_, "SELECT id FROM export_presets WHERE id = ?", {reserved}).is_null());
}
