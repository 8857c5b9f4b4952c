// The day list of the handouts a client takes home (Quick Share, Client Handout): a week on two
// A4 pages. One line per meal, the foods of a meal running on after each other, and each day a
// compact block that never parts across a page.
#include <algorithm>
#include <string>
#include <vector>

#include "exports/export_pdf_blocks.hpp"

namespace export_pdf_blocks {

using export_pdf_frame::amount;
using export_pdf_frame::has_text;
using export_pdf_frame::join;
using export_pdf_frame::LINE;
using export_pdf_frame::MUTED;
using export_pdf_frame::sanitize;
using export_pdf_frame::str;
using pdf::CellRange;
using pdf::mm;

namespace {

// Foods are what the client reads in the kitchen: never smaller than this.
constexpr double MIN_FOOD_SIZE = 8.0;

// "Poha — 1 katori, 150 g"; alternatives follow their item as "or …".
std::string item_markup(const Json& item, bool bold, const char* unnamed) {
    const std::string name = has_text(item["name"]) ? sanitize(item["name"]) : std::string(unnamed);
    std::string s = bold ? "<b>" + name + "</b>" : name;
    const std::string portion = portion_markup(item);
    if (!portion.empty()) s += " <font color=\"#627D98\">\u2014</font> " + portion;
    return s;
}

std::string foods_markup(const Json& block, bool bold) {
    std::vector<std::string> items;
    for (const auto& item : block["items"]) {
        std::string s = item_markup(item, bold, "Unnamed food");
        const auto a = item.find("alternatives");
        if (a != item.end() && a->is_array()) {
            for (const auto& alt : *a) s += " <i>or</i> " + item_markup(alt, bold, "Unnamed food");
        }
        items.push_back(std::move(s));
    }
    if (items.empty()) return "<font color=\"#9FB3C8\">No food added</font>";
    // The dot stands between foods; the no-break space keeps it off the start of a line.
    return join(items, "\u00A0<font color=\"#627D98\">\u00B7</font> ");
}

}  // namespace

pdf::ParagraphStyle handout_food_style(const Frame& f) {
    pdf::ParagraphStyle s = f.style("food");
    s.size = std::max(MIN_FOOD_SIZE, s.size * 0.92);
    s.leading = s.size * 1.18;
    return s;
}

std::string day_macro_text(const Frame& f, const Json& day) {
    if (!numbers_shown(f) || !f.flag("content", "show_day_totals")) return {};
    const Json& tot = day["totals"];
    std::vector<std::string> parts{amount(tot["calories"], -1, "kcal")};
    if (f.flag("content", "show_macros")) {
        parts.push_back("P\u00A0" + amount(tot["protein_g"], -1, "g", ""));
        parts.push_back("C\u00A0" + amount(tot["carbs_g"], -1, "g", ""));
        parts.push_back("F\u00A0" + amount(tot["fat_g"], -1, "g", ""));
    }
    if (f.flag("content", "show_fiber")) parts.push_back("Fiber\u00A0" + fiber_amount(day, ""));
    return join(parts, "  \u00B7  ");
}

pdf::Story handout_days(const Frame& f) {
    const Json& days = f.snap()["days"];
    if (!days.is_array() || days.empty()) {
        return {pdf::Paragraph("No days selected for export.", f.style("small")), pdf::Spacer(mm(5))};
    }
    const bool meal_totals = numbers_shown(f);
    const bool timeline = f.flag("style", "show_meal_timeline");
    const bool bold = f.flag("style", "highlight_meal_names");
    const bool emphasize = f.flag("style", "emphasize_notes");
    const std::string heading_style = str(f.cfg()["style"]["day_heading_style"]);
    const bool inverse = heading_style == "solid_band" && !f.ink_saver;
    const bool divider = heading_style == "simple_divider";
    const pdf::ParagraphStyle food = handout_food_style(f);
    pdf::ParagraphStyle slot = f.style("slot");
    pdf::ParagraphStyle time = f.style("time");
    time.size = std::max(time.size, 7.5);
    time.leading = food.leading;
    slot.leading = food.leading;

    // Fixed columns: the time, the meal's name, the foods, and the meal's calories.
    const double s = slot.size / 8.2;
    const double time_w = timeline ? mm(16) * s : 0;
    const double slot_w = mm(27) * s;
    const double kcal_w = meal_totals ? mm(15) : 0;
    const double foods_w = f.content_width - time_w - slot_w - kcal_w;
    std::vector<double> widths;
    if (timeline) widths.push_back(time_w);
    widths.push_back(slot_w);
    widths.push_back(foods_w);
    if (meal_totals) widths.push_back(kcal_w);

    pdf::Story out;
    for (const auto& day : days) {
        pdf::Table t(widths);
        // The heading with the day's totals on the same line.
        const std::string totals = day_macro_text(f, day);
        const std::string day_note =
            has_text(day["note"]) ? "<b>Note for the day:</b> " + sanitize(day["note"]) : std::string();
        const pdf::ParagraphStyle& note_style = f.style(emphasize ? "note" : "note_plain");
        // Without totals the heading's line has room for the day's note.
        const bool note_in_heading = totals.empty() && !day_note.empty();
        const double inner = f.content_width - 2 * mm(2.2);
        pdf::Table head({inner * 0.34, inner * 0.66});
        pdf::Cell right;
        if (!totals.empty()) right = pdf::Paragraph(totals, f.style(inverse ? "day_total_inverse" : "day_total"));
        if (note_in_heading) {
            pdf::ParagraphStyle s = note_style;
            s.space_before = 0;
            s.color = inverse ? pdf::WHITE : s.color;
            right = pdf::Paragraph(day_note, s);
        }
        head.add_row({pdf::Paragraph(sanitize(day["heading"]), f.style(inverse ? "day_inverse" : "day")), right});
        head.padding(CellRange::all(), {0, 0, 0, 0}).valign(CellRange::all(), pdf::VAlign::middle);
        t.add_row({pdf::Cell(head)});
        t.span({0, 0, -1, 0});

        std::vector<int> note_rows;
        if (!day_note.empty() && !note_in_heading) {
            t.add_row({pdf::Paragraph("<b>Note for the day:</b> " + sanitize(day["note"]), f.style(emphasize ? "note" : "note_plain"))});
            const int r = static_cast<int>(t.row_count()) - 1;
            t.span({0, r, -1, r});
            note_rows.push_back(r);
        }
        int meals = 0;
        for (const auto& block : day["meals"]) {
            std::vector<pdf::Cell> row;
            if (timeline) row.emplace_back(pdf::Paragraph(has_text(block["time_display"]) ? sanitize(block["time_display"]) : "", time));
            row.emplace_back(pdf::Paragraph(sanitize(block["label"]), slot));
            pdf::Story foods{pdf::Paragraph(foods_markup(block, bold), food)};
            if (has_text(block["note"])) {
                pdf::ParagraphStyle note = f.style(emphasize ? "note" : "note_plain");
                note.space_before = mm(0.4);
                foods.emplace_back(pdf::Paragraph("Note: " + sanitize(block["note"]), note));
            }
            row.emplace_back(std::move(foods));
            if (meal_totals) {
                row.emplace_back(block["items"].empty()
                                     ? pdf::Cell()
                                     : pdf::Cell(pdf::Paragraph(amount(block["totals"]["calories"], -1, "kcal"), f.style("meal_total"))));
            }
            t.add_row(std::move(row));
            ++meals;
        }
        if (meals == 0) {
            t.add_row({pdf::Paragraph("No meals planned for this day.", f.style("small"))});
            const int r = static_cast<int>(t.row_count()) - 1;
            t.span({0, r, -1, r});
        }

        const int rows = static_cast<int>(t.row_count());
        const pdf::Color head_bg = inverse ? f.accent : (divider || !f.light_backgrounds) ? pdf::WHITE : f.accent.tinted(0.89);
        const double pad = mm(0.5);
        t.valign(CellRange::all(), pdf::VAlign::top)
            .padding(CellRange::all(), {pad, mm(1.6), pad, mm(1.6)})
            .padding(CellRange::row(0), {mm(1.3), mm(2.2), mm(1.3), mm(2.2)})
            .background(CellRange::row(0), head_bg)
            .line_below(CellRange::row(0), 0.8, f.accent);
        // The smaller time sits on the meal name's baseline.
        if (timeline) t.padding({0, 1, 0, -1}, {pad + (slot.size - time.size) * 0.75, 0, pad, mm(2.2)});
        if (!divider) t.box(0.6, LINE);
        for (int r = 1; r <= rows - 2; ++r) t.line_below(CellRange::row(r), 0.35, LINE);
        for (int r : note_rows) t.background(CellRange::row(r), pdf::WHITE);
        // A day is read as one: it moves to the next page whole, its heading with it.
        out.emplace_back(pdf::KeepTogether({t, pdf::Spacer(mm(2))}));
    }
    for (auto& b : partial_fiber_footnote(f)) out.push_back(std::move(b));
    return out;
}

}  // namespace export_pdf_blocks
