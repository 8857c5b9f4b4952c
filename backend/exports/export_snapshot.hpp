#pragma once
// The snapshot every export layout renders from: one self-contained JSON object with the
// configuration, plan, client details, practice branding, slot contract, the selected days
// with their meals, items, notes and totals, the nutrition summary, recommendations,
// guidelines, recipes and the counts the export dialog shows. Items, portions and nutrition
// come from the plan read-back, so a PDF shows the same numbers and portions as the plan
// pages. Building a snapshot only reads.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace export_snapshot {

inline constexpr int SNAPSHOT_VERSION = 1;

// A lookup failure while building the snapshot; "Diet plan client not found." when the
// plan's client row is missing.
struct ExportSnapshotError : NotFoundError {
    using NotFoundError::NotFoundError;
};
// "Diet plan not found."
struct ExportSnapshotPlanNotFoundError : ExportSnapshotError {
    using ExportSnapshotError::ExportSnapshotError;
};

// Builds the snapshot of a plan. `config`, when not null, is validated strictly for the plan's
// day count (ExportConfigError) and the snapshot says config_source "provided"; otherwise the
// plan's stored settings ("saved") or the Quick Share defaults ("default") are used.
// `generated_at` is "YYYY-MM-DD" (its midnight) or "YYYY-MM-DD HH:MM:SS" (or with a T);
// absent means now, in local time with its UTC offset. Throws std::invalid_argument
// "generated_at must be a date or datetime." for any other text, and the errors above.
Json build_export_snapshot(long long plan_id, const Json& config = Json(),
                           const std::optional<std::string>& generated_at = std::nullopt);

// Helpers the layouts share with the snapshot.
// The date of the first ten characters of "YYYY-MM-DD...", or nullopt.
std::optional<std::chrono::sys_days> parse_iso_date(std::string_view text);

// The date of day 1: the first date on or after `start` that puts every day labelled with a
// weekday on that weekday (labels of the dietitian's own words keep `start`). So a plan made
// on a Thursday to start on Wednesday begins the Wednesday after, and its headings never read
// "Wednesday — 31 Dec 2026" for a Thursday.
std::chrono::sys_days first_day_date(std::chrono::sys_days start, const Json& labels);
std::string iso_date(std::chrono::sys_days day);      // "2025-03-07"
std::string display_date(std::chrono::sys_days day);  // "07 Mar 2025"
// "Day 3 — 07 Mar 2025" and the other heading forms of layout.day_heading.
std::string day_heading(const std::string& mode, int number, const std::string& label,
                        const std::optional<std::string>& date_display);
// "2025-03-07" as "07 Mar 2025"; nullopt for text that is not a date.
std::optional<std::string> date_display(const std::string& iso_date);
// "8:5" -> ("08:05", "8:05 AM"); nullopt for anything that is not H:M within a day.
std::optional<std::pair<std::string, std::string>> clean_time(const Json& value);

}  // namespace export_snapshot
