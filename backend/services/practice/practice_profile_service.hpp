#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "common/json.hpp"
#include "nutrition/targets.hpp"

// The practice profile: the one row of `practice` (id 1) that brands every exported plan
// (name, dietitian, contact details, logo) and holds the practice-wide choices (simple plan
// builder, daily schedule e-mail). The row is created with the default accent colour the
// first time anything reads or writes it. Every write stamps updated_at with the local
// date-time.
namespace practice_profile_service {

inline constexpr const char* DEFAULT_ACCENT = "#0c7c90";

struct Field {
    std::string_view name;
    std::size_t limit;  // characters
    std::string_view label;
};
// The profile fields in form order, with their limits and labels.
extern const std::array<Field, 10> FIELDS;
// What counts towards the completeness meter (the dietitian name does not).
extern const std::array<std::string_view, 10> COMPLETENESS_FIELDS;

// Accepted logo file extensions, lower case with the dot.
extern const std::array<std::string_view, 4> LOGO_EXTENSIONS;
inline constexpr std::uintmax_t LOGO_MAX_BYTES = 10485760;
// Every local logo file is named this plus its extension, in the uploads folder.
inline constexpr std::string_view LOGO_BASENAME = "practice_logo";

extern const std::array<std::string_view, 9> DIGEST_TIMES;  // "06:00" ... "10:00"
inline constexpr const char* DIGEST_DEFAULT_TIME = "07:30";

// {field: limit} for every profile field (the page's maxlength attributes).
Json field_limits_json();

// [[time, "6:00 AM"], ...] for DIGEST_TIMES.
Json digest_times_json();
// "06:30" -> "6:30 AM", "10:00" -> "10:00 AM" (hour modulo 12 with 0 as 12).
std::string time_label_12h(std::string_view hhmm);

// The uploads folder: QUORVINA_UPLOAD_DIR when set and non-empty, else `uploads` in the
// install folder. Not created here; ensure_upload_dir() creates it.
std::filesystem::path upload_dir();
void ensure_upload_dir();

// A file of the uploads folder named by a request path, or nullopt when the path is empty,
// absolute, climbs out of the folder (also through a symbolic link), or names no regular file.
std::optional<std::filesystem::path> resolve_upload(std::string_view relative);

// The practice row as a map (created when missing).
Json get_practice();
Json get_practice(SQLite::Database& conn);

// Every problem of a profile form ({field: text}) in field order; empty when it may be stored.
// Nothing is stored.
std::vector<std::string> validate_practice(const Json& form);

// The same problems with the field each belongs to, for showing beside the field.
struct FieldError {
    std::string field;
    std::string message;
};
std::vector<FieldError> field_errors(const Json& form);

// Validates, then stores each profile field present in `form`, trimmed, empty as null.
// Throws ValidationError with the first message of validate_practice (nothing stored).
void update_practice(const Json& form);
void update_practice(SQLite::Database& conn, const Json& form);

// The lower-cased extension of a file name when it is one of LOGO_EXTENSIONS, else nullopt.
std::optional<std::string> logo_extension(std::string_view filename);

// Checks an image file by size and content. Returns "png", "jpeg" or "webp". Throws
// ValidationError with the user's message: empty file, over LOGO_MAX_BYTES, not an image that
// decodes completely, or an image of another format.
std::string check_logo_image(const std::filesystem::path& path);

// Whole percentage (ties to even) of COMPLETENESS_FIELDS that are non-empty after trimming.
int profile_completeness(const Json& practice);

bool get_plan_simple_mode();
void set_plan_simple_mode(bool on);

// The BMI cut-offs every BMI category of the practice is read by: WHO's unless the dietitian
// chose the Asian-Indian ones.
targets::BmiCutoffs get_bmi_cutoffs();
void set_bmi_cutoffs(targets::BmiCutoffs cutoffs);

// {enabled, time} of a practice row (read when `practice` is null); a stored time outside
// DIGEST_TIMES reads as DIGEST_DEFAULT_TIME.
Json get_digest(const Json& practice = nullptr);
// Stores the digest choice; an empty time means DIGEST_DEFAULT_TIME. Throws ValidationError
// "Choose a time between 6:00 AM and 10:00 AM." for any other time outside DIGEST_TIMES.
// Returns the new digest state.
Json set_digest(bool enabled, std::string_view time);

// Stores the logo file name (nullopt clears it).
void set_logo(const std::optional<std::string>& filename);
void set_logo(SQLite::Database& conn, const std::optional<std::string>& filename);

// A logo upload checked and waiting in the uploads folder under a temporary name.
struct StagedLogo {
    std::filesystem::path temp_path;
    std::string extension;  // ".png", ".jpg", ...
};

// Writes uploaded bytes to a temporary "upload_logo_*" file of the uploads folder and checks
// them. Throws ValidationError for an extension outside LOGO_EXTENSIONS (before anything is
// written) or a failed image check (the temporary file is removed); other failures (a full
// disk) remove the temporary file and propagate.
StagedLogo stage_logo(std::string_view original_filename, std::string_view bytes);

// Saves the profile fields and, when `logo` is given, puts it in place as practice_logo +
// extension and stores that name, all in one transaction; only after the commit are the other
// practice_logo* files removed, so a failure leaves the old logo and profile as they were.
// The staged file is gone afterwards on every path. Throws ValidationError for a bad form.
void save_profile(const Json& form, const std::optional<StagedLogo>& logo);

// Deletes the local logo file (a missing file is fine) and clears logo_file. Returns false
// when no logo was set.
bool remove_logo();

// Removes a staged file that will not be used (ignores a missing file).
void discard_staged(const StagedLogo& logo);

}  // namespace practice_profile_service
