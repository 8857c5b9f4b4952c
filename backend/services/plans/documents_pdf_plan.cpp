// The classic plan PDF: a coloured band with the plan, its client and target, then one block
// per day with the day's totals and every slot the plan prints, its dishes one per line.
#include <algorithm>
#include <cmath>
#include <string>

#include "common/text.hpp"
#include "nutrition/nutrient_values.hpp"
#include "pdf/pdf.hpp"
#include "services/clients/clients_service.hpp"
#include "services/plans/documents_pdf_service.hpp"
#include "services/plans/documents_pdf_style.hpp"
#include "services/plans/meal_slots_service.hpp"
#include "services/plans/plans_service.hpp"

namespace documents_pdf_service {

namespace style = documents_pdf_style;
using pdf::mm;

namespace {

constexpr std::string_view DEFAULT_TITLE = "Diet Plan";
// A blank, a no-break space and a blank: wide enough to part the macros at a glance.
constexpr std::string_view MACRO_GAP = " \u00a0 ";

std::optional<double> number_of(const Json& row, const char* key) {
    const auto it = row.find(key);
    if (it == row.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// The fraction dropped, as the target line prints its numbers ("1850.9" reads "1850").
std::string whole(std::optional<double> v) {
    if (!v) return "0";
    const double t = std::trunc(*v);
    if (std::fabs(t) >= 1e15) return nutrient_values::display(t, 0);
    return std::to_string(static_cast<long long>(t));
}

std::string text_of(const Json& row, const char* key) {
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string plan_title(const Json& plan) {
    const std::string name = text_of(plan, "name");
    return text::trim(name).empty() ? std::string(DEFAULT_TITLE) : name;
}

std::string shown(const Json& totals, const char* key) {
    return nutrient_values::display(nutrient_values::from_json(totals.is_object() ? totals.value(key, Json()) : Json()), 0);
}

std::string item_markup(const Json& item) {
    // The dietitian's own name for the item is what the client is to eat or drink; the dish it
    // was made from may be something else altogether ("Green tea" made from a chai).
    std::string name = text_of(item, "name");
    if (text::trim(name).empty()) name = text_of(item, "dish_name");
    std::string markup = pdf::escape(name);
    const std::string portion = text_of(item, "portion_display");
    if (!portion.empty()) markup += " \u2014 " + pdf::escape(plans_service::printed_portion(portion));
    const Json& nutrition = item.contains("nutrition") ? item["nutrition"] : Json();
    const std::string kcal = shown(nutrition, "calories");
    markup += " <font color=\"" + style::KCAL_NOTE.hex() + "\">(" + (kcal == "\u2014" ? "kcal not known" : kcal + " kcal") +
              ")</font>";
    // The "or" choices under their item, without energy of their own: the day's totals count
    // the main item only.
    if (const auto a = item.find("alternatives"); a != item.end() && a->is_array()) {
        for (const auto& alt : *a) {
            std::string alt_name = text_of(alt, "name");
            if (text::trim(alt_name).empty()) alt_name = text_of(alt, "dish_name");
            markup += "<br/>\u2003<i>or</i> " + pdf::escape(alt_name);
            const std::string alt_portion = text_of(alt, "portion_display");
            if (!alt_portion.empty()) markup += " \u2014 " + pdf::escape(plans_service::printed_portion(alt_portion));
        }
    }
    return markup;
}

pdf::Table day_header(const std::string& label, const Json& totals, const Json& states) {
    pdf::Table t({mm(90), mm(90)});
    t.add_row({pdf::Paragraph(pdf::escape(label), style::day_heading()),
               pdf::Paragraph(day_totals_markup(totals, states), style::day_totals())});
    t.background(pdf::CellRange::all(), style::PRIMARY_LIGHT);
    t.padding(pdf::CellRange::all(), {3, 8, 3, 8});
    t.valign(pdf::CellRange::all(), pdf::VAlign::middle);
    return t;
}

pdf::Table day_slots(const Json& day_meals, const std::vector<std::pair<std::string, std::string>>& slots) {
    pdf::Table t({mm(38), mm(142)});
    for (const auto& [key, label] : slots) {
        const auto it = day_meals.is_object() ? day_meals.find(key) : day_meals.end();
        // The slot's dishes one per line, as one paragraph: a 30-day plan has some 900 of them,
        // and laying out one paragraph per slot rather than per dish keeps the PDF quick.
        std::string lines;
        if (it != day_meals.end() && it->is_array())
            for (const auto& item : *it) lines += (lines.empty() ? "" : "<br/>") + item_markup(item);
        if (lines.empty()) lines = "<font color=\"" + style::EMPTY_DASH.hex() + "\">\u2014</font>";
        t.add_row({pdf::Paragraph(pdf::escape(label), style::slot()), pdf::Paragraph(lines, style::dish())});
    }
    t.grid(0.5, style::GRID);
    t.valign(pdf::CellRange::all(), pdf::VAlign::top);
    t.padding(pdf::CellRange::all(), {6, 8, 6, 8});
    t.background(pdf::CellRange::column(0), style::SLOT_BACKGROUND);
    // A day of ten full slots can outgrow what is left of a page; it then continues on the next.
    t.split_inside_rows(false);
    return t;
}

}  // namespace

std::string target_line(const Json& plan) {
    const auto calories = number_of(plan, "target_calories");
    if (!calories || *calories == 0) return "";
    return "Daily Target: " + whole(calories) + " kcal  |  Protein " + whole(number_of(plan, "target_protein")) +
           "g  |  Carbs " + whole(number_of(plan, "target_carbs")) + "g  |  Fat " + whole(number_of(plan, "target_fat")) +
           "g";
}

std::string day_totals_markup(const Json& totals, const Json& states) {
    // A total over or under the plan's target takes the builder's colour for it.
    auto judged = [&](const char* key, std::string text) {
        const Json state = states.is_object() ? states.value(key, Json()) : Json();
        const std::string s = state.is_string() ? state.get<std::string>() : "";
        if (s == "over") return "<font color=\"" + style::TARGET_OVER.hex() + "\">" + text + "</font>";
        if (s == "under") return "<font color=\"" + style::TARGET_UNDER.hex() + "\">" + text + "</font>";
        return text;
    };
    // An unknown value is the dash alone: "—g" reads as a misprint.
    auto grams = [&](const char* key) {
        const std::string v = shown(totals, key);
        return judged(key, v == "\u2014" ? v : v + "g");
    };
    const std::string kcal = shown(totals, "calories");
    return "<b>" + judged("calories", kcal == "\u2014" ? kcal : kcal + " kcal") + "</b> | P " + grams("protein_g") +
           std::string(MACRO_GAP) + "C " + grams("carbs_g") + std::string(MACRO_GAP) + "F " + grams("fat_g");
}

std::string render_plan_pdf(const PlanDocument& doc) {
    const Json& plan = doc.plan;
    const std::string title = plan_title(plan);
    // A plan has 1 to 30 days; a damaged count must not print thousands of pages.
    const long long days = number_of(plan, "days").has_value()
                               ? std::clamp<long long>(static_cast<long long>(*number_of(plan, "days")), 0,
                                                       plans_service::MAX_PLAN_DAYS)
                               : 0;
    pdf::Story story;

    std::string client_line = "Client: <b>" + pdf::escape(doc.client_name) + "</b>";
    if (days > 0) client_line += "  |  " + std::to_string(days) + " din (weekly)";
    std::vector<pdf::Cell> band_rows = {pdf::Paragraph(pdf::escape(title), style::title()),
                                        pdf::Paragraph(client_line, style::band_subline())};
    if (const std::string target = target_line(plan); !target.empty())
        band_rows.emplace_back(pdf::Paragraph(pdf::escape(target), style::band_subline()));
    story.emplace_back(style::band(std::move(band_rows)));
    story.emplace_back(pdf::Spacer(14));

    // The plan's own labels: a plan that starts on a Wednesday calls its first day Wednesday here
    // as in the builder and every export.
    const Json labels = plans_service::day_labels(static_cast<int>(std::max<long long>(days, 1)),
                                                  plan.value("day_labels_json", Json()));
    const Json empty_day = Json::object();
    for (long long day = 1; day <= days; ++day) {
        const std::string key = std::to_string(day);
        const Json& meals = doc.meals.is_object() && doc.meals.contains(key) ? doc.meals[key] : empty_day;
        const auto at = static_cast<std::size_t>(day - 1);
        const std::string label = at < labels.size() && labels[at].is_string() ? labels[at].get<std::string>()
                                                                               : plans_service::day_label(static_cast<int>(day));
        const Json totals = plans_service::day_totals(meals);
        story.emplace_back(pdf::KeepTogether({day_header(label, totals, plans_service::target_states(totals, plan)),
                                              day_slots(meals, doc.slots), pdf::Spacer(12)}));
    }

    pdf::Document pdf_doc;
    pdf_doc.margins = {mm(14), mm(15), mm(16), mm(15)};
    pdf_doc.metadata = {title, "", "", "Quorvina", ""};
    const std::string name = doc.client_name;
    pdf_doc.on_page = [name](pdf::Canvas& c) {
        style::footer(c, name, " \u2014 Diet Plan  \u00b7  Page " + std::to_string(c.page_number()));
    };
    return pdf_doc.build(story);
}

std::optional<PdfFile> build_plan_pdf(long long plan_id) {
    PlanDocument doc;
    doc.plan = plans_service::get_plan_row(plan_id);
    if (doc.plan.is_null()) return std::nullopt;
    if (const auto client_id = number_of(doc.plan, "client_id")) {
        const Json client = clients_service::get_client(static_cast<long long>(*client_id));
        if (client.is_object()) doc.client_name = text_of(client, "name");
    }
    doc.meals = plans_service::get_plan_meals(plan_id);
    doc.slots = meal_slots_service::slots_for_plan(plan_id);
    return PdfFile{render_plan_pdf(doc), plan_file_name(text_of(doc.plan, "name"))};
}

}  // namespace documents_pdf_service
