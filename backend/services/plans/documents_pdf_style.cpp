#include "services/plans/documents_pdf_style.hpp"

#include "common/text.hpp"

namespace documents_pdf_style {

using pdf::Color;

const Color PRIMARY = Color::from_hex("#0c7c90");
const Color PRIMARY_DARK = Color::from_hex("#095e6e");
const Color PRIMARY_LIGHT = Color::from_hex("#d2ecf0");
const Color TEXT = Color::from_hex("#1b1b1b");
const Color GREY = Color::from_hex("#666666");
const Color GRID = Color::from_hex("#d9e3da");
const Color SLOT_BACKGROUND = Color::from_hex("#f6faf6");
const Color KCAL_NOTE = Color::from_hex("#888888");
const Color TARGET_OVER = Color::from_hex("#C53030");
const Color TARGET_UNDER = Color::from_hex("#B7791F");
const Color EMPTY_DASH = Color::from_hex("#aaaaaa");

pdf::ParagraphStyle title() {
    return {.name = "title", .bold = true, .size = 20, .leading = 24, .color = pdf::WHITE};
}
pdf::ParagraphStyle band_subline() {
    return {.name = "band_subline", .size = 10.5, .leading = 14, .color = pdf::WHITE};
}
pdf::ParagraphStyle day_heading() {
    return {.name = "day_heading", .bold = true, .size = 13, .leading = 16, .color = PRIMARY_DARK,
            .space_before = 4, .space_after = 4};
}
pdf::ParagraphStyle slot() {
    return {.name = "slot", .bold = true, .size = 10, .leading = 13, .color = PRIMARY_DARK};
}
pdf::ParagraphStyle dish() { return {.name = "dish", .size = 10.5, .leading = 15, .color = TEXT}; }
pdf::ParagraphStyle day_totals() {
    return {.name = "day_totals", .size = 10, .leading = 12, .color = GREY, .align = pdf::Align::right};
}
pdf::ParagraphStyle consent_body() {
    return {.name = "consent_body", .size = 10, .leading = 14, .color = TEXT, .space_after = 5};
}
pdf::ParagraphStyle consent_section() {
    return {.name = "consent_section", .bold = true, .italic = true, .size = 12, .leading = 15,
            .color = PRIMARY_DARK, .space_before = 10, .space_after = 5};
}

pdf::Table band(std::vector<pdf::Cell> rows) {
    pdf::Table t({pdf::mm(180)});
    const int n = static_cast<int>(rows.size());
    for (auto& r : rows) t.add_row({std::move(r)});
    t.background(pdf::CellRange::all(), PRIMARY);
    for (int i = 0; i < n; ++i)
        t.padding(pdf::CellRange::row(i), {i == 0 ? 12.0 : 2.0, 14, i == n - 1 ? 12.0 : 0.0, 14});
    return t;
}

void footer(pdf::Canvas& canvas, const std::string& name, const std::string& rest) {
    const pdf::Font font{"Helvetica", false, false, 8};
    const double room = canvas.width() - canvas.margins().left - canvas.margins().right;
    const auto with = [&](std::size_t chars) { return text::cut_chars(name, chars) + "\u2026" + rest; };
    std::string line = name + rest;
    if (canvas.text_width(line, font) > room) {
        // The longest start of the name that fits; halving finds it in a few measurements.
        std::size_t fits = 0, too_long = text::char_count(name);
        while (too_long - fits > 1) {
            const std::size_t mid = (fits + too_long) / 2;
            (canvas.text_width(with(mid), font) <= room ? fits : too_long) = mid;
        }
        line = with(fits);
    }
    canvas.text(canvas.width() / 2, canvas.height() - pdf::mm(9), line, font, GREY, pdf::Align::center);
}

}  // namespace documents_pdf_style
