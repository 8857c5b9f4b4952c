// The consent form, the file names and the frame both documents share. The classic plan PDF
// is in documents_pdf_plan.cpp.
#include "services/plans/documents_pdf_service.hpp"

#include <glib.h>

#include <array>
#include <cctype>
#include <string>

#include "common/clock.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "pdf/pdf.hpp"
#include "services/clients/clients_service.hpp"
#include "services/practice/practice_profile_service.hpp"
#include "services/plans/documents_pdf_style.hpp"

namespace documents_pdf_service {

namespace style = documents_pdf_style;
using pdf::mm;

namespace {

constexpr std::string_view CONSENT_TITLE = "Nutrition Counseling Consent Form";
constexpr std::string_view BLANK_VALUE = "________________";  // 16: room to write the value by hand

constexpr std::array<std::string_view, 10> DECLARATIONS = {
    "The nutrition plan provided is intended for general health improvement, lifestyle modification, and "
    "nutrition guidance.",
    "Nutrition counseling does not replace medical diagnosis, treatment, or advice from a physician.",
    "I am responsible for providing accurate and complete information regarding my medical history, medications, "
    "allergies, existing health conditions, laboratory reports, and dietary habits.",
    "Results may vary depending on compliance, physical activity, sleep quality, stress levels, medical "
    "conditions, medications, and individual metabolism.",
    "No specific amount of weight loss or health outcome can be guaranteed.",
    "I understand that achieving results requires consistent adherence to dietary and lifestyle recommendations.",
    "I agree to inform the nutritionist about any significant changes in my health condition, medications, "
    "pregnancy status, or medical treatment.",
    "Failure to follow the prescribed plan may affect the expected outcomes.",
    "Nutrition recommendations are based on the information provided by me.",
    "I should consult my physician before making significant dietary changes if I have any medical condition.",
};

struct Section {
    std::string_view heading;
    std::string_view body;
};

constexpr Section PRIVACY = {"Privacy & Confidentiality",
                             "All personal information, medical information, photographs, measurements, and reports "
                             "shared by me will be kept confidential and used solely for nutrition counseling purposes."};
constexpr Section FOLLOW_UP = {"Follow-Up Policy",
                               "I understand that regular follow-up and communication are important for monitoring "
                               "progress and making necessary adjustments to the nutrition plan."};
constexpr Section LIABILITY = {
    "Liability Statement",
    "The nutritionist shall not be held responsible for any adverse outcome resulting from undisclosed medical "
    "conditions, inaccurate information provided by the client, or failure to follow medical advice from the "
    "client's healthcare provider."};
constexpr Section CONSENT = {"Client Consent",
                             "I have read and understood the information above. I voluntarily agree to participate in "
                             "nutrition counseling services and acknowledge the terms stated in this document."};

// A value of the record as it is stored; "" for null and blank text.
std::string field_text(const Json& client, const char* key) {
    const auto it = client.find(key);
    if (it == client.end() || it->is_null()) return "";
    if (it->is_string()) return text::trim(it->get<std::string>()) == "" ? "" : it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    if (it->is_number()) return numbers::shortest_text(it->get<double>());
    return it->dump();
}

// "female" -> "Female": the first character upper-cased, the rest lower-cased (ASCII).
std::string capitalized(std::string s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) s[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return s;
}

// "2026-12-21" -> "21-12-2026".
std::string day_month_year(const std::string& iso) {
    if (iso.size() < 10) return iso;
    return iso.substr(8, 2) + "-" + iso.substr(5, 2) + "-" + iso.substr(0, 4);
}

pdf::Cell info_cell(std::string_view label, const std::string& value) {
    const std::string shown = value.empty() ? std::string(BLANK_VALUE) : pdf::escape(value);
    return pdf::Paragraph("<b>" + pdf::escape(label) + ":</b> " + shown, style::consent_body());
}

void add_section(pdf::Story& story, const Section& s) {
    story.emplace_back(pdf::Paragraph(pdf::escape(s.heading), style::consent_section()));
    story.emplace_back(pdf::Paragraph(pdf::escape(s.body), style::consent_body()));
}

// Numbered as a printed list is: the number in a narrow column, the text hanging beside it.
pdf::Table declaration_list() {
    constexpr double LIST_INDENT = 16, ITEM_INDENT = 6, NUMBER_WIDTH = 16;
    const double text_width = mm(178) - LIST_INDENT - NUMBER_WIDTH;
    pdf::Table list({LIST_INDENT + NUMBER_WIDTH, text_width});
    auto number_style = style::consent_body();
    number_style.align = pdf::Align::right;
    for (std::size_t i = 0; i < DECLARATIONS.size(); ++i)
        list.add_row({pdf::Paragraph(std::to_string(i + 1) + ".", number_style),
                      pdf::Paragraph(pdf::escape(DECLARATIONS[i]), style::consent_body())});
    list.padding(pdf::CellRange::column(0), {0, ITEM_INDENT, 0, 0});
    list.padding(pdf::CellRange::column(1), {0, 0, 0, 0});
    list.valign(pdf::CellRange::all(), pdf::VAlign::top);
    list.position(pdf::Align::left);
    return list;
}

// Letters of any script count, with the vowel signs and other marks that belong to them: a
// name in Devanagari would otherwise lose its matras and read wrongly.
std::string reduced_name(std::string_view name) {
    std::string out;
    const char* p = name.data();
    const char* end = name.data() + name.size();
    while (p < end) {
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            ++p;  // a stray byte is no letter
            continue;
        }
        const char* next = g_utf8_next_char(p);
        if (g_unichar_isalnum(c) || g_unichar_ismark(c) || c == ' ' || c == '-' || c == '_') out.append(p, next);
        p = next;
    }
    return text::trim(out);
}

}  // namespace

std::string consent_file_name(std::string_view client_name) {
    std::string base = reduced_name(client_name);
    if (base.empty()) base = "client";
    return "Consent Form - " + base + ".pdf";
}

std::string plan_file_name(std::string_view plan_name) {
    std::string base = reduced_name(text::trim(plan_name).empty() ? std::string_view("plan") : plan_name);
    if (base.empty()) base = "Diet Plan";
    return base + ".pdf";
}

std::string render_consent_pdf(const Json& client, const std::string& today, const Json& practice) {
    const std::string name = field_text(client, "name");
    pdf::Story story;

    // The signed form says whom the client signed with, and how to reach them.
    std::vector<pdf::Cell> band = {pdf::Paragraph(pdf::escape(CONSENT_TITLE), style::title())};
    const std::string practice_name = text::trim(field_text(practice, "name"));
    std::string contact;
    for (const char* key : {"dietitian_name", "phone", "email", "address", "city"}) {
        const std::string v = text::trim(field_text(practice, key));
        if (!v.empty()) contact += (contact.empty() ? "" : "  |  ") + v;
    }
    // One line, so a minor's form with its extra signature still fits one page.
    std::string line = practice_name.empty() ? "" : "<b>" + pdf::escape(practice_name) + "</b>";
    if (!contact.empty()) line += (line.empty() ? "" : "  \u2014  ") + pdf::escape(contact);
    if (!line.empty()) band.emplace_back(pdf::Paragraph(line, style::band_subline()));
    story.emplace_back(style::band(std::move(band)));
    story.emplace_back(pdf::Spacer(12));

    pdf::Table info({mm(90), mm(90)});
    info.add_row({info_cell("Name", name), info_cell("Date", day_month_year(today))});
    info.add_row({info_cell("Age", field_text(client, "age")), info_cell("Gender", capitalized(field_text(client, "gender")))});
    info.add_row({info_cell("Phone", field_text(client, "phone")), info_cell("Email", field_text(client, "email"))});
    info.padding(pdf::CellRange::all(), {0, 4, 4, 0});
    info.valign(pdf::CellRange::all(), pdf::VAlign::top);
    story.emplace_back(std::move(info));

    story.emplace_back(pdf::Spacer(6));
    story.emplace_back(pdf::Paragraph("Declaration by the Client", style::consent_section()));
    story.emplace_back(pdf::Paragraph(
        "I voluntarily agree to participate in nutrition counseling and diet planning services provided by the "
        "nutritionist.",
        style::consent_body()));
    story.emplace_back(declaration_list());

    add_section(story, PRIVACY);
    add_section(story, FOLLOW_UP);
    add_section(story, LIABILITY);
    story.emplace_back(pdf::Spacer(6));
    add_section(story, CONSENT);

    story.emplace_back(pdf::Spacer(16));
    pdf::Table sign({mm(115), mm(65)});
    sign.add_row({"Client Signature: ______________________", "Date: ______________"});
    sign.add_row({"", ""});
    // A minor cannot consent alone: a parent or guardian signs too.
    const auto age = numbers::parse_int(text::trim(field_text(client, "age")));
    if (age && *age >= 0 && *age < 18) {
        sign.add_row({"Parent/Guardian Name &amp; Signature: ______________________", "Date: ______________"});
        sign.add_row({"", ""});
    }
    sign.add_row({"Nutritionist Name &amp; Signature: ______________________", "Date: ______________"});
    sign.text_style(style::consent_body());
    sign.padding(pdf::CellRange::all(), {4, 0, 4, 0});
    for (int row = 1; row < static_cast<int>(sign.row_count()); row += 2) {
        sign.min_row_height(row, 10);
        sign.padding(pdf::CellRange::row(row), {0, 0, 0, 0});
    }
    sign.position(pdf::Align::left);
    story.emplace_back(std::move(sign));

    pdf::Document doc;
    doc.margins = {mm(14), mm(16), mm(16), mm(16)};
    doc.metadata = {std::string(CONSENT_TITLE), "", "", "Quorvina", ""};
    const std::string footer_name = name.empty() ? std::string("Client") : name;
    doc.on_page = [footer_name](pdf::Canvas& c) { style::footer(c, footer_name, " \u2014 Consent Form"); };
    return doc.build(story);
}

std::optional<PdfFile> build_consent_pdf(long long client_id) {
    const Json client = clients_service::get_client(client_id);
    if (client.is_null()) return std::nullopt;
    return PdfFile{render_consent_pdf(client, clock_util::today(), practice_profile_service::get_practice()),
                   consent_file_name(field_text(client, "name"))};
}

}  // namespace documents_pdf_service
