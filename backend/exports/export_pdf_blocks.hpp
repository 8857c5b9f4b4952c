#pragma once
// The blocks the seven export layouts are composed of, each drawn from the frame's snapshot:
// the three meal-plan bodies (export_pdf_meal_bodies.cpp) and the general instructions and
// the three other sections (export_pdf_sections.cpp). A block that has nothing to show is an
// empty story.
#include <string>
#include <vector>

#include "exports/export_pdf_frame.hpp"

namespace export_pdf_blocks {

using export_pdf_frame::Frame;

// content.nutrition_numbers is on and content.nutrition_mode is not "none".
bool numbers_shown(const Frame& f);

// One table per day: slot, foods with portions and notes, meal and day totals.
pdf::Story day_tables(const Frame& f, bool detailed);
// Days in groups of seven as columns, slots as rows.
pdf::Story week_grid(const Frame& f);
// One row per meal with its numbers, and a day-total row per day.
pdf::Story per_meal_table(const Frame& f);

// The day list of the handouts (Quick Share, Client Handout): one line per meal with its foods
// run together, each day a block kept on one page.
pdf::Story handout_days(const Frame& f);
// The handouts' food text: a little tighter than the day tables', never under 8 pt.
pdf::ParagraphStyle handout_food_style(const Frame& f);

pdf::Story general_instructions(const Frame& f);
pdf::Story daily_average_summary(const Frame& f);
pdf::Story detailed_nutrition_table(const Frame& f);
pdf::Story recommendations_section(const Frame& f);
pdf::Story recipes_section(const Frame& f);

// "Step 2: Boil the dal" as the i-th step: "2. Boil the dal".
std::string method_line(int i, const std::string& step);

// A total with its unit; an unknown total with known parts reads "≥ 24.1g" (at least the
// known parts), one without any "not known".
std::string at_least_amount(const Json& value, const Json& known_part, int decimals, std::string_view unit,
                            std::string_view sep = " ");
// The fibre of a day or meal (its "totals" and "known_part"), as at_least_amount.
std::string fiber_amount(const Json& holder, std::string_view sep = "");
// Whether any exported day's fibre is only a lower bound, and the line that says what "≥" means.
bool fiber_partly_known(const Frame& f);
pdf::Story partial_fiber_footnote(const Frame& f);
// "1,450 kcal · P 60g · C 180g · F 45g · Fiber 24.1g" as the configuration shows it; "" without day totals.
std::string day_macro_text(const Frame& f, const Json& day);

// Shared markup pieces.
std::string portion_markup(const Json& item);  // the portion text in the muted colour, or ""
std::string food_cell_markup(const Frame& f, const Json& block, bool with_notes);
// "<i>or</i> Moong dal chilla 2 chilla, 120 g" for each of an item's alternatives; none for an
// item without any, so such a plan prints as it always did.
std::vector<std::string> alternative_lines(const Json& item);

}  // namespace export_pdf_blocks
