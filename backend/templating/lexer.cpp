// Template source -> tokens: text runs, tag delimiters, names, literals and operators.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "templating/parser_internal.hpp"

namespace templating::detail {

namespace {

const char* describe(Tok t) {
    switch (t) {
        case Tok::Text: return "text";
        case Tok::VarBegin: return "'{{'";
        case Tok::VarEnd: return "'}}'";
        case Tok::BlockBegin: return "'{%'";
        case Tok::BlockEnd: return "'%}'";
        case Tok::Name: return "name";
        case Tok::String: return "string";
        case Tok::Int: return "integer";
        case Tok::Float: return "number";
        case Tok::Op: return "operator";
        case Tok::Eof: return "end of template";
    }
    return "token";
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Lexer {
public:
    Lexer(const std::string* name, std::string_view src) : name_(name), src_(src) {
        // As Jinja does: a single trailing newline of the source is not output.
        if (!src_.empty() && src_.back() == '\n') {
            src_.remove_suffix(1);
            if (!src_.empty() && src_.back() == '\r') src_.remove_suffix(1);
        }
        line_starts_.push_back(0);
        for (std::size_t i = 0; i < src_.size(); ++i)
            if (src_[i] == '\n') line_starts_.push_back(i + 1);
    }

    std::vector<Token> run() {
        std::size_t pos = 0;
        bool lstrip_next = false;
        while (pos <= src_.size()) {
            const std::size_t open = find_tag(pos);
            std::string_view text = src_.substr(pos, (open == npos ? src_.size() : open) - pos);
            std::size_t text_pos = pos;
            if (lstrip_next) {
                std::size_t k = 0;
                while (k < text.size() && is_space(text[k])) ++k;
                text.remove_prefix(k);
                text_pos += k;
            }
            if (open == npos) {
                emit_text(text, text_pos);
                break;
            }
            const char kind = src_[open + 1];
            const char marker = open + 2 < src_.size() ? src_[open + 2] : '\0';
            if (marker == '-') {
                while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
            }
            emit_text(text, text_pos);
            std::size_t inner = open + 2 + ((marker == '-' || marker == '+') ? 1 : 0);
            if (kind == '#') {
                const std::size_t close = src_.find("#}", inner);
                if (close == npos) error_at(open, "unclosed comment: missing '#}'");
                lstrip_next = close > inner && src_[close - 1] == '-';
                pos = close + 2;
            } else if (kind == '{') {
                push(Tok::VarBegin, "{{", open);
                pos = lex_inside(inner, open, "}}", Tok::VarEnd, lstrip_next);
            } else if (std::size_t after_raw; kind == '%' && is_raw_open(inner, after_raw)) {
                pos = lex_raw(open, after_raw, lstrip_next);
            } else {
                push(Tok::BlockBegin, "{%", open);
                pos = lex_inside(inner, open, "%}", Tok::BlockEnd, lstrip_next);
            }
        }
        push(Tok::Eof, "", src_.size());
        return std::move(tokens_);
    }

private:
    static constexpr std::size_t npos = std::string_view::npos;

    std::size_t find_tag(std::size_t from) const {
        while (true) {
            const std::size_t p = src_.find('{', from);
            if (p == npos || p + 1 >= src_.size()) return npos;
            const char c = src_[p + 1];
            if (c == '{' || c == '%' || c == '#') return p;
            from = p + 1;
        }
    }

    void line_col(std::size_t offset, int& line, int& col) const {
        const auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
        const std::size_t idx = static_cast<std::size_t>(it - line_starts_.begin()) - 1;
        line = static_cast<int>(idx) + 1;
        int c = 1;
        for (std::size_t i = line_starts_[idx]; i < offset && i < src_.size(); ++i)
            if ((static_cast<unsigned char>(src_[i]) & 0xC0) != 0x80) ++c;
        col = c;
    }

    [[noreturn]] void error_at(std::size_t offset, const std::string& msg) const {
        Pos p{name_, 0, 0};
        line_col(offset, p.line, p.col);
        fail(p, msg);
    }

    void push(Tok type, std::string value, std::size_t offset) {
        Token t{type, std::move(value), 0, 0};
        line_col(offset, t.line, t.col);
        tokens_.push_back(std::move(t));
    }

    void emit_text(std::string_view text, std::size_t offset) {
        if (!text.empty()) push(Tok::Text, std::string(text), offset);
    }

    // {% raw %} ... {% endraw %}: the body is text, tags inside it are not read.
    bool is_raw_open(std::size_t p, std::size_t& after) const {
        while (p < src_.size() && is_space(src_[p])) ++p;
        if (src_.compare(p, 3, "raw") != 0) return false;
        p += 3;
        if (p < src_.size() && is_name_char(src_[p])) return false;
        while (p < src_.size() && is_space(src_[p])) ++p;
        if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) ++p;
        if (src_.compare(p, 2, "%}") != 0) return false;
        after = p + 2;
        return true;
    }

    std::size_t lex_raw(std::size_t open, std::size_t body_start, bool& lstrip_next) {
        const bool strip_start = src_[body_start - 3] == '-';
        std::size_t search = body_start;
        while (true) {
            const std::size_t p = src_.find("{%", search);
            if (p == npos) error_at(open, "unclosed raw block: missing '{% endraw %}'");
            std::size_t q = p + 2;
            const bool strip_end = q < src_.size() && src_[q] == '-';
            if (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) ++q;
            while (q < src_.size() && is_space(src_[q])) ++q;
            if (src_.compare(q, 6, "endraw") == 0 && !(q + 6 < src_.size() && is_name_char(src_[q + 6]))) {
                q += 6;
                while (q < src_.size() && is_space(src_[q])) ++q;
                lstrip_next = q < src_.size() && src_[q] == '-';
                if (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) ++q;
                if (src_.compare(q, 2, "%}") != 0) error_at(p, "malformed '{% endraw %}'");
                std::string_view body = src_.substr(body_start, p - body_start);
                std::size_t body_pos = body_start;
                if (strip_start) {
                    while (!body.empty() && is_space(body.front())) {
                        body.remove_prefix(1);
                        ++body_pos;
                    }
                }
                if (strip_end)
                    while (!body.empty() && is_space(body.back())) body.remove_suffix(1);
                emit_text(body, body_pos);
                return q + 2;
            }
            search = p + 2;
        }
    }

    std::size_t lex_inside(std::size_t p, std::size_t open, const char* end, Tok end_tok, bool& lstrip_next) {
        // Only an open '{' makes "}}" ambiguous ({{ {'a': {'b': 1}} }}); "%}" never occurs
        // inside an expression, so a block tag always ends there and an unclosed bracket
        // is reported by the parser at the tag's end rather than far down the file.
        int braces = 0;
        const bool var = end_tok == Tok::VarEnd;
        while (true) {
            while (p < src_.size() && is_space(src_[p])) ++p;
            if (p >= src_.size())
                error_at(open, std::string("unclosed tag: missing '") + end + "'");
            if (!var || braces == 0) {
                if ((src_[p] == '-' || src_[p] == '+') && src_.compare(p + 1, 2, end) == 0) {
                    lstrip_next = src_[p] == '-';
                    push(end_tok, end, p);
                    return p + 3;
                }
                if (src_.compare(p, 2, end) == 0) {
                    lstrip_next = false;
                    push(end_tok, end, p);
                    return p + 2;
                }
            }
            const char c = src_[p];
            if (is_name_start(c)) {
                std::size_t q = p + 1;
                while (q < src_.size() && is_name_char(src_[q])) ++q;
                push(Tok::Name, std::string(src_.substr(p, q - p)), p);
                p = q;
            } else if (is_digit(c)) {
                p = lex_number(p);
            } else if (c == '"' || c == '\'') {
                p = lex_string(p);
            } else {
                static const char* const two[] = {"//", "**", "==", "!=", "<=", ">="};
                std::string op;
                for (const char* t : two)
                    if (src_.compare(p, 2, t) == 0) op = t;
                if (op.empty()) {
                    if (std::strchr("+-*/%~<>=()[]{},.:|", c) == nullptr)
                        error_at(p, std::string("unexpected character '") + c + "'");
                    op = std::string(1, c);
                }
                if (op == "{") ++braces;
                if (op == "}" && braces > 0) --braces;
                push(Tok::Op, op, p);
                p += op.size();
            }
        }
    }

    std::size_t lex_number(std::size_t p) {
        const std::size_t start = p;
        auto digits = [&] {
            while (p < src_.size() && (is_digit(src_[p]) || (src_[p] == '_' && p + 1 < src_.size() && is_digit(src_[p + 1])))) ++p;
        };
        digits();
        bool is_float = false;
        // "foo.0.1" is two integer attributes, not a float.
        const bool after_dot = start > 0 && src_[start - 1] == '.';
        if (!after_dot && p + 1 < src_.size() && src_[p] == '.' && is_digit(src_[p + 1])) {
            ++p;
            digits();
            is_float = true;
        }
        if (!after_dot && p < src_.size() && (src_[p] == 'e' || src_[p] == 'E')) {
            std::size_t q = p + 1;
            if (q < src_.size() && (src_[q] == '+' || src_[q] == '-')) ++q;
            if (q < src_.size() && is_digit(src_[q])) {
                p = q;
                digits();
                is_float = true;
            }
        }
        std::string text;
        for (std::size_t i = start; i < p; ++i)
            if (src_[i] != '_') text += src_[i];
        push(is_float ? Tok::Float : Tok::Int, text, start);
        return p;
    }

    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::size_t lex_string(std::size_t p) {
        const char quote = src_[p];
        const std::size_t start = p++;
        std::string value;
        while (true) {
            if (p >= src_.size()) error_at(start, "unterminated string");
            const char c = src_[p];
            if (c == quote) break;
            if (c != '\\') {
                value += c;
                ++p;
                continue;
            }
            if (p + 1 >= src_.size()) error_at(start, "unterminated string");
            const char e = src_[p + 1];
            p += 2;
            switch (e) {
                case 'n': value += '\n'; break;
                case 't': value += '\t'; break;
                case 'r': value += '\r'; break;
                case '0': value += '\0'; break;
                case '\\': value += '\\'; break;
                case '\'': value += '\''; break;
                case '"': value += '"'; break;
                case '\n': break;
                case 'x':
                case 'u':
                case 'U': {
                    const std::size_t len = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                    unsigned cp = 0;
                    if (p + len > src_.size() ||
                        std::from_chars(src_.data() + p, src_.data() + p + len, cp, 16).ptr != src_.data() + p + len)
                        error_at(p - 2, std::string("bad \\") + e + " escape in string");
                    append_utf8(value, cp);
                    p += len;
                    break;
                }
                default:  // like Python: an unknown escape stays as written
                    value += '\\';
                    value += e;
            }
        }
        push(Tok::String, std::move(value), start);
        return p + 1;
    }

    const std::string* name_;
    std::string_view src_;
    std::vector<std::size_t> line_starts_;
    std::vector<Token> tokens_;
};

}  // namespace

std::string describe(const Token& t) {
    switch (t.type) {
        case Tok::Name:
        case Tok::Op: return "'" + t.value + "'";
        case Tok::String: return "string '" + t.value + "'";
        case Tok::Int:
        case Tok::Float: return "number " + t.value;
        default: return describe(t.type);
    }
}

std::vector<Token> lex_template(const std::string* name, std::string_view source) {
    return Lexer(name, source).run();
}

}  // namespace templating::detail
