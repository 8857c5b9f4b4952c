#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "db/rows.hpp"
#include "nutrition/portions.hpp"
#include "support/fixtures.hpp"

namespace {

class Portions : public test_support::DbTest {
protected:
    std::unique_ptr<SQLite::Database> conn_ = db_.conn();

    void SetUp() override { portions::seed_portions(); }

    Json table() { return rows::query(*conn_, "SELECT * FROM portions ORDER BY id"); }

    // The whole list as the editor sends it back unchanged.
    Json editor_rows() {
        Json out = Json::array();
        for (const auto& r : portions::list_all())
            out.push_back({{"id", r["id"]}, {"label", r["label"]}, {"grams", r["grams"]}, {"unit", r["unit"]},
                           {"categories", r["categories"]}, {"active", r["active"]}});
        return out;
    }

    template <class E = ValidationError>
    void expect_refused(const Json& rows, const Json& deleted, const std::string& message) {
        const Json before = table();
        try {
            portions::save_all(rows, deleted);
            ADD_FAILURE() << "accepted, expected: " << message;
        } catch (const E& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        EXPECT_EQ(table(), before) << message;
    }
};

TEST_F(Portions, SeedingFillsAnEmptyTableOnce) {
    const Json rows = portions::list_portions();
    ASSERT_EQ(rows.size(), 18u);
    EXPECT_EQ(rows[0]["label"], "1 katori (small)");
    EXPECT_EQ(rows[17]["label"], "1 piece (sweet)");
    EXPECT_EQ(rows[8]["unit"], "ml");
    EXPECT_EQ(rows[17]["sort_order"], 17);
    portions::seed_portions();
    EXPECT_EQ(table().size(), 18u);

    // A table that differs from the defaults is left alone too.
    rows::exec(*conn_, "DELETE FROM portions WHERE id > 1");
    portions::seed_portions();
    EXPECT_EQ(table().size(), 1u);
}

TEST_F(Portions, DeactivatedMeasuresLeaveThePanelButNotTheEditor) {
    rows::exec(*conn_, "UPDATE portions SET active = 0 WHERE label = '1 paratha'");
    rows::exec(*conn_, "UPDATE portions SET active = NULL WHERE label = '1 idli'");
    auto labels = [](const Json& list) {
        std::vector<std::string> out;
        for (const auto& r : list) out.push_back(r["label"]);
        return out;
    };
    const auto js = labels(portions::portions_for_js());
    EXPECT_EQ(js.size(), 17u);
    EXPECT_EQ(std::find(js.begin(), js.end(), "1 paratha"), js.end());
    EXPECT_NE(std::find(js.begin(), js.end(), "1 idli"), js.end());  // null counts as active
    EXPECT_EQ(portions::list_portions().size(), 17u);
    EXPECT_EQ(portions::list_portions(true).size(), 18u);

    const Json all = portions::list_all();
    ASSERT_EQ(all.size(), 18u);
    EXPECT_EQ(all[5]["label"], "1 paratha");
    EXPECT_EQ(all[5]["active"], false);
    EXPECT_EQ(all[6]["active"], true);
    EXPECT_EQ(all[4]["categories"], Json::array({"Cereals & Millets", "Breads & Rotis"}));

    const Json first = portions::portions_for_js()[4];
    EXPECT_EQ(first, Json::parse(R"({"label":"1 roti / chapati","grams":35.0,"unit":"g",
                                     "cats":["Cereals & Millets","Breads & Rotis"],"piece":"roti"})"));
}

TEST_F(Portions, CategoryCleaning) {
    EXPECT_EQ(portions::clean_categories("Dairy, dairy ,Fruits,,"), Json::array({"Dairy", "Fruits"}));
    EXPECT_EQ(portions::clean_categories(Json::array({" Eggs", "EGGS", 5, ""})), Json::array({"Eggs", "5"}));
    EXPECT_EQ(portions::clean_categories(nullptr), Json::array());
    EXPECT_EQ(portions::clean_categories(std::string(100, 'c'))[0], std::string(80, 'c'));
    Json many = Json::array();
    for (int k = 0; k < 31; ++k) many.push_back("Cat " + std::to_string(k));
    try {
        portions::clean_categories(many);
        ADD_FAILURE();
    } catch (const ValidationError& e) {
        EXPECT_STREQ(e.what(), "A measurement can apply to at most 30 categories.");
    }
    many.erase(many.size() - 1);
    EXPECT_EQ(portions::clean_categories(many).size(), 30u);
}

TEST_F(Portions, SaveValidationMessages) {
    auto with = [&](std::size_t index, const Json& changes) {
        Json rows = editor_rows();
        for (const auto& [k, v] : changes.items()) rows[index][k] = v;
        return rows;
    };
    const Json rows = editor_rows();
    struct Case {
        Json rows;
        std::string message;
    };
    Json dup = editor_rows();
    dup[1]["label"] = "1 KATORI (small)";
    Json dup_id = editor_rows();
    dup_id[1]["id"] = dup_id[0]["id"];
    Json many = Json::array();
    for (int k = 0; k < 101; ++k) many.push_back("not even a row");
    Json preset = editor_rows();
    preset.push_back({{"label", "1 serving spoon"}, {"grams", nullptr}, {"unit", "g"}, {"categories", ""}});

    const std::vector<Case> cases = {
        {Json::array(), "Add at least one food measurement."},
        {Json::object(), "Add at least one food measurement."},
        {many, "Food measurements are limited to 100 rows."},
        {Json::array({1}), "A food measurement row is malformed."},
        {with(2, {{"label", "x"}}), "Enter a name for every food measurement."},
        {with(2, {{"label", "   "}}), "Enter a name for every food measurement."},
        {dup, "Food measurement \"1 KATORI (small)\" is duplicated."},
        {with(2, {{"grams", "abc"}}), "Enter a valid equivalent for \"1 katori (250 g)\"."},
        {with(2, {{"grams", 0}}), "Equivalent for \"1 katori (250 g)\" must be between 0 and 5000."},
        {with(2, {{"grams", -1}}), "Equivalent for \"1 katori (250 g)\" must be between 0 and 5000."},
        {with(2, {{"grams", 5000.01}}), "Equivalent for \"1 katori (250 g)\" must be between 0 and 5000."},
        {with(2, {{"grams", 0.001}}), "Equivalent for \"1 katori (250 g)\" must be between 0 and 5000."},
        {with(2, {{"unit", "oz"}}), "Choose g or ml for \"1 katori (250 g)\"."},
        {with(2, {{"id", "abc"}}), "A food measurement ID is invalid."},
        {with(2, {{"id", 1.5}}), "A food measurement ID is invalid."},
        {with(2, {{"id", -4}}), "A food measurement ID is invalid or duplicated."},
        {dup_id, "A food measurement ID is invalid or duplicated."},
        {preset, "Enter a valid equivalent for \"1 serving spoon\"."},
    };
    for (const auto& k : cases) expect_refused(k.rows, Json::array(), k.message);
    // A label of 70 four-byte characters fits 80 characters but not 255 bytes.
    std::string rice_bowls;
    for (int k = 0; k < 70; ++k) rice_bowls += "\xf0\x9f\x8d\x9a";  // U+1F35A
    std::string first30;
    for (int k = 0; k < 30; ++k) first30 += "\xf0\x9f\x8d\x9a";
    expect_refused(with(2, {{"label", rice_bowls}}), Json::array(),
                   "The name \"" + first30 + "\u2026\" is too long. Please shorten it.");
    // 80 three-byte characters are 240 bytes: accepted.
    std::string ka;
    for (int k = 0; k < 80; ++k) ka += "\xe0\xa4\x95";
    EXPECT_EQ(portions::save_all(with(2, {{"label", ka + "more"}}), Json::array())[2]["label"], ka);
    expect_refused(rows, Json::array({"x"}), "A food measurement ID is invalid.");
    expect_refused(rows, Json::array({0}), "A food measurement ID is invalid.");
}

TEST_F(Portions, SaveUpdatesInsertsDeletesAndReorders) {
    Json rows = editor_rows();
    const long long gone = rows[0]["id"];
    rows.erase(0);
    std::swap(rows[0], rows[1]);
    rows[0]["grams"] = "5000";
    rows[0]["unit"] = " ML ";
    rows[0]["categories"] = "Dairy, dairy ,Fruits,,";
    rows[1]["active"] = false;
    rows.push_back({{"label", "1 serving spoon"}, {"grams", 42.555}, {"id", ""}});
    const Json saved = portions::save_all(rows, Json::array({gone}));
    ASSERT_EQ(saved.size(), 18u);
    EXPECT_EQ(saved[0]["label"], "1 katori (250 g)");
    EXPECT_EQ(saved[0]["grams"], 5000.0);
    EXPECT_EQ(saved[0]["unit"], "ml");
    EXPECT_EQ(saved[0]["applies_to"], "Dairy,Fruits");
    EXPECT_EQ(saved[1]["label"], "1 katori (medium)");
    EXPECT_EQ(saved[1]["active"], false);
    EXPECT_EQ(saved[17]["label"], "1 serving spoon");
    EXPECT_EQ(saved[17]["grams"], 42.55);  // 2 decimals, ties to even on the stored value
    EXPECT_EQ(saved[17]["unit"], "g");
    EXPECT_EQ(saved[17]["active"], true);
    EXPECT_EQ(saved[17]["sort_order"], 17);
    EXPECT_TRUE(rows::query_one(*conn_, "SELECT id FROM portions WHERE id = ?", {gone}).is_null());
}

TEST_F(Portions, ConcurrentEditsAreRefused) {
    const Json rows = editor_rows();
    // Another window deleted a row the editor still shows.
    Json stale = rows;
    rows::exec(*conn_, "DELETE FROM portions WHERE id = ?", Json::array({rows[3]["id"]}));
    expect_refused<ConflictError>(stale, Json::array(), "Food measurements changed elsewhere. Refresh and try again.");

    // Another window added a row the editor never saw.
    Json fresh = editor_rows();
    rows::exec(*conn_, "INSERT INTO portions (label, grams, unit, applies_to, sort_order) VALUES ('x y', 1, 'g', '', 99)");
    expect_refused<ConflictError>(fresh, Json::array(), "Food measurements changed elsewhere. Refresh and try again.");

    // An id both kept and deleted.
    Json both = editor_rows();
    expect_refused<ConflictError>(both, Json::array({both[0]["id"]}),
                                  "Food measurements changed elsewhere. Refresh and try again.");
}

TEST_F(Portions, RestoreDefaultsGivesNewRows) {
    const long long max_before = rows::query_one(*conn_, "SELECT MAX(id) AS m FROM portions")["m"];
    rows::exec(*conn_, "UPDATE portions SET active = 0, label = 'changed'");
    const Json restored = portions::restore_defaults();
    ASSERT_EQ(restored.size(), 18u);
    EXPECT_EQ(restored[0]["label"], "1 katori (small)");
    EXPECT_EQ(restored[0]["active"], true);
    EXPECT_GT(restored[0]["id"].get<long long>(), max_before);
}

TEST_F(Portions, CategoryOptionsAndPresets) {
    test_support::insert_ingredient(*conn_, {{"food_group", " Zebra group "}});
    test_support::insert_dish(*conn_, {{"category", "apple dishes"}});
    test_support::insert_dish(*conn_, {{"category", ""}});
    const Json opts = portions::category_options();
    std::vector<std::string> names;
    for (const auto& o : opts) names.push_back(o);
    EXPECT_EQ(names.front(), "apple dishes");
    EXPECT_EQ(names.back(), "Zebra group");
    EXPECT_NE(std::find(names.begin(), names.end(), "Breads & Rotis"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), ""), names.end());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](std::string a, std::string b) {
        for (auto& ch : a) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        for (auto& ch : b) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return a < b;
    }));

    const Json presets = portions::quick_portions_json();
    ASSERT_EQ(presets.size(), 6u);
    EXPECT_TRUE(presets[5]["grams"].is_null());
    EXPECT_EQ(presets[5]["label"], "1 serving spoon");
}

}  // namespace
