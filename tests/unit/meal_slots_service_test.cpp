#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.hpp"
#include "db/rows.hpp"
#include "services/plans/meal_slots_service.hpp"
#include "support/fixtures.hpp"

namespace slots = meal_slots_service;

namespace {

class MealSlots : public test_support::DbTest {
protected:
    std::unique_ptr<SQLite::Database> conn_ = db_.conn();

    Json table() { return rows::query(*conn_, "SELECT * FROM meal_slots ORDER BY rowid"); }

    Json row(const std::string& key) { return rows::query_one(*conn_, "SELECT * FROM meal_slots WHERE key = ?", {key}); }

    std::vector<std::string> order() {
        std::vector<std::string> keys;
        for (const auto& s : slots::get_slots()) keys.push_back(s["key"]);
        return keys;
    }

    // The whole table as the settings screen would send it back, every slot on.
    Json all_items() {
        Json items = Json::array();
        for (const auto& s : slots::get_slots())
            items.push_back({{"key", s["key"]}, {"custom_name", ""}, {"enabled", true}, {"default_time", "07:00"}});
        return items;
    }

    // Expects save_slots to refuse with `message` and leave every row as it was.
    void expect_refused(const Json& items, const std::string& message) {
        const Json before = table();
        try {
            slots::save_slots(items);
            ADD_FAILURE() << "accepted: " << items.dump();
        } catch (const ValidationError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        EXPECT_EQ(table(), before);
    }
};

}  // namespace

TEST_F(MealSlots, SeedingFillsTheTenSlotsOnceAndNeverTouchesThemAgain) {
    const Json seeded = slots::get_slots();
    ASSERT_EQ(seeded.size(), 10u);
    for (std::size_t i = 0; i < seeded.size(); ++i) {
        EXPECT_EQ(seeded[i]["key"], std::string(slots::SLOTS[i].key));
        EXPECT_EQ(seeded[i]["position"], i);
        EXPECT_EQ(seeded[i]["enabled"], slots::SLOTS[i].enabled);
        EXPECT_EQ(seeded[i]["default_time"], std::string(slots::SLOTS[i].default_time));
        EXPECT_TRUE(seeded[i]["custom_name"].is_null());
    }
    EXPECT_EQ(seeded[4].dump(), R"({"key":"evening","label":"Evening Snacks","custom_name":null,)"
                                R"("name":"Evening Snacks","enabled":true,"position":4,"default_time":"16:30"})");

    rows::exec(*conn_, "UPDATE meal_slots SET custom_name = 'Chai', enabled = 0, position = 9, default_time = NULL "
                       "WHERE key = 'evening'");
    rows::exec(*conn_, "DELETE FROM meal_slots WHERE key = 'bedtime'");
    const Json evening = row("evening");

    slots::seed_slots(*conn_);

    EXPECT_EQ(row("evening"), evening);
    EXPECT_EQ(row("bedtime")["position"], 9) << "a missing slot comes back with its seeded values";
    EXPECT_EQ(slots::get_slots().size(), 10u);
}

TEST_F(MealSlots, CustomNameLimitNamesTheBuiltInLabel) {
    rows::exec(*conn_, "UPDATE meal_slots SET custom_name = 'Brunch' WHERE key = 'breakfast'");
    const std::string forty(40, 'x');
    EXPECT_EQ(slots::save_slots(Json::array({{{"key", "breakfast"}, {"custom_name", forty}, {"enabled", "on"}}})), 1);
    EXPECT_EQ(row("breakfast")["custom_name"], forty);

    // Forty characters of two bytes each are still forty characters.
    std::string accented;
    for (int i = 0; i < 40; ++i) accented += "\u00e9";
    EXPECT_EQ(slots::save_slots(Json::array({{{"key", "lunch"}, {"custom_name", accented}, {"enabled", 1}}})), 1);

    expect_refused(Json::array({{{"key", "breakfast"}, {"custom_name", forty + "x"}, {"enabled", true}}}),
                   "The custom name for Breakfast can be at most 40 characters.");
}

TEST_F(MealSlots, AtLeastOneSlotStaysOn) {
    Json items = all_items();
    for (auto& item : items) item["enabled"] = false;
    expect_refused(items, "Keep at least one meal slot turned on.");

    // Slots the request leaves out keep their flag in the test: lunch is still on.
    Json some = Json::array();
    for (const auto& item : items)
        if (item["key"] != "lunch") some.push_back(item);
    EXPECT_EQ(slots::save_slots(some), 9);
    EXPECT_EQ(slots::active_slots(), (std::vector<std::pair<std::string, std::string>>{{"lunch", "Lunch"}}));
}

TEST_F(MealSlots, APartialListReordersOnlyTheSlotsItNames) {
    const Json items = Json::array({
        {{"key", "dinner"}, {"enabled", "1"}},
        "not an object",  // skipped, but it uses up position 1
        {{"key", "nosuch"}, {"enabled", "1"}},
        {{"key", "lunch"}, {"enabled", "yes"}},
    });
    EXPECT_EQ(slots::save_slots(items), 2);
    EXPECT_EQ(row("dinner")["position"], 0);
    EXPECT_EQ(row("lunch")["position"], 3);
    EXPECT_TRUE(row("nosuch").is_null()) << "an unknown key never creates a row";
    // dinner now shares position 0 with early_morning, the older row, which stays first.
    EXPECT_EQ(order(), (std::vector<std::string>{"early_morning", "dinner", "breakfast", "mid_morning", "lunch",
                                                 "evening", "post_dinner", "pre_workout", "post_workout", "bedtime"}));
    EXPECT_EQ(row("breakfast")["default_time"], "08:00") << "slots not named keep all their values";
}

TEST_F(MealSlots, SavedValuesAreCleaned) {
    const struct {
        Json time;
        Json stored;
    } times[] = {
        {"7:5", "07:05"}, {"08:05:30", "08:05"}, {" 21:30 ", "21:30"}, {"23:59", "23:59"}, {"0:00", "00:00"},
        {"25:00", nullptr}, {"12:60", nullptr}, {"abc", nullptr}, {"", nullptr}, {"9", nullptr},
        {"-1:30", nullptr}, {"10:", nullptr}, {nullptr, nullptr}, {930, nullptr},
    };
    for (const auto& c : times) {
        slots::save_slots(Json::array({{{"key", "lunch"}, {"enabled", true}, {"default_time", c.time}}}));
        EXPECT_EQ(row("lunch")["default_time"], c.stored) << c.time.dump();
    }

    const struct {
        Json value;
        bool on;
    } flags[] = {
        {true, true},   {1, true},      {1.0, true},      {"1", true},    {"on", true},  {"true", true},
        {"True", true}, {"yes", true},  {false, false},   {0, false},     {2, false},    {"0", false},
        {"off", false}, {"TRUE", false}, {"Yes", false},  {nullptr, false},
    };
    for (const auto& c : flags) {
        slots::save_slots(Json::array({{{"key", "lunch"}, {"enabled", true}},
                                       {{"key", "dinner"}, {"enabled", c.value}}}));
        EXPECT_EQ(row("dinner")["enabled"], c.on ? 1 : 0) << c.value.dump();
    }
    slots::save_slots(Json::array({{{"key", "lunch"}, {"enabled", true}}, {{"key", "dinner"}}}));
    EXPECT_EQ(row("dinner")["enabled"], 0) << "an absent flag is off";

    slots::save_slots(Json::array({{{"key", "lunch"}, {"enabled", true}, {"custom_name", "  Thali  "}},
                                   {{"key", "dinner"}, {"enabled", true}, {"custom_name", " \u00a0 "}}}));
    EXPECT_EQ(row("lunch")["custom_name"], "Thali");
    EXPECT_TRUE(row("dinner")["custom_name"].is_null()) << "a blank name is stored as NULL";
}

TEST_F(MealSlots, NonListSavesNothing) {
    const Json before = table();
    for (const Json& body : {Json(nullptr), Json::object({{"key", "lunch"}}), Json("lunch")})
        EXPECT_EQ(slots::save_slots(body), 0);
    EXPECT_EQ(table(), before);
}

TEST_F(MealSlots, ReadsForThePlanPages) {
    rows::exec(*conn_, "UPDATE meal_slots SET custom_name = '  Chai time ' WHERE key = 'evening'");
    rows::exec(*conn_, "UPDATE meal_slots SET enabled = 1, default_time = '' WHERE key = 'pre_workout'");
    rows::exec(*conn_, "UPDATE meal_slots SET enabled = 0 WHERE key = 'breakfast'");

    const auto active = slots::active_slots();
    ASSERT_EQ(active.size(), 7u);
    EXPECT_EQ(active[3], (std::pair<std::string, std::string>{"evening", "Chai time"}));
    EXPECT_EQ(active[6].first, "pre_workout");

    const Json labels = slots::label_map();
    EXPECT_EQ(labels.size(), 10u);
    EXPECT_EQ(labels["breakfast"], "Breakfast") << "disabled slots keep their label for old plans";
    EXPECT_EQ(labels["evening"], "Chai time");

    const Json times = slots::default_times();
    EXPECT_FALSE(times.contains("breakfast")) << "disabled";
    EXPECT_FALSE(times.contains("pre_workout")) << "no time set";
    EXPECT_EQ(times["lunch"], "13:00");
    EXPECT_EQ(times.size(), 6u);

    EXPECT_EQ(slots::all_keys().size(), 10u);
}

TEST_F(MealSlots, WithEverySlotOffTheBuilderStillGetsTheDefaultSeven) {
    rows::exec(*conn_, "UPDATE meal_slots SET enabled = 0");
    rows::exec(*conn_, "UPDATE meal_slots SET custom_name = 'Dinner time' WHERE key = 'dinner'");
    rows::exec(*conn_, "DELETE FROM meal_slots WHERE key = 'lunch'");

    const auto active = slots::active_slots();
    ASSERT_EQ(active.size(), slots::MEAL_SLOTS.size());
    for (std::size_t i = 0; i < active.size(); ++i) EXPECT_EQ(active[i].first, slots::MEAL_SLOTS[i].first);
    EXPECT_EQ(active[3].second, "Lunch") << "a missing row shows its built-in label";
    EXPECT_EQ(active[5].second, "Dinner time");
}

TEST(MealSlotTypes, PickerAffinity) {
    const Json types = slots::slot_types_json();
    EXPECT_EQ(types.size(), 10u);
    EXPECT_EQ(types["dinner"].dump(), R"(["dinner","lunch","any"])");
    EXPECT_EQ(types["post_dinner"].dump(), R"(["post_dinner","any"])");
    EXPECT_EQ(types["early_morning"].dump(), R"(["any"])");
}
