#pragma once
// A small flowable layout engine over cairo's PDF surface and Pango.
//
// Callers describe a document as a list of flowables (paragraphs, spacers, images, tables,
// keep-together groups and page breaks) and call Document::build, which flows them into A4
// frames and returns the PDF bytes. All lengths are points (1/72 inch); mm() converts.
// Page coordinates have their origin at the top-left corner of the page, y growing downwards.
//
// The flowable types are plain values: building a document never changes them, so a story
// can be built more than once and from several threads (one build per thread at a time).

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pdf {

constexpr double mm(double millimetres) { return millimetres * 72.0 / 25.4; }

inline constexpr double A4_SHORT_SIDE = mm(210);
inline constexpr double A4_LONG_SIDE = mm(297);

// Raised when cairo cannot produce the document, or when the layout cannot make progress
// (which would be a bug of this engine, reported instead of looping).
class PdfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Color {
    double r = 0, g = 0, b = 0;  // each 0 to 1

    // "#rrggbb" or "#rgb" (the # is optional). from_hex throws std::invalid_argument on
    // anything else; parse_hex returns std::nullopt instead.
    static Color from_hex(std::string_view hex);
    static std::optional<Color> parse_hex(std::string_view hex) noexcept;

    // Moves every channel towards white by amount (0 keeps the colour, 1 gives white).
    Color tinted(double amount) const;
    // "#rrggbb", lower case.
    std::string hex() const;

    friend bool operator==(const Color&, const Color&) = default;
};

inline constexpr Color BLACK{0, 0, 0};
inline constexpr Color WHITE{1, 1, 1};

enum class Align { left, center, right, justify };
enum class VAlign { top, middle, bottom };
enum class Orientation { portrait, landscape };

// "Helvetica" and "Times" (also "Times-Roman", "Courier") resolve to the metric-compatible
// URW faces; any other family name goes to fontconfig as it is. Characters the face lacks
// (Devanagari, for example) are drawn from a fallback font that has them.
struct Font {
    std::string family = "Helvetica";
    bool bold = false;
    bool italic = false;
    double size = 10;
};

// One of the standard PDF font names ("Helvetica-Bold", "Times-Roman", "Helvetica-Oblique",
// "Times-BoldItalic", "Courier", ...) as a Font of the given size.
// Throws std::invalid_argument for a name that is not a standard font.
Font standard_font(std::string_view pdf_name, double size);

struct ParagraphStyle {
    std::string name;
    std::string family = "Helvetica";
    bool bold = false;
    bool italic = false;
    double size = 10;
    double leading = 12;  // distance between baselines; a paragraph is lines × leading tall
    Color color = BLACK;
    Align align = Align::left;
    double space_before = 0;  // dropped at the top of a page
    double space_after = 0;
    bool keep_with_next = false;  // never end a page between this paragraph and the next flowable

    Font font() const { return Font{family, bold, italic, size}; }
};

// Paragraph styles by name, so renderers can build one sheet and look styles up.
class StyleSheet {
public:
    // Adds the style under its name, replacing a style of the same name.
    void add(ParagraphStyle style);
    bool contains(std::string_view name) const;
    // Throws std::out_of_range naming the style when there is none of that name.
    const ParagraphStyle& operator[](std::string_view name) const;

private:
    std::map<std::string, ParagraphStyle, std::less<>> styles_;
};

// Escapes & < > " ' so that text can be placed into paragraph markup unchanged.
std::string escape(std::string_view text);

struct Paragraph;
struct Spacer;
struct Image;
struct KeepTogether;
struct PageBreak;
struct CondPageBreak;
struct NextPageOrientation;
struct Drawing;
class Table;
class Canvas;

namespace detail {
struct FlowableData;
class TableResolver;
}  // namespace detail

// Any of the flowable types, held by value (cheap to copy: the content is shared and immutable).
class Flowable {
public:
    Flowable(Paragraph paragraph);
    Flowable(Spacer spacer);
    Flowable(Image image);
    Flowable(Table table);
    Flowable(KeepTogether group);
    Flowable(PageBreak page_break);
    Flowable(CondPageBreak page_break);
    Flowable(NextPageOrientation orientation);
    Flowable(Drawing drawing);

    const detail::FlowableData& data() const { return *data_; }

private:
    std::shared_ptr<const detail::FlowableData> data_;
};

using Story = std::vector<Flowable>;

// Text with inline markup: <b>, <i>, <font color="#rrggbb">, <br/>, and the entities
// &amp; &lt; &gt; &quot; &#39;. Anything else is text: the caller escapes values (escape())
// before placing them into markup. Runs of white space collapse to one space, as in HTML.
struct Paragraph {
    std::string markup;
    ParagraphStyle style;

    Paragraph(std::string markup, ParagraphStyle style)
        : markup(std::move(markup)), style(std::move(style)) {}
};

struct Spacer {
    double height = 0;

    explicit Spacer(double height) : height(height) {}
};

// PNG bytes drawn at width × height points. A non-positive width or height is taken from the
// other one and the image's aspect ratio (both non-positive: one pixel per point). Bytes that
// are not a readable PNG, or an image of zero size, draw nothing and take no space.
struct Image {
    std::string png;
    double width = 0;
    double height = 0;
    Align align = Align::left;  // placement in the frame; in a table cell the cell's alignment rules

    Image(std::string png, double width, double height, Align align = Align::left)
        : png(std::move(png)), width(width), height(height), align(align) {}
};

// Flowables kept on one page: when they do not fit in the space left, they move to the next
// page; when they are taller than a whole page they simply flow.
struct KeepTogether {
    Story content;

    explicit KeepTogether(Story content) : content(std::move(content)) {}
};

// Ends the current page (nothing happens on a page that has nothing on it yet). With an
// orientation, that page and the ones after it take the orientation.
struct PageBreak {
    std::optional<Orientation> orientation;
};

// Ends the current page when less than height points are left on it.
struct CondPageBreak {
    double height = 0;
};

// Pages started after this point take the orientation; the current page is left as it is.
struct NextPageOrientation {
    Orientation orientation = Orientation::portrait;
};

// A box of width × height points drawn by the caller, for bars and marks that are not text.
// draw receives the page canvas and the box's top-left corner.
struct Drawing {
    double width = 0;
    double height = 0;
    std::function<void(Canvas&, double x, double y)> draw;
};

struct Padding {
    double top = 3, right = 6, bottom = 3, left = 6;

    static Padding all(double p) { return {p, p, p, p}; }
    static Padding symmetric(double horizontal, double vertical) {
        return {vertical, horizontal, vertical, horizontal};
    }
};

// Cells from (col0, row0) to (col1, row1), both corners included. Negative indices count
// from the end (-1 is the last column or row), resolved when the document is built.
struct CellRange {
    int col0 = 0, row0 = 0, col1 = -1, row1 = -1;

    static CellRange all() { return {}; }
    static CellRange cell(int col, int row) { return {col, row, col, row}; }
    static CellRange row(int row) { return {0, row, -1, row}; }
    static CellRange rows(int first, int last) { return {0, first, -1, last}; }
    static CellRange column(int col) { return {col, 0, col, -1}; }
};

// The content of one table cell: markup text (drawn in the table's text style with the
// cell's alignment) or a list of flowables stacked top to bottom.
class Cell {
public:
    Cell() = default;
    Cell(std::string markup) : text_(std::move(markup)) {}
    Cell(const char* markup) : text_(markup) {}
    Cell(Story content) : content_(std::move(content)) {}
    template <typename T>
        requires std::constructible_from<Flowable, T> &&
                 (!std::convertible_to<T, std::string>) && (!std::same_as<std::decay_t<T>, Cell>)
    Cell(T flowable) : content_{Flowable(std::move(flowable))} {}

    const std::optional<std::string>& text() const { return text_; }
    const Story& content() const { return content_; }

private:
    std::optional<std::string> text_;
    Story content_;
};

// A grid of cells with fixed column widths. Style commands apply to cell ranges in the
// order they were given (a later command wins) and may be given before the rows exist.
//
// Page breaking: the first repeat_rows rows are drawn again at the top of every page the
// table continues on. The table breaks between rows; a row that does not fit in the space
// left moves to the next page, unless split_inside_rows(true), in which case it is split
// inside to use that space. A row taller than a whole page is always split inside. Rows
// joined by a row span stay together.
class Table {
public:
    explicit Table(std::vector<double> column_widths);

    // Appends a row; missing cells at the end are empty.
    // Throws std::invalid_argument when there are more cells than columns.
    Table& add_row(std::vector<Cell> cells);
    Table& repeat_rows(int count);
    // What the single repeated row shows on the pages the table continues on ("Day 2
    // (continued)"), in that row's styles; without it the row repeats as it is.
    Table& continued_header(std::vector<Cell> cells);
    // A break never leaves fewer than this many body rows of the table on either page (a page
    // holding only the start of a short table moves it whole to the next page).
    Table& min_rows_at_break(int rows);
    // Joins the range into one cell holding the content of its top-left cell.
    Table& span(CellRange range);
    Table& background(CellRange range, Color color);
    Table& padding(CellRange range, Padding padding);
    Table& valign(CellRange range, VAlign valign);
    // Alignment of text cells, and horizontal placement of flowables narrower than the cell
    // (a Paragraph always takes the cell's width and keeps its own style's alignment).
    Table& align(CellRange range, Align align);
    // Rectangle around the table (around each piece when it breaks across pages).
    Table& box(double width, Color color);
    // Lines between all cells, not through spanned cells.
    Table& grid(double width, Color color);
    Table& line_below(CellRange range, double width, Color color);
    Table& min_row_height(int row, double height);
    // Style of text cells (default Helvetica 10/12).
    Table& text_style(ParagraphStyle style);
    Table& split_inside_rows(bool allow);
    // Placement in the frame when the table is narrower (or wider) than it; centred by default.
    Table& position(Align align);

    std::size_t column_count() const { return widths_.size(); }
    std::size_t row_count() const { return rows_.size(); }
    double width() const;

private:
    friend class detail::TableResolver;

    enum class Op { span, background, padding, valign, align, line_below };
    struct Command {
        Op op;
        CellRange range;
        Color color;
        Padding padding;
        VAlign valign = VAlign::top;
        Align align = Align::left;
        double width = 0;
    };
    struct Rule {
        double width;
        Color color;
    };

    std::vector<double> widths_;
    std::vector<std::vector<Cell>> rows_;
    std::vector<Command> commands_;
    std::vector<std::pair<int, double>> min_heights_;
    std::optional<Rule> box_, grid_;
    ParagraphStyle text_style_;
    int repeat_rows_ = 0;
    std::optional<std::vector<Cell>> continued_header_;
    int min_rows_at_break_ = 1;
    bool split_inside_rows_ = false;
    Align position_ = Align::center;
};

struct Margins {
    double top = mm(15), right = mm(15), bottom = mm(15), left = mm(15);

    static Margins all(double m) { return {m, m, m, m}; }
};

struct Metadata {
    std::string title, author, subject, creator, keywords;
};

namespace detail {
struct PageState;
}

// Drawing surface of the current page, handed to page callbacks and to Drawing flowables.
// Coordinates are points from the page's top-left corner. Text is plain (no markup).
class Canvas {
public:
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    double width() const;
    double height() const;
    int page_number() const;  // from 1
    Orientation orientation() const;
    const Margins& margins() const;

    void line(double x0, double y0, double x1, double y1, double width, Color color,
              double opacity = 1.0);
    void fill_rect(double x, double y, double w, double h, Color color, double opacity = 1.0);
    void stroke_rect(double x, double y, double w, double h, double line_width, Color color);
    // One line of text with its baseline at y: x is its left end, centre or right end by align.
    void text(double x, double y, std::string_view text, const Font& font, Color color,
              Align align = Align::left, double opacity = 1.0);
    // Text centred on (cx, cy), turned by degrees counter-clockwise as seen on the page.
    void rotated_text(double cx, double cy, std::string_view text, const Font& font, Color color,
                      double degrees, double opacity = 1.0);
    double text_width(std::string_view text, const Font& font);
    // Draws a paragraph with its top-left corner at (x, y), wrapped to width; returns its height.
    double paragraph(const Paragraph& paragraph, double x, double y, double width);

private:
    friend struct detail::PageState;
    explicit Canvas(detail::PageState& state) : state_(state) {}
    detail::PageState& state_;
};

using PageCallback = std::function<void(Canvas&)>;

// The document frame: page orientation, margins (the same on every page, whatever its
// orientation), metadata and page callbacks. Page content streams are always compressed.
struct Document {
    Orientation orientation = Orientation::portrait;  // of the first page
    Margins margins;
    Metadata metadata;
    PageCallback on_page;             // after each page's content: footers, lines, watermarks
    PageCallback on_page_background;  // before each page's content

    static double page_width(Orientation o) {
        return o == Orientation::portrait ? A4_SHORT_SIDE : A4_LONG_SIDE;
    }
    static double page_height(Orientation o) {
        return o == Orientation::portrait ? A4_LONG_SIDE : A4_SHORT_SIDE;
    }
    double content_width(Orientation o) const { return page_width(o) - margins.left - margins.right; }
    double content_height(Orientation o) const {
        return page_height(o) - margins.top - margins.bottom;
    }

    // Flows the story into pages and returns the PDF bytes. An empty story gives one page
    // with only what the callbacks draw. Throws PdfError when cairo fails; an exception
    // thrown by a callback propagates.
    std::string build(const Story& story) const;
};

}  // namespace pdf
