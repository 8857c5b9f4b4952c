#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

// The two documents made straight from the records, without an export configuration: the
// client's nutrition-counselling consent form, printed for signature, and the one-click
// classic PDF of a diet plan (one block per day with its totals and the dishes of each slot).
// Both are A4 and built in memory.
namespace documents_pdf_service {

struct PdfFile {
    std::string bytes;
    std::string file_name;
};

// The consent form of the client, dated today; nullopt when there is no such client.
std::optional<PdfFile> build_consent_pdf(long long client_id);

// The classic PDF of the plan; nullopt when there is no such plan.
std::optional<PdfFile> build_plan_pdf(long long plan_id);

// ---- The pieces, for callers that already hold the records ----

// "Consent Form - " + the name reduced to letters, digits, blanks, hyphens and underscores
// and trimmed ("client" when nothing is left) + ".pdf".
std::string consent_file_name(std::string_view client_name);

// The plan name ("plan" when it has none) reduced the same way and trimmed, "Diet Plan" when
// nothing is left, + ".pdf".
std::string plan_file_name(std::string_view plan_name);

// The consent form of a clients row, dated `today` (YYYY-MM-DD).
std::string render_consent_pdf(const Json& client, const std::string& today, const Json& practice = Json());

// What the classic PDF shows of a plan.
struct PlanDocument {
    Json plan;         // the diet_plans row: name, days, target_calories, target_protein, ...
    std::string client_name;
    Json meals;        // day number (as text) -> slot key -> items {dish_name, portion_display, nutrition}
    std::vector<std::pair<std::string, std::string>> slots;  // (key, label) in print order
};

// "Daily Target: 1850 kcal  |  Protein 90g  |  Carbs 200g  |  Fat 60g", every number cut to a
// whole one (a missing macro is 0); "" when the plan has no non-zero calorie target.
std::string target_line(const Json& plan);

// "{cal} kcal | P {p}g   C {c}g   F {f}g" of a day's totals as paragraph markup (the
// calories bold); unknown values show as a dash. A value `states` (plans_service::target_states)
// calls "over" is red, "under" amber.
std::string day_totals_markup(const Json& totals, const Json& states = nullptr);

std::string render_plan_pdf(const PlanDocument& doc);

}  // namespace documents_pdf_service
