#pragma once
// The A4 frame every export layout draws from a snapshot: page geometry and accent, the
// paragraph styles scaled by text size and theme, text sanitising and number formatting,
// the branded header with the practice logo, the client-details grid, the closing block with
// disclaimer and signature, and the page footer with the optional watermark.
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "common/json.hpp"
#include "pdf/pdf.hpp"

namespace export_pdf_frame {

inline const pdf::Color INK = pdf::Color::from_hex("#102A43");
inline const pdf::Color MUTED = pdf::Color::from_hex("#627D98");
inline const pdf::Color LINE = pdf::Color::from_hex("#D9E2EC");
inline const pdf::Color PAPER_TINT = pdf::Color::from_hex("#F7FAFC");
inline const pdf::Color FAINT = pdf::Color::from_hex("#9FB3C8");

// Everything a layout needs to know about the page and its look, computed once per document.
struct Frame {
    const Json* snapshot = nullptr;
    const Json* config = nullptr;
    pdf::Orientation orientation = pdf::Orientation::portrait;
    double page_width = 0, page_height = 0;
    double side_margin = 0, content_width = 0;
    pdf::Color accent;
    bool ink_saver = false;
    bool light_backgrounds = true;
    // A week on one landscape page: a slim header band, the client in one line and no text
    // smaller than an older client reads comfortably.
    bool week_page = false;
    // A handout's week on two A4 pages: the client in one line above the days.
    bool handout = false;
    pdf::StyleSheet styles;

    const Json& snap() const { return *snapshot; }
    const Json& cfg() const { return *config; }
    bool flag(const char* section, const char* key) const;
    const pdf::ParagraphStyle& style(std::string_view name) const { return styles[name]; }
    // A copy of a style with another alignment.
    pdf::ParagraphStyle aligned(std::string_view name, pdf::Align align) const;
    // White with ink saver or without light backgrounds; otherwise the accent tinted by amount.
    pdf::Color surface(double amount) const;
};

// The frame of a snapshot (its config member must be a normalised configuration).
Frame make_frame(const Json& snapshot);

// Text for paragraph markup: the non-breaking hyphen made plain, control characters removed,
// markup characters escaped. Null gives "".
std::string sanitize(const Json& value);
std::string sanitize(std::string_view text);
inline std::string sanitize(const std::string& text) { return sanitize(std::string_view(text)); }
inline std::string sanitize(const char* text) { return sanitize(std::string_view(text)); }
// Text drawn straight on the canvas: the same replacements (the no-break space kept), all
// control characters removed, nothing escaped.
std::string canvas_text(std::string_view text);

// Null gives the em dash; a non-number counts as 0; decimals < 0 rounds to a whole number
// (ties to even), otherwise fixed-point with that many decimals.
std::string format_number(const Json& value, int decimals = -1);

// Small readers the layouts share: a JSON value's text (empty unless it is text), whether it
// holds any non-blank text, a number ready for markup (unknown prints as a dash), and parts
// joined by a separator.
std::string str(const Json& v);
bool has_text(const Json& v);
std::string num(const Json& v, int decimals = -1);
std::string join(const std::vector<std::string>& parts, const std::string& sep);
// A value with its unit ("147g", "1710 mg" with sep " "), held together by no-break spaces so
// a narrow column never parts a number from its unit; an unknown value reads "not known",
// since "-g" or "- g" reads as a typo.
std::string amount(const Json& v, int decimals, std::string_view unit, std::string_view sep = " ");

// "{safe plan name} - {layout label}.pdf": letters and digits of any script, spaces, - and _
// kept, white space collapsed, cut to 100 characters, "Diet Plan" when nothing is left.
std::string file_name(const Json& plan_name, std::string_view layout_label);

// The practice logo, prepared once per (file, modification time, size) and kept among the 16
// used last: EXIF orientation applied, shrunk to fit 1024 × 512, PNG. The name is reduced to
// its last path component and looked up in the uploads folder only. Nullopt when there is no
// usable file; never throws.
struct PreparedLogo {
    std::string png;
    int width = 0;
    int height = 0;
};
std::optional<PreparedLogo> prepared_logo(const Json& logo_file);
// The practice upload folder the logo lives in (the practice profile's).
std::string upload_dir();
// The drawn size (points) of a logo of that pixel size at the configuration's logo_scale.
std::pair<double, double> logo_draw_size(const Frame& frame, int width, int height);

// Blocks; an empty story adds nothing.
pdf::Story header(const Frame& frame);
pdf::Story client_details(const Frame& frame);
pdf::Story closing(const Frame& frame);
void draw_footer(pdf::Canvas& canvas, const Frame& frame);

// Lays the story out in the frame with the footer on every page; returns the PDF bytes.
std::string build(const Frame& frame, const pdf::Story& story, std::string_view layout_label);

}  // namespace export_pdf_frame
