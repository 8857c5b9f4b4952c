#include "pdf/pdf.hpp"

#include "unit/pdf/poppler.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using namespace pdf;
using pdf_test::PdfFile;

ParagraphStyle body() { return {.name = "body", .size = 10, .leading = 12}; }

std::string png(int w, int h) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0.1, 0.5, 0.6);
    cairo_paint(cr);
    cairo_destroy(cr);
    std::string out;
    cairo_surface_write_to_png_stream(
        s,
        [](void* c, const unsigned char* d, unsigned int n) {
            static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(d), n);
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    cairo_surface_destroy(s);
    return out;
}

Story numbered_lines(int n, const std::string& prefix = "Line") {
    Story story;
    for (int i = 1; i <= n; ++i) story.push_back(Paragraph(prefix + " " + std::to_string(i), body()));
    return story;
}

TEST(Document, WritesMetadataAndA4Pages) {
    Document doc;
    doc.metadata = {"Weight loss plan", "Green Leaf Clinic", "Diet plan - Quick Share", "Quorvina", ""};
    Story story{Paragraph("First page", body()), PageBreak{Orientation::landscape}, Paragraph("Second page", body()),
                PageBreak{Orientation::portrait}, Paragraph("Third page", body())};
    PdfFile f(doc.build(story));
    auto i = pdf_test::info(f);
    EXPECT_EQ(i["Title"], "Weight loss plan");
    EXPECT_EQ(i["Author"], "Green Leaf Clinic");
    EXPECT_EQ(i["Subject"], "Diet plan - Quick Share");
    EXPECT_EQ(i["Creator"], "Quorvina");
    EXPECT_EQ(i["Pages"], "3");
    EXPECT_EQ(pdf_test::page_size(f, 1), "595.276 x 841.89");
    EXPECT_EQ(pdf_test::page_size(f, 2), "841.89 x 595.276");
    EXPECT_EQ(pdf_test::page_size(f, 3), "595.276 x 841.89");
    EXPECT_EQ(f.path().empty(), false);
    const auto pages = pdf_test::page_texts(f);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_NE(pages[1].find("Second page"), std::string::npos);
}

TEST(Document, FlowsTextInOrderAcrossPages) {
    Document doc;
    doc.margins = Margins::all(mm(20));
    PdfFile f(doc.build(numbered_lines(150)));
    const auto pages = pdf_test::page_texts(f);
    // (297 - 40) mm of frame holds 60 lines of 12 pt.
    ASSERT_EQ(pages.size(), 3u);
    std::string all;
    for (const auto& p : pages) all += p;
    std::size_t pos = 0;
    for (int i = 1; i <= 150; ++i) {
        const std::string needle = "Line " + std::to_string(i) + "\n";
        const auto at = all.find(needle, pos);
        ASSERT_NE(at, std::string::npos) << "line " << i << " missing or out of order";
        pos = at + needle.size();
    }
    EXPECT_NE(pages[0].find("Line 60\n"), std::string::npos);
    EXPECT_NE(pages[1].find("Line 61\n"), std::string::npos);
}

TEST(Document, BreaksLongParagraphsBetweenLinesWithoutOrphans) {
    Document doc;
    doc.margins = Margins::all(mm(20));
    std::string text;
    for (int i = 1; i <= 100; ++i) text += "Sentence" + std::to_string(i) + "<br/>";
    Story story = numbered_lines(59);  // one line left on the first page
    story.push_back(Paragraph(text, body()));
    PdfFile f(doc.build(story));
    const auto pages = pdf_test::page_texts(f);
    ASSERT_GE(pages.size(), 2u);
    // A single line would be an orphan: the paragraph starts on the next page.
    EXPECT_EQ(pages[0].find("Sentence1\n"), std::string::npos);
    EXPECT_NE(pages[1].find("Sentence1\n"), std::string::npos);
}

TEST(Document, PageBreaksNeverMakeBlankPages) {
    Document doc;
    int callbacks = 0;
    std::vector<int> numbers;
    doc.on_page = [&](Canvas& c) {
        ++callbacks;
        numbers.push_back(c.page_number());
        c.text(c.width() - c.margins().right, c.height() - mm(9), "Page " + std::to_string(c.page_number()),
               standard_font("Helvetica", 7), BLACK, Align::right);
    };
    Story story{PageBreak{}, Paragraph("A", body()), PageBreak{}, PageBreak{}, Paragraph("B", body()), PageBreak{}};
    PdfFile f(doc.build(story));
    EXPECT_EQ(pdf_test::page_count(f), 2);
    EXPECT_EQ(callbacks, 2);
    EXPECT_EQ(numbers, (std::vector<int>{1, 2}));
    const auto pages = pdf_test::page_texts(f);
    EXPECT_NE(pages[1].find("Page 2"), std::string::npos);

    // An empty story still gives one page, with its footer.
    PdfFile empty(doc.build({}));
    EXPECT_EQ(pdf_test::page_count(empty), 1);
}

TEST(Document, ConditionalPageBreakEndsOnlyAShortPage) {
    Document doc;
    doc.margins = Margins::all(mm(20));
    for (double need : {10.0, 100.0}) {
        Story story = numbered_lines(55);  // 68.5 pt left
        story.push_back(CondPageBreak{need});
        story.push_back(Paragraph("Next", body()));
        PdfFile f(doc.build(story));
        const auto pages = pdf_test::page_texts(f);
        ASSERT_EQ(pages.size(), need < 68 ? 1u : 2u) << need;
        EXPECT_NE(pages.back().find("Next"), std::string::npos);
    }
}

TEST(Document, NextPageOrientationAppliesToPagesStartedLater) {
    Document doc;
    Story story = numbered_lines(5);
    story.insert(story.begin() + 2, NextPageOrientation{Orientation::landscape});
    auto more = numbered_lines(120, "More");
    story.insert(story.end(), more.begin(), more.end());
    PdfFile f(doc.build(story));
    EXPECT_EQ(pdf_test::page_size(f, 1), "595.276 x 841.89");
    EXPECT_EQ(pdf_test::page_size(f, 2), "841.89 x 595.276");
}

TEST(Document, SpaceBeforeIsDroppedAtTheTopOfAPage) {
    Document doc;
    doc.margins = Margins::all(mm(20));
    auto spaced = body();
    spaced.space_before = 30;
    Story story{Paragraph("Top", spaced), PageBreak{}, Paragraph("Second", spaced)};
    story.insert(story.begin() + 1, Paragraph("Middle", body()));
    story.push_back(Paragraph("Spaced", spaced));
    PdfFile f(doc.build(story));
    const auto w = pdf_test::words(f);
    const auto *top = pdf_test::find_word(w, "Top"), *second = pdf_test::find_word(w, "Second"),
               *middle = pdf_test::find_word(w, "Middle"), *after = pdf_test::find_word(w, "Spaced");
    ASSERT_TRUE(top && second && middle && after);
    EXPECT_NEAR(top->y0, second->y0, 0.01);
    EXPECT_LT(top->y0, mm(20) + 4);
    EXPECT_NEAR(after->y0 - second->y0, 12 + 30, 0.01);
    EXPECT_NEAR(middle->y0 - top->y0, 12, 0.01);
}

TEST(Document, AlignsParagraphsInTheFrame) {
    Document doc;
    doc.margins = Margins::all(mm(20));
    auto left = body(), centre = body(), right = body();
    centre.align = Align::center;
    right.align = Align::right;
    PdfFile f(doc.build({Paragraph("Leftword", left), Paragraph("Centreword", centre), Paragraph("Rightword", right)}));
    const auto w = pdf_test::words(f);
    const double x0 = mm(20), x1 = A4_SHORT_SIDE - mm(20);
    const auto *l = pdf_test::find_word(w, "Leftword"), *c = pdf_test::find_word(w, "Centreword"),
               *r = pdf_test::find_word(w, "Rightword");
    ASSERT_TRUE(l && c && r);
    EXPECT_NEAR(l->x0, x0, 1.0);
    EXPECT_NEAR((c->x0 + c->x1) / 2, (x0 + x1) / 2, 1.0);
    EXPECT_NEAR(r->x1, x1, 1.0);
}

// A build lays out each distinct paragraph once; the same markup must still follow the
// width and the style of every place it appears in.
TEST(Document, RepeatedTextKeepsTheWidthAndStyleOfEachPlace) {
    const std::string text = "alpha beta gamma delta epsilon zeta";
    auto big = body();  // only the size differs
    big.size = 20;
    auto bold = body();
    bold.bold = true;
    Table table({60, 400});
    table.add_row({Paragraph(text, body()), Paragraph(text, body())});
    Document doc;
    PdfFile f(doc.build({table, Paragraph(text, body()), Paragraph(text, big), Paragraph(text, bold)}));
    std::vector<const pdf_test::Word*> alpha, zeta;
    const auto w = pdf_test::words(f);
    for (const auto& word : w) {
        if (word.text == "alpha") alpha.push_back(&word);
        if (word.text == "zeta") zeta.push_back(&word);
    }
    ASSERT_EQ(alpha.size(), 5u);
    ASSERT_EQ(zeta.size(), 5u);
    const auto by_position = [](auto a, auto b) { return a->y0 < b->y0 || (a->y0 == b->y0 && a->x0 < b->x0); };
    std::sort(alpha.begin(), alpha.end(), by_position);
    std::sort(zeta.begin(), zeta.end(), by_position);
    // alpha: narrow cell, wide cell, then the three paragraphs; zeta: the wide cell's first,
    // because only the narrow cell wraps.
    EXPECT_NEAR(zeta[0]->y0, alpha[1]->y0, 0.5);
    EXPECT_GT(zeta[1]->y0, alpha[0]->y0 + 10);
    EXPECT_LT(zeta[1]->x0, alpha[1]->x0);
    for (int i = 2; i < 5; ++i) EXPECT_NEAR(zeta[i]->y0, alpha[i]->y0, 0.5) << i;
    const auto height = [](const pdf_test::Word* x) { return x->y1 - x->y0; };
    EXPECT_GT(height(alpha[3]), 1.8 * height(alpha[2]));
    const auto fonts = pdf_test::fonts(f);
    EXPECT_NE(std::find(fonts.begin(), fonts.end(), "NimbusSans-Bold"), fonts.end());
    EXPECT_GT(alpha[4]->x1 - alpha[4]->x0, alpha[2]->x1 - alpha[2]->x0);
}

TEST(Document, KeepTogetherMovesABlockThatDoesNotFit) {
    Document doc;
    doc.margins = Margins::all(mm(20));
    Story story = numbered_lines(55);  // five lines left
    Table t({200, 200});
    for (int i = 0; i < 8; ++i) t.add_row({"Row " + std::to_string(i), "value"});
    story.push_back(KeepTogether({Paragraph("Heading", body()), t}));
    PdfFile f(doc.build(story));
    const auto pages = pdf_test::page_texts(f);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].find("Heading"), std::string::npos);
    EXPECT_NE(pages[1].find("Heading"), std::string::npos);
    EXPECT_NE(pages[1].find("Row 7"), std::string::npos);

    // A group taller than a page flows from where it stands, with no page wasted.
    Story tall = numbered_lines(30);
    auto group = numbered_lines(100, "Kept");
    tall.push_back(KeepTogether(group));
    PdfFile g(doc.build(tall));
    const auto tall_pages = pdf_test::page_texts(g);
    ASSERT_EQ(tall_pages.size(), 3u);
    EXPECT_NE(tall_pages[0].find("Kept 1\n"), std::string::npos);
}

TEST(Document, KeepWithNextHoldsAHeadingToItsContent) {
    Document doc;
    doc.margins = Margins::all(mm(20));
    Story story = numbered_lines(59);
    auto heading = body();
    heading.keep_with_next = true;
    story.push_back(Paragraph("Section", heading));
    story.push_back(Paragraph("Content", body()));
    PdfFile f(doc.build(story));
    const auto pages = pdf_test::page_texts(f);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_NE(pages[1].find("Section"), std::string::npos);
}

TEST(Document, EmbedsTheUrwFacesAndFallsBackForDevanagari) {
    Document doc;
    auto bold = body(), italic = body(), times = body(), times_bold = body();
    bold.bold = true;
    italic.italic = true;
    times.family = "Times";
    times_bold.family = "Times";
    times_bold.bold = true;
    Story story{Paragraph("Regular <b>inline bold</b>", body()), Paragraph("Bold", bold),
                Paragraph("Italic", italic), Paragraph("Roman", times), Paragraph("Roman bold", times_bold),
                Paragraph("Lunch: पालक पनीर", body())};
    PdfFile f(doc.build(story));
    const auto fonts = pdf_test::fonts(f);
    auto has = [&](const std::string& name) { return std::find(fonts.begin(), fonts.end(), name) != fonts.end(); };
    EXPECT_TRUE(has("NimbusSans-Regular"));
    EXPECT_TRUE(has("NimbusSans-Bold"));
    EXPECT_TRUE(has("NimbusSans-Italic"));
    EXPECT_TRUE(has("NimbusRoman-Regular"));
    EXPECT_TRUE(has("NimbusRoman-Bold"));
    EXPECT_TRUE(has("NotoSansDevanagari-Regular"));
    for (const auto& name : fonts)
        EXPECT_TRUE(name.rfind("Nimbus", 0) == 0 || name.rfind("Noto", 0) == 0) << name;
    EXPECT_NE(pdf_test::page_texts(f)[0].find("पालक पनीर"), std::string::npos);
}

TEST(Document, SkipsUnreadableImagesAndEmbedsGoodOnes) {
    const std::string good = png(40, 20);
    const std::string cases[] = {"", "not a png at all", good.substr(0, good.size() / 2),
                                 std::string("\x89PNG\r\n\x1a\n", 8)};
    for (const auto& bytes : cases) {
        Document doc;
        Story story{Paragraph("Before", body()), Image(bytes, 100, 50), Image(bytes, 0, 0),
                    Paragraph("After", body())};
        PdfFile f(doc.build(story));
        EXPECT_EQ(pdf_test::page_count(f), 1);
        const auto w = pdf_test::words(f);
        const auto *before = pdf_test::find_word(w, "Before"), *after = pdf_test::find_word(w, "After");
        ASSERT_TRUE(before && after);
        EXPECT_NEAR(after->y0 - before->y0, 12, 0.01) << "a skipped image takes no space";
        EXPECT_EQ(pdf_test::run("pdfimages -list '" + f.path() + "'").find(" image "), std::string::npos);
    }

    Document doc;
    Story story{Paragraph("Before", body()), Image(good, 80, 0, Align::right), Paragraph("After", body())};
    PdfFile f(doc.build(story));
    const auto w = pdf_test::words(f);
    EXPECT_NEAR(pdf_test::find_word(w, "After")->y0 - pdf_test::find_word(w, "Before")->y0, 12 + 40, 0.01);
    EXPECT_NE(pdf_test::run("pdfimages -list '" + f.path() + "'").find(" image "), std::string::npos);
}

TEST(Document, ContentTallerThanThePageStillFinishes) {
    Document doc;
    doc.margins = Margins::all(mm(20));
    const std::string tall_png = png(10, 10);
    auto big = body();
    big.size = 40;
    big.leading = 2000;  // one line is taller than any page
    Story story{Image(tall_png, 100, 2000), Paragraph("Giant", big), Spacer(5000), Paragraph("End", body())};
    PdfFile f(doc.build(story));
    EXPECT_LE(pdf_test::page_count(f), 4);
    EXPECT_NE(pdf_test::page_texts(f).back().find("End"), std::string::npos);

    // Margins that leave a frame of negative height: one line per page.
    Document cramped;
    cramped.margins = Margins{500, 100, 500, 100};
    PdfFile g(cramped.build(numbered_lines(3)));
    EXPECT_EQ(pdf_test::page_count(g), 3);
}

TEST(Document, CallbacksDrawOnEveryPageAndDrawingsGetTheCanvas) {
    Document doc;
    int backgrounds = 0;
    doc.on_page_background = [&](Canvas&) { ++backgrounds; };
    doc.on_page = [](Canvas& c) {
        c.line(c.margins().left, c.height() - mm(12), c.width() - c.margins().right, c.height() - mm(12), 0.5, BLACK);
        c.rotated_text(c.width() / 2, c.height() / 2, "Watermark", standard_font("Helvetica-Bold", 34),
                       Color{0.7, 0.73, 0.76}, 35, 0.16);
        c.text(c.width() / 2, c.height() - mm(9), "Footer", standard_font("Helvetica", 7), BLACK, Align::center);
    };
    int drawn_on = 0;
    Story story = numbered_lines(100);
    story.push_back(Drawing{50, 10, [&](Canvas& c, double x, double y) {
                                drawn_on = c.page_number();
                                c.fill_rect(x, y, 50, 10, BLACK);
                            }});
    PdfFile f(doc.build(story));
    EXPECT_EQ(backgrounds, 2);
    EXPECT_EQ(drawn_on, 2);
    const auto pages = pdf_test::page_texts(f);
    ASSERT_EQ(pages.size(), 2u);
    for (const auto& p : pages) EXPECT_EQ(pdf_test::count(p, "Footer"), 1u);
    const auto w = pdf_test::words(f);
    const auto* footer = pdf_test::find_word(w, "Footer", 2);
    ASSERT_TRUE(footer);
    EXPECT_NEAR((footer->x0 + footer->x1) / 2, A4_SHORT_SIDE / 2, 0.5);
}

TEST(Document, CallbackExceptionsPropagate) {
    Document doc;
    doc.on_page = [](Canvas&) { throw std::runtime_error("footer failed"); };
    EXPECT_THROW(doc.build(numbered_lines(2)), std::runtime_error);
}

TEST(Document, BuildsConcurrentlyOnSeveralThreads) {
    Document doc;
    Story story = numbered_lines(80);
    story.push_back(Paragraph("पालक पनीर", body()));
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { results[i] = doc.build(story); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
        PdfFile f(r);
        EXPECT_EQ(pdf_test::page_count(f), 2);
    }
}

}  // namespace
