#include "pdf/demo.hpp"

#include "pdf/pdf.hpp"

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <numbers>

namespace pdf {

namespace {

const Color INK = Color::from_hex("#102A43");
const Color MUTED = Color::from_hex("#627D98");
const Color LINE = Color::from_hex("#D9E2EC");
const Color PAPER_TINT = Color::from_hex("#F7FAFC");
const Color ACCENT = Color::from_hex("#0c7c90");

cairo_status_t collect(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// A small leaf mark on a transparent ground, drawn with cairo so the demo needs no files.
std::string logo_png() {
    const int w = 240, h = 240;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_arc(cr, w / 2.0, h / 2.0, 112, 0, 2 * std::numbers::pi);
    cairo_set_source_rgb(cr, ACCENT.r, ACCENT.g, ACCENT.b);
    cairo_fill(cr);
    cairo_translate(cr, w / 2.0, h / 2.0);
    cairo_rotate(cr, -std::numbers::pi / 4);
    cairo_move_to(cr, 0, -78);
    cairo_curve_to(cr, 58, -40, 58, 40, 0, 78);
    cairo_curve_to(cr, -58, 40, -58, -40, 0, -78);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
    cairo_move_to(cr, 0, -62);
    cairo_line_to(cr, 0, 96);
    cairo_set_line_width(cr, 7);
    cairo_set_source_rgb(cr, ACCENT.r, ACCENT.g, ACCENT.b);
    cairo_stroke(cr);
    cairo_destroy(cr);
    std::string png;
    cairo_surface_write_to_png_stream(s, &collect, &png);
    cairo_surface_destroy(s);
    return png;
}

StyleSheet demo_styles() {
    StyleSheet s;
    s.add({.name = "practice", .bold = true, .size = 10.5, .leading = 13, .color = ACCENT});
    s.add({.name = "tagline", .size = 7.8, .leading = 10, .color = INK});
    s.add({.name = "title", .bold = true, .size = 20, .leading = 24, .color = BLACK, .space_after = mm(2)});
    s.add({.name = "subtitle", .size = 9, .leading = 12, .color = INK});
    s.add({.name = "detail_label", .bold = true, .size = 7.2, .leading = 9, .color = MUTED});
    s.add({.name = "detail_value", .bold = true, .size = 9, .leading = 11, .color = BLACK});
    s.add({.name = "section", .bold = true, .size = 10, .leading = 13, .color = BLACK, .space_before = 12,
           .space_after = mm(2)});
    s.add({.name = "day", .bold = true, .size = 10.5, .leading = 13, .color = ACCENT});
    s.add({.name = "table_header", .bold = true, .size = 7.1, .leading = 9, .color = WHITE});
    s.add({.name = "banner", .bold = true, .size = 9, .leading = 11, .color = WHITE, .align = Align::center});
    s.add({.name = "slot", .bold = true, .size = 8.2, .leading = 10.5, .color = BLACK});
    s.add({.name = "time", .size = 7.2, .leading = 9, .color = MUTED});
    s.add({.name = "food", .size = 8.8, .leading = 12.2, .color = BLACK});
    s.add({.name = "meal_total", .size = 7.5, .leading = 10, .color = MUTED, .align = Align::right});
    s.add({.name = "note", .italic = true, .size = 7.2, .leading = 9.5, .color = MUTED, .space_before = mm(1.2)});
    s.add({.name = "small", .size = 7.2, .leading = 9.5, .color = MUTED});
    s.add({.name = "table_cell", .size = 7.3, .leading = 9.5, .color = BLACK});
    s.add({.name = "table_cell_bold", .bold = true, .size = 7.3, .leading = 9.5, .color = BLACK});
    s.add({.name = "signature", .size = 8, .leading = 10, .color = INK, .align = Align::right});
    s.add({.name = "metric_value", .bold = true, .size = 12, .leading = 14, .color = ACCENT, .align = Align::center});
    s.add({.name = "metric_label", .size = 7.2, .leading = 9, .color = MUTED, .align = Align::center});
    s.add({.name = "grid_day", .bold = true, .size = 7.4, .leading = 9, .color = WHITE, .align = Align::center});
    s.add({.name = "grid_slot", .family = "Times", .bold = true, .size = 7.2, .leading = 9, .color = BLACK});
    s.add({.name = "grid_food", .family = "Times", .size = 6.7, .leading = 8.5, .color = BLACK});
    return s;
}

struct Meal {
    const char* slot;
    const char* time;
    std::string foods;  // markup
    int kcal;
};

struct Day {
    const char* name;
    std::vector<Meal> meals;
};

std::vector<Day> week() {
    const char* portion = "<font color=\"#627D98\">";
    auto food = [&](const char* name, const char* measure) {
        return std::string("<b>") + name + "</b> " + portion + measure + "</font>";
    };
    auto join = [](std::initializer_list<std::string> parts) {
        std::string out;
        for (const auto& p : parts) out += (out.empty() ? "" : "<br/>") + p;
        return out;
    };
    auto m = [](const char* slot, const char* time, std::string foods, int kcal) {
        return Meal{slot, time, std::move(foods), kcal};
    };
    std::vector<Day> days;
    const char* names[] = {"Monday", "Tuesday", "Wednesday"};
    for (int d = 0; d < 3; ++d) {
        days.push_back({names[d],
                        {m("Early morning", "06:30", join({food("Warm water with lemon", "1 glass (250 ml)"),
                                                           food("Soaked almonds", "5 pieces")}),
                           45),
                         m("Breakfast", "08:00", join({food("Vegetable poha", "1 katori (150 g)"),
                                                       food("Low-fat curd", "1/2 katori (100 g)")}),
                           310),
                         m("Mid-morning", "11:00", food("Papaya", "1 bowl (150 g)"), 60),
                         m("Lunch", "13:30", join({food("Phulka", "2 pieces"), food("Dal tadka", "1 katori"),
                                                   food("Palak paneer (पालक पनीर)", "1 katori"),
                                                   food("Cucumber raita &amp; salad", "1 plate")}),
                           520),
                         m("Evening", "17:00", food("Roasted chana &amp; green tea", "30 g | 1 cup"), 140),
                         m("Dinner", "20:00", join({food("Millet khichdi", "1 katori (180 g)"),
                                                    food("Mixed vegetable sabzi", "1 katori")}),
                           430)}});
    }
    return days;
}

Table brand_table(const StyleSheet& s, double content_width, const std::string& logo) {
    const double logo_col = mm(34);
    Story lines{Paragraph("Green Leaf Nutrition Clinic", s["practice"]),
                Paragraph("Dr. Asha Menon", s["tagline"]),
                Paragraph("MSc, Registered Dietitian | Diabetes educator", s["tagline"]),
                Paragraph("+91 98450 12345 | asha@greenleaf.example | 12th Main, Indiranagar, Bengaluru 560038",
                          s["tagline"])};
    Table t({content_width - logo_col, logo_col});
    t.add_row({lines, Image(logo, mm(16), mm(16))});
    t.valign(CellRange::all(), VAlign::middle)
        .align(CellRange::column(1), Align::right)
        .padding(CellRange::all(), Padding{0, 0, mm(2), 0})
        .line_below(CellRange::row(-1), 1.2, ACCENT);
    return t;
}

Table details_table(const StyleSheet& s, double content_width) {
    const std::pair<const char*, const char*> details[] = {
        {"Client", "Priya Sharma"}, {"Age", "34 years"},     {"Height", "162 cm"},
        {"Weight", "71.5 kg"},      {"Goal", "Weight loss"}, {"Diet", "Vegetarian"},
        {"Condition", "PCOS"}};
    const int cols = 4;
    Table t(std::vector<double>(cols, content_width / cols));
    std::vector<Cell> row;
    for (const auto& [label, value] : details) {
        std::string upper = label;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        row.push_back(Story{Paragraph(escape(upper), s["detail_label"]), Paragraph(escape(value), s["detail_value"])});
        if (row.size() == cols) {
            t.add_row(std::move(row));
            row.clear();
        }
    }
    if (!row.empty()) t.add_row(std::move(row));
    t.background(CellRange::all(), ACCENT.tinted(0.94))
        .box(0.5, ACCENT.tinted(0.62))
        .grid(0.35, ACCENT.tinted(0.72))
        .valign(CellRange::all(), VAlign::top)
        .padding(CellRange::all(), Padding::symmetric(mm(3), mm(2.2)));
    return t;
}

// The week's menu as one long table: a spanning banner and column headings repeat on every
// page, and each day's name spans that day's meal rows.
Table menu_table(const StyleSheet& s, double content_width) {
    const double day_w = mm(27), slot_w = mm(30), kcal_w = mm(22);
    Table t({day_w, slot_w, content_width - day_w - slot_w - kcal_w, kcal_w});
    t.add_row({Paragraph("Menu &amp; portions, &#39;Week 1&#39;", s["banner"])});
    t.span(CellRange{0, 0, 3, 0});
    auto right = s["table_header"];
    right.align = Align::right;
    t.add_row({Paragraph("Day", s["table_header"]), Paragraph("Meal", s["table_header"]),
               Paragraph("Foods", s["table_header"]), Paragraph("Energy", right)});
    t.repeat_rows(2);
    int row = 2;
    for (const auto& day : week()) {
        const int first = row;
        int total = 0;
        for (const auto& meal : day.meals) {
            Story slot{Paragraph(meal.slot, s["slot"]), Paragraph(meal.time, s["time"])};
            Cell day_cell = row == first ? Cell(Paragraph(day.name, s["day"])) : Cell();
            t.add_row({day_cell, slot, Paragraph(meal.foods, s["food"]),
                       Paragraph(std::to_string(meal.kcal) + " kcal", s["meal_total"])});
            total += meal.kcal;
            ++row;
        }
        t.span(CellRange{0, first, 0, row - 1});
        t.add_row({Cell(), Paragraph("<b>Day total</b>", s["table_cell"]),
                   Paragraph("<i>Protein 62 g | Carbs 205 g | Fat 48 g | Fiber 31.5 g</i>", s["small"]),
                   Paragraph("<b>" + std::to_string(total) + " kcal</b>", s["meal_total"])});
        t.background(CellRange{1, row, 3, row}, PAPER_TINT);
        t.line_below(CellRange::row(row), 0.8, ACCENT.tinted(0.4));
        ++row;
    }
    t.background(CellRange::rows(0, 1), ACCENT)
        .background(CellRange{0, 0, 3, 0}, Color::from_hex("#095e6e"))
        .box(0.6, LINE)
        .grid(0.35, LINE)
        .valign(CellRange::all(), VAlign::top)
        .valign(CellRange::rows(0, 1), VAlign::middle)
        .padding(CellRange::all(), Padding::symmetric(mm(3), mm(2)))
        .padding(CellRange::rows(0, 1), Padding::symmetric(mm(3), mm(1.6)));
    return t;
}

Flowable summary_table(const StyleSheet& s, double content_width) {
    struct Row {
        const char* label;
        double average, target;
        const char* unit;
    };
    const Row rows[] = {{"Calories", 1505, 1600, "kcal"}, {"Protein", 62, 60, "g"}, {"Carbohydrate", 205, 220, "g"},
                        {"Fat", 48, 50, "g"}};
    const double widths[] = {0.34, 0.23, 0.23, 0.20};
    std::vector<double> cols;
    for (double w : widths) cols.push_back(w * content_width);
    Table t(cols);
    t.add_row({Paragraph("Nutrient", s["table_header"]), Paragraph("Daily average", s["table_header"]),
               Paragraph("Daily target", s["table_header"]), Paragraph("Target reached", s["table_header"])});
    for (const auto& r : rows) {
        const double pct = r.average / r.target * 100;
        char avg[32], tgt[32], pct_text[16];
        std::snprintf(avg, sizeof avg, "%.1f %s", r.average, r.unit);
        std::snprintf(tgt, sizeof tgt, "%.1f %s", r.target, r.unit);
        std::snprintf(pct_text, sizeof pct_text, "%.0f%%", pct);
        const double bar_w = mm(25), filled = std::clamp(bar_w * std::min(pct, 100.0) / 100, mm(0.6), mm(24.4));
        Drawing bar{bar_w, mm(1.6) + 2, [filled, bar_w](Canvas& c, double x, double y) {
                        c.fill_rect(x, y + 2, bar_w, mm(1.6), LINE);
                        c.fill_rect(x, y + 2, filled, mm(1.6), ACCENT);
                    }};
        t.add_row({Paragraph(r.label, s["table_cell_bold"]), Paragraph(avg, s["table_cell"]),
                   Paragraph(tgt, s["table_cell"]), Story{Paragraph(pct_text, s["table_cell"]), bar}});
    }
    t.repeat_rows(1)
        .background(CellRange::row(0), ACCENT)
        .background(CellRange::rows(2, 2), PAPER_TINT)
        .background(CellRange::rows(4, 4), PAPER_TINT)
        .box(0.6, LINE)
        .grid(0.35, LINE)
        .valign(CellRange::all(), VAlign::middle)
        .padding(CellRange::all(), Padding::symmetric(mm(2.5), mm(1.8)));
    return KeepTogether({Paragraph("Nutrition summary", s["section"]), t, Spacer(mm(5))});
}

Flowable instructions(const StyleSheet& s, double content_width) {
    const char* lines[] = {"Drink 2.5 to 3 litres of water through the day.",
                           "Walk for 30 minutes after dinner, five days a week.",
                           "Prefer whole grains (millets, brown rice, whole wheat) over refined flour.",
                           "Keep sugar, fried snacks and bakery items for rare occasions."};
    std::string text;
    for (const char* l : lines) text += (text.empty() ? "" : "<br/>") + std::string("\u2022\u00a0") + escape(l);
    Table t({content_width});
    t.add_row({Paragraph(text, s["table_cell"])});
    t.box(0.6, LINE).background(CellRange::all(), ACCENT.tinted(0.96)).padding(CellRange::all(),
                                                                              Padding::symmetric(mm(4), mm(2.6)));
    return KeepTogether({Paragraph("General instructions", s["section"]), t, Spacer(mm(5))});
}

Flowable closing(const StyleSheet& s, double content_width) {
    const double sig_w = mm(62);
    Table t({content_width - sig_w, sig_w});
    t.add_row({Story{Paragraph("Important note", s["section"]),
                     Paragraph("This plan is general nutrition guidance prepared for the named client. It does "
                               "not replace medical advice; consult your physician before changing medication "
                               "or if you feel unwell.",
                               s["small"])},
               Story{Paragraph("____________________________", s["signature"]),
                     Paragraph("Dietitian&#39;s signature", s["signature"]),
                     Paragraph("Prepared by Dr. Asha Menon", s["signature"])}});
    t.valign(CellRange::all(), VAlign::bottom)
        .padding(CellRange::all(), Padding::all(0))
        .padding(CellRange::cell(0, 0), Padding{0, mm(4), 0, 0});
    return KeepTogether({Spacer(mm(4)), t});
}

Table week_grid(const StyleSheet& s, double content_width) {
    const char* days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    const double slot_w = mm(27);
    std::vector<double> cols{slot_w};
    for (int i = 0; i < 7; ++i) cols.push_back((content_width - slot_w) / 7);
    Table t(cols);
    std::vector<Cell> head{Paragraph("Meal", s["grid_day"])};
    for (const char* d : days) head.push_back(Paragraph(d, s["grid_day"]));
    t.add_row(head);
    struct Slot {
        const char* label;
        const char* time;
        const char* foods[7];
    };
    const Slot slots[] = {
        {"Breakfast", "08:00",
         {"<b>Vegetable poha</b><br/><font color=\"#627D98\">1 katori</font>", "<b>Moong dal chilla</b>",
          "<b>इडली सांभर</b><br/><font color=\"#627D98\">3 idli</font>", "<b>Oats upma</b>", "<b>Besan chilla</b>",
          "<b>Ragi dosa</b>", "<b>Paneer paratha</b><br/><font color=\"#627D98\">1 piece</font>"}},
        {"Lunch", "13:30",
         {"<b>पालक पनीर</b>, phulka", "<b>Rajma chawal</b>", "<b>Dal tadka</b>, jeera rice", "<b>Chole</b>, phulka",
          "<b>Sambar rice</b>", "<b>Kadhi</b>, brown rice", "<b>Veg pulao</b>, raita"}},
        {"Evening", "17:00",
         {"Green tea", "Roasted chana", "Sprouts chaat", "Buttermilk", "Fruit bowl", "Makhana", "Coconut water"}},
        {"Dinner", "20:00",
         {"<b>Millet khichdi</b>", "<b>दाल तड़का</b>, roti", "<b>Lauki sabzi</b>, roti", "<b>Vegetable soup</b>",
          "<b>Paneer tikka</b>", "<b>Bajra roti</b>, sabzi", "<b>Moong dal</b>, rice"}},
    };
    for (const auto& slot : slots) {
        std::vector<Cell> row{Story{Paragraph(slot.label, s["grid_slot"]), Paragraph(slot.time, s["time"])}};
        for (const char* f : slot.foods) row.push_back(Paragraph(f, s["grid_food"]));
        t.add_row(row);
    }
    std::vector<Cell> total{Paragraph("Daily total", s["grid_slot"])};
    const int kcal[] = {1505, 1540, 1480, 1525, 1498, 1560, 1610};
    for (int k : kcal)
        total.push_back(Paragraph("<b>" + std::to_string(k) + " kcal</b><br/>P 62 | C 205 | F 48", s["grid_food"]));
    t.add_row(total);
    t.repeat_rows(1)
        .background(CellRange::row(0), ACCENT)
        .background(CellRange{0, 1, 0, -1}, ACCENT.tinted(0.92))
        .background(CellRange{1, 2, -1, 2}, PAPER_TINT)
        .background(CellRange{1, 4, -1, 4}, PAPER_TINT)
        .box(0.6, LINE)
        .grid(0.35, LINE)
        .valign(CellRange::all(), VAlign::top)
        .padding(CellRange::all(), Padding::all(mm(1.6)));
    return t;
}

Flowable metrics(const StyleSheet& s, double content_width) {
    const std::pair<const char*, const char*> items[] = {
        {"1,531 kcal", "Calories"}, {"62 g", "Protein"}, {"205 g", "Carbs"}, {"48 g", "Fat"}, {"31.5 g", "Fiber"}};
    Table t(std::vector<double>(5, content_width / 5));
    std::vector<Cell> row;
    for (const auto& [value, label] : items)
        row.push_back(Story{Paragraph(value, s["metric_value"]), Paragraph(label, s["metric_label"])});
    t.add_row(row);
    t.background(CellRange::all(), ACCENT.tinted(0.94))
        .box(0.6, ACCENT.tinted(0.66))
        .grid(0.35, ACCENT.tinted(0.76))
        .valign(CellRange::all(), VAlign::middle)
        .padding(CellRange::all(), Padding::symmetric(mm(1.5), mm(2.5)));
    return KeepTogether({Paragraph("Daily average nutrition", s["section"]), t, Spacer(mm(5))});
}

void footer(Canvas& c) {
    c.rotated_text(c.width() / 2, c.height() / 2, "Green Leaf Nutrition Clinic", standard_font("Helvetica-Bold", 34),
                   Color{0.7, 0.73, 0.76}, 35, 0.16);
    const double left = c.margins().left, right = c.width() - c.margins().right;
    c.line(left, c.height() - mm(12), right, c.height() - mm(12), 0.5, ACCENT.tinted(0.6));
    const Font font = standard_font("Helvetica", 7);
    const double y = c.height() - mm(9);
    c.text(left, y, "Confidential - for the named client only", font, MUTED);
    c.text(c.width() / 2, y, "Green Leaf Nutrition Clinic", font, MUTED, Align::center);
    c.text(right, y, "Page " + std::to_string(c.page_number()), font, MUTED, Align::right);
}

}  // namespace

int run_demo(const std::string& out_path) {
    try {
        Document doc;
        doc.margins = Margins{mm(12), mm(15), mm(17), mm(15)};
        doc.metadata = {"Weight management plan", "Green Leaf Nutrition Clinic", "Diet plan - Demo", "Quorvina", ""};
        doc.on_page = footer;
        const StyleSheet s = demo_styles();
        const double portrait = doc.content_width(Orientation::portrait);
        const double landscape = doc.content_width(Orientation::landscape);

        Story story;
        story.push_back(brand_table(s, portrait, logo_png()));
        story.push_back(Spacer(mm(5)));
        story.push_back(Paragraph("Weight management plan", s["title"]));
        story.push_back(Paragraph("Priya Sharma | 7 day plan | Prepared 05 Mar 2025", s["subtitle"]));
        story.push_back(Spacer(mm(4)));
        story.push_back(details_table(s, portrait));
        story.push_back(Spacer(mm(5)));
        story.push_back(menu_table(s, portrait));
        story.push_back(Spacer(mm(4)));
        story.push_back(summary_table(s, portrait));
        story.push_back(instructions(s, portrait));
        story.push_back(closing(s, portrait));
        story.push_back(PageBreak{Orientation::landscape});
        story.push_back(Paragraph("Week at a glance", s["title"]));
        story.push_back(Paragraph("Priya Sharma | साप्ताहिक भोजन योजना (weekly meal plan) | <i>portions as agreed at the "
                                  "last visit</i>",
                                  s["subtitle"]));
        story.push_back(Spacer(mm(5)));
        story.push_back(week_grid(s, landscape));
        story.push_back(Spacer(mm(5)));
        story.push_back(metrics(s, landscape));

        const std::string bytes = doc.build(story);
        std::ofstream out(out_path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::cerr << "cannot write " << out_path << "\n";
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "pdf demo failed: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace pdf
