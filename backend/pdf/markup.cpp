// Inline paragraph markup: a deliberately tiny subset (b, i, font color, br and five
// entities). Callers escape record text, so every '<' we see was written by a renderer.

#include "pdf/detail.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>

namespace pdf::detail {

namespace {

struct OpenTag {
    enum Kind { bold, italic, font } kind;
    std::optional<Color> color;
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of color= in a font tag's attributes, quoted or not.
std::optional<Color> font_color(std::string_view attrs) {
    const std::string low = lower(attrs);
    std::size_t pos = 0;
    while ((pos = low.find("color", pos)) != std::string::npos) {
        const bool starts_word = pos == 0 || is_space(low[pos - 1]);
        std::size_t i = pos + 5;
        pos = i;
        if (!starts_word) continue;
        while (i < low.size() && is_space(low[i])) ++i;
        if (i >= low.size() || low[i] != '=') continue;
        ++i;
        while (i < low.size() && is_space(low[i])) ++i;
        std::string_view value;
        if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
            const char quote = attrs[i];
            const auto end = attrs.find(quote, i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            value = attrs.substr(i + 1, end - i - 1);
        } else {
            auto end = i;
            while (end < attrs.size() && !is_space(attrs[end])) ++end;
            value = attrs.substr(i, end - i);
        }
        return Color::parse_hex(value);
    }
    return std::nullopt;
}

class Builder {
public:
    void text(std::string_view s, bool bold, bool italic, const std::optional<Color>& color) {
        if (s.empty()) return;
        if (pending_space_) {
            pending_space_ = false;
            if (!out_.text.empty() && out_.text.back() != '\n')
                append(" ", space_.bold, space_.italic, space_.color);
        }
        append(s, bold, italic, color);
    }
    // A collapsed space keeps the style of the text where it was written.
    void space(bool bold, bool italic, const std::optional<Color>& color) {
        if (pending_space_) return;
        pending_space_ = true;
        space_ = {0, 0, bold, italic, color};
    }
    void line_break(bool bold, bool italic, const std::optional<Color>& color) {
        pending_space_ = false;
        // A break drops the space before it, as HTML does.
        if (!out_.text.empty() && out_.text.back() == ' ') {
            out_.text.pop_back();
            auto& last = out_.runs.back();
            if (--last.end == last.start) out_.runs.pop_back();
        }
        append("\n", bold, italic, color);
    }
    ParsedText finish() {
        // As in HTML, a break at the very end does not open another line.
        if (!out_.text.empty() && out_.text.back() == '\n') {
            out_.text.pop_back();
            auto& last = out_.runs.back();
            if (--last.end == last.start) out_.runs.pop_back();
        }
        return std::move(out_);
    }

private:
    void append(std::string_view s, bool bold, bool italic, const std::optional<Color>& color) {
        const auto start = out_.text.size();
        out_.text.append(s);
        if (!out_.runs.empty()) {
            auto& last = out_.runs.back();
            if (last.end == start && last.bold == bold && last.italic == italic && last.color == color) {
                last.end = out_.text.size();
                return;
            }
        }
        out_.runs.push_back({start, out_.text.size(), bold, italic, color});
    }

    ParsedText out_;
    bool pending_space_ = false;
    TextRun space_;
};

}  // namespace

ParsedText parse_markup(std::string_view input) {
    // Pango refuses invalid UTF-8; repair it up front so byte offsets stay consistent.
    std::string repaired;
    if (!g_utf8_validate(input.data(), static_cast<gssize>(input.size()), nullptr)) {
        gchar* valid = g_utf8_make_valid(input.data(), static_cast<gssize>(input.size()));
        repaired = valid;
        g_free(valid);
        input = repaired;
    }

    Builder out;
    std::vector<OpenTag> open;
    bool bold = false, italic = false;
    std::optional<Color> color;
    auto restyle = [&] {
        bold = italic = false;
        color.reset();
        for (const auto& t : open) {
            if (t.kind == OpenTag::bold) bold = true;
            if (t.kind == OpenTag::italic) italic = true;
            if (t.kind == OpenTag::font && t.color) color = t.color;
        }
    };
    auto close = [&](OpenTag::Kind kind) {
        for (auto it = open.rbegin(); it != open.rend(); ++it) {
            if (it->kind == kind) {
                open.erase(std::next(it).base());
                restyle();
                return;
            }
        }
    };

    std::size_t i = 0;
    std::size_t plain_start = 0;
    auto flush = [&](std::size_t end) {
        std::size_t s = plain_start;
        while (s < end) {
            if (is_space(input[s])) {
                out.space(bold, italic, color);
                ++s;
                continue;
            }
            auto e = s;
            while (e < end && !is_space(input[e])) ++e;
            out.text(input.substr(s, e - s), bold, italic, color);
            s = e;
        }
    };

    while (i < input.size()) {
        const char c = input[i];
        if (c == '<') {
            const auto close_pos = input.find('>', i + 1);
            if (close_pos == std::string_view::npos) {
                ++i;
                continue;
            }
            std::string_view inner = input.substr(i + 1, close_pos - i - 1);
            bool closing = false, self_closing = false;
            if (!inner.empty() && inner.front() == '/') {
                closing = true;
                inner.remove_prefix(1);
            }
            if (!inner.empty() && inner.back() == '/') {
                self_closing = true;
                inner.remove_suffix(1);
            }
            auto name_end = std::find_if(inner.begin(), inner.end(), is_space) - inner.begin();
            const std::string name = lower(inner.substr(0, name_end));
            const std::string_view attrs = inner.substr(name_end);
            bool known = true;
            if (name == "br" && !closing) {
                flush(i);
                out.line_break(bold, italic, color);
            } else if ((name == "b" || name == "i") && attrs.find_first_not_of(" \t\r\n") == std::string_view::npos) {
                flush(i);
                const auto kind = name == "b" ? OpenTag::bold : OpenTag::italic;
                if (closing) {
                    close(kind);
                } else if (!self_closing) {
                    open.push_back({kind, std::nullopt});
                    restyle();
                }
            } else if (name == "font") {
                flush(i);
                if (closing) {
                    close(OpenTag::font);
                } else if (!self_closing) {
                    open.push_back({OpenTag::font, font_color(attrs)});
                    restyle();
                }
            } else {
                known = false;
            }
            if (known) {
                i = close_pos + 1;
                plain_start = i;
            } else {
                ++i;  // not ours: keep it as text
            }
            continue;
        }
        if (c == '&') {
            static constexpr std::pair<std::string_view, std::string_view> ENTITIES[] = {
                {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}};
            bool matched = false;
            for (const auto& [entity, value] : ENTITIES) {
                if (input.substr(i, entity.size()) == entity) {
                    flush(i);
                    out.text(value, bold, italic, color);
                    i += entity.size();
                    plain_start = i;
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
        }
        ++i;
    }
    flush(input.size());
    return out.finish();
}

}  // namespace pdf::detail
