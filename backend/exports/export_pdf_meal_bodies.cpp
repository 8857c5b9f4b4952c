#include <algorithm>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "exports/export_pdf_blocks.hpp"
#include "services/plans/plans_service.hpp"

namespace export_pdf_blocks {

using export_pdf_frame::amount;
using export_pdf_frame::format_number;
using export_pdf_frame::has_text;
using export_pdf_frame::join;
using export_pdf_frame::num;
using export_pdf_frame::str;
using export_pdf_frame::LINE;
using export_pdf_frame::PAPER_TINT;
using export_pdf_frame::sanitize;
using pdf::CellRange;
using pdf::mm;

namespace {




// "P 62g | C 180g | F 45g", each value held to its letter.
std::string macro_line(const Json& tot) {
    return "P\u00A0" + amount(tot["protein_g"], -1, "g", "") + " | C\u00A0" + amount(tot["carbs_g"], -1, "g", "") +
           " | F\u00A0" + amount(tot["fat_g"], -1, "g", "");
}

double row_padding(const Frame& f) {
    const std::string spacing = str(f.cfg()["style"]["spacing"]);
    return mm(spacing == "compact" ? 1.4 : spacing == "spacious" ? 3.5 : 2.4);
}

std::string bold_if(bool on, const std::string& s) { return on ? "<b>" + s + "</b>" : s; }
std::string italic_if(bool on, const std::string& s) { return on ? "<i>" + s + "</i>" : s; }

// The slot label with the time below it when the timeline is on.
pdf::Story slot_cell(const Frame& f, const Json& slot, const char* label_style, const char* time_style) {
    pdf::Story cell{pdf::Paragraph(sanitize(slot["label"]), f.style(label_style))};
    if (f.flag("style", "show_meal_timeline") && has_text(slot["time_display"])) {
        cell.emplace_back(pdf::Paragraph(sanitize(slot["time_display"]), f.style(time_style)));
    }
    return cell;
}

std::string slot_markup(const Frame& f, const Json& slot) {
    std::string s = "<b>" + sanitize(slot["label"]) + "</b>";
    if (f.flag("style", "show_meal_timeline") && has_text(slot["time_display"])) s += "<br/>" + sanitize(slot["time_display"]);
    return s;
}

void keep_rows(pdf::Table& t, const Frame& f) {
    // Meals stay whole across a page break when asked; otherwise a long meal may continue on
    // the next page. A row taller than a page is always split by the engine.
    t.split_inside_rows(!f.flag("style", "keep_meals_together"));
}

}  // namespace

std::string at_least_amount(const Json& value, const Json& known_part, int decimals, std::string_view unit,
                            std::string_view sep) {
    if (value.is_null() && known_part.is_number()) return "\u2265\u00A0" + amount(known_part, decimals, unit, sep);
    return amount(value, decimals, unit, sep);
}

std::string fiber_amount(const Json& holder, std::string_view sep) {
    const Json& known = holder.contains("known_part") ? holder["known_part"] : Json();
    return at_least_amount(holder["totals"]["fiber_g"], known.is_object() ? known.value("fiber_g", Json()) : Json(), 1, "g", sep);
}

bool fiber_partly_known(const Frame& f) {
    if (!numbers_shown(f) || !f.flag("content", "show_fiber")) return false;
    for (const auto& day : f.snap()["days"]) {
        if (!day["totals"]["fiber_g"].is_null()) continue;
        const Json& known = day.contains("known_part") ? day["known_part"] : Json();
        if (known.is_object() && known.contains("fiber_g")) return true;
    }
    return false;
}

pdf::Story partial_fiber_footnote(const Frame& f) {
    if (!fiber_partly_known(f)) return {};
    return {pdf::Paragraph("\u2265 Fiber: at least this much; some foods of the day have no fiber value.", f.style("small")),
            pdf::Spacer(mm(3))};
}

bool numbers_shown(const Frame& f) {
    return f.flag("content", "nutrition_numbers") && str(f.cfg()["content"]["nutrition_mode"]) != "none";
}

std::string portion_markup(const Json& item) {
    const Json& display = item["portion"]["display"];
    if (!has_text(display)) return {};
    return "<font color=\"#627D98\">" + sanitize(plans_service::printed_portion(display.get<std::string>())) + "</font>";
}

std::vector<std::string> alternative_lines(const Json& item) {
    std::vector<std::string> out;
    const auto a = item.find("alternatives");
    if (a == item.end() || !a->is_array()) return out;
    for (const auto& alt : *a) {
        std::string line = "<i>or</i> " + (has_text(alt["name"]) ? sanitize(alt["name"]) : std::string("Unnamed food"));
        const std::string portion = portion_markup(alt);
        if (!portion.empty()) line += " " + portion;
        out.push_back(std::move(line));
    }
    return out;
}

std::string food_cell_markup(const Frame& f, const Json& block, bool with_notes) {
    const bool bold = f.flag("style", "highlight_meal_names");
    std::vector<std::string> lines;
    for (const auto& item : block["items"]) {
        std::string name = bold_if(bold, has_text(item["name"]) ? sanitize(item["name"]) : "Food");
        const std::string portion = portion_markup(item);
        // On the week page the portion runs on after the name: a line of its own for every
        // food would push the week onto a second page.
        if (!portion.empty() && f.week_page) name += " " + portion;
        const auto alternatives = alternative_lines(item);
        if (f.week_page && !alternatives.empty()) name += " " + join(alternatives, " ");
        lines.push_back(std::move(name));
        if (!portion.empty() && !f.week_page) lines.push_back(portion);
        if (!f.week_page) lines.insert(lines.end(), alternatives.begin(), alternatives.end());
    }
    if (with_notes && has_text(block["note"])) {
        lines.push_back(italic_if(f.flag("style", "emphasize_notes"), "Note: " + sanitize(block["note"])));
    }
    return lines.empty() ? "-" : join(lines, "<br/>");
}

pdf::Story day_tables(const Frame& f, bool detailed) {
    const Json& days = f.snap()["days"];
    if (!days.is_array() || days.empty()) {
        return {pdf::Paragraph("No days selected for export.", f.style("small")), pdf::Spacer(mm(5))};
    }
    const bool numbers = numbers_shown(f);
    const bool day_totals = numbers && f.flag("content", "show_day_totals");
    const bool meal_totals = numbers;
    const bool macros = f.flag("content", "show_macros");
    const bool fiber = f.flag("content", "show_fiber");
    const bool per_meal = str(f.cfg()["content"]["nutrition_mode"]) == "per_meal";
    const std::string heading_style = str(f.cfg()["style"]["day_heading_style"]);
    const bool inverse = heading_style == "solid_band" && !f.ink_saver;
    const bool divider = heading_style == "simple_divider";
    const bool emphasize = f.flag("style", "emphasize_notes");
    const bool bold_names = f.flag("style", "highlight_meal_names");
    const bool alternate = f.flag("style", "alternate_meal_rows") && f.light_backgrounds && !f.ink_saver;
    const double nutrition_w = (day_totals || meal_totals) ? mm(detailed ? 43 : 36) : mm(8);
    const double slot_w = mm(32);
    const double foods_w = std::max(mm(20), f.content_width - slot_w - nutrition_w);
    const double pad = row_padding(f);

    pdf::Story out;
    for (const auto& day : days) {
        pdf::Table t({slot_w, foods_w, nutrition_w});
        // The calories sit in the narrow column; the macros and fibre go on a line of their own
        // under the heading, where they never wrap inside a value.
        std::string kcal_text, macro_text;
        if (day_totals) {
            const Json& tot = day["totals"];
            kcal_text = amount(tot["calories"], -1, "kcal");
            std::vector<std::string> parts;
            if (macros) parts.push_back(macro_line(tot));
            if (fiber) parts.push_back("Fiber " + fiber_amount(day));
            macro_text = join(parts, " | ");
        }
        auto heading_cell = [&](const std::string& heading) {
            pdf::Story cell{pdf::Paragraph(heading, f.style(inverse ? "day_inverse" : "day"))};
            if (!macro_text.empty()) {
                cell.emplace_back(pdf::Paragraph(macro_text, f.aligned(inverse ? "day_total_inverse" : "day_total", pdf::Align::left)));
            }
            return pdf::Cell(std::move(cell));
        };
        const pdf::Cell kcal_cell = kcal_text.empty() ? pdf::Cell()
                                                      : pdf::Cell(pdf::Paragraph(kcal_text, f.style(inverse ? "day_total_inverse" : "day_total")));
        t.add_row({heading_cell(sanitize(day["heading"])), pdf::Cell(), kcal_cell});
        t.continued_header({heading_cell(sanitize(day["heading"]) + " (continued)"), pdf::Cell(), kcal_cell});
        t.min_rows_at_break(2);
        t.span({0, 0, 1, 0});

        std::vector<int> note_rows;
        if (has_text(day["note"])) {
            t.add_row({pdf::Paragraph("<b>Note for the day:</b> " + sanitize(day["note"]),
                                      f.style(emphasize ? "note" : "note_plain"))});
            const int r = static_cast<int>(t.row_count()) - 1;
            t.span({0, r, 2, r});
            note_rows.push_back(r);
        }
        int meal_rows = 0;
        for (const auto& block : day["meals"]) {
            std::vector<std::string> foods;
            for (const auto& item : block["items"]) {
                std::string line = bold_if(bold_names, has_text(item["name"]) ? sanitize(item["name"]) : "Unnamed food");
                const std::string portion = portion_markup(item);
                if (!portion.empty()) line += " " + portion;
                foods.push_back(line);
                for (auto& alt : alternative_lines(item)) foods.push_back("\u2003" + alt);
            }
            pdf::Story food_cell{pdf::Paragraph(
                foods.empty() ? "<font color=\"#9FB3C8\">No food added</font>" : join(foods, "<br/>"), f.style("food"))};
            if (has_text(block["note"])) {
                food_cell.emplace_back(
                    pdf::Paragraph("Note: " + sanitize(block["note"]), f.style(emphasize ? "note" : "note_plain")));
            }
            pdf::Cell totals_cell;
            if (meal_totals && !block["items"].empty()) {
                const Json& tot = block["totals"];
                std::vector<std::string> lines{amount(tot["calories"], -1, "kcal")};
                if (per_meal && macros) lines.push_back(macro_line(tot));
                if (detailed && per_meal && fiber) lines.push_back("Fiber " + fiber_amount(block));
                totals_cell = pdf::Cell(pdf::Paragraph(join(lines, "<br/>"), f.style("meal_total")));
            }
            t.add_row({slot_cell(f, block, "slot", "time"), food_cell, totals_cell});
            ++meal_rows;
        }
        if (meal_rows == 0) {
            t.add_row({pdf::Cell(), pdf::Paragraph("No meals planned for this day.", f.style("small")), pdf::Cell()});
        }

        const int rows = static_cast<int>(t.row_count());
        const pdf::Color head_bg = inverse ? f.accent : (divider || !f.light_backgrounds) ? pdf::WHITE : f.accent.tinted(0.89);
        t.repeat_rows(1)
            .valign(CellRange::all(), pdf::VAlign::top)
            .padding(CellRange::all(), {pad, mm(3), pad, mm(3)})
            .padding(CellRange::row(0), {mm(2.2), mm(3), mm(2.2), mm(3)})
            .background(CellRange::row(0), head_bg)
            .line_below(CellRange::row(0), 0.8, f.accent);
        if (!divider) t.box(0.6, LINE);
        for (int r = 1; r <= rows - 2; ++r) t.line_below(CellRange::row(r), 0.35, LINE);
        if (alternate) {
            for (int r = 2; r < rows; r += 2) t.background(CellRange::row(r), PAPER_TINT);
        }
        for (int r : note_rows) t.background(CellRange::row(r), pdf::WHITE);
        keep_rows(t, f);
        out.emplace_back(std::move(t));
        out.emplace_back(pdf::Spacer(mm(4)));
    }
    for (auto& b : partial_fiber_footnote(f)) out.push_back(std::move(b));
    return out;
}

pdf::Story week_grid(const Frame& f) {
    const Json& days = f.snap()["days"];
    const Json& slots = f.snap()["meal_slots"];
    std::vector<std::vector<const Json*>> groups;
    for (const auto& d : days) {
        if (groups.empty() || groups.back().size() == 7) groups.emplace_back();
        groups.back().push_back(&d);
    }
    if (groups.empty()) groups.emplace_back();

    const bool numbers = numbers_shown(f) && f.flag("content", "show_day_totals");
    const bool macros = f.flag("content", "show_macros");
    const bool fiber = f.flag("content", "show_fiber");
    const bool with_notes = f.flag("content", "include_meal_notes");
    const bool alternate = f.flag("style", "alternate_meal_rows") && f.light_backgrounds;
    const double slot_w = mm(27);

    pdf::Story out;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (g > 0) {
            out.emplace_back(pdf::Spacer(mm(6)));
            out.emplace_back(pdf::Paragraph(sanitize(f.snap()["plan"]["name"]) + " - continued", f.style("section")));
            out.emplace_back(pdf::Spacer(mm(2)));
        }
        const auto& group = groups[g];
        if (group.empty()) {
            out.emplace_back(pdf::Paragraph("No days selected for export.", f.style("small")));
            continue;
        }
        const double day_w = (f.content_width - slot_w) / static_cast<double>(group.size());
        std::vector<double> widths{slot_w};
        widths.insert(widths.end(), group.size(), day_w);
        pdf::Table t(widths);
        std::vector<pdf::Cell> header{pdf::Paragraph("Meal", f.style("grid_day"))};
        for (const Json* d : group) header.emplace_back(pdf::Paragraph(sanitize((*d)["heading"]), f.style("grid_day")));
        t.add_row(std::move(header));

        auto block_of = [](const Json& day, const std::string& key) -> const Json* {
            for (const auto& b : day["meals"])
                if (b["key"] == key) return &b;
            return nullptr;
        };
        for (const auto& slot : slots) {
            const std::string key = str(slot["key"]);
            bool used = false;
            for (const Json* d : group) used = used || block_of(*d, key) != nullptr;
            if (!used) continue;
            std::string label = sanitize(slot["label"]);
            if (f.flag("style", "show_meal_timeline") && has_text(slot["time_display"])) {
                label += "<br/>" + sanitize(slot["time_display"]);
            }
            std::vector<pdf::Cell> row{pdf::Paragraph(label, f.style("grid_slot"))};
            for (const Json* d : group) {
                const Json* b = block_of(*d, key);
                row.emplace_back(pdf::Paragraph(b ? food_cell_markup(f, *b, with_notes) : "-", f.style("grid_food")));
            }
            t.add_row(std::move(row));
        }
        bool any_note = false;
        for (const Json* d : group) any_note = any_note || has_text((*d)["note"]);
        if (any_note) {
            std::vector<pdf::Cell> row{pdf::Paragraph("Note for the day", f.style("grid_slot"))};
            for (const Json* d : group) {
                row.emplace_back(pdf::Paragraph(has_text((*d)["note"]) ? "<i>" + sanitize((*d)["note"]) + "</i>" : "-",
                                                f.style("grid_food")));
            }
            t.add_row(std::move(row));
        }
        if (numbers) {
            std::vector<pdf::Cell> row{pdf::Paragraph("Daily total", f.style("grid_slot"))};
            for (const Json* d : group) {
                const Json& tot = (*d)["totals"];
                std::string s = "<b>" + amount(tot["calories"], -1, "kcal") + "</b>";
                if (macros) {
                    s += "<br/>P\u00A0" + num(tot["protein_g"]) + " | C\u00A0" + num(tot["carbs_g"]) + " | F\u00A0" +
                         num(tot["fat_g"]);
                }
                if (fiber) s += "<br/>Fiber " + fiber_amount(*d, " ");
                row.emplace_back(pdf::Paragraph(s, f.style("grid_food")));
            }
            t.add_row(std::move(row));
        }
        if (t.row_count() == 1) {
            std::vector<pdf::Cell> row{pdf::Paragraph("Meals", f.style("grid_slot"))};
            for (std::size_t i = 0; i < group.size(); ++i) row.emplace_back(pdf::Paragraph("No meals planned", f.style("grid_food")));
            t.add_row(std::move(row));
        }
        const int rows = static_cast<int>(t.row_count());
        t.repeat_rows(1)
            .background(CellRange::row(0), f.accent)
            .background({0, 1, 0, -1}, f.surface(0.92))
            .box(0.6, LINE)
            .grid(0.35, LINE)
            .valign(CellRange::all(), pdf::VAlign::top)
            .padding(CellRange::all(), pdf::Padding::all(mm(f.week_page ? 1.2 : 1.6)));
        if (alternate) {
            for (int r = 2; r < rows; r += 2) t.background({1, r, -1, r}, PAPER_TINT);
        }
        keep_rows(t, f);
        out.emplace_back(std::move(t));
    }
    out.emplace_back(pdf::Spacer(mm(f.week_page ? 2 : 5)));
    if (fiber_partly_known(f) && numbers) {
        out.emplace_back(pdf::Paragraph("\u2265 Fiber: at least this much; some foods of the day have no fiber value.", f.style("small")));
        out.emplace_back(pdf::Spacer(mm(f.week_page ? 1.5 : 3)));
    }
    return out;
}

pdf::Story per_meal_table(const Frame& f) {
    struct Metric {
        const char* key;
        const char* header;
        const char* unit;
        double width;
        int decimals;
    };
    std::vector<Metric> metrics;
    if (numbers_shown(f)) {
        metrics.push_back({"calories", "kcal", "", 19, -1});
        if (f.flag("content", "show_macros")) {
            metrics.push_back({"protein_g", "Protein", "g", 25, 1});
            metrics.push_back({"carbs_g", "Carbs", "g", 23, 1});
            metrics.push_back({"fat_g", "Fat", "g", 21, 1});
        }
        if (f.flag("content", "show_fiber")) metrics.push_back({"fiber_g", "Fiber", "g", 22, 1});
    }
    std::vector<double> rel{23, 29, 72};
    for (const auto& m : metrics) rel.push_back(m.width);
    double sum = 0;
    for (double w : rel) sum += w;
    std::vector<double> widths;
    for (double w : rel) widths.push_back(f.content_width * w / sum);

    pdf::Table t(widths);
    std::vector<pdf::Cell> header{pdf::Paragraph("Day", f.style("table_header")), pdf::Paragraph("Meal", f.style("table_header")),
                                  pdf::Paragraph("Foods", f.style("table_header"))};
    for (const auto& m : metrics) header.emplace_back(pdf::Paragraph(m.header, f.style("table_header")));
    t.add_row(std::move(header));

    const bool with_notes = f.flag("content", "include_meal_notes");
    const bool day_totals = f.flag("content", "show_day_totals") && !metrics.empty();
    auto values = [&](const Json& holder, const char* style, std::vector<pdf::Cell>& row) {
        const Json& totals = holder["totals"];
        const Json known = holder.value("known_part", Json::object());
        for (const auto& m : metrics) {
            std::string v = num(totals[m.key], m.decimals);
            if (*m.unit && !totals[m.key].is_null()) v += std::string(" ") + m.unit;
            // An unknown sum with known parts: at least those ("≥ 12.3 g").
            if (totals[m.key].is_null() && known.is_object() && known.contains(m.key))
                v = at_least_amount(totals[m.key], known[m.key], m.decimals, m.unit);
            row.emplace_back(pdf::Paragraph(v, f.style(style)));
        }
    };
    std::vector<int> total_rows;
    for (const auto& day : f.snap()["days"]) {
        const std::string heading = sanitize(day["heading"]);
        if (has_text(day["note"])) {
            std::vector<pdf::Cell> row{pdf::Paragraph(heading, f.style("table_cell_bold")),
                                       pdf::Paragraph("Note for the day", f.style("table_cell_bold")),
                                       pdf::Paragraph("<i>" + sanitize(day["note"]) + "</i>", f.style("table_cell"))};
            row.resize(widths.size());
            t.add_row(std::move(row));
        }
        for (const auto& block : day["meals"]) {
            const bool noted = with_notes && has_text(block["note"]);
            if (block["items"].empty() && !noted) continue;
            std::vector<pdf::Cell> row{pdf::Paragraph(heading, f.style("table_cell")),
                                       pdf::Paragraph(slot_markup(f, block), f.style("table_cell")),
                                       pdf::Paragraph(food_cell_markup(f, block, with_notes), f.style("table_cell"))};
            values(block, "table_cell", row);
            t.add_row(std::move(row));
        }
        if (day_totals) {
            std::vector<pdf::Cell> row{pdf::Paragraph(heading, f.style("table_cell_bold")),
                                       pdf::Paragraph("Daily total", f.style("table_cell_bold")), pdf::Cell()};
            values(day, "table_cell_bold", row);
            t.add_row(std::move(row));
            total_rows.push_back(static_cast<int>(t.row_count()) - 1);
        }
    }
    if (t.row_count() == 1) {
        std::vector<pdf::Cell> row{pdf::Paragraph("No meals selected", f.style("table_cell"))};
        row.resize(widths.size());
        t.add_row(std::move(row));
    }
    const int rows = static_cast<int>(t.row_count());
    t.repeat_rows(1)
        .background(CellRange::row(0), f.accent)
        .box(0.6, LINE)
        .grid(0.35, LINE)
        .valign(CellRange::all(), pdf::VAlign::top)
        .padding(CellRange::all(), pdf::Padding::symmetric(mm(1.7), mm(1.6)));
    if (f.light_backgrounds && f.flag("style", "alternate_meal_rows")) {
        for (int r = 2; r < rows; r += 2) t.background(CellRange::row(r), PAPER_TINT);
    }
    for (int r : total_rows) t.background(CellRange::row(r), f.surface(0.9));
    keep_rows(t, f);
    // The table may run over pages; its heading starts a page of its own unless the header and
    // the first rows fit under it here.
    pdf::Story out{pdf::CondPageBreak{mm(40)}, pdf::Paragraph("Per-meal nutrition", f.style("section")), t, pdf::Spacer(mm(5))};
    for (auto& b : partial_fiber_footnote(f)) out.push_back(std::move(b));
    return out;
}

}  // namespace export_pdf_blocks
