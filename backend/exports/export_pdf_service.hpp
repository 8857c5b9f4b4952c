#pragma once
// Plan PDFs: chooses one of the seven layouts from the configuration, composes the document
// (header, client details, the enabled sections in the configured order, closing) over the
// frame and returns the bytes with the download file name.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace export_pdf_service {

struct ExportPdf {
    std::string bytes;
    std::string file_name;   // "{plan} - {layout label}.pdf"
    std::string layout_key;  // quick_share, full_report, ... (the X-Export-Layout header)
};

// The layout of a normalised configuration; the first rule that applies: the clinical weekly
// preset, then a week grid, then a nutrition table, then the compact, full report and client
// handout presets, else quick_share.
std::string choose_layout(const Json& config);
// "Quick Share", "Clinical Weekly Plan", ...; "Quick Share" for an unknown key.
std::string layout_label(std::string_view layout_key);

// The PDF of the layout the snapshot's configuration chooses.
std::string render_export_snapshot(const Json& snapshot);
std::string render_quick_share_snapshot(const Json& snapshot);
std::string render_full_report_snapshot(const Json& snapshot);
std::string render_client_handout_snapshot(const Json& snapshot);
std::string render_compact_snapshot(const Json& snapshot);
std::string render_week_overview_snapshot(const Json& snapshot);
std::string render_clinical_weekly_snapshot(const Json& snapshot);
std::string render_nutrition_table_snapshot(const Json& snapshot);

// Builds the snapshot (export_snapshot::build_export_snapshot, with its errors) and renders it.
ExportPdf build_export_pdf(long long plan_id, const Json& config = Json(),
                           const std::optional<std::string>& generated_at = std::nullopt);
// The Quick Share layout whatever the configuration says, with the Quick Share file name.
ExportPdf build_quick_share_pdf(long long plan_id, const Json& config = Json(),
                                const std::optional<std::string>& generated_at = std::nullopt);

}  // namespace export_pdf_service
