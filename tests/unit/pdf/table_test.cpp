#include "pdf/pdf.hpp"

#include "unit/pdf/poppler.hpp"

#include <gtest/gtest.h>

namespace {

using namespace pdf;
using pdf_test::PdfFile;

ParagraphStyle body() { return {.name = "body", .size = 10, .leading = 12}; }

Document doc_with_margins() {
    Document doc;
    doc.margins = Margins::all(mm(20));  // a frame of 728.5 pt
    return doc;
}

Story filler(int lines) {
    Story story;
    for (int i = 1; i <= lines; ++i) story.push_back(Paragraph("Filler " + std::to_string(i), body()));
    return story;
}

std::string all_text(const std::vector<std::string>& pages) {
    std::string all;
    for (const auto& p : pages) all += p;
    return all;
}

// Every needle once, in order.
void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
    std::size_t pos = 0;
    for (const auto& n : needles) {
        EXPECT_EQ(pdf_test::count(text, n), 1u) << n;
        const auto at = text.find(n, pos);
        ASSERT_NE(at, std::string::npos) << n << " missing or out of order";
        pos = at + n.size();
    }
}

// One pixel of a page rendered at 72 dpi, so pixel coordinates are points.
struct Pixel {
    int r, g, b;
};
Pixel pixel_at(const PdfFile& f, int page, int x, int y) {
    const std::string ppm = pdf_test::run("pdftoppm -r 72 -f " + std::to_string(page) + " -l " + std::to_string(page) +
                                          " -x " + std::to_string(x) + " -y " + std::to_string(y) +
                                          " -W 1 -H 1 '" + f.path() + "'");
    // "P6\n1 1\n255\n" then three bytes
    const auto& s = ppm;
    const auto n = s.size();
    return {static_cast<unsigned char>(s[n - 3]), static_cast<unsigned char>(s[n - 2]),
            static_cast<unsigned char>(s[n - 1])};
}

TEST(Table, RepeatsHeaderRowsOnEveryPageAndLosesNoRow) {
    Table t({120, 120, 120});
    t.add_row({"Menu banner"}).span(CellRange{0, 0, 2, 0});
    t.add_row({"Day", "Meal", "Energy"});
    std::vector<std::string> rows;
    for (int i = 1; i <= 80; ++i) {
        rows.push_back("Item" + std::to_string(i) + " ");
        t.add_row({"Item" + std::to_string(i), "meal", std::to_string(i * 10) + " kcal"});
    }
    t.repeat_rows(2).grid(0.35, Color::from_hex("#D9E2EC")).box(0.6, Color::from_hex("#D9E2EC"));
    PdfFile f(doc_with_margins().build({t}));
    const auto pages = pdf_test::page_texts(f);
    ASSERT_GE(pages.size(), 2u);
    for (const auto& p : pages) {
        EXPECT_EQ(pdf_test::count(p, "Menu banner"), 1u);
        EXPECT_EQ(pdf_test::count(p, "Day"), 1u);
        // The header comes first on the page.
        EXPECT_LT(p.find("Menu banner"), p.find("Item"));
    }
    expect_in_order(all_text(pages), rows);
}

TEST(Table, EmptyAndHeaderOnlyTablesDoNotLoop) {
    Table empty({100, 100});
    Table no_columns({});
    no_columns.add_row({});
    Table header_only({100, 100});
    header_only.add_row({"Only", "header"}).repeat_rows(3);
    Story story{Paragraph("Before", body()), empty, no_columns, header_only, Paragraph("After", body())};
    PdfFile f(Document{}.build(story));
    EXPECT_EQ(pdf_test::page_count(f), 1);
    const auto text = pdf_test::page_texts(f)[0];
    expect_in_order(text, {"Before", "Only", "After"});
}

TEST(Table, RowTallerThanAPageSplitsInsideUnderRepeatedHeaders) {
    std::string cell;
    for (int i = 1; i <= 200; ++i) cell += "Step" + std::to_string(i) + "<br/>";
    for (bool inside : {false, true}) {
        Table t({100, 300});
        t.add_row({"Label", "Steps"});
        t.add_row({"Method", Paragraph(cell, body())});
        t.add_row({"Last", "row"});
        t.repeat_rows(1).split_inside_rows(inside);
        PdfFile f(doc_with_margins().build({t}));
        const auto pages = pdf_test::page_texts(f);
        ASSERT_GE(pages.size(), 4u) << inside;
        ASSERT_LE(pages.size(), 5u) << inside;
        for (const auto& p : pages) EXPECT_EQ(pdf_test::count(p, "Steps"), 1u);
        std::vector<std::string> steps;
        for (int i = 1; i <= 200; ++i) steps.push_back("Step" + std::to_string(i) + "\n");
        expect_in_order(all_text(pages), steps);
        EXPECT_NE(pages.back().find("Last"), std::string::npos);
    }
}

TEST(Table, RowThatDoesNotFitMovesOrSplitsAsAsked) {
    std::string cell;
    for (int i = 1; i <= 10; ++i) cell += "Part" + std::to_string(i) + "<br/>";
    for (bool inside : {false, true}) {
        Story story = filler(50);  // about 128 pt left
        Table t({100, 300});
        t.add_row({"Row one", "short"});
        t.add_row({"Row two", Paragraph(cell, body())});  // 10 lines: 126 pt with padding
        t.split_inside_rows(inside);
        story.push_back(t);
        PdfFile f(doc_with_margins().build(story));
        const auto pages = pdf_test::page_texts(f);
        ASSERT_EQ(pages.size(), 2u);
        EXPECT_NE(pages[0].find("Row one"), std::string::npos);
        if (inside) {
            EXPECT_NE(pages[0].find("Part1\n"), std::string::npos);
            EXPECT_NE(pages[1].find("Part10\n"), std::string::npos);
        } else {
            EXPECT_EQ(pages[0].find("Part1\n"), std::string::npos);
            EXPECT_NE(pages[1].find("Row two"), std::string::npos);
        }
        expect_in_order(all_text(pages), {"Part1\n", "Part2\n", "Part9\n", "Part10\n"});
    }
}

TEST(Table, RowsJoinedByARowSpanStayTogether) {
    Story story = filler(52);  // 104.5 pt left: Monday's rows and two of Tuesday's would fit
    Table t({100, 300});
    t.add_row({"Monday", "Breakfast"});
    t.add_row({"", "Lunch"});
    t.add_row({"", "Dinner"});
    t.add_row({"Tuesday", "Breakfast"});
    t.add_row({"", "Lunch"});
    t.add_row({"", "Dinner"});
    t.span(CellRange{0, 0, 0, 2}).span(CellRange{0, 3, 0, 5});
    story.push_back(t);
    PdfFile f(doc_with_margins().build(story));
    const auto pages = pdf_test::page_texts(f);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_NE(pages[0].find("Monday"), std::string::npos);
    EXPECT_EQ(pages[0].find("Tuesday"), std::string::npos);
    EXPECT_EQ(pdf_test::count(pages[1], "Breakfast"), 1u);
    EXPECT_EQ(pdf_test::count(pages[1], "Dinner"), 1u);
}

TEST(Table, AlignsCellContent) {
    Table t({200, 200});
    t.add_row({"Topword", "Tall<br/>cell<br/>with<br/>lines"});
    t.add_row({"Middleword", "Tall<br/>cell<br/>with<br/>lines"});
    t.add_row({"Bottomword", "Tall<br/>cell<br/>with<br/>lines"});
    t.add_row({"Rightword", "x"});
    t.valign(CellRange::row(1), VAlign::middle)
        .valign(CellRange::row(2), VAlign::bottom)
        .align(CellRange::cell(0, 3), Align::right)
        .padding(CellRange::all(), Padding::all(5))
        .position(Align::left);
    Document doc = doc_with_margins();
    PdfFile f(doc.build({t}));
    const auto w = pdf_test::words(f);
    const auto *top = pdf_test::find_word(w, "Topword"), *middle = pdf_test::find_word(w, "Middleword"),
               *bottom = pdf_test::find_word(w, "Bottomword"), *right = pdf_test::find_word(w, "Rightword");
    ASSERT_TRUE(top && middle && bottom && right);
    const double row_h = 4 * 12 + 10;
    // Rows start at the top margin; the text's baseline is one size below its line top.
    EXPECT_NEAR(middle->y0 - top->y0, row_h + 18, 0.05);
    EXPECT_NEAR(bottom->y0 - top->y0, 2 * row_h + 36, 0.05);
    EXPECT_NEAR(right->x1, mm(20) + 200 - 5, 1.0);
    EXPECT_NEAR(top->x0, mm(20) + 5, 1.0);
}

TEST(Table, DrawsBackgroundsGridAndSpansWhereAsked) {
    const Color accent = Color::from_hex("#0c7c90"), tint = Color::from_hex("#f7fafc");
    Table t({100, 100, 100});
    t.add_row({"Banner"});
    t.add_row({"a", "b", "c"});
    t.add_row({"d", "e", "f"});
    t.span(CellRange{0, 0, 2, 0})
        .background(CellRange::row(0), accent)
        .background(CellRange{1, 2, 2, 2}, tint)
        .grid(2, BLACK)
        .box(2, BLACK)
        .min_row_height(0, 40)
        .min_row_height(1, 40)
        .min_row_height(2, 40)
        .position(Align::left);
    Document doc;
    doc.margins = Margins::all(100);
    PdfFile f(doc.build({t}));
    auto is = [](Pixel p, Color c) {
        return std::abs(p.r - c.r * 255) < 3 && std::abs(p.g - c.g * 255) < 3 && std::abs(p.b - c.b * 255) < 3;
    };
    // No grid line inside the spanned banner (x = 200 is a column edge); background behind it.
    EXPECT_TRUE(is(pixel_at(f, 1, 200, 105), accent));
    EXPECT_TRUE(is(pixel_at(f, 1, 150, 130), accent));
    // Lines between body cells, tint only where asked.
    EXPECT_TRUE(is(pixel_at(f, 1, 200, 155), BLACK));
    EXPECT_TRUE(is(pixel_at(f, 1, 150, 180), BLACK));
    EXPECT_TRUE(is(pixel_at(f, 1, 250, 215), tint));
    EXPECT_TRUE(is(pixel_at(f, 1, 150, 215), WHITE));
    EXPECT_TRUE(is(pixel_at(f, 1, 100, 160), BLACK));  // the box
}

TEST(Table, RejectsRowsWiderThanTheColumns) {
    Table t({100, 100});
    EXPECT_THROW(t.add_row({"a", "b", "c"}), std::invalid_argument);
    EXPECT_NO_THROW(t.add_row({"a"}));
    EXPECT_EQ(t.row_count(), 1u);
    EXPECT_DOUBLE_EQ(t.width(), 200);
}

TEST(Table, NestedTablesAndFlowableCellsSplitToo) {
    Table inner({150});
    for (int i = 1; i <= 90; ++i) inner.add_row({"Nested" + std::to_string(i)});
    inner.repeat_rows(1);
    Table outer({100, 200});
    outer.add_row({"Outer", Story{Paragraph("Intro", body()), inner}});
    outer.split_inside_rows(true);
    PdfFile f(doc_with_margins().build({outer}));
    const auto pages = pdf_test::page_texts(f);
    ASSERT_GE(pages.size(), 2u);
    std::vector<std::string> items;
    for (int i = 2; i <= 90; ++i) items.push_back("Nested" + std::to_string(i) + "\n");
    expect_in_order(all_text(pages), items);
    EXPECT_NE(pages[1].find("Nested1\n"), std::string::npos) << "the inner header repeats";
}

}  // namespace

// A header and five rows of 40 pt after `filler` lines of 12 pt: the frame is 728.5 pt.
std::vector<std::string> day_pages(int filler_lines) {
    Table t({200, 200});
    t.add_row({"Day 2"});
    for (int i = 1; i <= 5; ++i) t.add_row({"Row" + std::to_string(i), "food"});
    for (int r = 0; r <= 5; ++r) t.min_row_height(r, 40);
    t.padding(CellRange::all(), {0, 0, 0, 0}).repeat_rows(1).continued_header({"Day 2 (continued)"}).min_rows_at_break(2);
    Story story = filler(filler_lines);
    story.push_back(t);
    return pdf_test::page_texts(PdfFile(doc_with_margins().build(story)));
}

TEST(Table, ContinuesUnderItsOwnHeadingAndNeverLeavesALoneRow) {
    // Room for the header and four rows: the last row would be alone, so two go over.
    auto pages = day_pages(42);
    ASSERT_EQ(pages.size(), 2u);
    expect_in_order(pages[0], {"Day 2", "Row1", "Row2", "Row3"});
    EXPECT_EQ(pages[0].find("Row4"), std::string::npos);
    expect_in_order(pages[1], {"Day 2 (continued)", "Row4", "Row5"});
    // Room for the header and one row: the table starts on the next page, whole.
    pages = day_pages(52);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].find("Day 2"), std::string::npos);
    expect_in_order(pages[1], {"Day 2", "Row1", "Row5"});
    EXPECT_EQ(pages[1].find("continued"), std::string::npos);
}
