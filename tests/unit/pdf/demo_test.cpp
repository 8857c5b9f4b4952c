#include "pdf/demo.hpp"

#include "unit/pdf/poppler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace {

TEST(Demo, WritesThreePagesUsingEveryFeature) {
    char name[] = "/tmp/quorvina_pdf_demo_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(pdf::run_demo(name), 0);
    std::ifstream in(name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(name);
    pdf_test::PdfFile f(bytes);

    EXPECT_EQ(pdf_test::page_count(f), 3);
    EXPECT_EQ(pdf_test::page_size(f, 1), "595.276 x 841.89");
    EXPECT_EQ(pdf_test::page_size(f, 3), "841.89 x 595.276");
    const auto pages = pdf_test::page_texts(f);
    ASSERT_EQ(pages.size(), 3u);
    // The menu breaks after the first page and its banner and headings come again.
    for (int p : {0, 1}) EXPECT_EQ(pdf_test::count(pages[p], "Menu & portions, 'Week 1'"), 1u) << p;
    EXPECT_NE(pages[1].find("Wednesday"), std::string::npos);
    EXPECT_NE(pages[2].find("पालक पनीर"), std::string::npos);
    for (const auto& p : pages) EXPECT_NE(p.find("Confidential - for the named client only"), std::string::npos);
    EXPECT_NE(pdf_test::run("pdfimages -list '" + f.path() + "'").find(" image "), std::string::npos);
    const auto fonts = pdf_test::fonts(f);
    EXPECT_NE(std::find(fonts.begin(), fonts.end(), "NotoSansDevanagari-Regular"), fonts.end());
}

TEST(Demo, ReportsAnUnwritablePath) {
    EXPECT_EQ(pdf::run_demo("/nonexistent-folder/demo.pdf"), 1);
}

}  // namespace
