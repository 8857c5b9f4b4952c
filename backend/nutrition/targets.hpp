#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

// Daily energy and macronutrient targets from a client's body data, activity and goal:
// BMI, Mifflin-St Jeor BMR, total energy expenditure, a goal-adjusted calorie target and
// protein, fat, carbohydrate and fibre grams. Pure functions; nothing is stored.
//
// "Missing" means absent or zero: every optional input below is treated as missing when it
// holds 0, so a blank form field stored as 0 never produces a target.
namespace targets {

struct ActivityLevel {
    std::string_view key;
    std::string_view label;  // as the client form shows it
    double factor;           // BMR -> total energy expenditure
};

struct Goal {
    std::string_view key;
    std::string_view label;   // as the client form shows it
    int kcal_adjust;          // added to total energy expenditure
    double protein_per_kg;    // grams of protein per kg of body weight
};

extern const std::array<ActivityLevel, 5> ACTIVITY_FACTORS;
extern const std::array<Goal, 13> GOALS;

// Used for a missing or unknown activity level, and for a missing or unknown goal.
inline constexpr double DEFAULT_ACTIVITY_FACTOR = 1.375;
inline constexpr double DEFAULT_PROTEIN_PER_KG = 1.2;

// The targets a dietitian may override; each is stored in the client column "custom_" + key.
inline constexpr std::array<std::string_view, 5> CUSTOM_TARGET_KEYS = {"calories", "protein_g", "carbs_g",
                                                                        "fat_g", "fiber_g"};

// The table entry of a key, or nullptr when the key is not in the table.
const ActivityLevel* find_activity(std::string_view key);
const Goal* find_goal(std::string_view key);

// The factor of an activity level (1.375 when unknown), the kcal adjustment of a goal (0 when
// unknown) and its protein g/kg (1.2 when unknown).
double activity_factor(std::string_view activity_level);
int goal_adjust(std::string_view goal);
double protein_per_kg(std::string_view goal);

// Weight / height in metres squared, to 1 decimal; nullopt when either input is missing.
std::optional<double> bmi(std::optional<double> weight_kg, std::optional<double> height_cm);

// "Underweight" (< 18.5), "Normal" (< 25), "Overweight" (< 30), "Obese", or "-" for nullopt.
std::string bmi_category(std::optional<double> bmi);

// Which BMI cut-offs the practice reads categories by: WHO's (above), or the lower ones Indian
// clinical guidance uses for Asian Indians (overweight from 23, obese from 25).
enum class BmiCutoffs { who, asian_indian };
// The setting's stored key ("who", "asian_indian") and the label shown beside a category.
std::string_view bmi_cutoffs_key(BmiCutoffs c);
std::string_view bmi_cutoffs_label(BmiCutoffs c);
// The cut-offs of a stored key; WHO for anything else.
BmiCutoffs bmi_cutoffs_of(std::string_view key);
std::string bmi_category(std::optional<double> bmi, BmiCutoffs cutoffs);

// Mifflin-St Jeor, whole kcal/day; +5 when the gender text starts with "m" (any case),
// else -161. nullopt when weight, height or age is missing.
std::optional<long long> bmr(std::optional<double> weight_kg, std::optional<double> height_cm,
                             std::optional<double> age, std::optional<std::string> gender);

// BMR x activity factor, whole kcal/day; nullopt when bmr is nullopt.
std::optional<long long> tee(std::optional<double> bmr, std::string_view activity_level);

// Expenditure + goal adjustment, whole kcal/day and never below 1000; nullopt when tee is nullopt.
std::optional<long long> target_calories(std::optional<double> tee, std::string_view goal);

// 14 g per 1000 kcal, whole grams; nullopt when calories are missing.
std::optional<long long> fiber_target(std::optional<double> calories);

// {protein_g, fat_g, carbs_g, fiber_g} for a calorie value, or null when calories are
// missing. Protein comes from body weight when given, else 20 % of energy; fat is 25 % of
// energy; carbohydrate takes the energy left (never below 0).
Json macro_split(std::optional<double> calories, std::string_view goal = "maintain",
                 std::optional<double> weight_kg = std::nullopt);

// {bmi, bmi_category, bmr, tee, target_calories, macros}; macros is null without a target.
Json full_profile(std::optional<double> weight_kg, std::optional<double> height_cm, std::optional<double> age,
                  std::optional<std::string> gender, std::string_view activity_level, std::string_view goal);

// A copy of `profile` with the overrides of `custom` (key of CUSTOM_TARGET_KEYS -> value or
// null; `custom` itself may be null) applied, plus custom_targets (key -> bool) and
// any_custom_target. With a calorie override, the macro grams not overridden follow the new
// energy in the formula's shares (carbohydrate taking what protein and fat leave), and
// macros_follow_energy says so. Any non-null value counts as an override, zero included.
Json apply_target_overrides(const Json& profile, const Json& custom);

}  // namespace targets
