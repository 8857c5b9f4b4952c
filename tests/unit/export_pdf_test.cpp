#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <vips/vips8>

#include "exports/export_config.hpp"
#include "exports/export_pdf_blocks.hpp"
#include "exports/export_pdf_frame.hpp"
#include "exports/export_pdf_service.hpp"
#include "support/export_fixtures.hpp"
#include "unit/pdf/poppler.hpp"

namespace fs = std::filesystem;
namespace ef = export_pdf_frame;
namespace eps = export_pdf_service;
using pdf_test::PdfFile;

namespace {

// The text with runs of white space as single spaces, so phrases can be found across columns.
std::string flat_text(const PdfFile& f) {
    const std::string raw = pdf_test::run("pdftotext '" + f.path() + "' -");
    std::string out;
    bool space = false;
    for (char c : raw) {
        if (c == ' ' || c == '\n' || c == '\f' || c == '\t') {
            space = true;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

Json preset(const char* key) { return export_config::get_builtin_preset(key, 30); }

Json with(Json config, const char* section, const char* key, Json value) {
    config[section][key] = std::move(value);
    return config;
}

// An upload folder for the life of the object; QUORVINA_UPLOAD_DIR points at it.
class UploadDir {
public:
    UploadDir() {
        char name[] = "/tmp/quorvina_uploads_XXXXXX";
        dir_ = mkdtemp(name);
        setenv("QUORVINA_UPLOAD_DIR", dir_.c_str(), 1);
    }
    ~UploadDir() {
        unsetenv("QUORVINA_UPLOAD_DIR");
        fs::remove_all(dir_);
    }
    fs::path path(const std::string& name) const { return dir_ / name; }
    void write_png(const std::string& name, int w, int h) const {
        vips::VImage img = vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + 120;
        img.cast(VIPS_FORMAT_UCHAR).write_to_file(path(name).c_str());
    }

private:
    fs::path dir_;
};

}  // namespace

TEST(ExportPdfLayout, TheFirstRuleThatAppliesChoosesTheLayout) {
    struct Case {
        const char* preset;
        const char* mode;
        const char* expected;
    };
    const Case cases[] = {
        {"clinical_weekly", "day_list", "clinical_weekly"}, {"custom", "week_grid", "week_overview"},
        {"week_overview", "day_list", "week_overview"},     {"quick_share", "nutrition_table", "nutrition_table"},
        {"nutrition_table", "day_list", "nutrition_table"}, {"full_report", "week_grid", "week_overview"},
        {"full_report", "day_list", "full_report"},         {"compact", "day_list", "compact"},
        {"client_handout", "day_list", "client_handout"},   {"custom", "day_list", "quick_share"},
        {"quick_share", "day_list", "quick_share"},
    };
    for (const auto& c : cases) {
        const Json config = {{"preset_key", c.preset}, {"layout", {{"mode", c.mode}}}};
        EXPECT_EQ(eps::choose_layout(config), c.expected) << c.preset << " / " << c.mode;
    }
    EXPECT_EQ(eps::layout_label("clinical_weekly"), "Clinical Weekly Plan");
    EXPECT_EQ(eps::layout_label("nutrition_table"), "Nutrition Table");
}

TEST(ExportPdfFrame, TextNumbersAndFileNames) {
    // Dashes and the middle dot are drawn as written; the faces lack only the non-breaking hyphen.
    EXPECT_EQ(ef::sanitize(Json("Week 2 \u00b7 Monday \u2014 r\u00f4ti\u00a0& <b>dal</b>\x01\x1f \u2011")),
              "Week 2 \u00b7 Monday \u2014 r\u00f4ti &amp; &lt;b&gt;dal&lt;/b&gt; -");
    EXPECT_EQ(ef::sanitize(Json()), "");
    EXPECT_EQ(ef::canvas_text("A\u2013B\u00a0C\tD\n\u2011"), "A\u2013B\u00a0CD-");

    EXPECT_EQ(ef::format_number(Json()), "\u2014");
    EXPECT_EQ(ef::format_number(Json("x")), "0");
    EXPECT_EQ(ef::format_number(2.5), "2");
    EXPECT_EQ(ef::format_number(3.5), "4");
    EXPECT_EQ(ef::format_number(12.25, 1), "12.2");

    const std::pair<Json, std::string> names[] = {
        {"Plan: Week 1/2*", "Plan Week 12 - Quick Share.pdf"},
        {"  ../../etc/passwd  ", "etcpasswd - Quick Share.pdf"},
        {"\"quoted\"\r\nname", "quoted name - Quick Share.pdf"},
        {"मधुमेह आहार", "मधुमेह आहार - Quick Share.pdf"},
        {"***", "Diet Plan - Quick Share.pdf"},
        {Json(), "Diet Plan - Quick Share.pdf"},
        {std::string(150, 'a'), std::string(100, 'a') + " - Quick Share.pdf"},
    };
    for (const auto& [in, out] : names) EXPECT_EQ(ef::file_name(in, "Quick Share"), out) << in.dump();

    EXPECT_EQ(export_pdf_blocks::method_line(2, "Step 2: Boil the dal"), "2. Boil the dal");
    EXPECT_EQ(export_pdf_blocks::method_line(1, "  3- Soak rice"), "1. Soak rice");
    EXPECT_EQ(export_pdf_blocks::method_line(4, "STEP4."), "4. STEP4.");
    EXPECT_EQ(export_pdf_blocks::method_line(5, "Serve hot."), "5. Serve hot.");
}

TEST(ExportPdfFrame, StylesAndColoursFollowTheConfiguration) {
    Json large = with(with(preset("quick_share"), "layout", "text_size", "large"), "style", "theme", "vibrant");
    const Json snap_large = test_support::sample_snapshot(1, 1, 1, large);
    const auto f = ef::make_frame(snap_large);
    EXPECT_NEAR(f.style("title").size, 20 * 1.13 * 1.08, 1e-9);
    EXPECT_EQ(f.style("title").family, "Helvetica");
    EXPECT_EQ(f.style("title").color, pdf::BLACK);

    Json classic = with(with(preset("quick_share"), "style", "theme", "classic"), "style", "high_contrast_text", false);
    const Json snap_classic = test_support::sample_snapshot(1, 1, 1, classic);
    const auto c = ef::make_frame(snap_classic);
    EXPECT_EQ(c.style("table_cell").family, "Times");
    EXPECT_EQ(c.style("title").color, ef::INK);
    EXPECT_EQ(c.style("subtitle").color, ef::MUTED);
    EXPECT_NEAR(c.side_margin, pdf::mm(15), 1e-9);

    Json saver = with(with(preset("quick_share"), "style", "ink_saver", true), "style", "accent_color", "#ff0000");
    const Json snap_saver = test_support::sample_snapshot(1, 1, 1, saver);
    const auto s = ef::make_frame(snap_saver);
    EXPECT_EQ(s.accent.hex(), "#505050");
    EXPECT_EQ(s.surface(0.94), pdf::WHITE);

    Json flat = with(preset("quick_share"), "style", "light_backgrounds", false);
    const Json snap_flat = test_support::sample_snapshot(1, 1, 1, flat);
    const auto fl = ef::make_frame(snap_flat);
    EXPECT_EQ(fl.surface(0.94), pdf::WHITE);
    EXPECT_EQ(fl.accent.hex(), "#0c7c90");

    const Json landscape = test_support::sample_snapshot(1, 1, 1, preset("week_overview"));
    const auto l = ef::make_frame(landscape);
    EXPECT_EQ(l.orientation, pdf::Orientation::landscape);
    EXPECT_NEAR(l.content_width, pdf::mm(297 - 24), 1e-9);
}

TEST(ExportPdfRender, EveryLayoutRendersShortAndLongPlans) {
    struct Case {
        const char* preset;
        const char* layout;
        const char* label;
        const char* repeated_header;  // appears on every page of a long plan
    };
    const Case cases[] = {
        {"quick_share", "quick_share", "Quick Share", nullptr},
        {"full_report", "full_report", "Full Report", nullptr},
        {"client_handout", "client_handout", "Client Handout", nullptr},
        {"compact", "compact", "Compact", nullptr},
        {"week_overview", "week_overview", "Week Overview", "Meal"},
        {"clinical_weekly", "clinical_weekly", "Clinical Weekly Plan", "Meal"},
        {"nutrition_table", "nutrition_table", "Nutrition Table", "Foods"},
    };
    for (const auto& c : cases) {
        for (int days : {1, 30}) {
            const Json snap = test_support::sample_snapshot(days, 10, 3, preset(c.preset));
            ASSERT_EQ(eps::choose_layout(snap["config"]), c.layout);
            const std::string bytes = eps::render_export_snapshot(snap);
            // QUORVINA_DUMP_PDFS=<folder> keeps the files for looking at the pages.
            if (const char* dump = std::getenv("QUORVINA_DUMP_PDFS")) {
                std::ofstream(fs::path(dump) / (std::string(c.preset) + "-" + std::to_string(days) + ".pdf"), std::ios::binary)
                    << bytes;
            }
            const PdfFile f(bytes);
            auto info = pdf_test::info(f);
            EXPECT_EQ(info["Subject"], std::string("Diet plan - ") + c.label) << c.preset;
            EXPECT_EQ(info["Title"], "Weight loss plan");
            EXPECT_EQ(info["Author"], "Sunrise Nutrition Clinic");
            const auto pages = pdf_test::page_texts(f);
            ASSERT_FALSE(pages.empty());
            if (days == 30) {
                EXPECT_GT(pages.size(), 2u) << c.preset;
                for (std::size_t p = 0; p < pages.size(); ++p) {
                    EXPECT_NE(pages[p].find("Page " + std::to_string(p + 1)), std::string::npos) << c.preset << " page " << p;
                    if (c.repeated_header && p + 1 < pages.size()) {
                        EXPECT_NE(pages[p].find(c.repeated_header), std::string::npos) << c.preset << " page " << p + 1;
                    }
                }
            }
            // Days appear in order.
            const std::string text = flat_text(f);
            const auto first = text.find("Day 1");
            const auto last = text.find(days == 30 ? "Day 30" : "Day 1");
            if (std::string(c.preset) != "clinical_weekly") {
                ASSERT_NE(first, std::string::npos) << c.preset;
                EXPECT_LE(first, last) << c.preset;
            } else {
                EXPECT_NE(text.find("Monday"), std::string::npos);
            }
        }
    }
}

TEST(ExportPdfRender, QuickShareShowsMealCaloriesAndTheDailyAverage) {
    const Json snap = test_support::sample_snapshot(2, 4, 2, preset("quick_share"));
    const PdfFile f(eps::render_export_snapshot(snap));
    const std::string text = flat_text(f);
    // Day totals with macros and fibre; meals show calories only in the summary mode.
    EXPECT_NE(text.find("1152 kcal \u00B7 P 41g \u00B7 C 153g \u00B7 F 33g \u00B7 Fiber 19.3g"), std::string::npos) << text;
    EXPECT_NE(text.find("Fiber "), std::string::npos);
    EXPECT_NE(text.find("Daily average nutrition"), std::string::npos);
    for (const char* metric : {"Calories", "Protein", "Carbs", "Fat", "Fiber"}) EXPECT_NE(text.find(metric), std::string::npos);
    const std::size_t macro_lines = pdf_test::count(text, "P ");
    EXPECT_EQ(macro_lines, 2u) << text;  // one per day total, none per meal
    EXPECT_NE(text.find("Note for the day: Drink 3 litres of water today."), std::string::npos);
    EXPECT_NE(text.find("Note: Add a small bowl of salad"), std::string::npos);
    EXPECT_NE(text.find("Important note"), std::string::npos);
    EXPECT_NE(text.find("Prepared by Dr. Meera Iyer"), std::string::npos);
    EXPECT_NE(text.find("General instructions"), std::string::npos);
    EXPECT_NE(text.find("Asha Rao | 2 day plan | Prepared 05 Mar 2025"), std::string::npos);
    EXPECT_NE(text.find("Confidential - for the named client only"), std::string::npos);
    // Household measures without a second pair of brackets.
    EXPECT_NE(text.find("1 katori (medium), 150 g"), std::string::npos);
    EXPECT_EQ(text.find("(150 g)"), std::string::npos);
}

TEST(ExportPdfRender, FullReportShowsTargetsRecommendationsAndRecipesInOrder) {
    Json snap = test_support::sample_snapshot(3, 4, 2, preset("full_report"));
    snap["nutrition"]["daily_average"]["protein_g"] = 92.4;
    snap["nutrition"]["targets"]["protein_g"] = 80.0;
    const PdfFile f(eps::render_export_snapshot(snap));
    const std::string text = flat_text(f);
    const auto summary = text.find("Nutrition summary");
    const auto guidance = text.find("Condition guidance");
    const auto recipes = text.find("Recipes");
    ASSERT_NE(summary, std::string::npos);
    ASSERT_NE(guidance, std::string::npos);
    ASSERT_NE(recipes, std::string::npos);
    EXPECT_LT(summary, guidance);
    EXPECT_LT(guidance, recipes);
    EXPECT_NE(text.find("Daily target"), std::string::npos);
    EXPECT_NE(text.find("116%"), std::string::npos);
    EXPECT_NE(text.find("Calcium"), std::string::npos);
    EXPECT_NE(text.find("Choose more often Whole grains"), std::string::npos);
    EXPECT_NE(text.find("1. Blanch the spinach."), std::string::npos);
    EXPECT_NE(text.find("2. Blend it smooth."), std::string::npos);
    EXPECT_NE(text.find("Spinach 2 cups"), std::string::npos);
    // Per-meal macros and fibre in the detailed variant.
    EXPECT_GT(pdf_test::count(text, "Fiber "), 3u);
}

TEST(ExportPdfRender, ClientHandoutShowsNoNumbers) {
    Json cfg = preset("client_handout");
    cfg["content"]["enabled_sections"] = {"meal_plan", "nutrient_summary"};
    const Json snap = test_support::sample_snapshot(2, 3, 2, cfg);
    const PdfFile f(eps::render_export_snapshot(snap));
    const std::string text = flat_text(f);
    EXPECT_EQ(text.find("kcal"), std::string::npos);
    EXPECT_EQ(text.find("Daily average"), std::string::npos);
    EXPECT_NE(text.find("Moong dal chilla"), std::string::npos);
}

TEST(ExportPdfRender, WeekGridContinuesAfterSevenDays) {
    const Json snap = test_support::sample_snapshot(10, 3, 1, preset("week_overview"));
    const PdfFile f(eps::render_export_snapshot(snap));
    const std::string text = flat_text(f);
    const auto cont = text.find("Weight loss plan - continued");
    ASSERT_NE(cont, std::string::npos);
    EXPECT_LT(text.find("Day 7"), cont);
    EXPECT_GT(text.find("Day 8"), cont);
    EXPECT_GT(text.find("Day 10"), cont);
}

TEST(ExportPdfRender, EmptyAndHiddenContent) {
    Json no_days = test_support::sample_snapshot(1, 2, 1, preset("quick_share"));
    no_days["days"] = Json::array();
    for (const char* layout : {"quick_share", "week_overview"}) {
        Json s = no_days;
        s["config"] = preset(layout);
        EXPECT_NE(flat_text(PdfFile(eps::render_export_snapshot(s))).find("No days selected for export."), std::string::npos)
            << layout;
    }
    Json hidden = test_support::sample_snapshot(1, 2, 1, preset("quick_share"));
    hidden["days"][0]["meals"] = Json::array();
    EXPECT_NE(flat_text(PdfFile(eps::render_export_snapshot(hidden))).find("No meals planned for this day."), std::string::npos);
    Json table = hidden;
    table["config"] = preset("nutrition_table");
    table["config"]["content"]["show_day_totals"] = false;
    table["days"][0]["note"] = nullptr;
    EXPECT_NE(flat_text(PdfFile(eps::render_export_snapshot(table))).find("No meals selected"), std::string::npos);

    // No disclaimer, signature or prepared-by: the document ends after the last section.
    Json bare = test_support::sample_snapshot(1, 1, 1, preset("quick_share"));
    for (const char* k : {"disclaimer", "signature_label", "prepared_by"}) bare["practice"][k] = nullptr;
    const std::string text = flat_text(PdfFile(eps::render_export_snapshot(bare)));
    EXPECT_EQ(text.find("Important note"), std::string::npos);
    EXPECT_EQ(text.find("____"), std::string::npos);

    // Watermark without a practice name reads Quorvina; the footer centre stays empty.
    Json anon = with(with(preset("quick_share"), "branding", "show_practice_name", false), "branding", "show_watermark", true);
    anon = with(anon, "branding", "show_client_subtitle", false);
    const Json snap = test_support::sample_snapshot(1, 1, 1, anon);
    const PdfFile wf(eps::render_export_snapshot(snap));
    const std::string wt = flat_text(wf);
    // The rotated watermark is found in content order only.
    EXPECT_NE(pdf_test::run("pdftotext -raw '" + wf.path() + "' -").find("Quorvina"), std::string::npos);
    EXPECT_EQ(wt.find("Sunrise Nutrition Clinic"), std::string::npos);
    EXPECT_NE(wt.find("Prepared 05 Mar 2025"), std::string::npos);
    EXPECT_EQ(wt.find("day plan"), std::string::npos);
}

TEST(ExportPdfRender, TextInIndianScriptsPrints) {
    const std::vector<std::string> names = {
        "पालक पनीर",   // Devanagari
        "தயிர் சாதம்",   // Tamil
        "মাছের ঝোল",    // Bengali
        "ઢોકળા",        // Gujarati
        "పెసరట్టు",      // Telugu
        "ರಾಗಿ ಮುದ್ದೆ",    // Kannada
        "അവിയൽ",        // Malayalam
        "ਸਰੋਂ ਦਾ ਸਾਗ",   // Gurmukhi
        "دال چاول",     // Urdu
    };
    for (const char* layout : {"quick_share", "week_overview", "nutrition_table", "full_report"}) {
        Json snap = test_support::sample_snapshot(1, 1, static_cast<int>(names.size()), preset(layout));
        for (std::size_t i = 0; i < names.size(); ++i) snap["days"][0]["meals"][0]["items"][i]["name"] = names[i];
        snap["days"][0]["note"] = "रोज़ 3 लीटर पानी पिएँ";
        snap["guidelines"] = {"தினமும் நடக்கவும்"};
        const PdfFile f(eps::render_export_snapshot(snap));
        const std::string raw = pdf_test::run("pdftotext '" + f.path() + "' -");
        for (const auto& n : names) {
            // Shaping may reorder marks in the text layer; every word must still be there.
            const std::string first_word = n.substr(0, n.find(' '));
            EXPECT_NE(raw.find(first_word), std::string::npos) << layout << ": " << n;
        }
        EXPECT_NE(raw.find("लीटर"), std::string::npos) << layout;
        std::string fonts;
        for (const auto& font : pdf_test::fonts(f)) fonts += font + " ";
        for (const char* script : {"Devanagari", "Tamil", "Bengali", "Gujarati", "Telugu", "Kannada", "Malayalam", "Gurmukhi"}) {
            EXPECT_NE(fonts.find(script), std::string::npos) << layout << ": " << script << " in " << fonts;
        }
    }
}

TEST(ExportPdfLogo, PreparedOnceShrunkAndLookedUpInTheUploadsFolderOnly) {
    const UploadDir uploads;
    uploads.write_png("wide.png", 2000, 500);
    const auto logo = ef::prepared_logo("../../somewhere/wide.png");
    ASSERT_TRUE(logo.has_value());
    EXPECT_EQ(logo->width, 1024);
    EXPECT_EQ(logo->height, 256);

    const Json snap = test_support::sample_snapshot(1, 1, 1, preset("quick_share"));
    const auto f = ef::make_frame(snap);
    const auto [w, h] = ef::logo_draw_size(f, logo->width, logo->height);
    EXPECT_NEAR(w, pdf::mm(30), 1e-6);
    EXPECT_NEAR(h, pdf::mm(7.5), 1e-6);

    // A changed file is prepared again.
    uploads.write_png("wide.png", 300, 300);
    fs::last_write_time(uploads.path("wide.png"), fs::last_write_time(uploads.path("wide.png")) + std::chrono::seconds(5));
    EXPECT_EQ(ef::prepared_logo("wide.png")->width, 300);

    std::ofstream(uploads.path("broken.png")) << "not an image";
    EXPECT_FALSE(ef::prepared_logo("broken.png").has_value());
    EXPECT_FALSE(ef::prepared_logo("missing.png").has_value());
    EXPECT_FALSE(ef::prepared_logo("..").has_value());
    EXPECT_FALSE(ef::prepared_logo(Json()).has_value());

    // Every header layout renders with a very wide logo, a broken one and none.
    uploads.write_png("thin.png", 10000, 10);
    for (const char* file : {"thin.png", "broken.png", "wide.png"}) {
        for (const char* layout : {"compact", "centered", "letterhead"}) {
            Json s = test_support::sample_snapshot(1, 2, 1, with(preset("quick_share"), "branding", "header_layout", layout));
            s["practice"]["logo_file"] = file;
            const PdfFile pf(eps::render_export_snapshot(s));
            EXPECT_EQ(pdf_test::page_count(pf), 1) << file << " " << layout;
        }
    }
}
