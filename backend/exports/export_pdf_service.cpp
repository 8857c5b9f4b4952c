#include "exports/export_pdf_service.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "exports/export_pdf_blocks.hpp"
#include "exports/export_pdf_frame.hpp"

namespace export_pdf_service {

namespace {

namespace blocks = export_pdf_blocks;
using export_pdf_frame::Frame;
using export_pdf_frame::str;

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> LAYOUTS = {{
    {"quick_share", "Quick Share"},
    {"full_report", "Full Report"},
    {"client_handout", "Client Handout"},
    {"compact", "Compact"},
    {"week_overview", "Week Overview"},
    {"clinical_weekly", "Clinical Weekly Plan"},
    {"nutrition_table", "Nutrition Table"},
}};

enum class Body { day_tables, detailed_day_tables, handout_days, week_grid, per_meal_table };


void append(pdf::Story& story, pdf::Story more) {
    for (auto& b : more) story.push_back(std::move(b));
}

std::string render(const Json& snapshot, std::string_view layout_key, Body body) {
    Frame f = export_pdf_frame::make_frame(snapshot);
    f.handout = body == Body::handout_days;
    pdf::Story story = export_pdf_frame::header(f);
    append(story, export_pdf_frame::client_details(f));
    const Json& content = f.cfg()["content"];
    const Json& enabled = content["enabled_sections"];
    for (const auto& key : content["section_order"]) {
        if (std::find(enabled.begin(), enabled.end(), key) == enabled.end()) continue;
        if (key == "meal_plan") {
            switch (body) {
                case Body::day_tables: append(story, blocks::day_tables(f, false)); break;
                case Body::detailed_day_tables: append(story, blocks::day_tables(f, true)); break;
                case Body::handout_days: append(story, blocks::handout_days(f)); break;
                case Body::week_grid: append(story, blocks::week_grid(f)); break;
                case Body::per_meal_table: append(story, blocks::per_meal_table(f)); break;
            }
            append(story, blocks::general_instructions(f));
        } else if (key == "nutrient_summary") {
            append(story, str(content["nutrition_mode"]) == "per_meal" ? blocks::detailed_nutrition_table(f)
                                                                      : blocks::daily_average_summary(f));
        } else if (key == "recommendations") {
            append(story, blocks::recommendations_section(f));
        } else if (key == "recipes") {
            append(story, blocks::recipes_section(f));
        }
    }
    append(story, export_pdf_frame::closing(f));
    return export_pdf_frame::build(f, story, layout_label(layout_key));
}

std::string render_layout(const Json& snapshot, std::string_view key) {
    if (key == "full_report") return render(snapshot, key, Body::detailed_day_tables);
    if (key == "week_overview" || key == "clinical_weekly") return render(snapshot, key, Body::week_grid);
    if (key == "nutrition_table") return render(snapshot, key, Body::per_meal_table);
    if (key == "quick_share" || key == "client_handout") return render(snapshot, key, Body::handout_days);
    return render(snapshot, key, Body::day_tables);
}

}  // namespace

std::string choose_layout(const Json& config) {
    const std::string preset = str(config["preset_key"]);
    const std::string mode = str(config["layout"]["mode"]);
    if (preset == "clinical_weekly") return "clinical_weekly";
    if (mode == "week_grid" || preset == "week_overview") return "week_overview";
    if (mode == "nutrition_table" || preset == "nutrition_table") return "nutrition_table";
    if (preset == "compact" || preset == "full_report" || preset == "client_handout") return preset;
    return "quick_share";
}

std::string layout_label(std::string_view layout_key) {
    for (const auto& [k, label] : LAYOUTS)
        if (k == layout_key) return std::string(label);
    return "Quick Share";
}

std::string render_export_snapshot(const Json& snapshot) {
    return render_layout(snapshot, choose_layout(snapshot["config"]));
}
std::string render_quick_share_snapshot(const Json& s) { return render_layout(s, "quick_share"); }
std::string render_full_report_snapshot(const Json& s) { return render_layout(s, "full_report"); }
std::string render_client_handout_snapshot(const Json& s) { return render_layout(s, "client_handout"); }
std::string render_compact_snapshot(const Json& s) { return render_layout(s, "compact"); }
std::string render_week_overview_snapshot(const Json& s) { return render_layout(s, "week_overview"); }
std::string render_clinical_weekly_snapshot(const Json& s) { return render_layout(s, "clinical_weekly"); }
std::string render_nutrition_table_snapshot(const Json& s) { return render_layout(s, "nutrition_table"); }

}  // namespace export_pdf_service
