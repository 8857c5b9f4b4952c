#include "nutrition/targets.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "common/numbers.hpp"

namespace targets {

constinit const std::array<ActivityLevel, 5> ACTIVITY_FACTORS = {{
    {"sedentary", "Sedentary (little / no exercise)", 1.2},
    {"light", "Light (1-3 days/week)", 1.375},
    {"moderate", "Moderate (3-5 days/week)", 1.55},
    {"active", "Active (6-7 days/week)", 1.725},
    {"very_active", "Very Active (hard exercise / labour)", 1.9},
}};

constinit const std::array<Goal, 13> GOALS = {{
    {"loss", "Weight Loss", -500, 1.6},
    {"gain", "Weight Gain", 400, 1.5},
    {"muscle", "Muscle Gain", 300, 1.8},
    {"maintain", "Maintenance", 0, 1.2},
    {"sports", "Sports Performance", 200, 1.8},
    {"pregnancy", "Pregnancy", 0, 1.2},
    {"postpartum", "Postpartum / Lactation", 400, 1.4},
    {"general", "General Health", 0, 1.2},
    {"diabetes", "Diabetes Management", 0, 1.2},
    {"pcos", "PCOS Management", 0, 1.2},
    {"thyroid", "Thyroid Management", 0, 1.2},
    {"cholesterol", "Cholesterol Management", 0, 1.2},
    {"other", "Other", 0, 1.2},
}};

namespace {

bool missing(const std::optional<double>& v) { return !v || *v == 0.0 || !std::isfinite(*v); }

long long whole(double x) { return static_cast<long long>(numbers::round_half_even(x, 0)); }

Json opt_json(const std::optional<long long>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

const ActivityLevel* find_activity(std::string_view key) {
    for (const auto& a : ACTIVITY_FACTORS)
        if (a.key == key) return &a;
    return nullptr;
}

const Goal* find_goal(std::string_view key) {
    for (const auto& g : GOALS)
        if (g.key == key) return &g;
    return nullptr;
}

double activity_factor(std::string_view activity_level) {
    const auto* a = find_activity(activity_level);
    return a ? a->factor : DEFAULT_ACTIVITY_FACTOR;
}

int goal_adjust(std::string_view goal) {
    const auto* g = find_goal(goal);
    return g ? g->kcal_adjust : 0;
}

double protein_per_kg(std::string_view goal) {
    const auto* g = find_goal(goal);
    return g ? g->protein_per_kg : DEFAULT_PROTEIN_PER_KG;
}

std::optional<double> bmi(std::optional<double> weight_kg, std::optional<double> height_cm) {
    if (missing(weight_kg) || missing(height_cm)) return std::nullopt;
    const double m = *height_cm / 100.0;
    return numbers::round_half_even(*weight_kg / (m * m), 1);
}

std::string bmi_category(std::optional<double> value) {
    if (!value) return "-";
    if (*value < 18.5) return "Underweight";
    if (*value < 25) return "Normal";
    if (*value < 30) return "Overweight";
    return "Obese";
}

std::string bmi_category(std::optional<double> value, BmiCutoffs cutoffs) {
    if (cutoffs == BmiCutoffs::who || !value) return bmi_category(value);
    if (*value < 18.5) return "Underweight";
    if (*value < 23) return "Normal";
    if (*value < 25) return "Overweight";
    return "Obese";
}

std::string_view bmi_cutoffs_key(BmiCutoffs c) { return c == BmiCutoffs::asian_indian ? "asian_indian" : "who"; }

std::string_view bmi_cutoffs_label(BmiCutoffs c) { return c == BmiCutoffs::asian_indian ? "Asian-Indian cut-offs" : "WHO cut-offs"; }

BmiCutoffs bmi_cutoffs_of(std::string_view key) { return key == "asian_indian" ? BmiCutoffs::asian_indian : BmiCutoffs::who; }

std::optional<long long> bmr(std::optional<double> weight_kg, std::optional<double> height_cm,
                             std::optional<double> age, std::optional<std::string> gender) {
    if (missing(weight_kg) || missing(height_cm) || missing(age)) return std::nullopt;
    const double base = 10 * *weight_kg + 6.25 * *height_cm - 5 * *age;
    const bool male = gender && !gender->empty() && std::tolower(static_cast<unsigned char>((*gender)[0])) == 'm';
    return whole(male ? base + 5 : base - 161);
}

std::optional<long long> tee(std::optional<double> bmr_value, std::string_view activity_level) {
    if (!bmr_value) return std::nullopt;
    return whole(*bmr_value * activity_factor(activity_level));
}

std::optional<long long> target_calories(std::optional<double> tee_value, std::string_view goal) {
    if (!tee_value) return std::nullopt;
    return std::max(whole(*tee_value + goal_adjust(goal)), 1000LL);
}

std::optional<long long> fiber_target(std::optional<double> calories) {
    if (missing(calories)) return std::nullopt;
    return whole(*calories / 1000.0 * 14.0);
}

Json macro_split(std::optional<double> calories, std::string_view goal, std::optional<double> weight_kg) {
    if (missing(calories)) return nullptr;
    const double c = *calories;
    const long long protein = missing(weight_kg) ? whole(c * 0.2 / 4) : whole(*weight_kg * protein_per_kg(goal));
    const long long fat = whole(c * 0.25 / 9);
    const double left = std::max(0.0, c - static_cast<double>(protein) * 4 - static_cast<double>(fat) * 9);
    const long long carbs = whole(left / 4);
    Json m = Json::object();
    m["protein_g"] = protein;
    m["fat_g"] = fat;
    m["carbs_g"] = carbs;
    m["fiber_g"] = opt_json(fiber_target(c));
    return m;
}

Json full_profile(std::optional<double> weight_kg, std::optional<double> height_cm, std::optional<double> age,
                  std::optional<std::string> gender, std::string_view activity_level, std::string_view goal) {
    const auto b = bmi(weight_kg, height_cm);
    const auto r = bmr(weight_kg, height_cm, age, gender);
    const auto t = tee(r ? std::optional<double>(static_cast<double>(*r)) : std::nullopt, activity_level);
    const auto cal = target_calories(t ? std::optional<double>(static_cast<double>(*t)) : std::nullopt, goal);
    Json p = Json::object();
    p["bmi"] = b ? Json(*b) : Json(nullptr);
    p["bmi_category"] = bmi_category(b);
    p["bmr"] = opt_json(r);
    p["tee"] = opt_json(t);
    p["target_calories"] = opt_json(cal);
    p["macros"] = cal ? macro_split(static_cast<double>(*cal), goal, weight_kg) : Json(nullptr);
    return p;
}

Json apply_target_overrides(const Json& profile, const Json& custom) {
    Json out = profile.is_object() ? profile : Json::object();
    Json macros = out.contains("macros") && out["macros"].is_object() ? out["macros"] : Json::object();
    const std::optional<double> computed_calories =
        out.contains("target_calories") && out["target_calories"].is_number() ? std::optional(out["target_calories"].get<double>())
                                                                              : std::nullopt;
    Json flags = Json::object();
    bool any = false;
    for (const auto key : CUSTOM_TARGET_KEYS) {
        const std::string k(key);
        const bool present = custom.is_object() && custom.contains(k) && !custom[k].is_null();
        flags[k] = present;
        any = any || present;
        if (!present) continue;
        if (k == "calories") out["target_calories"] = custom[k];
        else macros[k] = custom[k];
    }
    // A new energy target with the formula's macro grams would leave a plan compared against
    // targets that do not add up: the macros she has not set follow the energy in the same
    // shares, carbohydrate taking what protein and fat leave, as the formula has it.
    bool follow = false;
    if (flags["calories"].get<bool>() && custom["calories"].is_number() && computed_calories && *computed_calories > 0 &&
        !macros.empty()) {
        const double energy = custom["calories"].get<double>();
        const double ratio = energy / *computed_calories;
        const auto set_by_her = [&](const char* k) { return flags[k].get<bool>(); };
        for (const char* k : {"protein_g", "fat_g", "fiber_g", "carbs_g"})
            if (!set_by_her(k) && macros.contains(k) && macros[k].is_number()) {
                macros[k] = whole(macros[k].get<double>() * ratio);
                follow = true;
            }
        if (!set_by_her("carbs_g") && macros.contains("carbs_g") && macros["protein_g"].is_number() && macros["fat_g"].is_number()) {
            const double left = energy - macros["protein_g"].get<double>() * 4 - macros["fat_g"].get<double>() * 9;
            macros["carbs_g"] = whole(std::max(0.0, left) / 4);
        }
    }
    out["macros"] = macros.empty() ? Json(nullptr) : macros;
    out["custom_targets"] = flags;
    out["any_custom_target"] = any;
    out["macros_follow_energy"] = follow;
    return out;
}

}  // namespace targets
