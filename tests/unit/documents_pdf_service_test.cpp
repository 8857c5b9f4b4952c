#include <gtest/gtest.h>

#include <string>

#include "services/documents_pdf_service.hpp"
#include "support/clients_fixtures.hpp"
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

}  // namespace
