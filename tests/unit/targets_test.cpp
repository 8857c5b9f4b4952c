#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nutrition/targets.hpp"

namespace {

using std::nullopt;
using std::optional;

struct ProfileCase {
    const char* name;
    optional<double> weight, height, age;
    optional<std::string> gender;
    const char* activity;
    const char* goal;
    Json expected;  // the whole profile
};

Json macros(long long p, long long f, long long c, Json fiber) {
    Json m = Json::object();
    m["protein_g"] = p;
    m["fat_g"] = f;
    m["carbs_g"] = c;
    m["fiber_g"] = fiber;
    return m;
}

Json profile(Json bmi, const char* cat, Json bmr, Json tee, Json cal, Json m) {
    Json p = Json::object();
    p["bmi"] = bmi;
    p["bmi_category"] = cat;
    p["bmr"] = bmr;
    p["tee"] = tee;
    p["target_calories"] = cal;
    p["macros"] = m;
    return p;
}

TEST(Targets, FullProfileCases) {
    const ProfileCase cases[] = {
        {"worked example", 70, 165, 30, "female", "moderate", "loss",
         profile(25.7, "Overweight", 1420, 2201, 1701, macros(112, 47, 208, 24))},
        {"826.5 rounds to even and the target is lifted to 1000", 40, 150, 70, "female", "sedentary", "loss",
         profile(17.8, "Underweight", 826, 991, 1000, macros(64, 28, 123, 14))},
        {"no age: BMI only", 70, 165, nullopt, "female", "moderate", "loss",
         profile(25.7, "Overweight", nullptr, nullptr, nullptr, nullptr)},
        {"zero age counts as missing", 70, 165, 0, "male", "moderate", "loss",
         profile(25.7, "Overweight", nullptr, nullptr, nullptr, nullptr)},
        {"no height: nothing", 70, nullopt, 30, "male", "light", "gain",
         profile(nullptr, "-", nullptr, nullptr, nullptr, nullptr)},
        {"unknown activity uses 1.375 (1952.5 -> 1952), unknown goal 0 kcal and 1.2 g/kg", 70, 165, 30, "female", "athlete", "keto",
         profile(25.7, "Overweight", 1420, 1952, 1952, macros(84, 54, 282, 27))},
        {"missing activity and goal behave the same", 70, 165, 30, "female", "", "",
         profile(25.7, "Overweight", 1420, 1952, 1952, macros(84, 54, 282, 27))},
    };
    for (const auto& c : cases) {
        const Json got = targets::full_profile(c.weight, c.height, c.age, c.gender, c.activity, c.goal);
        EXPECT_EQ(got, c.expected) << c.name << "\n got " << got.dump();
    }
}

TEST(Targets, GenderTextDecidesTheMifflinConstant) {
    const struct {
        optional<std::string> gender;
        long long bmr;
    } cases[] = {{"Male", 1586}, {"m", 1586}, {"man", 1586}, {"F", 1420}, {"", 1420}, {nullopt, 1420}, {"other", 1420}};
    for (const auto& c : cases)
        EXPECT_EQ(targets::bmr(70, 165, 30, c.gender), c.bmr) << c.gender.value_or("<missing>");
}

TEST(Targets, BmiCategoryBoundariesBelongToTheUpperBand) {
    const struct {
        optional<double> bmi;
        const char* category;
    } cases[] = {{nullopt, "-"}, {18.4, "Underweight"}, {18.5, "Normal"}, {24.9, "Normal"},
                 {25.0, "Overweight"}, {29.9, "Overweight"}, {30.0, "Obese"}};
    for (const auto& c : cases) EXPECT_EQ(targets::bmi_category(c.bmi), c.category) << c.bmi.value_or(-1);
}

TEST(Targets, AsianIndianBmiCutoffs) {
    const struct {
        optional<double> bmi;
        const char* who;
        const char* asian_indian;
    } cases[] = {{nullopt, "-", "-"},          {18.4, "Underweight", "Underweight"}, {22.9, "Normal", "Normal"},
                 {23.0, "Normal", "Overweight"}, {24.9, "Normal", "Overweight"},      {25.0, "Overweight", "Obese"},
                 {30.0, "Obese", "Obese"}};
    for (const auto& c : cases) {
        EXPECT_EQ(targets::bmi_category(c.bmi, targets::BmiCutoffs::who), c.who) << c.bmi.value_or(-1);
        EXPECT_EQ(targets::bmi_category(c.bmi, targets::BmiCutoffs::asian_indian), c.asian_indian) << c.bmi.value_or(-1);
    }
    EXPECT_EQ(targets::bmi_cutoffs_of("asian_indian"), targets::BmiCutoffs::asian_indian);
    EXPECT_EQ(targets::bmi_cutoffs_of("anything else"), targets::BmiCutoffs::who);
}

TEST(Targets, MacroSplit) {
    EXPECT_EQ(targets::macro_split(1800), macros(90, 50, 248, 25)) << "20 % protein without a body weight";
    EXPECT_EQ(targets::macro_split(std::nullopt), Json(nullptr));
    EXPECT_EQ(targets::macro_split(0), Json(nullptr));
    // 150 kg x 1.8 g/kg = 270 g protein = 1080 kcal, plus 33 g fat = 297 kcal, exceeds 1200 kcal.
    const Json high = targets::macro_split(1200, "muscle", 150);
    EXPECT_EQ(high["protein_g"], 270);
    EXPECT_EQ(high["carbs_g"], 0);
    EXPECT_EQ(targets::fiber_target(std::nullopt), std::nullopt);
}

TEST(Targets, MacrosNotSetByHerFollowAnEnergyOverride) {
    const Json base = targets::full_profile(70, 165, 30, "female", "moderate", "loss");  // 1701 kcal: 112 / 208 / 47 g
    Json custom = {{"calories", 1500}, {"protein_g", nullptr}, {"carbs_g", nullptr}, {"fat_g", nullptr}, {"fiber_g", nullptr}};
    const Json p = targets::apply_target_overrides(base, custom);
    EXPECT_EQ(p["target_calories"], 1500);
    // Protein and fat in the formula's shares of the new energy, carbohydrate what they leave.
    EXPECT_EQ(p["macros"], Json({{"protein_g", 99}, {"fat_g", 41}, {"carbs_g", 184}, {"fiber_g", 21}}));
    EXPECT_TRUE(p["macros_follow_energy"].get<bool>());
    EXPECT_EQ(p["custom_targets"], Json({{"calories", true}, {"protein_g", false}, {"carbs_g", false}, {"fat_g", false},
                                         {"fiber_g", false}}));
    EXPECT_TRUE(p["any_custom_target"].get<bool>());
    EXPECT_EQ(base["target_calories"], 1701) << "the input profile is not changed";

    // A macro she set stays; the others still add up to her energy.
    custom["protein_g"] = 120;
    const Json q = targets::apply_target_overrides(base, custom);
    EXPECT_EQ(q["macros"], Json({{"protein_g", 120}, {"fat_g", 41}, {"carbs_g", 163}, {"fiber_g", 21}}));
    // Without an energy override nothing moves.
    const Json r = targets::apply_target_overrides(base, {{"protein_g", 120}});
    EXPECT_EQ(r["macros"]["carbs_g"], 208);
    EXPECT_FALSE(r["macros_follow_energy"].get<bool>());
}

TEST(Targets, OverridesOnAProfileWithoutMacros) {
    const Json incomplete = targets::full_profile(70, 165, std::nullopt, "female", "moderate", "loss");
    const Json p = targets::apply_target_overrides(incomplete, {{"protein_g", 90}, {"fiber_g", 0}});
    EXPECT_EQ(p["macros"], Json({{"protein_g", 90}, {"fiber_g", 0}})) << "zero counts as an override";
    EXPECT_EQ(p["target_calories"], nullptr);

    const Json none = targets::apply_target_overrides(incomplete, nullptr);
    EXPECT_EQ(none["macros"], nullptr);
    EXPECT_FALSE(none["any_custom_target"].get<bool>());
}

}  // namespace
