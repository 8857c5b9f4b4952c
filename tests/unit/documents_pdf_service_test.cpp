#include <gtest/gtest.h>

#include <string>

#include "db/data_store.hpp"
#include "services/plans/documents_pdf_service.hpp"
#include "services/plans/plans_service.hpp"
#include "services/plans/meal_slots_service.hpp"
#include "support/clients_fixtures.hpp"
#include "support/fixtures.hpp"
#include "unit/pdf/poppler.hpp"

namespace {

namespace docs = documents_pdf_service;
using clients_fixtures::ClientsDb;
using clients_fixtures::insert_client;
using pdf_test::PdfFile;

// The document's text in reading order, runs of blanks made one.
std::string reading_text(const PdfFile& f) {
    std::string raw = pdf_test::run("pdftotext '" + f.path() + "' -");
    std::string out;
    for (char c : raw) {
        const bool blank = c == ' ' || c == '\n' || c == '\f';
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    return out;
}

const std::string UNDERSCORES_16(16, '_');

TEST(DocumentFileNames, KeepLettersDigitsBlanksHyphensAndUnderscores) {
    const struct {
        const char* name;
        const char* consent;
        const char* plan;
    } cases[] = {
        {"Duze / Kumar*", "Consent Form - Duze  Kumar.pdf", "Duze  Kumar.pdf"},
        {"  Asha_Rao-2 ", "Consent Form - Asha_Rao-2.pdf", "Asha_Rao-2.pdf"},
        {"", "Consent Form - client.pdf", "plan.pdf"},
        {"***", "Consent Form - client.pdf", "Diet Plan.pdf"},
        {"../../etc/passwd", "Consent Form - etcpasswd.pdf", "etcpasswd.pdf"},
        // Indian scripts keep their vowel signs: a name without them reads as another name.
        {"प्रिया शर्मा", "Consent Form - प्रिया शर्मा.pdf", "प्रिया शर्मा.pdf"},
        {"A\xff" "B\r\n", "Consent Form - AB.pdf", "AB.pdf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(docs::consent_file_name(c.name), c.consent) << c.name;
        EXPECT_EQ(docs::plan_file_name(c.name), c.plan) << c.name;
    }
}

TEST(ConsentForm, AFullRecordFillsItsCellsAndTheWholeTextIsThere) {
    const Json client = {{"name", "Priya <b>Sharma</b> & Co"}, {"age", 34}, {"gender", "female"},
                         {"phone", "98450 12345"}, {"email", "priya@example.in"}};
    PdfFile f(docs::render_consent_pdf(client, "2026-12-21"));
    const std::string text = reading_text(f);
    for (const char* expected : {"Nutrition Counseling Consent Form", "Name: Priya <b>Sharma</b> & Co", "Date: 21-12-2026",
                                 "Age: 34", "Gender: Female", "Phone: 98450 12345", "Email: priya@example.in",
                                 "Declaration by the Client", "1. The nutrition plan provided",
                                 "10. I should consult my physician", "Privacy & Confidentiality", "Follow-Up Policy",
                                 "Liability Statement", "Client Consent", "Client Signature:",
                                 "Nutritionist Name & Signature:", "Priya <b>Sharma</b> & Co — Consent Form"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin: " << text;
    EXPECT_EQ(text.substr(0, text.find("Declaration by the Client")).find(UNDERSCORES_16), std::string::npos)
        << "no cell of a full record is left blank";
    // The sections come in their order.
    EXPECT_LT(text.find("Declaration by the Client"), text.find("Privacy & Confidentiality"));
    EXPECT_LT(text.find("Follow-Up Policy"), text.find("Liability Statement"));
    EXPECT_LT(text.find("Liability Statement"), text.find("Client Consent"));
    EXPECT_EQ(pdf_test::page_count(f), 1);
    EXPECT_EQ(pdf_test::info(f)["Title"], "Nutrition Counseling Consent Form");
    EXPECT_EQ(pdf_test::page_size(f, 1), "595.276 x 841.89");
}

// The form names the practice the client signs with, and a minor's form has a line for the
// parent or guardian.
TEST(ConsentForm, ThePracticeIsNamedAndAMinorHasAGuardianLine) {
    const Json practice = {{"name", "Green Leaf <Nutrition>"}, {"dietitian_name", "Dr. Asha Rao"}, {"phone", "98450 00000"},
                           {"email", "clinic@example.in"}, {"city", "Mysuru"}};
    const struct {
        Json age;
        bool guardian;
    } cases[] = {{17, true}, {"9", true}, {18, false}, {nullptr, false}, {"adult", false}};
    for (const auto& c : cases) {
        PdfFile f(docs::render_consent_pdf({{"name", "Tara"}, {"age", c.age}}, "2026-12-21", practice));
        const std::string text = reading_text(f);
        EXPECT_EQ(pdf_test::page_count(f), 1) << "still one sheet to sign";
        EXPECT_EQ(text.find("Parent/Guardian Name & Signature:") != std::string::npos, c.guardian) << c.age.dump();
        EXPECT_NE(text.find("Green Leaf <Nutrition>"), std::string::npos) << text;
        EXPECT_NE(text.find("Dr. Asha Rao | 98450 00000 | clinic@example.in | Mysuru"), std::string::npos) << text;
    }
    const std::string without = reading_text(PdfFile(docs::render_consent_pdf({{"name", "Tara"}, {"age", 12}}, "2026-12-21")));
    EXPECT_LT(without.find("Client Signature:"), without.find("Parent/Guardian"));
    EXPECT_LT(without.find("Parent/Guardian"), without.find("Nutritionist Name & Signature:"));
}

TEST(ConsentForm, MissingValuesAreLinesToWriteOn) {
    PdfFile f(docs::render_consent_pdf({{"name", "Ravi"}, {"age", nullptr}, {"gender", "MALE"}, {"phone", "  "}}, "2026-01-05"));
    const std::string text = reading_text(f);
    for (const std::string label : {"Age: ", "Phone: ", "Email: "})
        EXPECT_NE(text.find(label + UNDERSCORES_16 + " "), std::string::npos) << label << " in " << text;
    EXPECT_NE(text.find("Gender: Male"), std::string::npos);
    EXPECT_NE(text.find("Date: 05-01-2026"), std::string::npos);
}

TEST(ConsentForm, AnEmptyRecordAndALongNameStillMakeAValidDocument) {
    PdfFile empty(docs::render_consent_pdf(Json::object(), "2026-12-21"));
    const std::string text = reading_text(empty);
    EXPECT_NE(text.find("Name: " + UNDERSCORES_16), std::string::npos);
    EXPECT_NE(text.find("Gender: " + UNDERSCORES_16), std::string::npos);
    EXPECT_EQ(pdf_test::page_count(empty), 1);

    std::string long_name;
    for (int i = 0; i < 50; ++i) long_name += "Devanahalli ";  // 600 characters
    PdfFile long_one(docs::render_consent_pdf({{"name", long_name}}, "2026-12-21"));
    EXPECT_GE(pdf_test::page_count(long_one), 1);
    EXPECT_NE(reading_text(long_one).find("Client Consent"), std::string::npos);
}

TEST(ConsentForm, IndianScriptsPrint) {
    PdfFile f(docs::render_consent_pdf({{"name", "प्रिया शर्मा"}, {"gender", "female"}}, "2026-12-21"));
    EXPECT_NE(reading_text(f).find("प्रिया शर्मा"), std::string::npos);
    bool noto = false;
    for (const auto& font : pdf_test::fonts(f)) noto = noto || font.find("Noto") != std::string::npos;
    EXPECT_TRUE(noto) << "Devanagari comes from the Noto fallback";
}

class ConsentFromRecords : public ClientsDb {};

TEST_F(ConsentFromRecords, BuildsForAClientAndNothingForAnUnknownOne) {
    const long long id = insert_client({{"name", "Duze / Kumar*"}, {"gender", "female"}});
    const auto file = docs::build_consent_pdf(id);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->file_name, "Consent Form - Duze  Kumar.pdf");
    EXPECT_EQ(file->bytes.substr(0, 5), "%PDF-");
    PdfFile f(file->bytes);
    EXPECT_NE(reading_text(f).find("Date: 15-09-2026"), std::string::npos) << "today by the app's clock";
    EXPECT_FALSE(docs::build_consent_pdf(id + 1000));
}

// ---------------------------------------------------------------- classic plan PDF

Json item(const std::string& dish, const std::string& portion, Json calories) {
    return {{"dish_name", dish}, {"portion_display", portion},
            {"nutrition", {{"calories", calories}, {"protein_g", 10.0}, {"carbs_g", 20.0}, {"fat_g", 5.0}}}};
}

docs::PlanDocument plan_doc(int days, Json meals = Json::object()) {
    docs::PlanDocument d;
    d.plan = {{"name", "Winter reset"}, {"days", days}, {"target_calories", 1850.9}, {"target_protein", 92.7},
              {"target_carbs", nullptr}, {"target_fat", 61.2}};
    d.client_name = "Asha Rao";
    d.meals = std::move(meals);
    d.slots = {{"breakfast", "Breakfast"}, {"lunch", "Lunch"}, {"dinner", "Dinner"}};
    return d;
}

TEST(PlanPdfParts, TargetLineCutsToWholeNumbersAndNeedsACalorieTarget) {
    EXPECT_EQ(docs::target_line(plan_doc(1).plan), "Daily Target: 1850 kcal  |  Protein 92g  |  Carbs 0g  |  Fat 61g");
    EXPECT_EQ(docs::target_line({{"target_calories", 0}, {"target_protein", 90}}), "");
    EXPECT_EQ(docs::target_line({{"target_calories", nullptr}}), "");
    EXPECT_EQ(docs::target_line(Json::object()), "");
    EXPECT_EQ(docs::day_totals_markup({{"calories", 1520.5}, {"protein_g", 60.4}, {"carbs_g", nullptr}, {"fat_g", 0.0}}),
              "<b>1520 kcal</b> | P 60g \u00a0 C \u2014 \u00a0 F 0g");
}

// The day's totals against the plan's targets, by the kind of each target: energy, carbohydrate
// and fat are "about" (10% either way), protein "at least".
TEST(PlanPdfParts, DayTotalsAreColouredByTheKindOfTheirTarget) {
    const Json plan = {{"target_calories", 1800}, {"target_protein", 60}, {"target_carbs", 200}, {"target_fat", 50}};
    struct Case {
        Json totals;
        Json states;
    };
    const std::vector<Case> cases = {
        {{{"calories", 1980}, {"protein_g", 90}, {"carbs_g", 220}, {"fat_g", 45}},
         {{"calories", ""}, {"protein_g", ""}, {"carbs_g", ""}, {"fat_g", ""}}},  // 10% either way is within
        {{{"calories", 1981}, {"protein_g", 59.9}, {"carbs_g", 179}, {"fat_g", 56}},
         {{"calories", "over"}, {"protein_g", "under"}, {"carbs_g", "under"}, {"fat_g", "over"}}},
        {{{"calories", nullptr}, {"protein_g", 200}, {"carbs_g", 0}, {"fat_g", 50}},
         {{"calories", ""}, {"protein_g", ""}, {"carbs_g", "under"}, {"fat_g", ""}}},  // unknown is not judged; more protein is fine
    };
    for (const auto& c : cases) EXPECT_EQ(plans_service::target_states(c.totals, plan), c.states) << c.totals.dump();
    EXPECT_EQ(plans_service::target_states({{"calories", 5000}}, {{"target_calories", 0}})["calories"], "");

    const std::string markup = docs::day_totals_markup(cases[1].totals, cases[1].states);
    EXPECT_NE(markup.find("<b><font color=\"#c53030\">1981 kcal</font></b>"), std::string::npos) << markup;
    EXPECT_NE(markup.find("P <font color=\"#b7791f\">60g</font>"), std::string::npos) << markup;
}

TEST(PlanPdf, TenDaysGetTenBlocksWithWeekLabelsAndTheBand) {
    PdfFile f(docs::render_plan_pdf(plan_doc(10)));
    const std::string text = reading_text(f);
    for (const char* expected : {"Winter reset", "Client: Asha Rao | 10 din (weekly)",
                                 "Daily Target: 1850 kcal | Protein 92g | Carbs 0g | Fat 61g", "Monday", "Sunday",
                                 "Week 2 · Monday", "Week 2 · Tuesday", "Week 2 · Wednesday", "Asha Rao — Diet Plan · Page 1"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin: " << text;
    EXPECT_EQ(text.find("Week 2 · Thursday"), std::string::npos);
    EXPECT_EQ(pdf_test::count(text, "0 kcal | P 0g"), 10u) << "one block per day, each with its totals";
    EXPECT_EQ(pdf_test::count(text, "Breakfast"), 10u);
    EXPECT_EQ(pdf_test::info(f)["Title"], "Winter reset");
    EXPECT_GE(pdf_test::page_count(f), 2);
    EXPECT_NE(text.find("Page 2"), std::string::npos);
}

TEST(PlanPdf, DishesPrintWithPortionAndCaloriesAndAnEmptySlotShowsADash) {
    const Json meals = {{"1", {{"breakfast", {item("Poha <plain> & peas", "1 bowl (150 g)", 250.4),
                                              item("Masala chai", "", nullptr)}},
                               {"dinner", {item("Moong dal khichdi", "2 katori (medium) (400 g)", 410.0)}}}}};
    docs::PlanDocument d = plan_doc(2, meals);
    d.plan["target_calories"] = nullptr;
    PdfFile f(docs::render_plan_pdf(d));
    const std::string text = reading_text(f);
    for (const char* expected : {"Poha <plain> & peas — 1 bowl, 150 g (250 kcal)", "Masala chai (kcal not known)",
                                 "Moong dal khichdi — 2 katori (medium), 400 g (410 kcal)", "Lunch —"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin: " << text;
    EXPECT_EQ(text.find("Daily Target"), std::string::npos) << "no calorie target, no target line";
    EXPECT_NE(text.find("— | P 30g"), std::string::npos) << "an unknown calorie value makes the day's unknown";
    // Day 2 has no meals: every slot shows its dash and the totals are zero.
    const std::string day2 = text.substr(text.find("Tuesday"));
    EXPECT_NE(day2.find("0 kcal | P 0g"), std::string::npos);
    EXPECT_NE(day2.find("Breakfast — Lunch — Dinner —"), std::string::npos) << day2;
}

TEST(PlanPdf, AFullThirtyDayPlanAndABareRowStillMakeValidDocuments) {
    Json meals = Json::object();
    docs::PlanDocument d = plan_doc(30);
    d.slots.clear();
    for (int s = 0; s < 10; ++s) d.slots.emplace_back("slot" + std::to_string(s), "Slot " + std::to_string(s));
    for (int day = 1; day <= 30; ++day)
        for (const auto& [key, label] : d.slots)
            for (int i = 0; i < 3; ++i)
                meals[std::to_string(day)][key].push_back(item("Vegetable upma with a rather long name " + std::to_string(i),
                                                               "1 katori (medium) (200 g)", 180.0));
    d.meals = meals;
    PdfFile full(docs::render_plan_pdf(d));
    EXPECT_GE(pdf_test::page_count(full), 30);
    EXPECT_NE(reading_text(full).find("Week 5 · Tuesday"), std::string::npos);

    docs::PlanDocument bare;
    bare.plan = {{"days", nullptr}};
    PdfFile empty(docs::render_plan_pdf(bare));
    const std::string text = reading_text(empty);
    EXPECT_NE(text.find("Diet Plan"), std::string::npos);
    EXPECT_EQ(text.find("din (weekly)"), std::string::npos);
    EXPECT_EQ(pdf_test::info(empty)["Title"], "Diet Plan");
}

// A client name of one long word must not run off the page in the footer: it is cut with an
// ellipsis, and what follows it (the document's name, the page number) still shows.
TEST(DocumentFooters, ALongNameIsCutAndTheRestOfTheLineStays) {
    const std::string long_name(200, 'Q');
    docs::PlanDocument d = plan_doc(1);
    d.client_name = long_name;
    const struct {
        const char* what;
        std::string pdf;
        const char* last_word;
    } cases[] = {
        {"consent form", docs::render_consent_pdf({{"name", long_name}}, "2026-12-21"), "Form"},
        {"plan", docs::render_plan_pdf(d), "1"},
    };
    for (const auto& c : cases) {
        PdfFile f(c.pdf);
        const double page_width = std::stod(pdf_test::info(f)["Page size"].substr(0, 6));
        const auto ws = pdf_test::words(f);
        const pdf_test::Word* footer_name = nullptr;
        for (const auto& w : ws) {
            EXPECT_GE(w.x0, 0) << c.what << ": " << w.text;
            EXPECT_LE(w.x1, page_width) << c.what << ": " << w.text;
            if (w.page == 1 && w.text.rfind("QQQ", 0) == 0 && w.text.ends_with("\u2026")) footer_name = &w;
        }
        ASSERT_TRUE(footer_name) << c.what << ": the footer's name is cut with an ellipsis";
        const pdf_test::Word* last = nullptr;
        for (const auto& w : ws)
            if (w.page == 1 && w.y0 >= footer_name->y0 - 1 && w.y1 <= footer_name->y1 + 1) last = &w;
        EXPECT_EQ(last->text, c.last_word) << c.what;
    }
}

class PlanPdfFromRecords : public ClientsDb {};

TEST_F(PlanPdfFromRecords, ASwitchedOffSlotWithMealsStillPrintsAndUnknownPlansGiveNothing) {
    auto conn = data_store::get_conn();
    const long long client = insert_client({{"name", "Duze Kumar"}});
    const long long plan = test_support::insert_plan(*conn, client, {{"name", "Duze / Plan*"}, {"days", 1}});
    const long long dish = test_support::insert_dish(
        *conn, {{"name", "Sprouts chaat"}, {"serving_desc", "1 plate"}, {"serving_grams", 120.0}, {"calories", 150.0}});
    // Meals were planned in the evening snack slot, which the dietitian then switched off; an
    // older database also left a row in a slot it no longer knows.
    test_support::insert_row(*conn, "plan_meals",
                             {{"plan_id", plan}, {"day_number", 1}, {"meal_slot", "evening"}, {"dish_id", dish},
                              {"quantity_g", 2}});
    test_support::insert_row(*conn, "plan_meals",
                             {{"plan_id", plan}, {"day_number", 1}, {"meal_slot", "late_night"}, {"dish_id", dish},
                              {"quantity_g", 1}});
    meal_slots_service::seed_slots(*conn);
    Json items = Json::array();
    for (const auto& s : meal_slots_service::get_slots())
        items.push_back({{"key", s["key"]}, {"custom_name", nullptr},
                         {"enabled", s["key"] != "evening" && s["enabled"].get<bool>()}, {"default_time", s["default_time"]}});
    meal_slots_service::save_slots(items);

    const auto file = docs::build_plan_pdf(plan);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->file_name, "Duze  Plan.pdf");
    PdfFile f(file->bytes);
    const std::string text = reading_text(f);
    EXPECT_NE(text.find("Evening Snacks Sprouts chaat — 2 plates (300 kcal)"), std::string::npos) << text;
    EXPECT_NE(text.find("late_night Sprouts chaat — 1 plate (150 kcal)"), std::string::npos) << text;
    EXPECT_NE(text.find("Client: Duze Kumar | 1 din (weekly)"), std::string::npos);
    EXPECT_NE(text.find("450 kcal | P"), std::string::npos);
    EXPECT_LT(text.find("Post-Dinner"), text.find("Evening Snacks")) << "switched-off slots come after the enabled ones";
    EXPECT_FALSE(docs::build_plan_pdf(plan + 100));
}

TEST_F(PlanPdfFromRecords, APlanWhoseDishesAreGoneAndWhoseClientIsGoneStillPrints) {
    auto conn = data_store::get_conn();
    // An older database without foreign keys could lose the dishes and the client of a plan.
    conn->exec("PRAGMA foreign_keys = OFF");
    const long long plan = test_support::insert_plan(*conn, 9999, {{"name", ""}, {"days", 3}});
    test_support::insert_row(*conn, "plan_meals",
                             {{"plan_id", plan}, {"day_number", 1}, {"meal_slot", "lunch"}, {"dish_id", 424242},
                              {"quantity_g", 1}});
    conn->exec("PRAGMA foreign_keys = ON");
    const auto file = docs::build_plan_pdf(plan);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->file_name, "plan.pdf");
    PdfFile f(file->bytes);
    const std::string text = reading_text(f);
    EXPECT_NE(text.find("Diet Plan"), std::string::npos);
    EXPECT_EQ(pdf_test::count(text, "0 kcal | P 0g"), 3u) << text;
}

TEST_F(PlanPdfFromRecords, ItemsAddedToASlotAfterOtherSlotsAreAllPrinted) {
    // The order a dietitian adds dishes in: breakfast, lunch, dinner, then more for breakfast
    // and lunch, over several days. Every dish must reach the document.
    auto conn = data_store::get_conn();
    const long long client = insert_client({{"name", "Ravi"}});
    const long long plan = test_support::insert_plan(*conn, client, {{"name", "Mixed"}, {"days", 3}});
    meal_slots_service::seed_slots(*conn);
    int n = 0;
    for (int day = 1; day <= 3; ++day)
        for (const char* slot : {"breakfast", "lunch", "dinner", "breakfast", "lunch", "early_morning", "breakfast"}) {
            const long long dish = test_support::insert_dish(*conn, {{"name", "Dish" + std::to_string(++n)}, {"calories", 100.0}});
            test_support::insert_row(*conn, "plan_meals",
                                     {{"plan_id", plan}, {"day_number", day}, {"meal_slot", slot}, {"dish_id", dish},
                                      {"quantity_g", 1}});
        }
    const auto file = docs::build_plan_pdf(plan);
    ASSERT_TRUE(file);
    PdfFile f(file->bytes);
    const std::string text = reading_text(f);
    for (int i = 1; i <= n; ++i)
        EXPECT_NE(text.find("Dish" + std::to_string(i) + " \u2014 "), std::string::npos) << "Dish" << i << " in " << text;
    EXPECT_EQ(pdf_test::count(text, "700 kcal | P"), 3u);
}

}  // namespace
