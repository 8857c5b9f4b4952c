#include "exports/export_pdf_frame.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <mutex>
#include <tuple>

#include <glib.h>
#include <vips/vips8>

#include "common/paths.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "services/practice/practice_profile_service.hpp"

namespace export_pdf_frame {

namespace fs = std::filesystem;
using pdf::mm;

namespace {

const pdf::Color WATERMARK{0.7, 0.73, 0.76};
constexpr double MIN_WEEK_TEXT = 7.5;
const pdf::Color FALLBACK_ACCENT = pdf::Color::from_hex("#0c7c90");
const pdf::Color INK_SAVER_ACCENT = pdf::Color::from_hex("#505050");

// The replacements shared by paragraph and canvas text. The page faces draw the em and en
// dash and the middle dot ("Day 1 — Wednesday", "Week 2 · Monday"), so those stay as written;
// only the non-breaking hyphen, which the faces lack, becomes a plain hyphen.
std::string replace_marks(std::string_view s, bool keep_nbsp, bool all_controls) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            static_cast<unsigned char>(s[i + 2]) == 0x91) {
            out += '-';
            i += 2;
            continue;
        }
        if (c == 0xC2 && i + 1 < s.size()) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            if (c1 == 0xA0 && !keep_nbsp) {
                out += ' ';
                ++i;
                continue;
            }
        }
        if (c < 0x20) {
            const bool kept = !all_controls && (c == '\t' || c == '\n' || c == '\r');
            if (!kept) continue;
        }
        out += static_cast<char>(c);
    }
    return out;
}

void vips_once() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ok = VIPS_INIT("quorvina") == 0;
        // Prepared logos are cached here by file identity; vips' own cache must never hand
        // back the pixels of a file that has since changed.
        if (ok) vips_cache_set_max(0);
    });
    if (!ok) throw std::runtime_error("image library unavailable");
}

using LogoKey = std::tuple<std::string, long long, std::uintmax_t>;
struct LogoCache {
    std::mutex mutex;
    std::list<std::pair<LogoKey, PreparedLogo>> entries;  // most recently used first
};
LogoCache& logo_cache() {
    static LogoCache cache;
    return cache;
}
constexpr std::size_t LOGO_CACHE_SIZE = 16;

PreparedLogo prepare(const std::string& path) {
    vips_once();
    vips::VImage image = vips::VImage::new_from_file(
        path.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    image = image.autorot();
    if (image.width() <= 0 || image.height() <= 0) throw std::runtime_error("empty image");
    const double shrink = std::min({1.0, 1024.0 / image.width(), 512.0 / image.height()});
    if (shrink < 1.0) image = image.resize(shrink, vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
    const bool alpha = image.has_alpha();
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB) image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    const int bands = alpha ? 4 : 3;
    if (image.bands() > bands) image = image.extract_band(0, vips::VImage::option()->set("n", bands));
    if (alpha && image.bands() == 3) image = image.bandjoin(255);
    void* buf = nullptr;
    std::size_t len = 0;
    image.write_to_buffer(".png", &buf, &len, vips::VImage::option()->set("compression", 9));
    PreparedLogo out{std::string(static_cast<const char*>(buf), len), image.width(), image.height()};
    g_free(buf);
    return out;
}

}  // namespace

bool Frame::flag(const char* section, const char* key) const {
    const Json& v = (*config)[section][key];
    return v.is_boolean() && v.get<bool>();
}

pdf::ParagraphStyle Frame::aligned(std::string_view name, pdf::Align align) const {
    pdf::ParagraphStyle s = styles[name];
    s.align = align;
    return s;
}

pdf::Color Frame::surface(double amount) const {
    if (ink_saver || !light_backgrounds) return pdf::WHITE;
    return accent.tinted(amount);
}

Frame make_frame(const Json& snapshot) {
    Frame f;
    f.snapshot = &snapshot;
    f.config = &snapshot["config"];
    const Json& c = *f.config;
    f.orientation = str(c["layout"]["orientation"]) == "landscape" ? pdf::Orientation::landscape : pdf::Orientation::portrait;
    f.page_width = pdf::Document::page_width(f.orientation);
    f.page_height = pdf::Document::page_height(f.orientation);
    const std::string spacing = str(c["style"]["spacing"]);
    f.side_margin = mm(spacing == "compact" ? 12 : spacing == "spacious" ? 18 : 15);
    f.content_width = f.page_width - 2 * f.side_margin;
    f.ink_saver = f.flag("style", "ink_saver");
    const std::string preset_key = str(c["preset_key"]);
    f.week_page = preset_key == "week_overview" || (str(c["layout"]["mode"]) == "week_grid" && preset_key != "clinical_weekly");
    f.light_backgrounds = f.flag("style", "light_backgrounds");
    const std::string accent = str(snapshot["practice"]["accent_color"]);
    const bool valid = accent.size() == 7 && accent[0] == '#' &&
                       std::all_of(accent.begin() + 1, accent.end(), [](unsigned char ch) { return std::isxdigit(ch); });
    f.accent = f.ink_saver ? INK_SAVER_ACCENT : valid ? pdf::Color::from_hex(accent) : FALLBACK_ACCENT;

    const std::string size = str(c["layout"]["text_size"]);
    const double s = size == "small" ? 0.9 : size == "large" ? 1.13 : 1.0;
    const std::string theme = str(c["style"]["theme"]);
    const double t = theme == "minimal" ? 0.9 : theme == "clinical" ? 0.94 : theme == "vibrant" ? 1.08 : 1.0;
    const double sf = theme == "minimal" ? 0.92 : theme == "vibrant" ? 1.06 : 1.0;
    const std::string body = theme == "classic" ? "Times" : "Helvetica";
    const bool contrast = f.flag("style", "high_contrast_text");
    const pdf::Color strong = contrast ? pdf::BLACK : INK;
    const pdf::Color muted_ink = contrast ? INK : MUTED;
    using pdf::Align;
    auto add = [&](const char* name, const std::string& family, bool bold, bool italic, double sz, double lead,
                   pdf::Color color, Align align = Align::left, double before = 0, double after = 0) {
        f.styles.add({.name = name, .family = family, .bold = bold, .italic = italic, .size = sz, .leading = lead,
                      .color = color, .align = align, .space_before = before, .space_after = after});
    };
    const std::string H = "Helvetica";
    add("practice", body, true, false, 10.5 * s, 13 * s, f.accent);
    add("tagline", body, false, false, 7.8 * s, 10 * s, muted_ink);
    add("title", body, true, false, 20 * s * t, 24 * s * t, strong, Align::left, 0, mm(2));
    add("subtitle", body, false, false, 9 * s, 12 * s, muted_ink);
    add("detail_label", H, true, false, 7.2 * s, 9 * s, MUTED);
    add("detail_value", H, true, false, 9 * s, 11 * s, strong);
    add("day", H, true, false, 10.5 * s, 13 * s, f.accent);
    add("day_inverse", H, true, false, 10.5 * s, 13 * s, pdf::WHITE);
    add("day_total", H, true, false, 7.8 * s, 10 * s, strong, Align::right);
    add("day_total_inverse", H, true, false, 7.8 * s, 10 * s, pdf::WHITE, Align::right);
    add("slot", H, true, false, 8.2 * s, 10.5 * s, strong);
    add("time", H, false, false, 7.2 * s, 9 * s, MUTED);
    add("food", H, false, false, 8.8 * s, 12.2 * s, strong);
    add("note", H, false, true, 7.2 * s, 9.5 * s, MUTED, Align::left, mm(1.2));
    add("note_plain", H, false, false, 7.2 * s, 9.5 * s, muted_ink, Align::left, mm(1.2));
    add("meal_total", H, false, false, 7.5 * s, 10 * s, MUTED, Align::right);
    add("section", H, true, false, 10 * s * sf, 13 * s * sf, strong, Align::left, 12, mm(2));
    add("metric_value", H, true, false, 12 * s, 14 * s, f.accent, Align::center);
    add("metric_label", H, false, false, 7.2 * s, 9 * s, MUTED, Align::center);
    add("small", H, false, false, 7.2 * s, 9.5 * s, MUTED);
    add("signature", H, false, false, 8 * s, 10 * s, INK, Align::right);
    add("table_header", H, true, false, 7.1 * s, 9 * s, pdf::WHITE);
    add("table_cell", body, false, false, 7.3 * s, 9.5 * s, strong);
    add("table_cell_bold", body, true, false, 7.3 * s, 9.5 * s, strong);
    add("grid_day", H, true, false, 7.4 * s, 9 * s, pdf::WHITE, Align::center);
    add("grid_slot", body, true, false, 7.2 * s, 9 * s, strong);
    add("grid_food", body, false, false, 6.7 * s, 8.5 * s, strong);
    if (preset_key == "clinical_weekly") {
        // The clinical week keeps its grid over pages, but its cells are read too: no smaller
        // than the week page's floor.
        for (const char* name : {"grid_day", "grid_slot", "grid_food"}) {
            pdf::ParagraphStyle st = f.styles[name];
            if (st.size < MIN_WEEK_TEXT) {
                st.leading *= MIN_WEEK_TEXT / st.size;
                st.size = MIN_WEEK_TEXT;
            }
            f.styles.add(std::move(st));
        }
    }
    if (f.week_page) {
        // 7.5 pt is the least an older client reads without strain; leading keeps its ratio.
        pdf::StyleSheet floored;
        for (const char* name : {"practice", "tagline", "title", "subtitle", "detail_label", "detail_value", "day",
                                 "day_inverse", "day_total", "day_total_inverse", "slot", "time", "food", "note",
                                 "note_plain", "meal_total", "section", "metric_value", "metric_label", "small",
                                 "signature", "table_header", "table_cell", "table_cell_bold", "grid_day", "grid_slot",
                                 "grid_food"}) {
            pdf::ParagraphStyle st = f.styles[name];
            if (st.size < MIN_WEEK_TEXT) {
                st.leading *= MIN_WEEK_TEXT / st.size;
                st.size = MIN_WEEK_TEXT;
            }
            floored.add(std::move(st));
        }
        f.styles = std::move(floored);
    }
    return f;
}

std::string sanitize(std::string_view s) { return pdf::escape(replace_marks(s, false, false)); }

std::string sanitize(const Json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return sanitize(std::string_view(value.get_ref<const std::string&>()));
    if (value.is_number_integer()) return std::to_string(value.get<long long>());
    if (value.is_number()) return sanitize(numbers::shortest_text(value.get<double>()));
    return sanitize(value.dump());
}

std::string canvas_text(std::string_view s) { return replace_marks(s, true, true); }

std::string str(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

bool has_text(const Json& v) { return v.is_string() && !text::trim(v.get_ref<const std::string&>()).empty(); }

std::string num(const Json& v, int decimals) { return sanitize(format_number(v, decimals)); }

std::string amount(const Json& v, int decimals, std::string_view unit, std::string_view sep) {
    if (!v.is_number()) return "not known";
    std::string glue = sep.empty() ? std::string() : std::string("\u00A0");
    return num(v, decimals) + glue + std::string(unit);
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
    return out;
}

std::string format_number(const Json& value, int decimals) {
    if (value.is_null()) return "\u2014";
    const double x = value.is_number() ? value.get<double>() : 0.0;
    char buf[64];
    if (decimals >= 0) {
        std::snprintf(buf, sizeof buf, "%.*f", decimals, numbers::round_half_even(x, decimals));
    } else {
        std::snprintf(buf, sizeof buf, "%.0f", numbers::round_half_even(x, 0));
    }
    std::string out = buf;
    if (out == "-0") out = "0";
    return out;
}

std::string file_name(const Json& plan_name, std::string_view layout_label) {
    std::string name = has_text(plan_name) ? plan_name.get<std::string>() : "Diet Plan";
    // Letters and digits of any script survive; everything that could mean something to a
    // file system or a download header does not.
    std::string kept;
    const char* p = name.c_str();
    const char* end = p + name.size();
    while (p < end) {
        const gunichar ch = g_utf8_get_char_validated(p, end - p);
        if (ch == static_cast<gunichar>(-1) || ch == static_cast<gunichar>(-2)) {
            ++p;
            continue;
        }
        const char* next = g_utf8_next_char(p);
        const bool keep = g_unichar_isalnum(ch) || g_unichar_ismark(ch) || ch == '-' || ch == '_' || ch == ' ' ||
                          ch == '\t' || ch == '\n' || ch == '\r';
        if (keep) kept.append(p, next);
        p = next;
    }
    std::string collapsed;
    bool space = false;
    for (char c : kept) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            space = true;
            continue;
        }
        if (space && !collapsed.empty()) collapsed += ' ';
        space = false;
        collapsed += c;
    }
    collapsed = text::trim(text::cut_chars(collapsed, 100));
    if (collapsed.empty()) collapsed = "Diet Plan";
    return collapsed + " - " + std::string(layout_label) + ".pdf";
}

std::string upload_dir() { return practice_profile_service::upload_dir().string(); }

std::optional<PreparedLogo> prepared_logo(const Json& logo_file) {
    if (!has_text(logo_file)) return std::nullopt;
    try {
        const std::string base = fs::path(logo_file.get<std::string>()).filename().string();
        if (base.empty() || base == "." || base == "..") return std::nullopt;
        const fs::path path = fs::path(upload_dir()) / base;
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) return std::nullopt;
        const auto size = fs::file_size(path, ec);
        if (ec) return std::nullopt;
        const auto mtime = fs::last_write_time(path, ec);
        if (ec) return std::nullopt;
        const LogoKey key{path.string(),
                          std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count(), size};
        auto& cache = logo_cache();
        {
            std::lock_guard lock(cache.mutex);
            for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
                if (it->first == key) {
                    cache.entries.splice(cache.entries.begin(), cache.entries, it);
                    return it->second;
                }
            }
        }
        PreparedLogo logo = prepare(path.string());
        if (logo.width <= 0 || logo.height <= 0) return std::nullopt;
        std::lock_guard lock(cache.mutex);
        cache.entries.emplace_front(key, logo);
        while (cache.entries.size() > LOGO_CACHE_SIZE) cache.entries.pop_back();
        return logo;
    } catch (const std::exception&) {
        // A logo that cannot be read never stops an export: the page goes out without it.
        return std::nullopt;
    }
}

std::pair<double, double> logo_draw_size(const Frame& frame, int width, int height) {
    const Json& raw = frame.cfg()["branding"]["logo_scale"];
    double scale = raw.is_number() ? raw.get<double>() : 100.0;
    scale = std::clamp(scale, 40.0, 300.0) / 100.0;
    const double max_w = std::min(mm(30) * scale, 0.42 * frame.content_width);
    const double max_h = mm(14) * scale;
    const double r = std::min(max_w / width, max_h / height);
    return {width * r, height * r};
}

namespace {

std::string subtitle_text(const Frame& f) {
    std::vector<std::string> parts;
    if (f.flag("branding", "show_client_subtitle")) {
        parts.push_back(sanitize(f.snap()["client"]["name"]));
        parts.push_back(std::to_string(f.snap()["days"].size()) + " day plan");
    }
    if (f.flag("branding", "show_generated_date")) parts.push_back("Prepared " + sanitize(f.snap()["generated_date"]));
    return join(parts, " | ");
}

// The week page's header is one band: the practice on the left, the plan in the middle and a
// logo no taller than the band, so the grid keeps the page.
pdf::Story week_header(const Frame& f, const pdf::Story& practice_lines, std::optional<pdf::Image> logo) {
    pdf::Story middle;
    if (f.flag("branding", "show_plan_title")) {
        pdf::ParagraphStyle title = f.aligned("practice", pdf::Align::center);
        title.color = f.style("title").color;
        title.size = std::max(title.size, 13.0);
        title.leading = title.size * 1.2;
        middle.emplace_back(pdf::Paragraph(sanitize(f.snap()["plan"]["name"]), title));
    }
    if (const std::string sub = subtitle_text(f); !sub.empty())
        middle.emplace_back(pdf::Paragraph(sub, f.aligned("subtitle", pdf::Align::center)));
    if (logo) {
        const double h = mm(11);
        if (logo->height > h) {
            logo->width *= h / logo->height;
            logo->height = h;
        }
        logo->align = pdf::Align::right;
    }
    const double side = 0.3 * f.content_width;
    pdf::Table t({side, f.content_width - 2 * side, side});
    t.add_row({practice_lines.empty() ? pdf::Cell() : pdf::Cell(practice_lines), middle.empty() ? pdf::Cell() : pdf::Cell(middle),
               logo ? pdf::Cell(*logo) : pdf::Cell()});
    t.align(pdf::CellRange::cell(2, 0), pdf::Align::right)
        .valign(pdf::CellRange::all(), pdf::VAlign::middle)
        .padding(pdf::CellRange::all(), {0, 0, mm(1.5), 0})
        .line_below(pdf::CellRange::row(0), 1.2, f.accent);
    return {t, pdf::Spacer(mm(2.5))};
}

}  // namespace

pdf::Story header(const Frame& f) {
    const Json& practice = f.snap()["practice"];
    const Json& b = f.cfg()["branding"];
    const std::string layout = str(b["header_layout"]);
    const pdf::Align text_align = layout == "centered" ? pdf::Align::center
                                  : layout == "letterhead" ? pdf::Align::right
                                                           : pdf::Align::left;

    std::optional<pdf::Image> logo;
    double logo_w = 0;
    if (auto prepared = prepared_logo(practice["logo_file"])) {
        const auto [w, h] = logo_draw_size(f, prepared->width, prepared->height);
        logo_w = w;
        const pdf::Align logo_align = layout == "centered" ? pdf::Align::center
                                      : layout == "letterhead" ? pdf::Align::left
                                                               : pdf::Align::right;
        logo.emplace(prepared->png, w, h, logo_align);
    }
    const double logo_col = logo ? std::min(0.46 * f.content_width, std::max(mm(34), logo_w + mm(4))) : mm(34);

    pdf::Story lines;
    const bool has_name = has_text(practice["name"]);
    const bool has_dietitian = has_text(practice["dietitian_name"]);
    if (has_name || has_dietitian) {
        lines.emplace_back(pdf::Paragraph(sanitize(has_name ? practice["name"] : practice["dietitian_name"]),
                                          f.aligned("practice", text_align)));
    }
    if (has_name && has_dietitian && practice["name"] != practice["dietitian_name"]) {
        lines.emplace_back(pdf::Paragraph(sanitize(practice["dietitian_name"]), f.aligned("tagline", text_align)));
    }
    std::vector<std::string> cred;
    for (const char* k : {"credentials", "tagline"})
        if (has_text(practice[k])) cred.push_back(sanitize(practice[k]));
    std::vector<std::string> contact;
    if (practice["contact"].is_object()) {
        for (const char* k : {"phone", "email", "address"})
            if (has_text(practice["contact"].value(k, Json()))) contact.push_back(sanitize(practice["contact"][k]));
    }
    for (const auto* group : {&cred, &contact}) {
        if (group->empty()) continue;
        std::string joined;
        for (const auto& part : *group) joined += (joined.empty() ? "" : " | ") + part;
        lines.emplace_back(pdf::Paragraph(joined, f.aligned("tagline", text_align)));
    }

    if (f.week_page) return week_header(f, lines, logo);
    const pdf::Cell logo_cell = logo ? pdf::Cell(*logo) : pdf::Cell();
    const pdf::Cell lines_cell = lines.empty() ? pdf::Cell() : pdf::Cell(lines);
    std::optional<pdf::Table> brand;
    double rule = 1.2;
    if (layout == "centered") {
        brand.emplace(std::vector<double>{f.content_width});
        brand->add_row({logo_cell}).add_row({lines_cell});
        brand->align(pdf::CellRange::all(), pdf::Align::center);
    } else if (layout == "letterhead") {
        brand.emplace(std::vector<double>{logo_col, f.content_width - logo_col});
        brand->add_row({logo_cell, lines_cell});
        brand->align(pdf::CellRange::cell(1, 0), pdf::Align::right);
        rule = 1.8;
    } else {
        brand.emplace(std::vector<double>{f.content_width - logo_col, logo_col});
        brand->add_row({lines_cell, logo_cell});
        brand->align(pdf::CellRange::cell(1, 0), pdf::Align::right);
    }
    brand->valign(pdf::CellRange::all(), pdf::VAlign::middle)
        .padding(pdf::CellRange::all(), {0, 0, mm(2), 0})
        .line_below(pdf::CellRange::row(-1), rule, f.accent);

    pdf::Story out;
    out.emplace_back(*brand);

    std::vector<std::string> parts;
    if (f.flag("branding", "show_client_subtitle")) {
        parts.push_back(sanitize(f.snap()["client"]["name"]));
        const auto n = f.snap()["days"].size();
        parts.push_back(std::to_string(n) + " day plan");
    }
    if (f.flag("branding", "show_generated_date")) parts.push_back("Prepared " + sanitize(f.snap()["generated_date"]));
    const bool title = f.flag("branding", "show_plan_title");
    if (title || !parts.empty()) {
        out.emplace_back(pdf::Spacer(mm(5)));
        if (title) out.emplace_back(pdf::Paragraph(sanitize(f.snap()["plan"]["name"]), f.style("title")));
        if (!parts.empty()) {
            std::string joined;
            for (const auto& p : parts) joined += (joined.empty() ? "" : " | ") + p;
            out.emplace_back(pdf::Paragraph(joined, f.style("subtitle")));
        }
    }
    out.emplace_back(pdf::Spacer(mm(4)));
    return out;
}

pdf::Story client_details(const Frame& f) {
    const Json& details = f.snap()["client"]["details"];
    if (!details.is_array() || details.empty()) return {};
    if (f.week_page || f.handout) {
        // One line: "Age 52 years · Gender Female · ...".
        std::vector<std::string> parts;
        for (const auto& d : details)
            parts.push_back("<b>" + sanitize(d["label"]) + "</b> " + sanitize(d["display_value"]));
        return {pdf::Paragraph(join(parts, "  \u00B7  "), f.style("subtitle")), pdf::Spacer(mm(f.handout ? 3.5 : 2.5))};
    }
    const std::size_t cols = std::min<std::size_t>(4, details.size());
    pdf::Table t(std::vector<double>(cols, f.content_width / static_cast<double>(cols)));
    std::vector<pdf::Cell> row;
    for (const auto& d : details) {
        std::string label = str(d["label"]);
        for (auto& c : label) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        pdf::Story cell;
        cell.emplace_back(pdf::Paragraph(sanitize(label), f.style("detail_label")));
        cell.emplace_back(pdf::Paragraph(sanitize(d["display_value"]), f.style("detail_value")));
        row.emplace_back(std::move(cell));
        if (row.size() == cols) {
            t.add_row(std::move(row));
            row.clear();
        }
    }
    if (!row.empty()) {
        row.resize(cols);
        t.add_row(std::move(row));
    }
    t.background(pdf::CellRange::all(), f.surface(0.94))
        .box(0.5, f.accent.tinted(0.62))
        .grid(0.35, f.accent.tinted(0.72))
        .valign(pdf::CellRange::all(), pdf::VAlign::top)
        .padding(pdf::CellRange::all(), pdf::Padding::symmetric(mm(3), mm(2.2)));
    return {t, pdf::Spacer(mm(5))};
}

pdf::Story closing(const Frame& f) {
    const Json& p = f.snap()["practice"];
    pdf::Story note;
    if (has_text(p["disclaimer"])) {
        // The week page keeps its closing to the strip under the grid.
        if (f.week_page) {
            note.emplace_back(pdf::Paragraph("<b>Important note:</b> " + sanitize(p["disclaimer"]), f.style("small")));
        } else {
            note.emplace_back(pdf::Paragraph("Important note", f.style("section")));
            note.emplace_back(pdf::Paragraph(sanitize(p["disclaimer"]), f.style("small")));
        }
    }
    pdf::Story sig;
    if (has_text(p["signature_label"])) {
        sig.emplace_back(pdf::Paragraph(std::string(28, '_'), f.style("signature")));
        sig.emplace_back(pdf::Paragraph(sanitize(p["signature_label"]), f.style("signature")));
    }
    if (has_text(p["prepared_by"])) {
        sig.emplace_back(pdf::Paragraph("Prepared by " + sanitize(p["prepared_by"]), f.style("signature")));
    }
    if (note.empty() && sig.empty()) return {};
    const double sig_w = sig.empty() ? 0 : mm(62);
    std::vector<double> widths{f.content_width - sig_w};
    if (!sig.empty()) widths.push_back(sig_w);
    pdf::Table t(widths);
    std::vector<pdf::Cell> row{note.empty() ? pdf::Cell() : pdf::Cell(note)};
    if (!sig.empty()) row.emplace_back(sig);
    t.add_row(std::move(row));
    t.valign(pdf::CellRange::all(), pdf::VAlign::bottom).padding(pdf::CellRange::all(), {0, 0, 0, 0});
    if (!sig.empty()) t.padding(pdf::CellRange::cell(0, 0), {0, mm(4), 0, 0});
    return {pdf::Spacer(mm(f.week_page ? 1 : 4)), pdf::KeepTogether({t})};
}

void draw_footer(pdf::Canvas& c, const Frame& f) {
    const double w = c.width();
    const double h = c.height();
    const Json& name = f.snap()["practice"]["name"];
    if (f.flag("branding", "show_watermark")) {
        const std::string mark = has_text(name) ? canvas_text(name.get<std::string>()) : "Quorvina";
        c.rotated_text(w / 2, h / 2, mark, pdf::standard_font("Helvetica-Bold", 34), WATERMARK, 35, 0.16);
    }
    c.line(f.side_margin, h - mm(12), w - f.side_margin, h - mm(12), 0.5, f.accent.tinted(0.6));
    const pdf::Font font = pdf::standard_font("Helvetica", f.week_page ? MIN_WEEK_TEXT : 7);
    const double y = h - mm(9);
    if (f.flag("branding", "show_confidential_label")) {
        c.text(f.side_margin, y, "Confidential - for the named client only", font, MUTED, pdf::Align::left);
    }
    if (has_text(name)) c.text(w / 2, y, canvas_text(name.get<std::string>()), font, MUTED, pdf::Align::center);
    if (f.flag("branding", "show_page_numbers")) {
        c.text(w - f.side_margin, y, "Page " + std::to_string(c.page_number()), font, MUTED, pdf::Align::right);
    }
}

std::string build(const Frame& f, const pdf::Story& story, std::string_view layout_label) {
    pdf::Document doc;
    doc.orientation = f.orientation;
    doc.margins = {mm(12), f.side_margin, mm(17), f.side_margin};
    const Json& plan_name = f.snap()["plan"]["name"];
    const Json& practice_name = f.snap()["practice"]["name"];
    doc.metadata.title = has_text(plan_name) ? plan_name.get<std::string>() : "Diet Plan";
    doc.metadata.author = has_text(practice_name) ? practice_name.get<std::string>() : "Quorvina";
    doc.metadata.subject = "Diet plan - " + std::string(layout_label);
    doc.metadata.creator = "Quorvina";
    doc.on_page = [&f](pdf::Canvas& c) { draw_footer(c, f); };
    return doc.build(story);
}

}  // namespace export_pdf_frame
