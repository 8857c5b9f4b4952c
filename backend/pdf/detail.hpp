#pragma once
// Internals of the PDF layer: markup parsing, the measured boxes the frame loop places, and
// the per-build drawing context. Not for use outside backend/pdf and its tests.

#include "pdf/pdf.hpp"

#include <pango/pangocairo.h>

#include <unordered_map>
#include <utility>
#include <variant>

namespace pdf::detail {

struct FlowableData {
    std::variant<Paragraph, Spacer, Image, Table, KeepTogether, PageBreak, CondPageBreak,
                 NextPageOrientation, Drawing>
        value;
};

// ---- inline markup ----

struct TextRun {
    std::size_t start = 0, end = 0;  // byte range in ParsedText::text
    bool bold = false;
    bool italic = false;
    std::optional<Color> color;
};

struct ParsedText {
    std::string text;            // UTF-8, <br/> as '\n'
    std::vector<TextRun> runs;   // cover text, in order, adjacent runs differ
};

ParsedText parse_markup(std::string_view markup);

// Pango family name for one of our family names ("Helvetica" -> "Nimbus Sans").
std::string pango_family(std::string_view family);

// ---- drawing context of one build ----

struct ParsedParagraph;
struct LaidOut;

class Context {
public:
    explicit Context(cairo_t* cr);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    cairo_t* cr() const { return cr_; }
    PangoContext* pango() const { return pango_; }
    // Cached for the build; owned by the context.
    const PangoFontDescription* font(const Font& font);

    Canvas* canvas = nullptr;  // the current page, for Drawing flowables

    // Documents repeat themselves (header rows on every page, the same food on several
    // days, the same totals line), and shaping text is most of the cost of a build, so a
    // paragraph with the same markup and style is parsed once and, for each width it is
    // wrapped to, laid out once; the boxes share the result.
    std::shared_ptr<const ParsedParagraph> parsed(const Paragraph& paragraph);
    std::shared_ptr<const LaidOut> laid_out(const std::shared_ptr<const ParsedParagraph>& p, std::size_t from,
                                            double width);

private:
    struct LayoutKey {
        const ParsedParagraph* paragraph;
        std::size_t from;
        double width;
        friend bool operator==(const LayoutKey&, const LayoutKey&) = default;
    };
    struct LayoutKeyHash {
        std::size_t operator()(const LayoutKey& k) const noexcept;
    };

    cairo_t* cr_;
    PangoContext* pango_;
    std::unordered_map<std::string, PangoFontDescription*> fonts_;
    std::unordered_map<std::string, std::shared_ptr<const ParsedParagraph>> paragraphs_;
    std::unordered_map<LayoutKey, std::shared_ptr<const LaidOut>, LayoutKeyHash> layouts_;
};

// ---- boxes: flowables measured for a width ----

class Box;
using BoxPtr = std::shared_ptr<Box>;
using BoxSplit = std::pair<BoxPtr, BoxPtr>;  // (part that fits, rest)

class Box {
public:
    virtual ~Box() = default;
    // Measures for the available width and returns the height. Cheap when repeated.
    virtual double wrap(Context& ctx, double avail_width) = 0;
    // Width after wrap (for placement of boxes narrower than their frame or cell).
    virtual double width() const = 0;
    virtual void draw(Context& ctx, double x, double y) const = 0;
    // Splits into a first part no taller than avail_height and the rest. Returns nullopt when
    // no useful split exists. With force, the first part must hold something (at least one
    // line, row or flowable) even if it is taller than avail_height: that is how the frame
    // loop makes progress with content taller than a page.
    virtual std::optional<BoxSplit> split(Context& ctx, double avail_width, double avail_height,
                                          bool force) {
        return std::nullopt;
    }
    virtual double space_before() const { return 0; }
    virtual double space_after() const { return 0; }
    virtual Align placement() const { return Align::left; }
    virtual bool is_spacer() const { return false; }
};

// Control flowables handled by the frame loop itself.
struct PageBreakBox final : Box {
    std::optional<Orientation> orientation;
    bool conditional = false;
    double min_space = 0;
    bool orientation_only = false;
    double wrap(Context&, double) override { return 0; }
    double width() const override { return 0; }
    void draw(Context&, double, double) const override {}
};

struct KeepBox final : Box {
    std::vector<BoxPtr> children;
    double wrap(Context&, double) override { return 0; }
    double width() const override { return 0; }
    void draw(Context&, double, double) const override {}
};

// A story as boxes for the frame loop: control boxes kept, keep_with_next runs grouped.
std::vector<BoxPtr> make_boxes(Context& ctx, const Story& story);
// A story as the content of a table cell: keep-together groups dissolved, controls dropped.
std::vector<BoxPtr> make_cell_boxes(Context& ctx, const Story& story);

BoxPtr make_paragraph_box(Context& ctx, const Paragraph& paragraph);
BoxPtr make_table_box(Context& ctx, const Table& table);

// A vertical stack of boxes inside a cell: the first box's space before and the last one's
// space after do not count.
double stack_height(Context& ctx, const std::vector<BoxPtr>& boxes, double width);
void draw_stack(Context& ctx, const std::vector<BoxPtr>& boxes, double x, double y, double width,
                Align align);
// Splits a stack for avail_height (see Box::split); rest is empty when everything fits.
std::optional<std::pair<std::vector<BoxPtr>, std::vector<BoxPtr>>> split_stack(
    Context& ctx, const std::vector<BoxPtr>& boxes, double width, double avail_height, bool force);

// Fits within this much of a point count as fitting: sums of lengths drift.
inline constexpr double FIT_TOLERANCE = 0.01;

// ---- pages ----

struct PageState {
    Context& ctx;
    double width = 0, height = 0;
    int number = 0;
    Orientation orientation = Orientation::portrait;
    Margins margins;
    Canvas canvas{*this};

    PageState(Context& c) : ctx(c) {}
};

class TableResolver;  // defined in table.cpp

}  // namespace pdf::detail
