#include "pdf/detail.hpp"
#include "pdf/pdf.hpp"

#include <gtest/gtest.h>

namespace {

using pdf::detail::parse_markup;

// Runs written as text with [b]/[i]/[#rrggbb] prefixes, so a case reads at a glance.
std::string describe(const pdf::detail::ParsedText& p) {
    std::string out;
    for (const auto& r : p.runs) {
        out += "[";
        if (r.bold) out += "b";
        if (r.italic) out += "i";
        if (r.color) out += r.color->hex();
        out += "]" + p.text.substr(r.start, r.end - r.start);
    }
    return out;
}

TEST(Markup, ParsesTagsEntitiesAndWhiteSpace) {
    struct Case {
        const char* markup;
        const char* text;
        const char* runs;
    };
    const Case cases[] = {
        {"plain text", "plain text", "[]plain text"},
        {"a <b>bold</b> word", "a bold word", "[]a [b]bold[] word"},
        {"<b>x <i>y</i></b>", "x y", "[b]x [bi]y"},
        {"<font color=\"#ff0000\">red</font> and <font color='#00ff00'>green</font>", "red and green",
         "[#ff0000]red[] and [#00ff00]green"},
        {"<FONT COLOR=#0000ff>blue</FONT>", "blue", "[#0000ff]blue"},
        {"<font color=\"nonsense\">kept</font>", "kept", "[]kept"},
        {"one<br/>two<br>three<br />four", "one\ntwo\nthree\nfour", "[]one\ntwo\nthree\nfour"},
        {"line  <br/>  next", "line\nnext", "[]line\nnext"},
        {"last<br/>", "last", "[]last"},
        {"gap<br/><br/>", "gap\n", "[]gap\n"},
        {"  many \n\t spaces   here  ", "many spaces here", "[]many spaces here"},
        {"&amp; &lt;b&gt; &quot;q&quot; &#39;s&#39;", "& <b> \"q\" 's'", "[]& <b> \"q\" 's'"},
        {"&amp;lt; stays once-unescaped", "&lt; stays once-unescaped", "[]&lt; stays once-unescaped"},
        {"&nbsp;&copy; unknown entities stay", "&nbsp;&copy; unknown entities stay",
         "[]&nbsp;&copy; unknown entities stay"},
        {"<u>not ours</u>", "<u>not ours</u>", "[]<u>not ours</u>"},
        {"a < b", "a < b", "[]a < b"},
        {"</b>stray close<b>open to the end", "stray closeopen to the end", "[]stray close[b]open to the end"},
        {"<b><i>crossed</b> tags</i>", "crossed tags", "[bi]crossed[i] tags"},
        {"<b>a</b> <b>b</b>", "a b", "[b]a[] [b]b"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_markup(c.markup);
        EXPECT_EQ(parsed.text, c.text) << c.markup;
        EXPECT_EQ(describe(parsed), c.runs) << c.markup;
    }
}

TEST(Markup, RepairsInvalidUtf8AndKeepsDevanagari) {
    const auto bad = parse_markup("ok \xff\xfe end");
    EXPECT_TRUE(g_utf8_validate(bad.text.data(), static_cast<gssize>(bad.text.size()), nullptr));
    EXPECT_EQ(bad.text.substr(0, 3), "ok ");

    const auto hindi = parse_markup("<b>पालक पनीर</b>");
    EXPECT_EQ(hindi.text, "पालक पनीर");
    ASSERT_EQ(hindi.runs.size(), 1u);
    EXPECT_TRUE(hindi.runs[0].bold);
}

TEST(Markup, EscapeRoundTripsThroughTheParser) {
    const std::string text = "Dal & rice <1 katori> \"hot\" 'fresh'";
    EXPECT_EQ(pdf::escape(text), "Dal &amp; rice &lt;1 katori&gt; &quot;hot&quot; &#39;fresh&#39;");
    EXPECT_EQ(parse_markup(pdf::escape(text)).text, text);
}

TEST(Colors, ParseTintAndFormat) {
    EXPECT_EQ(pdf::Color::from_hex("#0c7c90").hex(), "#0c7c90");
    EXPECT_EQ(pdf::Color::from_hex("FFF"), pdf::WHITE);
    EXPECT_FALSE(pdf::Color::parse_hex("#12345"));
    EXPECT_FALSE(pdf::Color::parse_hex("#gg0000"));
    EXPECT_THROW(pdf::Color::from_hex("red"), std::invalid_argument);
    // c + (1 - c) * a on each channel
    EXPECT_EQ(pdf::Color::from_hex("#000000").tinted(0.5).hex(), "#808080");
    EXPECT_EQ(pdf::Color::from_hex("#0c7c90").tinted(1).hex(), "#ffffff");
    EXPECT_EQ(pdf::Color::from_hex("#0c7c90").tinted(0).hex(), "#0c7c90");
}

TEST(Fonts, StandardNamesMapToFamiliesAndFaces) {
    const auto f = pdf::standard_font("Times-BoldItalic", 9);
    EXPECT_EQ(f.family, "Times");
    EXPECT_TRUE(f.bold);
    EXPECT_TRUE(f.italic);
    EXPECT_EQ(f.size, 9);
    EXPECT_FALSE(pdf::standard_font("Helvetica-Oblique", 7).bold);
    EXPECT_THROW(pdf::standard_font("Comic Sans", 7), std::invalid_argument);
    EXPECT_EQ(pdf::detail::pango_family("Helvetica"), "Nimbus Sans");
    EXPECT_EQ(pdf::detail::pango_family("times"), "Nimbus Roman");
    EXPECT_EQ(pdf::detail::pango_family("Noto Sans"), "Noto Sans");
}

TEST(StyleSheet, LooksUpByNameAndReplaces) {
    pdf::StyleSheet sheet;
    sheet.add({.name = "food", .size = 8.8});
    sheet.add({.name = "food", .size = 9.5});
    EXPECT_TRUE(sheet.contains("food"));
    EXPECT_EQ(sheet["food"].size, 9.5);
    EXPECT_THROW(sheet["missing"], std::out_of_range);
}

}  // namespace
