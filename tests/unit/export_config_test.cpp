#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exports/export_config.hpp"

namespace ec = export_config;

namespace {

std::string refusal(const Json& raw, const Json& days = 7) {
    try {
        ec::validate_config(raw, days);
    } catch (const ec::ExportConfigError& e) {
        return e.what();
    }
    return "(accepted)";
}

Json with(const std::string& section, const std::string& key, Json value) {
    Json c = {{"version", 1}};
    c[section][key] = std::move(value);
    return c;
}

// The keys of an object, in order.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, _] : object.items()) out.push_back(k);
    return out;
}

}  // namespace

TEST(ExportConfig, EmptyInputGivesTheCompleteQuickShareConfiguration) {
    const Json c = ec::validate_config(Json::object());
    EXPECT_EQ(c, ec::get_builtin_preset("quick_share"));
    EXPECT_EQ(keys(c), (std::vector<std::string>{"version", "preset_key", "layout", "content", "style", "branding"}));
    EXPECT_EQ(c["layout"]["mode"], "day_list");
    EXPECT_EQ(c["content"]["enabled_sections"], Json({"meal_plan", "nutrient_summary"}));
    EXPECT_EQ(c["style"]["accent_color"], "#0c7c90");
    EXPECT_EQ(c["branding"]["logo_scale"], 100);
    EXPECT_EQ(c["branding"]["disclaimer_text"], std::string(ec::DEFAULT_DISCLAIMER));
    EXPECT_EQ(c["content"].size(), 12u);
    EXPECT_EQ(c["style"].size(), 14u);
    EXPECT_EQ(c["branding"].size(), 22u);
}

TEST(ExportConfig, StrictValidationNamesEveryProblemInOrder) {
    struct Case {
        const char* name;
        Json raw;
        Json days;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"not an object", Json::array(), 7, "Export config must be a JSON object."},
        {"newer version", {{"version", 2}}, 7, "Export config version 2 is newer than supported version 1."},
        {"old shape maps only the top-level template", {{"layout", {{"mode", "grid"}}}, {"foo", 1}}, 7,
         "Unknown field: foo layout.mode is invalid."},
        {"section of the wrong type", {{"version", 1}, {"style", "dark"}, {"branding", 3}}, 7,
         "style must be an object. branding must be an object."},
        {"old-shape layout of the wrong type", {{"layout", 5}}, 7, "layout must be an object."},
        {"unknown section member", with("content", "colour", 1), 7, "Unknown field: content.colour"},
        {"preset key", {{"version", 1}, {"preset_key", "fancy"}}, 7, "preset_key is invalid."},
        {"preset key not text", {{"version", 1}, {"preset_key", 3}}, 7, "preset_key is invalid."},
        {"layout enum", with("layout", "orientation", "upright"), 7, "layout.orientation is invalid."},
        {"layout boolean", with("layout", "hide_empty_meals", 1), 7, "layout.hide_empty_meals must be boolean."},
        {"days not a list", with("layout", "selected_days", 3), 7, "layout.selected_days must be a list."},
        {"repeated day", with("layout", "selected_days", {3, 1, 3}), 5,
         "layout.selected_days must contain unique day numbers from 1 to 5."},
        {"day past the plan", with("layout", "selected_days", {6}), 5,
         "layout.selected_days must contain unique day numbers from 1 to 5."},
        {"day as a float", with("layout", "selected_days", {1.0}), 5,
         "layout.selected_days must contain unique day numbers from 1 to 5."},
        {"day as a boolean", with("layout", "selected_days", {true}), 5,
         "layout.selected_days must contain unique day numbers from 1 to 5."},
        {"day bound clamps to 30", with("layout", "selected_days", {31}), 400,
         "layout.selected_days must contain unique day numbers from 1 to 30."},
        {"nutrition mode", with("content", "nutrition_mode", "all"), 7, "content.nutrition_mode is invalid."},
        {"content boolean", with("content", "show_micros", "yes"), 7, "content.show_micros must be boolean."},
        {"unknown section key", with("content", "section_order", {"meal_plan", "extras"}), 7,
         "content.section_order must contain unique known section keys."},
        {"repeated section", with("content", "enabled_sections", {"meal_plan", "meal_plan"}), 7,
         "content.enabled_sections must contain unique known section keys."},
        {"meal plan always on", with("content", "enabled_sections", {"recipes"}), 7,
         "content.enabled_sections must include meal_plan."},
        {"client fields", with("content", "client_fields", {"age", "shoe_size"}), 7,
         "content.client_fields must contain unique supported client fields."},
        {"style enum", with("style", "theme", "dark"), 7, "style.theme is invalid."},
        {"colour by name", with("style", "accent_color", "red"), 7, "style.accent_color must be a six-digit hex colour."},
        {"short colour", with("style", "accent_color", "#abc"), 7, "style.accent_color must be a six-digit hex colour."},
        {"two-digit colour", with("style", "accent_color", "#12"), 7, "style.accent_color must be a six-digit hex colour."},
        {"style boolean", with("style", "ink_saver", nullptr), 7, "style.ink_saver must be boolean."},
        {"branding enum", with("branding", "logo_size", "huge"), 7, "branding.logo_size is invalid."},
        {"logo scale as float", with("branding", "logo_scale", 100.0), 7,
         "branding.logo_scale must be an integer from 40 to 300."},
        {"logo scale out of range", with("branding", "logo_scale", 301), 7,
         "branding.logo_scale must be an integer from 40 to 300."},
        {"logo scale as boolean", with("branding", "logo_scale", true), 7,
         "branding.logo_scale must be an integer from 40 to 300."},
        {"signature of spaces", with("branding", "signature_label", "   "), 7,
         "branding.signature_label must be non-empty and at most 80 characters."},
        {"disclaimer too long", with("branding", "disclaimer_text", std::string(241, 'x')), 7,
         "branding.disclaimer_text must be non-empty and at most 240 characters."},
        {"branding boolean", with("branding", "show_watermark", "on"), 7, "branding.show_watermark must be boolean."},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.raw, c.days), c.message) << c.name;

    // Every problem at once, in the contract's order.
    Json many = {{"version", 1}, {"extra", 1}, {"preset_key", "x"}};
    many["layout"] = {{"mode", "x"}, {"selected_days", "all"}};
    many["content"] = {{"nutrition_mode", "x"}, {"client_fields", 1}};
    many["style"] = {{"accent_color", "blue"}};
    many["branding"] = {{"logo_scale", 10}, {"signature_label", ""}};
    EXPECT_EQ(refusal(many),
              "Unknown field: extra preset_key is invalid. layout.mode is invalid. layout.selected_days must be a list. "
              "content.nutrition_mode is invalid. content.client_fields must contain unique supported client fields. "
              "style.accent_color must be a six-digit hex colour. branding.logo_scale must be an integer from 40 to 300. "
              "branding.signature_label must be non-empty and at most 80 characters.");

    // A signature of exactly 80 characters (in any script) is fine.
    std::string eighty;
    for (int i = 0; i < 80; ++i) eighty += "अ";
    EXPECT_EQ(ec::validate_config(with("branding", "signature_label", eighty))["branding"]["signature_label"], eighty);
}

TEST(ExportConfig, NormalisationRepairsWhatValidationRefuses) {
    // Bad or absent values fall back to the requested preset's and the result is always valid.
    Json bad = {{"version", 1}, {"foo", 1}, {"preset_key", "full_report"}};
    bad["layout"] = {{"mode", 7}, {"selected_days", {3, 1, 3, 0, 9, true, 2.0}}, {"junk", 1}};
    bad["content"] = {{"section_order", {"recipes", "bogus", "recipes"}},
                      {"enabled_sections", {"recipes"}},
                      {"client_fields", "age"},
                      {"show_micros", "no"}};
    bad["style"] = {{"accent_color", "#ABCDEF"}, {"accent_source", "practice"}, {"theme", "neon"}};
    bad["branding"] = {{"logo_size", "large"}, {"signature_label", "  Dr. A  "}, {"disclaimer_text", 5}};
    const Json n = ec::normalize_config(bad, 5);
    EXPECT_EQ(n["preset_key"], "full_report");
    EXPECT_FALSE(n.contains("foo"));
    EXPECT_FALSE(n["layout"].contains("junk"));
    EXPECT_EQ(n["layout"]["mode"], "day_list");
    EXPECT_EQ(n["layout"]["selected_days"], Json({1, 3}));
    EXPECT_EQ(n["content"]["section_order"], Json({"meal_plan", "recipes", "nutrient_summary", "recommendations"}));
    EXPECT_EQ(n["content"]["enabled_sections"], Json({"meal_plan", "recipes"}));
    EXPECT_EQ(n["content"]["client_fields"], Json::array());
    EXPECT_EQ(n["content"]["show_micros"], true);  // full_report's
    EXPECT_EQ(n["style"]["accent_color"], "#abcdef");
    EXPECT_EQ(n["style"]["accent_source"], "custom");
    EXPECT_EQ(n["style"]["theme"], "clinical");
    EXPECT_EQ(n["branding"]["logo_scale"], 140);
    EXPECT_EQ(n["branding"]["signature_label"], "Dr. A");
    EXPECT_EQ(n["branding"]["disclaimer_text"], std::string(ec::DEFAULT_DISCLAIMER));
    EXPECT_EQ(ec::validate_config(n, 5), n);

    struct Case {
        const char* name;
        Json raw;
        const char* section;
        const char* key;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"days out of range", with("layout", "selected_days", {6}), "layout", "selected_days", Json::array()},
        {"short colour", with("style", "accent_color", "#abc"), "style", "accent_color", "#0c7c90"},
        {"signature of spaces", with("branding", "signature_label", "   "), "branding", "signature_label",
         "Dietitian Signature"},
        {"long signature is cut", with("branding", "signature_label", std::string(100, 'y')), "branding",
         "signature_label", std::string(80, 'y')},
        {"no numbers without a mode", {{"version", 1}, {"content", {{"nutrition_mode", "none"}, {"show_macros", true}}}},
         "content", "show_macros", false},
        {"small logo", with("branding", "logo_size", "small"), "branding", "logo_scale", 70},
        {"explicit scale wins", {{"version", 1}, {"branding", {{"logo_size", "large"}, {"logo_scale", 90}}}},
         "branding", "logo_scale", 90},
        {"bad scale", with("branding", "logo_scale", 1000), "branding", "logo_scale", 100},
    };
    for (const auto& c : cases) EXPECT_EQ(ec::normalize_config(c.raw, 5)[c.section][c.key], c.expected) << c.name;

    // Anything at all normalises to a complete configuration.
    for (const Json& junk : {Json(), Json(3), Json("x"), Json::array(), Json({{"version", 2}}),
                             Json({{"version", 1}, {"layout", 1}, {"content", nullptr}, {"style", {1}}})}) {
        EXPECT_EQ(ec::normalize_config(junk), ec::get_builtin_preset("quick_share")) << junk.dump();
    }
}

TEST(ExportConfig, OlderShapesMigrate) {
    const Json n = ec::normalize_config({{"template", "grid"}, {"nutrition", false}, {"selected_days", {2}}});
    EXPECT_EQ(n["layout"]["mode"], "week_grid");
    EXPECT_EQ(n["layout"]["selected_days"], Json({2}));
    EXPECT_EQ(n["content"]["nutrition_mode"], "none");
    for (const char* flag : {"nutrition_numbers", "show_targets", "show_macros", "show_fiber", "show_micros",
                             "show_day_totals"}) {
        EXPECT_EQ(n["content"][flag], false) << flag;
    }
    EXPECT_EQ(ec::migrate_config({{"template", "nutrition"}})["layout"]["mode"], "nutrition_table");
    EXPECT_EQ(ec::migrate_config({{"template", "handout"}, {"nutrition", true}})["content"],
              Json({{"nutrition_numbers", true}, {"nutrition_mode", "summary"}}));
    EXPECT_EQ(ec::migrate_config({{"version", 5}}), Json::object());
    EXPECT_THROW(ec::migrate_config({{"version", 5}}, true), ec::ExportConfigError);
    const Json current = {{"version", 1}, {"template", "grid"}};
    EXPECT_EQ(ec::migrate_config(current), current);
}

TEST(ExportConfig, PresetsAndDays) {
    const Json wo = ec::normalize_config({{"version", 1}, {"preset_key", "week_overview"}});
    EXPECT_EQ(wo, ec::get_builtin_preset("week_overview"));
    EXPECT_EQ(wo["layout"]["mode"], "week_grid");
    EXPECT_EQ(wo["layout"]["orientation"], "landscape");
    EXPECT_EQ(wo["content"]["show_day_totals"], false);

    const Json custom = ec::normalize_config({{"version", 1}, {"preset_key", "custom"}});
    EXPECT_EQ(custom["preset_key"], "custom");
    Json qs = ec::get_builtin_preset("quick_share");
    qs["preset_key"] = "custom";
    EXPECT_EQ(custom, qs);

    EXPECT_TRUE(ec::get_builtin_preset("custom").is_null());
    EXPECT_EQ(ec::default_config(7, "nope"), ec::get_builtin_preset("quick_share"));
    const Json cw = ec::get_builtin_preset("clinical_weekly");
    EXPECT_EQ(cw["content"]["section_order"], Json({"meal_plan", "recommendations", "recipes", "nutrient_summary"}));
    EXPECT_EQ(cw["content"]["enabled_sections"], Json({"meal_plan", "recommendations", "recipes"}));

    const Json listed = ec::get_builtin_presets();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0]["key"], "quick_share");
    EXPECT_EQ(listed[1]["label"], "Client Handout");
    EXPECT_EQ(listed[2]["description"], "Macros, targets, guidance and recipes");
    EXPECT_EQ(listed[3]["config"]["preset_key"], "week_overview");

    // Every preset validates as it is and normalises to itself, for any plan length.
    for (auto key : ec::PRESET_KEYS) {
        for (const Json& days : {Json(1), Json(7), Json(30)}) {
            const Json p = ec::get_builtin_preset(key, days);
            EXPECT_EQ(p["preset_key"], std::string(key));
            EXPECT_EQ(ec::validate_config(p, days), p) << key;
            EXPECT_EQ(ec::normalize_config(p, days), p) << key;
        }
    }

    EXPECT_EQ(ec::day_bound(true), 7);
    EXPECT_EQ(ec::day_bound(0), 1);
    EXPECT_EQ(ec::day_bound(99), 30);
    EXPECT_EQ(ec::day_bound(7.5), 7);
    EXPECT_EQ(ec::effective_days(ec::normalize_config(with("layout", "selected_days", {5, 2}), 7), 7),
              (std::vector<int>{2, 5}));
    EXPECT_EQ(ec::effective_days(ec::default_config(3), 3), (std::vector<int>{1, 2, 3}));
}

TEST(ExportConfig, StableJsonSortsKeysAndKeepsText) {
    Json a = {{"b", 1}, {"a", {{"z", "नमस्ते"}, {"y", true}}}};
    EXPECT_EQ(ec::stable_json(a), R"({"a":{"y":true,"z":"नमस्ते"},"b":1})");
}
