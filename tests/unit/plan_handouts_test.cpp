// The plan PDFs read the way a client reads them: a realistic week through every layout and the
// classic PDF, checked through poppler for what is printed, on which page and how it breaks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "db/rows.hpp"
#include "exports/export_config.hpp"
#include "exports/export_pdf_blocks.hpp"
#include "exports/export_pdf_frame.hpp"
#include "exports/export_pdf_service.hpp"
#include "exports/export_settings_service.hpp"
#include "exports/export_snapshot.hpp"
#include "services/plans/documents_pdf_service.hpp"
#include "support/export_fixtures.hpp"
#include "support/fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "unit/pdf/poppler.hpp"

namespace fs = std::filesystem;
namespace ec = export_config;
namespace eps = export_pdf_service;
using pdf_test::PdfFile;

namespace {

const char* const PRESETS[] = {"quick_share",   "full_report",     "client_handout", "compact",
                               "week_overview", "clinical_weekly", "nutrition_table"};

// No-break spaces read as blanks; runs of blanks as one, so phrases are found across cells.
std::string flat(std::string raw) {
    raw = std::regex_replace(raw, std::regex("\u00A0"), " ");
    std::string out;
    for (char c : raw) {
        const bool blank = c == ' ' || c == '\n' || c == '\f' || c == '\t';
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    return out;
}

std::vector<std::string> lines_of(const std::string& page) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= page.size()) {
        const auto end = page.find('\n', start);
        std::string line = page.substr(start, end == std::string::npos ? std::string::npos : end - start);
        line = std::regex_replace(line, std::regex("\u00A0"), " ");
        const auto first = line.find_first_not_of(' ');
        if (first != std::string::npos) out.push_back(line.substr(first, line.find_last_not_of(' ') - first + 1));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

class HandoutWeek : public test_support::DbTest {
protected:
    void SetUp() override {
        char name[] = "/tmp/quorvina_handouts_XXXXXX";
        uploads_ = mkdtemp(name);
        setenv("QUORVINA_UPLOAD_DIR", uploads_.c_str(), 1);
        image_fixtures::write_file(uploads_ / test_support::REALISTIC_LOGO, image_fixtures::image_bytes("png", 600, 240));
        plan_ = test_support::insert_realistic_week(*conn_);
    }
    void TearDown() override {
        unsetenv("QUORVINA_UPLOAD_DIR");
        fs::remove_all(uploads_);
    }

    // The PDF, also written to QUORVINA_HANDOUT_DIR when that is set, to look at as pictures.
    std::string keep(const std::string& name, std::string bytes) const {
        if (const char* dir = std::getenv("QUORVINA_HANDOUT_DIR"); dir && *dir) {
            std::ofstream(fs::path(dir) / (name + ".pdf"), std::ios::binary) << bytes;
        }
        return bytes;
    }
    eps::ExportPdf export_of(const Json& config, const std::string& name) const {
        eps::ExportPdf pdf = eps::build_export_pdf(plan_, config, "2026-12-31 10:00:00");
        pdf.bytes = keep(name, std::move(pdf.bytes));
        return pdf;
    }
    std::string classic() const { return keep("classic", documents_pdf_service::build_plan_pdf(plan_)->bytes); }

    decltype(db_.conn()) conn_ = db_.conn();
    fs::path uploads_;
    long long plan_ = 0;
};

}  // namespace

TEST_F(HandoutWeek, EveryDocumentPrintsTheDietitiansNameForAnItem) {
    std::vector<std::pair<std::string, std::string>> docs{{"classic", classic()}};
    for (const char* key : PRESETS) docs.emplace_back(key, export_of(ec::get_builtin_preset(key, 7), key).bytes);
    for (const auto& [name, bytes] : docs) {
        const std::string text = flat(pdf_test::run("pdftotext '" + PdfFile(bytes).path() + "' -"));
        for (const char* renamed : {"(Methi water)", "Warm water with lemon", "Green tea", "Chaas with roasted jeera"})
            EXPECT_NE(text.find(renamed), std::string::npos) << name << ": " << renamed;
        // Every chai of this plan was renamed: a diabetic client must not read "chai" anywhere.
        EXPECT_EQ(text.find("Garam Chai"), std::string::npos) << name;
    }
}

TEST_F(HandoutWeek, WeekdaysLabelsAndDatesAgree) {
    // Made on Thursday 31 Dec 2026 to start on a Wednesday: the week runs from 6 Jan 2027.
    Json config = ec::get_builtin_preset("quick_share", 7);
    config["layout"]["day_heading"] = "label_date";
    const Json snap = export_snapshot::build_export_snapshot(plan_, config, "2026-12-31 10:00:00");
    const char* const expected[] = {"Wednesday \u2014 06 Jan 2027", "Thursday \u2014 07 Jan 2027",
                                    "Friday \u2014 08 Jan 2027",    "Saturday \u2014 09 Jan 2027",
                                    "Sunday \u2014 10 Jan 2027",    "Monday \u2014 11 Jan 2027",
                                    "Tuesday \u2014 12 Jan 2027"};
    ASSERT_EQ(snap["days"].size(), 7u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(snap["days"][i]["heading"], expected[i]);

    // The classic PDF names the days as the plan does.
    std::vector<std::string> order;
    std::smatch m;
    const std::string text = pdf_test::run("pdftotext '" + PdfFile(classic()).path() + "' -");
    static const std::regex weekday(R"(\b(Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday)\b)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), weekday); it != std::sregex_iterator(); ++it)
        order.push_back((*it)[1]);
    EXPECT_EQ(order, (std::vector<std::string>{"Wednesday", "Thursday", "Friday", "Saturday", "Sunday", "Monday", "Tuesday"}));
}

TEST(FirstDayDate, PutsEachWeekdayLabelOnItsWeekday) {
    using std::chrono::sys_days;
    const auto date = [](const char* iso) { return *export_snapshot::parse_iso_date(iso); };
    const struct {
        const char* start;
        Json labels;
        const char* first;
    } cases[] = {
        {"2026-12-31", {"Wednesday", "Thursday"}, "2027-01-06"},       // Thursday, to start on Wednesday
        {"2026-12-30", {"Wednesday", "Thursday"}, "2026-12-30"},       // already a Wednesday
        {"2026-12-31", {"Fast day", "Thu", "Week 2 \u00b7 Friday"}, "2027-01-06"},  // day 2 names Thursday
        {"2026-12-31", {"Fast day", "Feast day"}, "2026-12-31"},       // the dietitian's own words
        {"2027-01-04", {"Monday"}, "2027-01-04"},
    };
    for (const auto& c : cases) {
        const sys_days got = export_snapshot::first_day_date(date(c.start), c.labels);
        EXPECT_EQ(got, date(c.first)) << c.start << " " << c.labels.dump();
    }
}

TEST_F(HandoutWeek, ACustomPresetKeepsTheLayoutItWasMadeFrom) {
    for (const char* key : {"full_report", "week_overview", "client_handout"}) {
        Json made_from = ec::get_builtin_preset(key, 7);
        made_from["style"]["accent_color"] = "#8a3b12";
        const Json preset = export_settings_service::create_custom_export_preset(std::string("Mine ") + key, made_from);
        const auto pdf = export_of(preset["config"], std::string("preset-") + key);
        EXPECT_EQ(pdf.layout_key, key);
        EXPECT_EQ(pdf.file_name, "Sunita - diabetes week 1 - " + eps::layout_label(key) + ".pdf");
    }
    // The per-meal fibre lines of the Full Report are there under the preset too.
    const Json preset = export_settings_service::list_custom_export_presets()[1];  // "Mine full_report"
    const std::string text = flat(pdf_test::run("pdftotext '" + PdfFile(export_of(preset["config"], "x").bytes).path() + "' -"));
    EXPECT_NE(text.find("Nutrition summary"), std::string::npos);
    EXPECT_GE(pdf_test::count(text, "Fiber "), 7u * 6u);
}

TEST_F(HandoutWeek, NutritionFiguresSayWhatTheyMean) {
    Json config = ec::get_builtin_preset("full_report", 7);
    const std::string text = flat(pdf_test::run("pdftotext '" + PdfFile(export_of(config, "figures").bytes).path() + "' -"));
    // Over target reads as over, and a value has no decimals it is not known to.
    EXPECT_NE(text.find("% of target"), std::string::npos);
    EXPECT_EQ(text.find("Target reached"), std::string::npos);
    EXPECT_FALSE(std::regex_search(text, std::regex(R"(\d+\.0 mg)"))) << text;
    EXPECT_FALSE(std::regex_search(text, std::regex(R"(\d+%(?! of target))")));
}

TEST_F(HandoutWeek, PagesBreakWhereAReaderExpects) {
    // Headings that introduce what follows; none may be the last line of a page.
    static const std::regex heading(
        R"(^(Nutrition summary|Daily average nutrition|Recipes|Per-meal nutrition|Condition guidance|Recommendations|General instructions)$)");
    // A value parted from its letter or unit ("| F" above "147g"), or a unit without a value.
    static const std::regex cut_value(R"(\|\s*(P|C|F|Fiber)$|\s{3,}\d+(\.\d+)?g$|\s{3,}kcal$|(^|\s)[-\u2014] ?g\b|Fiber -)");
    for (const char* key : PRESETS) {
        const PdfFile f(export_of(ec::get_builtin_preset(key, 7), std::string("layout-") + key).bytes);
        const auto pages = pdf_test::page_texts(f);
        std::cout << "[ pages    ] " << key << ": " << pages.size() << "\n";
        for (std::size_t p = 0; p < pages.size(); ++p) {
            const auto lines = lines_of(pages[p]);
            // The footer is the last line; the one above it ends the page's content.
            ASSERT_GE(lines.size(), 2u) << key << " page " << p + 1;
            const std::string& last = lines[lines.size() - 2];
            EXPECT_FALSE(std::regex_search(last, heading)) << key << " page " << p + 1 << " ends with " << last;
            for (const auto& line : lines)
                EXPECT_FALSE(std::regex_search(line, cut_value)) << key << " page " << p + 1 << ": " << line;
        }
    }
    std::cout << "[ pages    ] classic: " << pdf_test::page_count(PdfFile(classic())) << "\n";
}

TEST(DayTotals, StayOnOneLineWhateverTheirSize) {
    // Ten meals of three foods: a 5,000 kcal day with three-digit macros, in the handout's
    // heading line and in a day table's.
    for (const char* key : {"quick_share", "compact"}) {
        Json config = ec::get_builtin_preset(key, 3);
        const Json snap = test_support::sample_snapshot(3, 10, 3, config);
        const PdfFile f(eps::render_export_snapshot(snap));
        const std::string text = std::regex_replace(pdf_test::run("pdftotext -layout '" + f.path() + "' -"), std::regex("\u00A0"), " ");
        static const std::regex whole("P \\d+g +(\\||\u00B7) +C \\d+g +(\\||\u00B7) +F \\d+g");
        EXPECT_GE(std::distance(std::sregex_iterator(text.begin(), text.end(), whole), std::sregex_iterator()), 3) << key << text;
    }
}

TEST_F(HandoutWeek, WeekOverviewPutsTheWeekOnOnePageAtAReadableSize) {
    const Json config = ec::get_builtin_preset("week_overview", 7);
    const PdfFile f(export_of(config, "week-overview").bytes);
    EXPECT_EQ(pdf_test::page_count(f), 1);
    EXPECT_EQ(pdf_test::page_size(f, 1), "841.89 x 595.276");
    const std::string text = flat(pdf_test::run("pdftotext '" + f.path() + "' -"));
    for (const char* kept : {"Chaas with roasted jeera", "General instructions:", "Important note:", "Dietitian Signature"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept;
    // No style of the page is under 7.5 pt.
    const Json snap = export_snapshot::build_export_snapshot(plan_, config, "2026-12-31 10:00:00");
    const auto frame = export_pdf_frame::make_frame(snap);
    for (const char* name : {"grid_food", "grid_slot", "grid_day", "small", "tagline", "detail_label", "time", "note"})
        EXPECT_GE(frame.style(name).size, 7.5) << name;
    // The clinical week's grid is read at the same size, though it runs over pages.
    const Json clinical = export_snapshot::build_export_snapshot(plan_, ec::get_builtin_preset("clinical_weekly", 7),
                                                                 "2026-12-31 10:00:00");
    const auto clinical_frame = export_pdf_frame::make_frame(clinical);
    for (const char* name : {"grid_food", "grid_slot", "grid_day"}) EXPECT_GE(clinical_frame.style(name).size, 7.5) << name;
}

TEST_F(HandoutWeek, TheHandoutsPutTheWeekOnTwoPagesAndNeverPartADay) {
    static const std::regex day_heading("^Day \\d \u2014 ");
    for (const char* key : {"quick_share", "client_handout"}) {
        const PdfFile f(export_of(ec::get_builtin_preset(key, 7), std::string("two-pages-") + key).bytes);
        const auto pages = pdf_test::page_texts(f);
        EXPECT_EQ(pages.size(), 2u) << key;
        std::size_t days = 0;
        for (std::size_t p = 0; p < pages.size(); ++p) {
            const auto lines = lines_of(pages[p]);
            // A day starts and ends on the same page: as many headings as first and last meals.
            std::size_t headings = 0, firsts = 0, lasts = 0;
            for (const auto& line : lines) {
                headings += std::regex_search(line, day_heading) ? 1 : 0;
                firsts += line.find("Early Morning") != std::string::npos ? 1 : 0;
                lasts += line.find("Dinner ") != std::string::npos ? 1 : 0;
            }
            EXPECT_EQ(firsts, headings) << key << " page " << p + 1;
            EXPECT_EQ(lasts, headings) << key << " page " << p + 1;
            days += headings;
            ASSERT_GE(lines.size(), 2u);
            EXPECT_FALSE(std::regex_search(lines[lines.size() - 2], day_heading)) << key << " page " << p + 1;
        }
        EXPECT_EQ(days, 7u) << key;

        // A meal is one line of foods run together, alternatives and weights inline, at a
        // size a client reads in the kitchen.
        const std::string text = flat(pdf_test::run("pdftotext '" + f.path() + "' -"));
        EXPECT_NE(text.find("Moong dal chilla \u2014 2 pieces (medium), 120 g \u00B7 Sambar \u2014 1 katori (small), 150 g"),
                  std::string::npos)
            << key << text;
    }
    // Foods never under 8 pt, whatever the text size.
    for (const char* size : {"small", "medium", "large"}) {
        Json config = ec::get_builtin_preset("quick_share", 7);
        config["layout"]["text_size"] = size;
        const Json snap = export_snapshot::build_export_snapshot(plan_, config, "2026-12-31 10:00:00");
        EXPECT_GE(export_pdf_blocks::handout_food_style(export_pdf_frame::make_frame(snap)).size, 8.0) << size;
    }
}

TEST_F(HandoutWeek, AFibreSumWithUnknownPartsSaysAtLeastTheKnownPart) {
    // The raita's fibre is not known and it is in every lunch: each day's fibre is unknown,
    // but the rest of the day's fibre is.
    const Json config = ec::get_builtin_preset("full_report", 7);
    const Json snap = export_snapshot::build_export_snapshot(plan_, config, "2026-12-31 10:00:00");
    const Json& day = snap["days"][0];
    EXPECT_TRUE(day["totals"]["fiber_g"].is_null());
    ASSERT_TRUE(day["known_part"]["fiber_g"].is_number());
    EXPECT_GT(day["known_part"]["fiber_g"].get<double>(), 20.0);
    EXPECT_FALSE(day["known_part"].contains("calories"));  // known sums carry no second figure
    const Json& breakfast = day["meals"][1];
    EXPECT_TRUE(breakfast["known_part"].empty()) << breakfast["known_part"];

    for (const char* key : {"quick_share", "full_report", "compact"}) {
        const std::string text = flat(pdf_test::run("pdftotext '" + PdfFile(export_of(ec::get_builtin_preset(key, 7), "fibre").bytes).path() + "' -"));
        EXPECT_EQ(text.find("Fiber not known"), std::string::npos) << key;
        EXPECT_NE(text.find("Fiber \u2265 " + export_pdf_frame::format_number(day["known_part"]["fiber_g"], 1) + "g"), std::string::npos)
            << key << text;
        EXPECT_NE(text.find("\u2265 Fiber: at least this much"), std::string::npos) << key;
    }
}

TEST_F(HandoutWeek, RecipesReadLikeRecipes) {
    const PdfFile f(export_of(ec::get_builtin_preset("full_report", 7), "recipes").bytes);
    const std::string text = flat(pdf_test::run("pdftotext '" + f.path() + "' -"));
    const std::string recipes = text.substr(text.rfind("Recipes"));
    for (const char* expected : {"Moong dal chilla Serves 3 | Prep 10 min | Cook 15 min", "2 green chillies", "Ginger 3 g", "1\u20132 medium tomatoes",
                                 "2. Grind with ginger and chillies.", "Cucumber raita Serves 2 | Prep 5 min",
                                 "Cucumber 1/2 cup"})
        EXPECT_NE(recipes.find(expected), std::string::npos) << expected << "\nin: " << recipes;
    // The raita has no method text: no Method row at all, rather than a lone dash.
    const std::string raita = recipes.substr(recipes.find("Cucumber raita"));
    EXPECT_EQ(raita.substr(0, raita.find("Important note")).find("Method"), std::string::npos) << raita;
}

TEST_F(HandoutWeek, AlternativesPrintUnderTheirItemInEveryDocumentAndCountNowhere) {
    // The week's first item gets the food of another item as its "or", with a portion.
    const Json first = rows::query_one(*conn_, "SELECT id, dish_id FROM plan_meals WHERE plan_id = ? ORDER BY id", {plan_});
    const Json other = rows::query_one(*conn_,
                                       "SELECT d.id, d.name FROM plan_meals pm JOIN dishes d ON d.id = pm.dish_id "
                                       "WHERE pm.plan_id = ? AND pm.dish_id != ? AND d.name NOT LIKE '%chai%' "
                                       "ORDER BY pm.id",
                                       {plan_, first["dish_id"]});
    ASSERT_FALSE(other.is_null());
    const Json config = ec::get_builtin_preset("full_report", 7);
    const Json before = export_snapshot::build_export_snapshot(plan_, config, "2026-12-31 10:00:00");
    const Json alternatives = Json::array({{{"dish_id", other["id"]}, {"servings", 1}, {"custom_name", "Sprout chaat"}}});
    rows::exec(*conn_, "UPDATE plan_meals SET alternatives_json = ? WHERE id = ?", {alternatives.dump(), first["id"]});

    const Json after = export_snapshot::build_export_snapshot(plan_, config, "2026-12-31 10:00:00");
    EXPECT_EQ(after["days"][0]["totals"], before["days"][0]["totals"]);
    EXPECT_EQ(after["nutrition"], before["nutrition"]);
    std::vector<std::pair<std::string, std::string>> docs{{"classic", classic()}};
    for (const char* key : PRESETS) docs.emplace_back(key, export_of(ec::get_builtin_preset(key, 7), std::string("alt_") + key).bytes);
    for (const auto& [name, bytes] : docs) {
        const std::string text = flat(pdf_test::run("pdftotext '" + PdfFile(bytes).path() + "' -"));
        EXPECT_NE(text.find("or Sprout chaat"), std::string::npos) << name;
    }
}
