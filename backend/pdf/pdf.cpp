#include "pdf/pdf.hpp"

#include "pdf/detail.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace pdf {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<Color> Color::parse_hex(std::string_view hex) noexcept {
    if (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
    if (hex.size() != 6 && hex.size() != 3) return std::nullopt;
    int v[6];
    for (std::size_t i = 0; i < hex.size(); ++i) {
        v[i] = hex_digit(hex[i]);
        if (v[i] < 0) return std::nullopt;
    }
    if (hex.size() == 3) {
        return Color{v[0] * 17 / 255.0, v[1] * 17 / 255.0, v[2] * 17 / 255.0};
    }
    return Color{(v[0] * 16 + v[1]) / 255.0, (v[2] * 16 + v[3]) / 255.0, (v[4] * 16 + v[5]) / 255.0};
}

Color Color::from_hex(std::string_view hex) {
    if (auto c = parse_hex(hex)) return *c;
    throw std::invalid_argument("not a #rrggbb colour: " + std::string(hex));
}

Color Color::tinted(double amount) const {
    const double a = std::clamp(amount, 0.0, 1.0);
    return {r + (1 - r) * a, g + (1 - g) * a, b + (1 - b) * a};
}

std::string Color::hex() const {
    auto channel = [](double c) { return static_cast<int>(std::lround(std::clamp(c, 0.0, 1.0) * 255)); };
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", channel(r), channel(g), channel(b));
    return buf;
}

Font standard_font(std::string_view name, double size) {
    struct Entry {
        std::string_view name, family;
        bool bold, italic;
    };
    static constexpr Entry FONTS[] = {
        {"Helvetica", "Helvetica", false, false},
        {"Helvetica-Bold", "Helvetica", true, false},
        {"Helvetica-Oblique", "Helvetica", false, true},
        {"Helvetica-BoldOblique", "Helvetica", true, true},
        {"Times-Roman", "Times", false, false},
        {"Times-Bold", "Times", true, false},
        {"Times-Italic", "Times", false, true},
        {"Times-BoldItalic", "Times", true, true},
        {"Courier", "Courier", false, false},
        {"Courier-Bold", "Courier", true, false},
        {"Courier-Oblique", "Courier", false, true},
        {"Courier-BoldOblique", "Courier", true, true},
    };
    for (const auto& f : FONTS) {
        if (iequals(f.name, name)) return Font{std::string(f.family), f.bold, f.italic, size};
    }
    throw std::invalid_argument("not a standard PDF font: " + std::string(name));
}

void StyleSheet::add(ParagraphStyle style) {
    auto name = style.name;
    styles_.insert_or_assign(std::move(name), std::move(style));
}

bool StyleSheet::contains(std::string_view name) const { return styles_.find(name) != styles_.end(); }

const ParagraphStyle& StyleSheet::operator[](std::string_view name) const {
    auto it = styles_.find(name);
    if (it == styles_.end()) throw std::out_of_range("unknown paragraph style: " + std::string(name));
    return it->second;
}

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

template <typename T>
static std::shared_ptr<const detail::FlowableData> hold(T&& value) {
    return std::make_shared<const detail::FlowableData>(detail::FlowableData{std::forward<T>(value)});
}

Flowable::Flowable(Paragraph p) : data_(hold(std::move(p))) {}
Flowable::Flowable(Spacer s) : data_(hold(std::move(s))) {}
Flowable::Flowable(Image i) : data_(hold(std::move(i))) {}
Flowable::Flowable(Table t) : data_(hold(std::move(t))) {}
Flowable::Flowable(KeepTogether k) : data_(hold(std::move(k))) {}
Flowable::Flowable(PageBreak b) : data_(hold(std::move(b))) {}
Flowable::Flowable(CondPageBreak b) : data_(hold(std::move(b))) {}
Flowable::Flowable(NextPageOrientation o) : data_(hold(std::move(o))) {}
Flowable::Flowable(Drawing d) : data_(hold(std::move(d))) {}

Table::Table(std::vector<double> column_widths) : widths_(std::move(column_widths)) {
    text_style_.name = "table_text";
}

Table& Table::add_row(std::vector<Cell> cells) {
    if (cells.size() > widths_.size()) {
        throw std::invalid_argument("table row has " + std::to_string(cells.size()) +
                                    " cells for " + std::to_string(widths_.size()) + " columns");
    }
    cells.resize(widths_.size());
    rows_.push_back(std::move(cells));
    return *this;
}

Table& Table::repeat_rows(int count) {
    repeat_rows_ = std::max(0, count);
    return *this;
}

Table& Table::continued_header(std::vector<Cell> cells) {
    if (cells.size() > widths_.size()) throw std::invalid_argument("table row has more cells than columns");
    cells.resize(widths_.size());
    continued_header_ = std::move(cells);
    return *this;
}

Table& Table::min_rows_at_break(int rows) {
    min_rows_at_break_ = std::max(1, rows);
    return *this;
}

Table& Table::span(CellRange range) {
    commands_.push_back({Op::span, range, {}, {}, {}, {}, 0});
    return *this;
}

Table& Table::background(CellRange range, Color color) {
    commands_.push_back({Op::background, range, color, {}, {}, {}, 0});
    return *this;
}

Table& Table::padding(CellRange range, Padding padding) {
    commands_.push_back({Op::padding, range, {}, padding, {}, {}, 0});
    return *this;
}

Table& Table::valign(CellRange range, VAlign valign) {
    commands_.push_back({Op::valign, range, {}, {}, valign, {}, 0});
    return *this;
}

Table& Table::align(CellRange range, Align align) {
    commands_.push_back({Op::align, range, {}, {}, {}, align, 0});
    return *this;
}

Table& Table::box(double width, Color color) {
    box_ = Rule{width, color};
    return *this;
}

Table& Table::grid(double width, Color color) {
    grid_ = Rule{width, color};
    return *this;
}

Table& Table::line_below(CellRange range, double width, Color color) {
    commands_.push_back({Op::line_below, range, color, {}, {}, {}, width});
    return *this;
}

Table& Table::min_row_height(int row, double height) {
    min_heights_.emplace_back(row, height);
    return *this;
}

Table& Table::text_style(ParagraphStyle style) {
    text_style_ = std::move(style);
    return *this;
}

Table& Table::split_inside_rows(bool allow) {
    split_inside_rows_ = allow;
    return *this;
}

Table& Table::position(Align align) {
    position_ = align;
    return *this;
}

double Table::width() const {
    double w = 0;
    for (double c : widths_) w += std::max(0.0, c);
    return w;
}

}  // namespace pdf
