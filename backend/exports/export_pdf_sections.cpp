#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "nutrition/kitchen_counts.hpp"
#include "nutrition/nutrients.hpp"
#include "exports/export_pdf_blocks.hpp"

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



// Quantities in recipe lines are numbers or text ("1/2") and print as they were written.
std::string plain(const Json& v) {
    if (v.is_null()) return {};
    if (v.is_string()) return text::trim(v.get<std::string>());
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number()) {
        std::string s = format_number(v, 2);
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
        return s;
    }
    return v.dump();
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool is_grams(const std::string& unit) {
    const std::string u = lower(unit);
    return u == "g" || u == "gm" || u == "gms" || u == "grams";
}

// Recipe amounts as a cook measures them: whole grams and millilitres ("6.67 g" is "7 g"),
// other units to the nearest quarter ("0.5 cup" stays, "0.33 cup" is "1/4 cup"). Text
// quantities ("1/2") print as written.
std::string kitchen_quantity(const Json& quantity, const std::string& unit) {
    if (!quantity.is_number()) return plain(quantity);
    const double q = quantity.get<double>();
    if (!(q > 0)) return plain(quantity);
    if (is_grams(unit) || lower(unit) == "ml") {
        return std::to_string(std::max(1LL, std::llround(q)));
    }
    const long long quarters = std::max(1LL, std::llround(q * 4));
    const long long whole = quarters / 4;
    static const char* const PARTS[] = {"", "1/4", "1/2", "3/4"};
    const char* part = PARTS[quarters % 4];
    if (whole == 0) return part;
    return *part ? std::to_string(whole) + " " + part : std::to_string(whole);
}

std::optional<std::string> counted_amount(const std::string& item, const Json& quantity, const std::string& unit) {
    if (!quantity.is_number() || !is_grams(unit)) return std::nullopt;
    return kitchen_counts::counted(item, quantity.get<double>());
}

}  // namespace

std::string method_line(int i, const std::string& step) {
    static const std::regex numbering(R"(^\s*(step\s*)?\d+[.:\-]\s*)", std::regex::icase);
    std::string rest = std::regex_replace(step, numbering, "", std::regex_constants::format_first_only);
    if (text::trim(rest).empty()) rest = step;
    return std::to_string(i) + ". " + rest;
}

pdf::Story general_instructions(const Frame& f) {
    std::vector<std::string> lines;
    for (const auto& g : f.snap()["guidelines"]) {
        if (has_text(g)) lines.push_back("\u2022\u00A0" + sanitize(text::trim(g.get<std::string>())));
    }
    if (lines.empty()) return {};
    if (f.week_page) {
        // A strip under the grid rather than a boxed section of its own.
        return {pdf::Paragraph("<b>General instructions:</b> " + join(lines, "  "), f.style("small")), pdf::Spacer(mm(2))};
    }
    pdf::Table t({f.content_width});
    t.add_row({pdf::Paragraph(join(lines, "<br/>"), f.style("table_cell"))});
    t.box(0.6, LINE)
        .background(CellRange::all(), f.surface(0.96))
        .padding(CellRange::all(), pdf::Padding::symmetric(mm(4), mm(2.6)))
        .split_inside_rows(true);
    return {pdf::KeepTogether({pdf::Paragraph("General instructions", f.style("section")), t}), pdf::Spacer(mm(5))};
}

pdf::Story daily_average_summary(const Frame& f) {
    if (!numbers_shown(f)) return {};
    const Json& avg = f.snap()["nutrition"]["daily_average"];
    std::vector<std::pair<std::string, std::string>> metrics{{amount(avg["calories"], -1, "kcal"), "Calories"}};
    if (f.flag("content", "show_macros")) {
        metrics.emplace_back(amount(avg["protein_g"], -1, "g"), "Protein");
        metrics.emplace_back(amount(avg["carbs_g"], -1, "g"), "Carbs");
        metrics.emplace_back(amount(avg["fat_g"], -1, "g"), "Fat");
    }
    if (f.flag("content", "show_fiber")) {
        const Json& known = f.snap()["nutrition"].value("daily_average_known_part", Json::object());
        const Json part = known.is_object() ? known.value("fiber_g", Json()) : Json();
        const bool floor = avg["fiber_g"].is_null() && part.is_number();
        metrics.emplace_back(at_least_amount(avg["fiber_g"], part, 1, "g"), floor ? "Fiber (at least)" : "Fiber");
    }
    pdf::Table t(std::vector<double>(metrics.size(), f.content_width / static_cast<double>(metrics.size())));
    std::vector<pdf::Cell> row;
    for (const auto& [value, label] : metrics) {
        row.emplace_back(pdf::Story{pdf::Paragraph(value, f.style("metric_value")), pdf::Paragraph(label, f.style("metric_label"))});
    }
    t.add_row(std::move(row));
    t.background(CellRange::all(), f.surface(0.94))
        .box(0.6, f.accent.tinted(0.66))
        .grid(0.35, f.accent.tinted(0.76))
        .valign(CellRange::all(), pdf::VAlign::middle)
        .padding(CellRange::all(), pdf::Padding::symmetric(mm(1.5), mm(2.5)));
    // A heading never stays alone at the foot of a page: it goes with what it introduces.
    return {pdf::KeepTogether({pdf::Paragraph("Daily average nutrition", f.style("section")), t}), pdf::Spacer(mm(5))};
}

pdf::Story detailed_nutrition_table(const Frame& f) {
    if (!numbers_shown(f)) return {};
    struct Row {
        const char* key;
        const char* label;
        const char* unit;
        const char* flag;  // nullptr: always
        int decimals;      // what a plan's figures are good for: "1710 mg" of calcium, not "1710.0 mg"
    };
    static constexpr Row ROWS[] = {
        {"calories", "Calories", "kcal", nullptr, 0},      {"protein_g", "Protein", "g", "show_macros", 0},
        {"carbs_g", "Carbohydrate", "g", "show_macros", 0}, {"fat_g", "Fat", "g", "show_macros", 0},
        {"fiber_g", "Fiber", "g", "show_fiber", 1},        {"calcium_mg", "Calcium", "mg", "show_micros", 0},
        {"iron_mg", "Iron", "mg", "show_micros", 1},       {"potassium_mg", "Potassium", "mg", "show_micros", 0},
        {"sodium_mg", "Sodium", "mg", "show_micros", 0},
    };
    const bool targets = f.flag("content", "show_targets");
    const bool bars = f.flag("style", "coloured_nutrition_bars");
    const double cw = f.content_width;
    const std::vector<double> widths =
        targets ? std::vector<double>{0.34 * cw, 0.23 * cw, 0.23 * cw, 0.20 * cw} : std::vector<double>{0.42 * cw, 0.58 * cw};
    pdf::Table t(widths);
    std::vector<pdf::Cell> header{pdf::Paragraph("Nutrient", f.style("table_header")),
                                  pdf::Paragraph("Daily average", f.style("table_header"))};
    if (targets) {
        header.emplace_back(pdf::Paragraph("Daily target", f.style("table_header")));
        header.emplace_back(pdf::Paragraph("Progress", f.style("table_header")));
    }
    t.add_row(std::move(header));
    const Json& avg = f.snap()["nutrition"]["daily_average"];
    const Json& tgt = f.snap()["nutrition"]["targets"];
    static const pdf::Color OVER = pdf::Color::from_hex("#C53030");
    static const pdf::Color UNDER = pdf::Color::from_hex("#D69E2E");
    const Json known = f.snap()["nutrition"].value("daily_average_known_part", Json::object());
    for (const auto& r : ROWS) {
        if (r.flag && !f.flag("content", r.flag)) continue;
        const Json& a = avg[r.key];
        std::vector<pdf::Cell> row{pdf::Paragraph(r.label, f.style("table_cell_bold")),
                                   pdf::Paragraph(at_least_amount(a, known.is_object() ? known.value(r.key, Json()) : Json(),
                                                                  r.decimals, r.unit),
                                                  f.style("table_cell"))};
        if (targets) {
            const Json& target = tgt.is_object() ? tgt.value(r.key, Json()) : Json();
            row.emplace_back(pdf::Paragraph(target.is_number() ? amount(target, r.decimals, r.unit) : "-", f.style("table_cell")));
            std::optional<double> pct;
            if (a.is_number() && target.is_number() && target.get<double>() != 0) {
                pct = std::max(0.0, a.get<double>() / target.get<double>() * 100.0);
            }
            // "321% of target": a bare "321%" under a heading like "reached" reads as praise.
            pdf::Story cell{pdf::Paragraph(pct ? format_number(*pct) + "% of target" : "-", f.style("table_cell"))};
            if (bars && pct) {
                const double full = mm(25);
                const double filled = std::clamp(full * std::min(*pct, 100.0) / 100.0, mm(0.6), mm(24.4));
                // The builder's colours: red for too much, amber for too little, by the target's kind.
                const auto state = nutrients::target_state(nutrients::target_kind(r.key), a.get<double>(), target.get<double>());
                const pdf::Color accent = state == "over" ? OVER : state == "under" ? UNDER : f.accent;
                cell.emplace_back(pdf::Spacer(mm(0.8)));
                cell.emplace_back(pdf::Drawing{full, mm(1.6), [=](pdf::Canvas& c, double x, double y) {
                                                   c.fill_rect(x, y, full, mm(1.6), LINE);
                                                   c.fill_rect(x, y, filled, mm(1.6), accent);
                                               }});
            }
            row.emplace_back(std::move(cell));
        }
        t.add_row(std::move(row));
    }
    const int rows = static_cast<int>(t.row_count());
    t.repeat_rows(1)
        .background(CellRange::row(0), f.accent)
        .box(0.6, LINE)
        .grid(0.35, LINE)
        .valign(CellRange::all(), pdf::VAlign::middle)
        .padding(CellRange::all(), pdf::Padding::symmetric(mm(2.5), mm(1.8)));
    if (f.light_backgrounds) {
        for (int r = 2; r < rows; r += 2) t.background(CellRange::row(r), PAPER_TINT);
    }
    return {pdf::KeepTogether({pdf::Paragraph("Nutrition summary", f.style("section")), t}), pdf::Spacer(mm(5))};
}

pdf::Story recommendations_section(const Frame& f) {
    const Json& recs = f.snap()["recommendations"];
    if (!recs.is_array() || recs.empty()) return {};
    bool has_guidelines = false;
    for (const auto& g : f.snap()["guidelines"]) has_guidelines = has_guidelines || has_text(g);
    const bool clinical = str(f.cfg()["preset_key"]) == "clinical_weekly";
    const char* heading = clinical && !has_guidelines ? "General instructions"
                          : has_guidelines            ? "Condition guidance"
                                                      : "Recommendations";
    pdf::Story out;
    for (const auto& r : recs) {
        pdf::Table t({mm(38), f.content_width - mm(38)});
        t.add_row({pdf::Paragraph(has_text(r["condition"]) ? sanitize(r["condition"]) : "Guidance", f.style("day"))});
        t.span({0, 0, 1, 0});
        const std::pair<const char*, const char*> ROWS[] = {
            {"Choose more often", "eat"}, {"Limit or avoid", "avoid"}, {"Dietitian note", "notes"}};
        for (const auto& [label, key] : ROWS) {
            if (!has_text(r.value(key, Json()))) continue;
            t.add_row({pdf::Paragraph(label, f.style("table_cell_bold")), pdf::Paragraph(sanitize(r[key]), f.style("table_cell"))});
        }
        const int rows = static_cast<int>(t.row_count());
        t.background(CellRange::row(0), f.surface(0.9))
            .box(0.6, LINE)
            .valign(CellRange::all(), pdf::VAlign::top)
            .padding(CellRange::all(), pdf::Padding::symmetric(mm(3), mm(2)))
            .split_inside_rows(true);
        for (int row = 1; row <= rows - 2; ++row) t.line_below(CellRange::row(row), 0.35, LINE);
        if (out.empty()) out.emplace_back(pdf::KeepTogether({pdf::Paragraph(heading, f.style("section")), std::move(t)}));
        else out.emplace_back(std::move(t));
        out.emplace_back(pdf::Spacer(mm(3.5)));
    }
    return out;
}

pdf::Story recipes_section(const Frame& f) {
    const Json& recipes = f.snap()["recipes"];
    if (!recipes.is_array() || recipes.empty()) return {};
    pdf::Story out;
    for (const auto& r : recipes) {
        pdf::Story heading;
        if (out.empty()) heading.emplace_back(pdf::Paragraph("Recipes", f.style("section")));
        heading.emplace_back(pdf::Paragraph(has_text(r["name"]) ? sanitize(r["name"]) : "Recipe", f.style("day")));
        // Servings and times say what they are: "Serves 3 | Prep 10 min | Cook 15 min".
        std::vector<std::string> facts;
        if (const std::string n = plain(r.value("servings", Json())); !n.empty() && n != "0") facts.push_back("Serves " + sanitize(n));
        for (const auto& [k, label] : {std::pair{"prep_time", "Prep "}, std::pair{"cook_time", "Cook "}}) {
            const std::string v = plain(r.value(k, Json()));
            if (!v.empty()) facts.push_back(label + sanitize(v));
        }
        if (!facts.empty()) heading.emplace_back(pdf::Paragraph(join(facts, " | "), f.style("small")));

        std::vector<std::string> ingredients;
        for (const auto& line : r["ingredients"]) {
            std::string item = plain(line.value("item", Json()));
            if (item.empty()) item = "Ingredient";
            const std::string unit = plain(line.value("unit", Json()));
            // What a cook counts is printed as a count: "1–2 green chillies" rather than "5 g".
            if (const auto n = counted_amount(item, line.value("quantity", Json()), unit)) {
                ingredients.push_back(sanitize(*n));
                continue;
            }
            const std::string quantity = kitchen_quantity(line.value("quantity", Json()), unit);
            ingredients.push_back(sanitize(text::trim(item + " " + text::trim(quantity + " " + unit))));
        }
        std::vector<std::string> steps;
        int i = 0;
        for (const auto& s : r["instructions"]) {
            if (!s.is_string()) continue;
            steps.push_back(sanitize(method_line(++i, s.get<std::string>())));
        }
        pdf::Table t({mm(28), f.content_width - mm(28)});
        t.add_row({pdf::Paragraph("Ingredients", f.style("table_cell_bold")),
                   pdf::Paragraph(ingredients.empty() ? "-" : join(ingredients, "<br/>"), f.style("table_cell"))});
        // A recipe without method text has no Method row: a lone dash looks like a lost page.
        if (!steps.empty()) {
            t.add_row({pdf::Paragraph("Method", f.style("table_cell_bold")),
                       pdf::Paragraph(join(steps, "<br/>"), f.style("table_cell"))});
            t.line_below(CellRange::row(0), 0.35, LINE);
        }
        t.box(0.6, LINE)
            .valign(CellRange::all(), pdf::VAlign::top)
            .padding(CellRange::all(), pdf::Padding::symmetric(mm(3), mm(2)))
            .split_inside_rows(true);
        heading.emplace_back(pdf::Spacer(mm(1.5)));
        heading.emplace_back(std::move(t));
        out.emplace_back(pdf::KeepTogether(std::move(heading)));
        out.emplace_back(pdf::Spacer(mm(4)));
    }
    return out;
}

}  // namespace export_pdf_blocks
