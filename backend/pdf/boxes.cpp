// Boxes for paragraphs, spacers, images and drawings, and the stacking rules shared by the
// frame loop and table cells.

#include "pdf/detail.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pdf::detail {

// ---- fonts and context ----

std::string pango_family(std::string_view family) {
    std::string low(family);
    for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (low == "helvetica" || low == "arial" || low == "sans" || low == "sans-serif") return "Nimbus Sans";
    if (low == "times" || low == "times-roman" || low == "times new roman" || low == "serif")
        return "Nimbus Roman";
    if (low == "courier" || low == "monospace") return "Nimbus Mono PS";
    return std::string(family);
}

Context::Context(cairo_t* cr) : cr_(cr), pango_(pango_cairo_create_context(cr)) {
    // Rounded glyph positions suit screens; in a PDF they make letter spacing uneven.
    pango_context_set_round_glyph_positions(pango_, FALSE);
}

Context::~Context() {
    layouts_.clear();
    paragraphs_.clear();
    for (auto& [key, desc] : fonts_) pango_font_description_free(desc);
    g_object_unref(pango_);
}

const PangoFontDescription* Context::font(const Font& font) {
    std::string key = font.family;
    key += font.bold ? "|b" : "|r";
    key += font.italic ? "i|" : "n|";
    key += std::to_string(font.size);
    auto it = fonts_.find(key);
    if (it != fonts_.end()) return it->second;
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, pango_family(font.family).c_str());
    pango_font_description_set_weight(desc, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(desc, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    pango_font_description_set_absolute_size(desc, std::max(0.1, font.size) * PANGO_SCALE);
    fonts_.emplace(std::move(key), desc);
    return desc;
}

// ---- paragraphs ----

struct ParsedParagraph {
    ParsedText parsed;
    ParagraphStyle style;
    const PangoFontDescription* font = nullptr;
};

// One Pango layout of a paragraph (or of its text from some byte on), kept for drawing and
// shared by the pieces a split makes.
struct LaidOut {
    PangoLayout* layout = nullptr;
    double width = 0;
    std::size_t text_offset = 0;       // where the layout's text starts in the paragraph text
    std::vector<PangoLayoutLine*> lines;  // owned by layout
    std::vector<double> line_x;
    std::vector<std::size_t> line_start;  // byte offset of each line in the layout's text

    LaidOut() = default;
    LaidOut(const LaidOut&) = delete;
    LaidOut& operator=(const LaidOut&) = delete;
    ~LaidOut() {
        if (layout) g_object_unref(layout);
    }
};

namespace {

PangoAlignment pango_alignment(Align a) {
    switch (a) {
    case Align::center: return PANGO_ALIGN_CENTER;
    case Align::right: return PANGO_ALIGN_RIGHT;
    default: return PANGO_ALIGN_LEFT;
    }
}

std::shared_ptr<const LaidOut> lay_out(PangoContext* pango, const ParsedParagraph& p, std::size_t from,
                                       double width) {
    auto out = std::make_shared<LaidOut>();
    out->width = width;
    out->text_offset = from;
    const std::string_view text = std::string_view(p.parsed.text).substr(from);
    if (text.empty()) return out;

    PangoLayout* layout = pango_layout_new(pango);
    out->layout = layout;
    pango_layout_set_font_description(layout, p.font);
    pango_layout_set_width(layout, static_cast<int>(std::max(1.0, width) * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout, pango_alignment(p.style.align));
    pango_layout_set_justify(layout, p.style.align == Align::justify);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));

    PangoAttrList* attrs = pango_attr_list_new();
    for (const auto& run : p.parsed.runs) {
        if (run.end <= from) continue;
        const auto start = static_cast<guint>(std::max(run.start, from) - from);
        const auto end = static_cast<guint>(run.end - from);
        auto add = [&](PangoAttribute* a) {
            a->start_index = start;
            a->end_index = end;
            pango_attr_list_insert(attrs, a);
        };
        if (run.bold && !p.style.bold) add(pango_attr_weight_new(PANGO_WEIGHT_BOLD));
        if (run.italic && !p.style.italic) add(pango_attr_style_new(PANGO_STYLE_ITALIC));
        if (run.color) {
            auto c16 = [](double v) { return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); };
            add(pango_attr_foreground_new(c16(run.color->r), c16(run.color->g), c16(run.color->b)));
        }
    }
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);

    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
        PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
        PangoRectangle logical;
        pango_layout_iter_get_line_extents(iter, nullptr, &logical);
        out->lines.push_back(line);
        out->line_x.push_back(static_cast<double>(logical.x) / PANGO_SCALE);
        out->line_start.push_back(static_cast<std::size_t>(line->start_index));
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    return out;
}

class ParagraphBox final : public Box {
public:
    ParagraphBox(std::shared_ptr<const ParsedParagraph> p, std::size_t start, bool first_piece,
                 bool last_piece)
        : p_(std::move(p)), start_(start), first_piece_(first_piece), last_piece_(last_piece) {}

    double wrap(Context& ctx, double avail_width) override {
        if (!laid_ || std::abs(laid_->width - avail_width) > 1e-6) {
            laid_ = ctx.laid_out(p_, start_, avail_width);
            first_ = 0;
            end_ = laid_->lines.size();
        }
        return height();
    }
    double width() const override { return laid_ ? laid_->width : 0; }
    double height() const { return static_cast<double>(end_ - first_) * p_->style.leading; }

    void draw(Context& ctx, double x, double y) const override {
        if (!laid_ || first_ == end_) return;
        cairo_t* cr = ctx.cr();
        cairo_save(cr);
        const auto& c = p_->style.color;
        cairo_set_source_rgb(cr, c.r, c.g, c.b);
        // Baselines sit one font size below the top of each line box, so capitals look
        // centred between the line above and the descenders.
        for (std::size_t i = first_; i < end_; ++i) {
            const double baseline = y + static_cast<double>(i - first_) * p_->style.leading + p_->style.size;
            cairo_move_to(cr, x + laid_->line_x[i], baseline);
            pango_cairo_show_layout_line(cr, laid_->lines[i]);
        }
        cairo_restore(cr);
    }

    std::optional<BoxSplit> split(Context& ctx, double avail_width, double avail_height,
                                  bool force) override {
        wrap(ctx, avail_width);
        const std::size_t n = end_ - first_;
        const double leading = p_->style.leading;
        std::size_t k = leading > 0 ? static_cast<std::size_t>(std::floor((avail_height + FIT_TOLERANCE) / leading)) : n;
        if (avail_height < 0) k = 0;
        if (k >= n) {
            if (!force) return std::nullopt;
            k = n;
        }
        if (!force) {
            if (k < 2) return std::nullopt;  // no lone first line at the foot of a page
            if (n - k == 1 && k >= 3) --k;   // nor a lone last line at the head of the next
        }
        if (k == 0) k = 1;
        auto first = std::make_shared<ParagraphBox>(p_, start_, first_piece_, k == n && last_piece_);
        first->laid_ = laid_;
        first->first_ = first_;
        first->end_ = first_ + k;
        if (k == n) return BoxSplit{first, nullptr};
        auto rest = std::make_shared<ParagraphBox>(p_, laid_->text_offset + laid_->line_start[first_ + k],
                                                   false, last_piece_);
        rest->laid_ = laid_;
        rest->first_ = first_ + k;
        rest->end_ = end_;
        return BoxSplit{first, rest};
    }

    double space_before() const override { return first_piece_ ? p_->style.space_before : 0; }
    double space_after() const override { return last_piece_ ? p_->style.space_after : 0; }
    bool keep_with_next() const { return p_->style.keep_with_next; }

private:
    std::shared_ptr<const ParsedParagraph> p_;
    std::size_t start_;
    bool first_piece_, last_piece_;
    std::shared_ptr<const LaidOut> laid_;
    std::size_t first_ = 0, end_ = 0;
};

// ---- spacer, image, drawing ----

class SpacerBox final : public Box {
public:
    explicit SpacerBox(double h) : h_(std::max(0.0, h)) {}
    double wrap(Context&, double) override { return h_; }
    double width() const override { return 0; }
    void draw(Context&, double, double) const override {}
    bool is_spacer() const override { return true; }

private:
    double h_;
};

struct PngReader {
    std::string_view bytes;
    std::size_t pos = 0;
    static cairo_status_t read(void* closure, unsigned char* data, unsigned int length) {
        auto* self = static_cast<PngReader*>(closure);
        if (self->bytes.size() - self->pos < length) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, self->bytes.data() + self->pos, length);
        self->pos += length;
        return CAIRO_STATUS_SUCCESS;
    }
};

class ImageBox final : public Box {
public:
    explicit ImageBox(const Image& image) : align_(image.align) {
        static constexpr unsigned char PNG_SIGNATURE[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        if (image.png.size() < sizeof PNG_SIGNATURE ||
            std::memcmp(image.png.data(), PNG_SIGNATURE, sizeof PNG_SIGNATURE) != 0)
            return;
        PngReader reader{image.png};
        cairo_surface_t* s = cairo_image_surface_create_from_png_stream(&PngReader::read, &reader);
        if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(s);
            return;
        }
        const int pw = cairo_image_surface_get_width(s), ph = cairo_image_surface_get_height(s);
        if (pw <= 0 || ph <= 0) {
            cairo_surface_destroy(s);
            return;
        }
        double w = image.width, h = image.height;
        if (w <= 0 && h <= 0) {
            w = pw;
            h = ph;
        } else if (w <= 0) {
            w = h * pw / ph;
        } else if (h <= 0) {
            h = w * ph / pw;
        }
        if (!std::isfinite(w) || !std::isfinite(h)) {
            cairo_surface_destroy(s);
            return;
        }
        surface_ = s;
        pixel_w_ = pw;
        pixel_h_ = ph;
        w_ = w;
        h_ = h;
    }
    ~ImageBox() override {
        if (surface_) cairo_surface_destroy(surface_);
    }
    ImageBox(const ImageBox&) = delete;
    ImageBox& operator=(const ImageBox&) = delete;

    double wrap(Context&, double) override { return h_; }
    double width() const override { return w_; }
    Align placement() const override { return align_; }
    void draw(Context& ctx, double x, double y) const override {
        if (!surface_) return;
        cairo_t* cr = ctx.cr();
        cairo_save(cr);
        cairo_translate(cr, x, y);
        cairo_scale(cr, w_ / pixel_w_, h_ / pixel_h_);
        cairo_set_source_surface(cr, surface_, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
        cairo_rectangle(cr, 0, 0, pixel_w_, pixel_h_);
        cairo_fill(cr);
        cairo_restore(cr);
    }

private:
    cairo_surface_t* surface_ = nullptr;
    int pixel_w_ = 0, pixel_h_ = 0;
    double w_ = 0, h_ = 0;
    Align align_;
};

class DrawingBox final : public Box {
public:
    explicit DrawingBox(const Drawing& d) : d_(d) {}
    double wrap(Context&, double) override { return std::max(0.0, d_.height); }
    double width() const override { return std::max(0.0, d_.width); }
    void draw(Context& ctx, double x, double y) const override {
        if (!d_.draw || !ctx.canvas) return;
        cairo_save(ctx.cr());
        d_.draw(*ctx.canvas, x, y);
        cairo_restore(ctx.cr());
    }

private:
    Drawing d_;
};

BoxPtr make_box(Context& ctx, const Flowable& f, bool in_cell, std::vector<BoxPtr>& out);

void append_boxes(Context& ctx, const Story& story, bool in_cell, std::vector<BoxPtr>& out) {
    for (const auto& f : story) make_box(ctx, f, in_cell, out);
}

BoxPtr make_box(Context& ctx, const Flowable& f, bool in_cell, std::vector<BoxPtr>& out) {
    BoxPtr box;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Paragraph>) {
                box = make_paragraph_box(ctx, v);
            } else if constexpr (std::is_same_v<T, Spacer>) {
                box = std::make_shared<SpacerBox>(v.height);
            } else if constexpr (std::is_same_v<T, Image>) {
                box = std::make_shared<ImageBox>(v);
            } else if constexpr (std::is_same_v<T, Drawing>) {
                box = std::make_shared<DrawingBox>(v);
            } else if constexpr (std::is_same_v<T, Table>) {
                box = make_table_box(ctx, v);
            } else if constexpr (std::is_same_v<T, KeepTogether>) {
                if (in_cell) {
                    append_boxes(ctx, v.content, true, out);
                } else {
                    auto keep = std::make_shared<KeepBox>();
                    keep->children = make_boxes(ctx, v.content);
                    box = keep;
                }
            } else if (!in_cell) {
                auto b = std::make_shared<PageBreakBox>();
                if constexpr (std::is_same_v<T, PageBreak>) {
                    b->orientation = v.orientation;
                } else if constexpr (std::is_same_v<T, CondPageBreak>) {
                    b->conditional = true;
                    b->min_space = v.height;
                } else if constexpr (std::is_same_v<T, NextPageOrientation>) {
                    b->orientation = v.orientation;
                    b->orientation_only = true;
                }
                box = b;
            }
        },
        f.data().value);
    if (box) out.push_back(box);
    return box;
}

}  // namespace

std::shared_ptr<const ParsedParagraph> Context::parsed(const Paragraph& paragraph) {
    const auto& st = paragraph.style;
    std::string key = paragraph.markup;
    key += '\0';
    key += st.family;
    key += '\0';
    key += static_cast<char>(st.bold | st.italic << 1 | st.keep_with_next << 2);
    key += static_cast<char>(st.align);
    for (double v : {st.size, st.leading, st.color.r, st.color.g, st.color.b, st.space_before, st.space_after})
        key.append(reinterpret_cast<const char*>(&v), sizeof v);
    auto& slot = paragraphs_[key];
    if (!slot) {
        auto p = std::make_shared<ParsedParagraph>();
        p->parsed = parse_markup(paragraph.markup);
        p->style = st;
        if (!(p->style.leading >= 0)) p->style.leading = 0;
        p->font = font(p->style.font());
        slot = std::move(p);
    }
    return slot;
}

std::size_t Context::LayoutKeyHash::operator()(const LayoutKey& k) const noexcept {
    std::size_t h = std::hash<const void*>{}(k.paragraph);
    h ^= std::hash<std::size_t>{}(k.from) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<double>{}(k.width) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

std::shared_ptr<const LaidOut> Context::laid_out(const std::shared_ptr<const ParsedParagraph>& p, std::size_t from,
                                                 double width) {
    auto& slot = layouts_[LayoutKey{p.get(), from, width}];
    if (!slot) slot = lay_out(pango_, *p, from, width);
    return slot;
}

BoxPtr make_paragraph_box(Context& ctx, const Paragraph& paragraph) {
    return std::make_shared<ParagraphBox>(ctx.parsed(paragraph), 0, true, true);
}

std::vector<BoxPtr> make_boxes(Context& ctx, const Story& story) {
    std::vector<BoxPtr> flat;
    append_boxes(ctx, story, false, flat);
    // A paragraph that keeps with the next flowable travels with it in one group.
    std::vector<BoxPtr> out;
    for (std::size_t i = 0; i < flat.size(); ++i) {
        auto* para = dynamic_cast<ParagraphBox*>(flat[i].get());
        if (!para || !para->keep_with_next() || i + 1 == flat.size()) {
            out.push_back(flat[i]);
            continue;
        }
        auto keep = std::make_shared<KeepBox>();
        while (i < flat.size()) {
            auto* kb = dynamic_cast<KeepBox*>(flat[i].get());
            if (kb) {
                keep->children.insert(keep->children.end(), kb->children.begin(), kb->children.end());
            } else if (!dynamic_cast<PageBreakBox*>(flat[i].get())) {
                keep->children.push_back(flat[i]);
            } else {
                out.push_back(keep);
                keep = nullptr;
                out.push_back(flat[i]);
                break;
            }
            auto* pb = dynamic_cast<ParagraphBox*>(flat[i].get());
            if (!pb || !pb->keep_with_next()) break;
            ++i;
        }
        if (keep) out.push_back(keep);
    }
    return out;
}

std::vector<BoxPtr> make_cell_boxes(Context& ctx, const Story& story) {
    std::vector<BoxPtr> out;
    append_boxes(ctx, story, true, out);
    return out;
}

double stack_height(Context& ctx, const std::vector<BoxPtr>& boxes, double width) {
    double h = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (i > 0) h += boxes[i]->space_before();
        h += boxes[i]->wrap(ctx, width);
        if (i + 1 < boxes.size()) h += boxes[i]->space_after();
    }
    return h;
}

void draw_stack(Context& ctx, const std::vector<BoxPtr>& boxes, double x, double y, double width,
                Align align) {
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const auto& b = boxes[i];
        if (i > 0) y += b->space_before();
        const double h = b->wrap(ctx, width);
        double bx = x;
        const double slack = width - b->width();
        if (slack > 0) {
            if (align == Align::center) bx += slack / 2;
            else if (align == Align::right) bx += slack;
        }
        b->draw(ctx, bx, y);
        y += h + b->space_after();
    }
}

std::optional<std::pair<std::vector<BoxPtr>, std::vector<BoxPtr>>> split_stack(
    Context& ctx, const std::vector<BoxPtr>& boxes, double width, double avail_height, bool force) {
    std::vector<BoxPtr> first, rest;
    double used = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const auto& b = boxes[i];
        const double before = i > 0 ? b->space_before() : 0;
        const double h = b->wrap(ctx, width);
        if (used + before + h <= avail_height + FIT_TOLERANCE) {
            first.push_back(b);
            used += before + h + b->space_after();
            continue;
        }
        const bool must_take = force && first.empty();
        if (!b->is_spacer()) {
            if (auto parts = b->split(ctx, width, avail_height - used - before, must_take)) {
                if (parts->first) first.push_back(parts->first);
                if (parts->second) rest.push_back(parts->second);
                rest.insert(rest.end(), boxes.begin() + static_cast<std::ptrdiff_t>(i) + 1, boxes.end());
                return std::pair{std::move(first), std::move(rest)};
            }
        }
        if (first.empty()) {
            if (!must_take) return std::nullopt;
            first.push_back(b);
            ++i;
        }
        // A spacer that does not fit is dropped at the break.
        if (i < boxes.size() && boxes[i]->is_spacer()) ++i;
        rest.insert(rest.end(), boxes.begin() + static_cast<std::ptrdiff_t>(std::min(i, boxes.size())), boxes.end());
        return std::pair{std::move(first), std::move(rest)};
    }
    return std::pair{std::move(first), std::move(rest)};
}

}  // namespace pdf::detail
