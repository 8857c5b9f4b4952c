// The frame loop: flows boxes down the pages, breaking and splitting them, and the page
// canvas handed to callbacks.

#include "pdf/detail.hpp"

#include <cairo-pdf.h>

#include <cmath>
#include <deque>
#include <memory>
#include <numbers>

namespace pdf {

// ---- canvas ----

double Canvas::width() const { return state_.width; }
double Canvas::height() const { return state_.height; }
int Canvas::page_number() const { return state_.number; }
Orientation Canvas::orientation() const { return state_.orientation; }
const Margins& Canvas::margins() const { return state_.margins; }

namespace {

void source(cairo_t* cr, const Color& c, double opacity) {
    if (opacity >= 1.0) cairo_set_source_rgb(cr, c.r, c.g, c.b);
    else cairo_set_source_rgba(cr, c.r, c.g, c.b, std::max(0.0, opacity));
}

struct LayoutRef {
    PangoLayout* p;
    explicit LayoutRef(PangoLayout* l) : p(l) {}
    ~LayoutRef() { g_object_unref(p); }
    LayoutRef(const LayoutRef&) = delete;
    LayoutRef& operator=(const LayoutRef&) = delete;
};

void set_plain_text(detail::Context& ctx, PangoLayout* layout, std::string_view text, const Font& font) {
    pango_layout_set_font_description(layout, ctx.font(font));
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    } else {
        gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        pango_layout_set_text(layout, valid, -1);
        g_free(valid);
    }
}

}  // namespace

void Canvas::line(double x0, double y0, double x1, double y1, double width, Color color, double opacity) {
    cairo_t* cr = state_.ctx.cr();
    cairo_save(cr);
    source(cr, color, opacity);
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_stroke(cr);
    cairo_restore(cr);
}

void Canvas::fill_rect(double x, double y, double w, double h, Color color, double opacity) {
    cairo_t* cr = state_.ctx.cr();
    cairo_save(cr);
    source(cr, color, opacity);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
    cairo_restore(cr);
}

void Canvas::stroke_rect(double x, double y, double w, double h, double line_width, Color color) {
    cairo_t* cr = state_.ctx.cr();
    cairo_save(cr);
    source(cr, color, 1.0);
    cairo_set_line_width(cr, line_width);
    cairo_rectangle(cr, x, y, w, h);
    cairo_stroke(cr);
    cairo_restore(cr);
}

void Canvas::text(double x, double y, std::string_view text, const Font& font, Color color, Align align,
                  double opacity) {
    if (text.empty()) return;
    auto& ctx = state_.ctx;
    LayoutRef layout(pango_layout_new(ctx.pango()));
    set_plain_text(ctx, layout.p, text, font);
    PangoRectangle logical;
    pango_layout_get_extents(layout.p, nullptr, &logical);
    const double w = static_cast<double>(logical.width) / PANGO_SCALE;
    double left = x;
    if (align == Align::center) left -= w / 2;
    else if (align == Align::right) left -= w;
    cairo_t* cr = ctx.cr();
    cairo_save(cr);
    source(cr, color, opacity);
    cairo_move_to(cr, left, y - static_cast<double>(pango_layout_get_baseline(layout.p)) / PANGO_SCALE);
    pango_cairo_show_layout(cr, layout.p);
    cairo_restore(cr);
}

void Canvas::rotated_text(double cx, double cy, std::string_view text, const Font& font, Color color,
                          double degrees, double opacity) {
    if (text.empty()) return;
    auto& ctx = state_.ctx;
    cairo_t* cr = ctx.cr();
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_rotate(cr, -degrees * std::numbers::pi / 180.0);
    // A layout of its own, made under the rotation: the shared context must keep the page's
    // plain transform, or every paragraph measured with it would be laid out again.
    LayoutRef layout(pango_cairo_create_layout(cr));
    pango_context_set_round_glyph_positions(pango_layout_get_context(layout.p), FALSE);
    set_plain_text(ctx, layout.p, text, font);
    PangoRectangle logical;
    pango_layout_get_extents(layout.p, nullptr, &logical);
    source(cr, color, opacity);
    cairo_move_to(cr, -static_cast<double>(logical.width) / PANGO_SCALE / 2,
                  -static_cast<double>(logical.height) / PANGO_SCALE / 2);
    pango_cairo_show_layout(cr, layout.p);
    cairo_restore(cr);
}

double Canvas::text_width(std::string_view text, const Font& font) {
    if (text.empty()) return 0;
    LayoutRef layout(pango_layout_new(state_.ctx.pango()));
    set_plain_text(state_.ctx, layout.p, text, font);
    PangoRectangle logical;
    pango_layout_get_extents(layout.p, nullptr, &logical);
    return static_cast<double>(logical.width) / PANGO_SCALE;
}

double Canvas::paragraph(const Paragraph& paragraph, double x, double y, double width) {
    auto box = detail::make_paragraph_box(state_.ctx, paragraph);
    const double h = box->wrap(state_.ctx, width);
    box->draw(state_.ctx, x, y);
    return h;
}

namespace {

using detail::BoxPtr;

// A story that still has not finished after this many pages is not making progress.
constexpr int MAX_PAGES = 10000;

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

class Flow {
public:
    Flow(const Document& doc, detail::Context& ctx, cairo_surface_t* surface)
        : doc_(doc), ctx_(ctx), surface_(surface), page_(ctx), next_orientation_(doc.orientation) {}

    void run(std::vector<BoxPtr> boxes) {
        std::deque<BoxPtr> queue(boxes.begin(), boxes.end());
        while (!queue.empty()) {
            BoxPtr box = queue.front();
            if (auto* pb = dynamic_cast<detail::PageBreakBox*>(box.get())) {
                queue.pop_front();
                if (pb->conditional) {
                    if (open_ && !at_top_ && remaining() < pb->min_space) close_page();
                    continue;
                }
                if (pb->orientation) next_orientation_ = *pb->orientation;
                if (!pb->orientation_only && open_) close_page();
                continue;
            }
            if (auto* keep = dynamic_cast<detail::KeepBox*>(box.get())) {
                queue.pop_front();
                place_group(*keep, queue);
                continue;
            }

            const double width = frame_width();
            const double h = box->wrap(ctx_, width);
            if (h <= 0 && box->space_before() <= 0 && box->space_after() <= 0) {
                // Nothing to place (an unreadable image, an empty paragraph): never start a page for it.
                queue.pop_front();
                if (open_) draw(*box, 0);
                continue;
            }
            open_page();
            const double before = at_top_ ? 0 : box->space_before();
            const double avail = remaining() - before;
            if (h <= avail + detail::FIT_TOLERANCE) {
                queue.pop_front();
                place(*box, before, h);
                continue;
            }
            if (box->is_spacer()) {
                // Space that does not fit is the page break itself.
                queue.pop_front();
                close_page();
                continue;
            }
            const bool force = at_top_;
            auto parts = box->split(ctx_, width, avail, force);
            if (parts && parts->first) {
                queue.pop_front();
                place(*parts->first, before, parts->first->wrap(ctx_, width));
                if (parts->second) {
                    queue.push_front(parts->second);
                    close_page();
                }
                continue;
            }
            if (force) {
                // Taller than the page and cannot split: draw it and let it overflow.
                queue.pop_front();
                place(*box, before, h);
                continue;
            }
            close_page();
        }
        if (!open_ && page_.number == 0) open_page();
        if (open_) close_page();
    }

private:
    double frame_width() const {
        const auto o = open_ ? page_.orientation : next_orientation_;
        return doc_.content_width(o);
    }
    double remaining() const { return frame_bottom_ - y_; }

    void open_page() {
        if (open_) return;
        if (page_.number >= MAX_PAGES) throw PdfError("layout made no progress after " + std::to_string(MAX_PAGES) + " pages");
        page_.orientation = next_orientation_;
        page_.width = Document::page_width(page_.orientation);
        page_.height = Document::page_height(page_.orientation);
        page_.margins = doc_.margins;
        ++page_.number;
        cairo_pdf_surface_set_size(surface_, page_.width, page_.height);
        y_ = doc_.margins.top;
        frame_bottom_ = page_.height - doc_.margins.bottom;
        at_top_ = true;
        open_ = true;
        ctx_.canvas = &page_.canvas;
        callback(doc_.on_page_background);
    }

    void close_page() {
        if (!open_) return;
        callback(doc_.on_page);
        cairo_show_page(ctx_.cr());
        open_ = false;
        ctx_.canvas = nullptr;
    }

    void callback(const PageCallback& cb) {
        if (!cb) return;
        cairo_t* cr = ctx_.cr();
        cairo_save(cr);
        cb(page_.canvas);
        cairo_restore(cr);
    }

    void draw(const detail::Box& box, double h) {
        const double width = frame_width();
        double x = doc_.margins.left;
        const double slack = width - box.width();
        if (box.placement() == Align::center) x += slack / 2;
        else if (box.placement() == Align::right) x += slack;
        box.draw(ctx_, x, y_);
        y_ += h;
    }

    void place(const detail::Box& box, double before, double h) {
        y_ += before;
        draw(box, h);
        y_ += box.space_after();
        at_top_ = false;
    }

    // Keep-together: the group goes where it fits whole, on this page or the next; a group
    // taller than a page flows like loose flowables.
    void place_group(const detail::KeepBox& keep, std::deque<BoxPtr>& queue) {
        const double width = frame_width();
        double h = 0;
        for (std::size_t i = 0; i < keep.children.size(); ++i) {
            const auto& b = keep.children[i];
            if (i > 0) h += b->space_before();
            h += b->wrap(ctx_, width);
            if (i + 1 < keep.children.size()) h += b->space_after();
        }
        const double lead = keep.children.empty() ? 0 : keep.children.front()->space_before();
        const double full = doc_.content_height(open_ ? page_.orientation : next_orientation_);
        const bool fits_here = open_ && h + (at_top_ ? 0 : lead) <= remaining() + detail::FIT_TOLERANCE;
        if (open_ && !at_top_ && !fits_here && h <= full + detail::FIT_TOLERANCE) {
            close_page();
        }
        for (auto it = keep.children.rbegin(); it != keep.children.rend(); ++it) queue.push_front(*it);
    }

    const Document& doc_;
    detail::Context& ctx_;
    cairo_surface_t* surface_;
    detail::PageState page_;
    Orientation next_orientation_;
    bool open_ = false;
    bool at_top_ = true;
    double y_ = 0, frame_bottom_ = 0;
};

}  // namespace

std::string Document::build(const Story& story) const {
    std::string out;
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(cairo_pdf_surface_create_for_stream(
        &append_bytes, &out, page_width(orientation), page_height(orientation)));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        throw PdfError(std::string("cannot create PDF surface: ") +
                       cairo_status_to_string(cairo_surface_status(surface.get())));
    auto meta = [&](cairo_pdf_metadata_t key, const std::string& value) {
        if (!value.empty()) cairo_pdf_surface_set_metadata(surface.get(), key, value.c_str());
    };
    meta(CAIRO_PDF_METADATA_TITLE, metadata.title);
    meta(CAIRO_PDF_METADATA_AUTHOR, metadata.author);
    meta(CAIRO_PDF_METADATA_SUBJECT, metadata.subject);
    meta(CAIRO_PDF_METADATA_CREATOR, metadata.creator);
    meta(CAIRO_PDF_METADATA_KEYWORDS, metadata.keywords);
    {
        std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(surface.get()));
        detail::Context ctx(cr.get());
        Flow flow(*this, ctx, surface.get());
        flow.run(detail::make_boxes(ctx, story));
        if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
            throw PdfError(std::string("drawing failed: ") + cairo_status_to_string(cairo_status(cr.get())));
    }
    cairo_surface_finish(surface.get());
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        throw PdfError(std::string("cannot finish PDF: ") + cairo_status_to_string(cairo_surface_status(surface.get())));
    return out;
}

}  // namespace pdf
