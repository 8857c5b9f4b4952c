#pragma once
#include <string>
#include <vector>

#include "pdf/pdf.hpp"

// The look the consent form and the classic plan PDF share: their colours, text styles, the
// coloured title band and the page footer.
namespace documents_pdf_style {

extern const pdf::Color PRIMARY;
extern const pdf::Color PRIMARY_DARK;
extern const pdf::Color PRIMARY_LIGHT;
extern const pdf::Color TEXT;
extern const pdf::Color GREY;
extern const pdf::Color GRID;
extern const pdf::Color SLOT_BACKGROUND;
extern const pdf::Color KCAL_NOTE;
// A day total over or under its target: the builder's red and amber.
extern const pdf::Color TARGET_OVER;
extern const pdf::Color TARGET_UNDER;
extern const pdf::Color EMPTY_DASH;

pdf::ParagraphStyle title();            // band titles: bold, white, 20/24
pdf::ParagraphStyle band_subline();     // client and target lines of the plan band: white, 10.5/14
pdf::ParagraphStyle day_heading();      // bold, primary dark, 13/16, 4 before and after
pdf::ParagraphStyle slot();             // bold, primary dark, 10/13
pdf::ParagraphStyle dish();             // text colour, 10.5/15
pdf::ParagraphStyle day_totals();       // grey, 10, right-aligned
pdf::ParagraphStyle consent_body();     // text colour, 10/14, 5 after
pdf::ParagraphStyle consent_section();  // bold italic, primary dark, 12/15, 10 before, 5 after

// A band 180 mm wide on the primary colour, one row per paragraph: 14 pt at the left and
// right, 12 above the first row and below the last, 2 above the others.
pdf::Table band(std::vector<pdf::Cell> rows);

// Helvetica 8, grey, centred 9 mm above the bottom edge: the client's name, then `rest`. A
// name too long for the line between the margins is cut with an ellipsis; `rest` always shows.
void footer(pdf::Canvas& canvas, const std::string& name, const std::string& rest);

}  // namespace documents_pdf_style
