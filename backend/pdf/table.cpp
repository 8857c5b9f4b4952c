// Tables: style commands resolved to per-cell styles, rows measured once (column widths are
// fixed), and pieces that break between rows or inside a row.

#include "pdf/detail.hpp"

#include <algorithm>
#include <cmath>

namespace pdf::detail {

namespace {

struct CellStyle {
    std::optional<Color> background;
    Padding padding;
    VAlign valign = VAlign::top;
    Align align = Align::left;
};

struct Segment {
    int col0, col1;
    double width;
    Color color;
};

struct Stroke {
    double width;
    Color color;
};

struct Resolved {
    int ncols = 0, nrows = 0, header = 0;
    std::vector<double> col_x;  // ncols + 1 edges from the table's left side
    std::vector<CellStyle> style;
    std::vector<int> origin;          // cell holding the content of this position
    std::vector<int> span_c, span_r;  // extent of a cell at its origin
    std::vector<std::vector<Segment>> below;
    std::optional<Stroke> box, grid;
    std::vector<double> min_height;
    bool split_inside = false;
    int min_rows_at_break = 1;
    Align position = Align::center;

    int idx(int c, int r) const { return r * ncols + c; }
    bool is_origin(int c, int r) const { return origin[idx(c, r)] == idx(c, r); }
    double total_width() const { return col_x.empty() ? 0 : col_x.back(); }
    double inner_width(int c, int r) const {
        const auto& p = style[idx(c, r)].padding;
        return std::max(0.0, col_x[c + span_c[idx(c, r)]] - col_x[c] - p.left - p.right);
    }
    // Whether (c, a) and (c, b) belong to one spanned cell, so no line runs between them.
    bool joined(int c0, int r0, int c1, int r1) const { return origin[idx(c0, r0)] == origin[idx(c1, r1)]; }
};

struct CellContent {
    std::vector<BoxPtr> boxes;
    double height = 0;
};

struct RowInst {
    int row = 0;
    std::vector<CellContent> cells;  // one per column; used at origins only
    double height = 0;
    bool continues = false;  // the first piece of a row split across pages
    bool continued = false;  // a later piece of a split row
};

}  // namespace

class TableResolver {
public:
    static std::shared_ptr<Resolved> resolve(const Table& t);
    static const std::vector<std::vector<Cell>>& rows(const Table& t) { return t.rows_; }
    static const std::optional<std::vector<Cell>>& continued_header(const Table& t) { return t.continued_header_; }
    static int min_rows_at_break(const Table& t) { return t.min_rows_at_break_; }
    static const ParagraphStyle& text_style(const Table& t) { return t.text_style_; }
};

namespace {

struct IndexRange {
    int c0, r0, c1, r1;
    bool empty() const { return c0 > c1 || r0 > r1; }
};

IndexRange resolve_range(const CellRange& range, int ncols, int nrows) {
    // Negative indices count from the end; a first index past the end or a last index before
    // the start selects nothing (rows(1, -2) of a two-row table is empty).
    auto first = [](int i, int n) { return std::max(0, i < 0 ? i + n : i); };
    auto last = [](int i, int n) { return std::min(n - 1, i < 0 ? i + n : i); };
    return {first(range.col0, ncols), first(range.row0, nrows), last(range.col1, ncols), last(range.row1, nrows)};
}

}  // namespace

std::shared_ptr<Resolved> TableResolver::resolve(const Table& t) {
    auto r = std::make_shared<Resolved>();
    r->ncols = static_cast<int>(t.widths_.size());
    r->nrows = static_cast<int>(t.rows_.size());
    // Header rows repeat only above body rows; a table of nothing but header rows has none.
    r->header = t.repeat_rows_ < r->nrows ? t.repeat_rows_ : 0;
    r->col_x.push_back(0);
    for (double w : t.widths_) r->col_x.push_back(r->col_x.back() + std::max(0.0, w));
    const auto cells = static_cast<std::size_t>(r->ncols) * static_cast<std::size_t>(r->nrows);
    r->style.assign(cells, CellStyle{});
    r->origin.resize(cells);
    for (std::size_t i = 0; i < cells; ++i) r->origin[i] = static_cast<int>(i);
    r->span_c.assign(cells, 1);
    r->span_r.assign(cells, 1);
    r->below.resize(static_cast<std::size_t>(r->nrows));
    r->min_height.assign(static_cast<std::size_t>(r->nrows), 0);
    r->split_inside = t.split_inside_rows_;
    r->min_rows_at_break = t.min_rows_at_break_;
    r->position = t.position_;
    if (t.box_) r->box = Stroke{t.box_->width, t.box_->color};
    if (t.grid_) r->grid = Stroke{t.grid_->width, t.grid_->color};
    for (auto [row, h] : t.min_heights_) {
        const int i = row < 0 ? row + r->nrows : row;
        if (i >= 0 && i < r->nrows) r->min_height[static_cast<std::size_t>(i)] = std::max(0.0, h);
    }

    for (const auto& cmd : t.commands_) {
        auto range = resolve_range(cmd.range, r->ncols, r->nrows);
        if (range.empty()) continue;
        if (cmd.op == Table::Op::span) {
            // A span may not reach from the header rows into the body: they part at page breaks.
            if (range.r0 < r->header && range.r1 >= r->header) range.r1 = r->header - 1;
            bool free = true;
            for (int row = range.r0; row <= range.r1; ++row)
                for (int c = range.c0; c <= range.c1; ++c)
                    if (!r->is_origin(c, row) || r->span_c[r->idx(c, row)] != 1 || r->span_r[r->idx(c, row)] != 1)
                        free = false;
            if (!free) continue;  // overlapping spans: the first one stands
            const int o = r->idx(range.c0, range.r0);
            for (int row = range.r0; row <= range.r1; ++row)
                for (int c = range.c0; c <= range.c1; ++c) {
                    r->origin[r->idx(c, row)] = o;
                    r->span_c[r->idx(c, row)] = 0;
                    r->span_r[r->idx(c, row)] = 0;
                }
            r->span_c[o] = range.c1 - range.c0 + 1;
            r->span_r[o] = range.r1 - range.r0 + 1;
            continue;
        }
        if (cmd.op == Table::Op::line_below) {
            for (int row = range.r0; row <= range.r1; ++row)
                r->below[static_cast<std::size_t>(row)].push_back({range.c0, range.c1, cmd.width, cmd.color});
            continue;
        }
        for (int row = range.r0; row <= range.r1; ++row)
            for (int c = range.c0; c <= range.c1; ++c) {
                auto& s = r->style[r->idx(c, row)];
                switch (cmd.op) {
                case Table::Op::background: s.background = cmd.color; break;
                case Table::Op::padding: s.padding = cmd.padding; break;
                case Table::Op::valign: s.valign = cmd.valign; break;
                case Table::Op::align: s.align = cmd.align; break;
                default: break;
                }
            }
    }
    return r;
}

namespace {

class TableBox final : public Box {
public:
    // `continued` is the header of the pieces after a page break (the header itself when the
    // table has no header of its own for them).
    TableBox(std::shared_ptr<const Resolved> t, std::shared_ptr<const std::vector<RowInst>> header,
             std::shared_ptr<const std::vector<RowInst>> continued, std::vector<RowInst> body)
        : t_(std::move(t)), header_(std::move(header)), continued_(std::move(continued)), body_(std::move(body)) {
        for (const auto& row : *header_) height_ += row.height;
        for (const auto& row : body_) height_ += row.height;
    }

    double wrap(Context&, double) override { return height_; }
    double width() const override { return t_->total_width(); }
    Align placement() const override { return t_->position; }

    void draw(Context& ctx, double x, double y) const override;

    std::optional<BoxSplit> split(Context& ctx, double avail_width, double avail_height,
                                  bool force) override;

    static double measure(Context& ctx, const Resolved& t, RowInst& row) {
        double h = 0;
        for (int c = 0; c < t.ncols; ++c) {
            if (!t.is_origin(c, row.row)) continue;
            auto& cell = row.cells[static_cast<std::size_t>(c)];
            cell.height = stack_height(ctx, cell.boxes, t.inner_width(c, row.row));
            if (t.span_r[t.idx(c, row.row)] > 1) continue;
            const auto& p = t.style[t.idx(c, row.row)].padding;
            h = std::max(h, cell.height + p.top + p.bottom);
        }
        return h;
    }

private:
    std::size_t group_end(std::size_t i) const {
        std::size_t end = i + 1;
        for (std::size_t j = i; j < end && j < body_.size(); ++j) {
            const auto& row = body_[j];
            if (row.continues || row.continued) continue;
            for (int c = 0; c < t_->ncols; ++c)
                if (t_->is_origin(c, row.row))
                    end = std::max(end, j + static_cast<std::size_t>(t_->span_r[t_->idx(c, row.row)]));
        }
        return std::min(end, body_.size());
    }
    bool has_row_span(const RowInst& row) const {
        for (int c = 0; c < t_->ncols; ++c)
            if (t_->span_r[t_->idx(c, row.row)] > 1 || (!t_->is_origin(c, row.row) &&
                                                          t_->origin[t_->idx(c, row.row)] / t_->ncols != row.row))
                return true;
        return false;
    }
    std::optional<std::pair<RowInst, RowInst>> split_row(Context& ctx, const RowInst& row,
                                                         double avail, bool force) const;
    BoxPtr piece(std::vector<RowInst> body) const {
        return std::make_shared<TableBox>(t_, header_, continued_, std::move(body));
    }
    BoxPtr later_piece(std::vector<RowInst> body) const {
        return std::make_shared<TableBox>(t_, continued_, continued_, std::move(body));
    }

    std::shared_ptr<const Resolved> t_;
    std::shared_ptr<const std::vector<RowInst>> header_, continued_;
    std::vector<RowInst> body_;
    double height_ = 0;
};

std::optional<std::pair<RowInst, RowInst>> TableBox::split_row(Context& ctx, const RowInst& row,
                                                               double avail, bool force) const {
    RowInst first{row.row, std::vector<CellContent>(row.cells.size()), 0, true, row.continued};
    RowInst rest{row.row, std::vector<CellContent>(row.cells.size()), 0, row.continues, true};
    bool any_first = false, any_rest = false;
    for (int c = 0; c < t_->ncols; ++c) {
        if (!t_->is_origin(c, row.row)) continue;
        const auto ci = static_cast<std::size_t>(c);
        const auto& cell = row.cells[ci];
        const auto& p = t_->style[t_->idx(c, row.row)].padding;
        const double room = avail - p.top - p.bottom;
        const double width = t_->inner_width(c, row.row);
        if (cell.height <= room + FIT_TOLERANCE) {
            first.cells[ci].boxes = cell.boxes;
            any_first = any_first || !cell.boxes.empty();
            continue;
        }
        auto parts = split_stack(ctx, cell.boxes, width, room, false);
        if (!parts && force) parts = split_stack(ctx, cell.boxes, width, room, true);
        if (!parts) return std::nullopt;
        any_first = any_first || !parts->first.empty();
        any_rest = any_rest || !parts->second.empty();
        first.cells[ci].boxes = std::move(parts->first);
        rest.cells[ci].boxes = std::move(parts->second);
    }
    if (!any_first || !any_rest) return std::nullopt;
    first.height = measure(ctx, *t_, first);
    rest.height = measure(ctx, *t_, rest);
    return std::pair{std::move(first), std::move(rest)};
}

std::optional<BoxSplit> TableBox::split(Context& ctx, double, double avail, bool force) {
    const std::size_t n = body_.size();
    double header_h = 0;
    for (const auto& row : *header_) header_h += row.height;
    auto whole = [&]() -> std::optional<BoxSplit> {
        if (!force) return std::nullopt;
        return BoxSplit{piece(body_), nullptr};
    };
    if (n == 0) return whole();

    double used = header_h;
    std::size_t fit = 0;
    while (fit < n) {
        const std::size_t g = group_end(fit);
        double gh = 0;
        for (std::size_t j = fit; j < g; ++j) gh += body_[j].height;
        if (used + gh > avail + FIT_TOLERANCE) break;
        used += gh;
        fit = g;
    }
    if (fit == n) return whole();
    // Keep the pieces from ending or starting with a lone row: a page holding the heading and
    // one row of a day reads as if the day ended there.
    const auto keep = static_cast<std::size_t>(t_->min_rows_at_break);
    if (keep > 1 && fit > 0 && !t_->split_inside) {
        if (n - fit < keep && fit > keep) {
            std::size_t back = fit;
            while (back > 0 && n - back < keep) --back;
            while (back > 0 && group_end(back - 1) != back) --back;
            if (back >= keep) fit = back;
        }
        if (fit < keep && n >= keep) {
            if (!force) return std::nullopt;
        }
    }

    auto tail = [&](std::size_t from) {
        return std::vector<RowInst>(body_.begin() + static_cast<std::ptrdiff_t>(from), body_.end());
    };
    const bool splittable = group_end(fit) == fit + 1 && !has_row_span(body_[fit]);
    if (fit > 0) {
        std::vector<RowInst> head(body_.begin(), body_.begin() + static_cast<std::ptrdiff_t>(fit));
        auto rest = tail(fit);
        if (t_->split_inside && splittable && avail - used > 0) {
            if (auto parts = split_row(ctx, body_[fit], avail - used, false)) {
                head.push_back(std::move(parts->first));
                rest.front() = std::move(parts->second);
            }
        }
        return BoxSplit{piece(std::move(head)), later_piece(std::move(rest))};
    }
    // Not even one row fits under the header.
    if (splittable && (t_->split_inside || force)) {
        if (auto parts = split_row(ctx, body_[0], avail - header_h, force)) {
            auto rest = tail(0);
            rest.front() = std::move(parts->second);
            std::vector<RowInst> head;
            head.push_back(std::move(parts->first));
            return BoxSplit{piece(std::move(head)), later_piece(std::move(rest))};
        }
    }
    if (!force) return std::nullopt;
    const std::size_t g = group_end(0);
    std::vector<RowInst> head(body_.begin(), body_.begin() + static_cast<std::ptrdiff_t>(g));
    if (g == n) return BoxSplit{piece(std::move(head)), nullptr};
    return BoxSplit{piece(std::move(head)), later_piece(tail(g))};
}

void set_color(cairo_t* cr, const Color& c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

void TableBox::draw(Context& ctx, double x, double y) const {
    const Resolved& t = *t_;
    std::vector<const RowInst*> rows;
    for (const auto& row : *header_) rows.push_back(&row);
    for (const auto& row : body_) rows.push_back(&row);
    if (rows.empty() || t.ncols == 0) return;
    std::vector<double> top(rows.size() + 1, y);
    for (std::size_t i = 0; i < rows.size(); ++i) top[i + 1] = top[i] + rows[i]->height;

    cairo_t* cr = ctx.cr();
    cairo_save(cr);

    // Height of a cell in this piece: spanned rows are always in the same piece.
    auto cell_bottom = [&](std::size_t i, int c) {
        const auto span = static_cast<std::size_t>(std::max(1, t.span_r[t.idx(c, rows[i]->row)]));
        return top[std::min(rows.size(), i + (rows[i]->continues || rows[i]->continued ? 1 : span))];
    };

    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int r = rows[i]->row;
        for (int c = 0; c < t.ncols; ++c) {
            if (!t.is_origin(c, r)) continue;
            const auto& s = t.style[t.idx(c, r)];
            if (!s.background) continue;
            set_color(cr, *s.background);
            cairo_rectangle(cr, x + t.col_x[c], top[i], t.col_x[c + t.span_c[t.idx(c, r)]] - t.col_x[c],
                            cell_bottom(i, c) - top[i]);
            cairo_fill(cr);
        }
    }

    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int r = rows[i]->row;
        for (int c = 0; c < t.ncols; ++c) {
            if (!t.is_origin(c, r)) continue;
            const auto& cell = rows[i]->cells[static_cast<std::size_t>(c)];
            if (cell.boxes.empty()) continue;
            const auto& s = t.style[t.idx(c, r)];
            const double room = cell_bottom(i, c) - top[i] - s.padding.top - s.padding.bottom;
            double offset = 0;
            if (s.valign == VAlign::middle) offset = (room - cell.height) / 2;
            else if (s.valign == VAlign::bottom) offset = room - cell.height;
            draw_stack(ctx, cell.boxes, x + t.col_x[c] + s.padding.left, top[i] + s.padding.top + std::max(0.0, offset),
                       t.inner_width(c, r), s.align);
        }
    }

    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    auto stroke_line = [&](double x0, double y0, double x1, double y1, double w, const Color& color) {
        if (w <= 0) return;
        set_color(cr, color);
        cairo_set_line_width(cr, w);
        cairo_move_to(cr, x0, y0);
        cairo_line_to(cr, x1, y1);
        cairo_stroke(cr);
    };
    // A horizontal rule at the foot of piece row i over columns [c0, c1], broken where a
    // spanned cell continues into the next row.
    auto rule_below = [&](std::size_t i, int c0, int c1, double w, const Color& color) {
        int c = c0;
        while (c <= c1) {
            const bool blocked = i + 1 < rows.size() && t.joined(c, rows[i]->row, c, rows[i + 1]->row) &&
                                 rows[i]->row != rows[i + 1]->row;
            if (blocked) {
                ++c;
                continue;
            }
            int e = c;
            while (e + 1 <= c1 && !(i + 1 < rows.size() && rows[i]->row != rows[i + 1]->row &&
                                    t.joined(e + 1, rows[i]->row, e + 1, rows[i + 1]->row)))
                ++e;
            stroke_line(x + t.col_x[c], top[i + 1], x + t.col_x[e + 1], top[i + 1], w, color);
            c = e + 1;
        }
    };

    if (t.grid) {
        for (std::size_t i = 0; i + 1 < rows.size(); ++i) rule_below(i, 0, t.ncols - 1, t.grid->width, t.grid->color);
        for (int c = 1; c < t.ncols; ++c) {
            std::size_t i = 0;
            while (i < rows.size()) {
                if (t.joined(c - 1, rows[i]->row, c, rows[i]->row)) {
                    ++i;
                    continue;
                }
                std::size_t e = i;
                while (e + 1 < rows.size() && !t.joined(c - 1, rows[e + 1]->row, c, rows[e + 1]->row)) ++e;
                stroke_line(x + t.col_x[c], top[i], x + t.col_x[c], top[e + 1], t.grid->width, t.grid->color);
                i = e + 1;
            }
        }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i]->continues) continue;
        for (const auto& seg : t.below[static_cast<std::size_t>(rows[i]->row)])
            rule_below(i, seg.col0, seg.col1, seg.width, seg.color);
    }
    if (t.box && t.box->width > 0) {
        set_color(cr, t.box->color);
        cairo_set_line_width(cr, t.box->width);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
        cairo_rectangle(cr, x, y, t.total_width(), top.back() - y);
        cairo_stroke(cr);
    }
    cairo_restore(cr);
}

}  // namespace

BoxPtr make_table_box(Context& ctx, const Table& table) {
    auto t = TableResolver::resolve(table);
    const auto& rows = TableResolver::rows(table);
    const auto& text_style = TableResolver::text_style(table);

    std::vector<RowInst> insts(rows.size());
    for (int r = 0; r < t->nrows; ++r) {
        auto& inst = insts[static_cast<std::size_t>(r)];
        inst.row = r;
        inst.cells.resize(static_cast<std::size_t>(t->ncols));
        for (int c = 0; c < t->ncols; ++c) {
            if (!t->is_origin(c, r)) continue;
            const Cell& cell = rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
            auto& boxes = inst.cells[static_cast<std::size_t>(c)].boxes;
            if (cell.text()) {
                ParagraphStyle style = text_style;
                style.align = t->style[t->idx(c, r)].align;
                boxes.push_back(make_paragraph_box(ctx, Paragraph(*cell.text(), std::move(style))));
            } else {
                boxes = make_cell_boxes(ctx, cell.content());
            }
        }
        inst.height = std::max(TableBox::measure(ctx, *t, inst), t->min_height[static_cast<std::size_t>(r)]);
    }
    // A cell spanning rows that is taller than them makes its last row taller.
    for (int r = 0; r < t->nrows; ++r)
        for (int c = 0; c < t->ncols; ++c) {
            const int span = t->span_r[t->idx(c, r)];
            if (!t->is_origin(c, r) || span <= 1) continue;
            const auto& p = t->style[t->idx(c, r)].padding;
            const double need = insts[static_cast<std::size_t>(r)].cells[static_cast<std::size_t>(c)].height + p.top + p.bottom;
            double have = 0;
            for (int k = r; k < r + span; ++k) have += insts[static_cast<std::size_t>(k)].height;
            if (need > have) insts[static_cast<std::size_t>(r + span - 1)].height += need - have;
        }

    auto header = std::make_shared<std::vector<RowInst>>(
        insts.begin(), insts.begin() + t->header);
    auto continued = header;
    const auto& other = TableResolver::continued_header(table);
    if (other && t->header == 1) {
        // The other header takes the place of row 0, so it has that row's styles and spans.
        RowInst inst;
        inst.row = 0;
        inst.cells.resize(static_cast<std::size_t>(t->ncols));
        for (int c = 0; c < t->ncols; ++c) {
            if (!t->is_origin(c, 0)) continue;
            const Cell& cell = (*other)[static_cast<std::size_t>(c)];
            auto& boxes = inst.cells[static_cast<std::size_t>(c)].boxes;
            if (cell.text()) {
                ParagraphStyle style = text_style;
                style.align = t->style[t->idx(c, 0)].align;
                boxes.push_back(make_paragraph_box(ctx, Paragraph(*cell.text(), std::move(style))));
            } else {
                boxes = make_cell_boxes(ctx, cell.content());
            }
        }
        inst.height = std::max(TableBox::measure(ctx, *t, inst), t->min_height[0]);
        continued = std::make_shared<std::vector<RowInst>>(1, std::move(inst));
    }
    std::vector<RowInst> body(insts.begin() + t->header, insts.end());
    return std::make_shared<TableBox>(std::move(t), std::move(header), std::move(continued), std::move(body));
}

}  // namespace pdf::detail
