// The PDF of a stored plan: its snapshot rendered in the chosen layout.
#include "exports/export_pdf_frame.hpp"
#include "exports/export_pdf_service.hpp"
#include "exports/export_snapshot.hpp"

namespace export_pdf_service {

ExportPdf build_export_pdf(long long plan_id, const Json& config, const std::optional<std::string>& generated_at) {
    const Json snapshot = export_snapshot::build_export_snapshot(plan_id, config, generated_at);
    const std::string key = choose_layout(snapshot["config"]);
    return {render_export_snapshot(snapshot), export_pdf_frame::file_name(snapshot["plan"]["name"], layout_label(key)), key};
}

ExportPdf build_quick_share_pdf(long long plan_id, const Json& config, const std::optional<std::string>& generated_at) {
    const Json snapshot = export_snapshot::build_export_snapshot(plan_id, config, generated_at);
    return {render_quick_share_snapshot(snapshot),
            export_pdf_frame::file_name(snapshot["plan"]["name"], layout_label("quick_share")), "quick_share"};
}

}  // namespace export_pdf_service
