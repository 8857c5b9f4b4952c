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

pdf::Story general_instructions(const Frame& f);
pdf::Story daily_average_summary(const Frame& f);
pdf::Story detailed_nutrition_table(const Frame& f);
pdf::Story recommendations_section(const Frame& f);
pdf::Story recipes_section(const Frame& f);

// "Step 2: Boil the dal" as the i-th step: "2. Boil the dal".
std::string method_line(int i, const std::string& step);

// Shared markup pieces.
std::string portion_markup(const Json& item);  // the portion text in the muted colour, or ""
std::string food_cell_markup(const Frame& f, const Json& block, bool with_notes);
// "<i>or</i> Moong dal chilla 2 chilla, 120 g" for each of an item's alternatives; none for an
// item without any, so such a plan prints as it always did.
std::vector<std::string> alternative_lines(const Json& item);

}  // namespace export_pdf_blocks
