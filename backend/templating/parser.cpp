// Template source -> tokens -> syntax tree. Errors point at the offending token.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_set>

#include "templating/engine.hpp"

namespace templating::detail {

namespace {

// Keywords have no kind of their own: "if", "in" or "endfor" arrive as Name and the parser decides
// by their value, so they are special only where it looks for them.
enum class Tok { Text, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, Eof };

// Owns its text, so tokens do not depend on the source once lexing is done. A String holds the
// decoded text without quotes, and numbers come without underscores. line and col count from 1
// once push() has set them.
struct Token {
    Tok type;
    std::string value;
    int line = 0;
    int col = 0;
};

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

// Names the token in error messages, with its text where that helps; the remaining kinds use the
// fixed wording of the overload above.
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

// These four tests spell out ASCII, so the result does not depend on the locale. A non-ASCII
// letter is not a name character, though it may appear in text and strings.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Turns the source into a flat token list in one pass: run() alternates between plain text and
// tags, and lex_inside() or lex_raw() handles a tag and returns the offset just after it. Offsets
// are kept in bytes and become line and column when a token or an error is made.
class Lexer {
public:
    Lexer(const std::string* name, std::string_view src) : name_(name), src_(src) {
        // As Jinja does: a single trailing newline of the source is not output.
        if (!src_.empty() && src_.back() == '\n') {
            // Shortens the view and not the source itself. A CRLF ending loses both characters,
            // but just one line ending goes: a second newline before it is kept.
            src_.remove_suffix(1);
            if (!src_.empty() && src_.back() == '\r') src_.remove_suffix(1);
        }
        // Entry k is the offset at which line k + 1 begins. The leading 0 means that line_col()
        // finds a line for any offset.
        line_starts_.push_back(0);
        for (std::size_t i = 0; i < src_.size(); ++i)
            if (src_[i] == '\n') line_starts_.push_back(i + 1);
    }

    // Each round emits the text before a tag and then the tag itself. It moves tokens_ out at the
    // end, so it is meant to be called once per lexer.
    std::vector<Token> run() {
        std::size_t pos = 0;
        // Carries a minus sign at the end of one tag over to the text after it. Each kind of tag
        // sets it anew.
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
            // Reading this byte is in range because find_tag() reports a brace only when another
            // character follows it.
            const char kind = src_[open + 1];
            // A sign directly after the opener always belongs to the tag and not to the
            // expression: "{{-1}}" trims the text before it and outputs 1.
            const char marker = open + 2 < src_.size() ? src_[open + 2] : '\0';
            if (marker == '-') {
                while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
            }
            emit_text(text, text_pos);
            // The plus sign is skipped like the minus sign but trims nothing.
            std::size_t inner = open + 2 + ((marker == '-' || marker == '+') ? 1 : 0);
            if (kind == '#') {
                const std::size_t close = src_.find("#}", inner);
                if (close == npos) error_at(open, "unclosed comment: missing '#}'");
                // The test close > inner keeps a single minus sign from counting twice: in "{#-#}"
                // it belongs to the opener, and the text after the comment is not trimmed.
                lstrip_next = close > inner && src_[close - 1] == '-';
                pos = close + 2;
            } else if (kind == '{') {
                push(Tok::VarBegin, "{{", open);
                pos = lex_inside(inner, open, "}}", Tok::VarEnd, lstrip_next);
            } else if (std::size_t after_raw; kind == '%' && is_raw_open(inner, after_raw)) {
                // Has to be decided before the tag is read as code, because the body may hold
                // anything, unbalanced quotes included.
                pos = lex_raw(open, after_raw, lstrip_next);
            } else {
                push(Tok::BlockBegin, "{%", open);
                pos = lex_inside(inner, open, "%}", Tok::BlockEnd, lstrip_next);
            }
        }
        // The parser depends on this last token: peek() and next() stop at it and do not check for
        // the end of the list.
        push(Tok::Eof, "", src_.size());
        return std::move(tokens_);
    }

private:
    static constexpr std::size_t npos = std::string_view::npos;

    // Gives the offset of the next opening brace that starts an output, block or comment tag, or
    // npos. A lone brace is ordinary text, and so is one at the very end of the source.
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
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the column
        // counts characters.
        for (std::size_t i = line_starts_[idx]; i < offset && i < src_.size(); ++i)
            if ((static_cast<unsigned char>(src_[i]) & 0xC0) != 0x80) ++c;
        col = c;
    }

    [[noreturn]] void error_at(std::size_t offset, const std::string& msg) const {
        // The position points to the name through name_, so the message can say which template it
        // concerns.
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
        // Text trimmed down to nothing makes no token, so the tree gets no empty text nodes.
        if (!text.empty()) push(Tok::Text, std::string(text), offset);
    }

    // {% raw %} ... {% endraw %}: the body is text, tags inside it are not read.
    bool is_raw_open(std::size_t p, std::size_t& after) const {
        while (p < src_.size() && is_space(src_[p])) ++p;
        // Comparing at p equal to the size is allowed and simply does not match, so a tag cut off
        // at the end of the source needs no extra check here or below.
        if (src_.compare(p, 3, "raw") != 0) return false;
        p += 3;
        // A longer name such as "rawdata" is a tag of its own. It goes the ordinary way and is
        // reported by the parser.
        if (p < src_.size() && is_name_char(src_[p])) return false;
        while (p < src_.size() && is_space(src_[p])) ++p;
        if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) ++p;
        if (src_.compare(p, 2, "%}") != 0) return false;
        after = p + 2;
        return true;
    }

    std::size_t lex_raw(std::size_t open, std::size_t body_start, bool& lstrip_next) {
        // body_start lies just after the two closing characters, so three back is the place of a
        // minus sign if there is one.
        const bool strip_start = src_[body_start - 3] == '-';
        std::size_t search = body_start;
        while (true) {
            const std::size_t p = src_.find("{%", search);
            // Points at the opening tag, since the end of the source would say nothing about which
            // block was left open.
            if (p == npos) error_at(open, "unclosed raw block: missing '{% endraw %}'");
            std::size_t q = p + 2;
            const bool strip_end = q < src_.size() && src_[q] == '-';
            if (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) ++q;
            while (q < src_.size() && is_space(src_[q])) ++q;
            // The name must end here too, so "endrawx" does not close the block. Other tags inside
            // the body are passed over and remain text.
            if (src_.compare(q, 6, "endraw") == 0 && !(q + 6 < src_.size() && is_name_char(src_[q + 6]))) {
                q += 6;
                while (q < src_.size() && is_space(src_[q])) ++q;
                // This sign trims the text after the block, while the one read into strip_end
                // trims the end of the body.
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
            // Goes on just after this opener, not after a whole tag, because text in a raw body
            // need not form complete tags.
            search = p + 2;
        }
    }

    std::size_t lex_inside(std::size_t p, std::size_t open, const char* end, Tok end_tok, bool& lstrip_next) {
        // Only an open '{' makes "}}" ambiguous ({{ {'a': {'b': 1}} }}); "%}" never occurs
        // inside an expression, so a block tag always ends there and an unclosed bracket
        // is reported by the parser at the tag's end rather than far down the file.
        int braces = 0;
        // The brace count matters for output tags alone; block tags keep the count but do not
        // consult it.
        const bool var = end_tok == Tok::VarEnd;
        while (true) {
            while (p < src_.size() && is_space(src_[p])) ++p;
            if (p >= src_.size())
                error_at(open, std::string("unclosed tag: missing '") + end + "'");
            if (!var || braces == 0) {
                // The sign counts as part of the end only when the closing pair follows at once,
                // so "a - b" still gives an operator. Either sign is consumed, which makes the
                // step 3 characters, but just the minus sign sets the trimming.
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
                // Tried before the single characters, so that "<=" does not become "<" and "=".
                // All six have two characters, which is why one fixed length is enough.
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
                // Does not go below zero. A stray closing brace still becomes an operator token,
                // and the parser reports it where it stands.
                if (op == "}" && braces > 0) --braces;
                push(Tok::Op, op, p);
                p += op.size();
            }
        }
    }

    // Reads an integer or a number with fraction or exponent and returns the offset after it. A
    // sign is not part of the number; parse_unary() deals with it.
    std::size_t lex_number(std::size_t p) {
        const std::size_t start = p;
        auto digits = [&] {
            while (p < src_.size() && (is_digit(src_[p]) || (src_[p] == '_' && p + 1 < src_.size() && is_digit(src_[p + 1])))) ++p;
        };
        digits();
        bool is_float = false;
        // "foo.0.1" is two integer attributes, not a float.
        const bool after_dot = start > 0 && src_[start - 1] == '.';
        // A digit must follow the dot, so in "1.x" the number ends before the dot and the
        // attribute access is kept.
        if (!after_dot && p + 1 < src_.size() && src_[p] == '.' && is_digit(src_[p + 1])) {
            ++p;
            digits();
            is_float = true;
        }
        if (!after_dot && p < src_.size() && (src_[p] == 'e' || src_[p] == 'E')) {
            // Looks ahead with q and moves p only when digits follow the exponent letter. "2em"
            // therefore gives the integer 2 and the name "em".
            std::size_t q = p + 1;
            if (q < src_.size() && (src_[q] == '+' || src_[q] == '-')) ++q;
            if (q < src_.size() && is_digit(src_[q])) {
                p = q;
                digits();
                is_float = true;
            }
        }
        // Copies the digits without underscores, because the number parsers used later do not
        // accept them.
        std::string text;
        for (std::size_t i = start; i < p; ++i)
            if (src_[i] != '_') text += src_[i];
        push(is_float ? Tok::Float : Tok::Int, text, start);
        return p;
    }

    // Encodes a code point in one to four bytes, six bits in each byte after the first. For é,
    // 0xE9: the top part 3 gives 0xC3 and the low six bits 0x29 give 0xA9.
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

    // Reads up to the matching quote, so the other kind of quote needs no escape. An unterminated
    // string is reported at its opening quote. Returns the offset after the closing one.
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
            // Steps over the backslash and the letter before the switch; the numeric escapes below
            // therefore find their digits at p, and their errors go back by 2.
            p += 2;
            switch (e) {
                case 'n': value += '\n'; break;
                case 't': value += '\t'; break;
                case 'r': value += '\r'; break;
                case '0': value += '\0'; break;
                case '\\': value += '\\'; break;
                case '\'': value += '\''; break;
                case '"': value += '"'; break;
                // A backslash at the end of a line joins it to the next one and adds nothing.
                case '\n': break;
                case 'x':
                case 'u':
                case 'U': {
                    // The number of digits is fixed: 2, 4 or 8. The value is a code point in all
                    // three forms, so \xE9 adds the two bytes of é and not the single byte E9.
                    const std::size_t len = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                    unsigned cp = 0;
                    // The length is tested first so that from_chars does not read past the source.
                    // Comparing its end pointer makes sure that all digits were used: "\x4g" stops
                    // early and is an error.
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

// ---------------------------------------------------------------------------

class Parser {
public:
    // Builds the tree by recursive descent, one method per statement or precedence level. The
    // references to the environment and the template are kept, so both have to outlive the parser,
    // and the token list must end with Eof.
    Parser(const EnvImpl& env, Template& t, std::vector<Token> toks) : env_(env), t_(t), toks_(std::move(toks)) {}

    // With no closing tags and no opener, parse_until() ends at Eof alone. Blocks found on the way
    // are registered in t_.blocks.
    void run() {
        std::string which;
        t_.body = parse_until({}, which, nullptr);
    }

private:
    const Token& cur() const { return toks_[i_]; }
    // Clamped to the last token, so looking ahead near the end sees Eof.
    const Token& peek(std::size_t k = 1) const { return toks_[std::min(i_ + k, toks_.size() - 1)]; }
    // Returns the consumed token and does not move past Eof. The reference stays valid while
    // parsing goes on, because toks_ is not changed after construction; callers rely on this to
    // report errors at an earlier token.
    const Token& next() { return toks_[i_ < toks_.size() - 1 ? i_++ : i_]; }

    // Holds a pointer to the template's name and no copy, so positions stored in the tree are
    // usable as long as the template lives and its name stays in place.
    Pos pos_of(const Token& t) const { return Pos{&t_.name, t.line, t.col}; }

    [[noreturn]] void error(const Token& t, const std::string& msg) const { fail(pos_of(t), msg); }

    // The is_ methods look without moving, the accept_ methods consume on a match, and the expect_
    // methods raise an error if there is none.
    bool is_op(const char* op) const { return cur().type == Tok::Op && cur().value == op; }
    bool is_name(const char* n) const { return cur().type == Tok::Name && cur().value == n; }
    bool accept_op(const char* op) {
        if (!is_op(op)) return false;
        next();
        return true;
    }
    bool accept_name(const char* n) {
        if (!is_name(n)) return false;
        next();
        return true;
    }
    void expect_op(const char* op) {
        if (!accept_op(op)) error(cur(), std::string("expected '") + op + "', found " + describe(cur()));
    }
    // Takes any Name, keywords included, as those are not told apart by the lexer. The text is
    // returned as a copy.
    std::string expect_name(const char* what = "a name") {
        if (cur().type != Tok::Name) error(cur(), std::string("expected ") + what + ", found " + describe(cur()));
        return next().value;
    }
    void expect_block_end() {
        if (cur().type != Tok::BlockEnd) error(cur(), "expected end of tag '%}', found " + describe(cur()));
        next();
    }

    template <class T>
    std::unique_ptr<T> make(const Token& at) {
        // Nodes are made through here so that they carry a source position; callers that want a
        // better one overwrite pos afterwards.
        auto n = std::make_unique<T>();
        n->pos = pos_of(at);
        return n;
    }

    // ---- statements ----

    Body parse_until(std::initializer_list<const char*> ends, std::string& which, const Token* opener) {
        // Collects statements until one of the tags in ends appears. The closing tag is consumed
        // up to and including its name, which goes into which; the caller reads the rest, such as
        // the condition of an elif or the name after endblock, and then the end of the tag.
        Body body;
        while (true) {
            const Token& t = cur();
            switch (t.type) {
                case Tok::Text: {
                    auto s = make<TextStmt>(t);
                    s->text = t.value;
                    next();
                    body.push_back(std::move(s));
                    break;
                }
                case Tok::VarBegin: {
                    next();
                    auto s = make<OutputStmt>(t);
                    s->expr = parse_expression();
                    if (cur().type != Tok::VarEnd) error(cur(), "expected end of output '}}', found " + describe(cur()));
                    next();
                    body.push_back(std::move(s));
                    break;
                }
                case Tok::BlockBegin: {
                    // The cursor still stands on the opener of the tag, so the name is one token
                    // ahead.
                    const Token& tag = peek();
                    if (tag.type != Tok::Name) error(tag, "expected a tag name, found " + describe(tag));
                    for (const char* e : ends) {
                        if (tag.value == e) {
                            which = e;
                            // Two steps: the tag opener and the name.
                            next();
                            next();
                            return body;
                        }
                    }
                    // Leaves the cursor on the tag name, where parse_statement() and the methods
                    // behind it expect it.
                    next();
                    body.push_back(parse_statement(ends, opener));
                    break;
                }
                case Tok::Eof:
                    // An opener means that some tag still waits for its end. The message gives the
                    // line where it was opened, as the end of the template is rarely where the
                    // mistake is.
                    if (opener) {
                        error(t, "unexpected end of template: the '" + opener->value + "' tag opened at line " +
                                     std::to_string(opener->line) + " needs " + end_list(ends));
                    }
                    return body;
                default:
                    error(t, "unexpected " + describe(t));
            }
        }
    }

    // Writes the closing tags as a phrase: for elif, else and endif the first two are joined by a
    // comma and the last by "or".
    static std::string end_list(std::initializer_list<const char*> ends) {
        std::string s;
        std::size_t k = 0;
        for (const char* e : ends) {
            if (k) s += (k + 1 == ends.size()) ? " or " : ", ";
            s += "'{% ";
            s += e;
            s += " %}'";
            ++k;
        }
        return s;
    }

    // Selects the method by tag name. The parse_ methods below start with the cursor on that name
    // and consume their whole tag; those with a body also consume its closing tag.
    StmtPtr parse_statement(std::initializer_list<const char*> ends, const Token* opener) {
        const Token& tag = cur();
        const std::string& name = tag.value;
        static const std::unordered_set<std::string> closers = {
            "endif", "endfor", "endblock", "endmacro", "endset", "endwith", "endfilter", "endraw", "else", "elif"};
        if (name == "if") return parse_if(tag);
        if (name == "for") return parse_for(tag);
        if (name == "set") return parse_set(tag);
        if (name == "include") return parse_include(tag);
        if (name == "extends") return parse_extends(tag);
        if (name == "block") return parse_block(tag);
        if (name == "macro") return parse_macro(tag);
        if (name == "import") return parse_import(tag);
        if (name == "from") return parse_from(tag);
        if (name == "with") return parse_with(tag);
        if (name == "filter") return parse_filter_block(tag);
        // A closer arriving here was not among the expected ends, since parse_until() takes those
        // first. With an open tag the message says what that tag needs, which covers crossed tags
        // such as an endfor inside an if.
        if (closers.count(name)) {
            if (opener)
                error(tag, "unexpected '" + name + "': the '" + opener->value + "' tag opened at line " +
                               std::to_string(opener->line) + " needs " + end_list(ends));
            error(tag, "unexpected '" + name + "' without an opening tag");
        }
        // A raw tag that the lexer did not recognize, for example one with extra words in it, is
        // also reported here.
        error(tag, "unknown tag '" + name + "'");
    }

    // Counts nesting for the lifetime of a scope, so the count goes down again on every way out.
    // parse_extends() reads it to allow its tag at the top level alone.
    struct Nest {
        Parser& p;
        explicit Nest(Parser& p) : p(p) { ++p.nesting_; }
        ~Nest() { --p.nesting_; }
    };

    // The loop handles one branch per round: cond belongs to the body that is read next, and an
    // elif refills it. An if with one elif and an else therefore gives two entries in branches and
    // a body in otherwise.
    StmtPtr parse_if(const Token& tag) {
        auto s = make<IfStmt>(tag);
        next();
        Nest nest(*this);
        ExprPtr cond = parse_expression();
        expect_block_end();
        while (true) {
            std::string which;
            Body body = parse_until({"elif", "else", "endif"}, which, &tag);
            s->branches.emplace_back(std::move(cond), std::move(body));
            if (which == "elif") {
                cond = parse_expression();
                expect_block_end();
                continue;
            }
            if (which == "else") {
                expect_block_end();
                // After an else just endif is accepted, so a later elif or second else fails in
                // parse_statement().
                s->otherwise = parse_until({"endif"}, which, &tag);
            }
            expect_block_end();
            return s;
        }
    }

    // Accepts "k, v" and "(k, v)". The parentheses have to be closed if opened, and nested targets
    // are not supported.
    std::vector<std::string> parse_targets() {
        std::vector<std::string> targets;
        const bool paren = accept_op("(");
        do {
            targets.push_back(expect_name("a variable name"));
        } while (accept_op(","));
        if (paren) expect_op(")");
        return targets;
    }

    StmtPtr parse_for(const Token& tag) {
        auto s = make<ForStmt>(tag);
        next();
        Nest nest(*this);
        s->targets = parse_targets();
        if (!accept_name("in")) error(cur(), "expected 'in' in the for tag, found " + describe(cur()));
        // The inline conditional is switched off so that the "if" after the iterable is left for
        // the loop filter. Otherwise "x in items if x" would be read as a conditional expression
        // without an else.
        s->iter = parse_expression(false);
        if (accept_name("if")) s->filter = parse_expression(false);
        // Rejected by name, which gives a clearer message than a complaint about the end of the
        // tag.
        if (is_name("recursive")) error(cur(), "recursive loops are not supported");
        expect_block_end();
        std::string which;
        s->body = parse_until({"else", "endfor"}, which, &tag);
        if (which == "else") {
            expect_block_end();
            s->otherwise = parse_until({"endfor"}, which, &tag);
        }
        expect_block_end();
        return s;
    }

    // Covers two forms. With an equals sign the tag is complete in itself; without one it opens a
    // block whose body, after optional filters, becomes the value. Which form applies is known
    // only after the targets have been read.
    StmtPtr parse_set(const Token& tag) {
        next();
        const Token& first = cur();
        std::vector<std::string> targets;
        std::string ns_attr;
        targets.push_back(expect_name("a variable name"));
        // Either one attribute, as in "ns.count", or a list of names is possible, not a mixture of
        // the two.
        if (accept_op(".")) {
            ns_attr = expect_name("an attribute name");
        } else {
            while (accept_op(",")) targets.push_back(expect_name("a variable name"));
        }
        if (accept_op("=")) {
            auto s = make<SetStmt>(tag);
            s->targets = std::move(targets);
            s->ns_attr = std::move(ns_attr);
            // The tuple form is used here, so "1, 2" on the right needs no brackets.
            s->expr = parse_tuple_expression();
            expect_block_end();
            return s;
        }
        if (targets.size() != 1 || !ns_attr.empty()) error(first, "a block set takes exactly one variable name");
        auto s = make<SetBlockStmt>(tag);
        s->target = targets[0];
        while (accept_op("|")) s->filters.push_back(parse_filter_app());
        expect_block_end();
        // Begins after the assignment form has returned, because that form has no body and adds no
        // level.
        Nest nest(*this);
        std::string which;
        s->body = parse_until({"endset"}, which, &tag);
        expect_block_end();
        return s;
    }

    // Leaves with_context as it was when neither phrase is present, so the default of the node
    // applies.
    void parse_context_modifier(bool& with_context) {
        // Both words are tested before either is consumed. In an import list a name such as "with"
        // remains usable as long as "context" does not follow it.
        if (is_name("with") && peek().type == Tok::Name && peek().value == "context") {
            next();
            next();
            with_context = true;
        } else if (is_name("without") && peek().type == Tok::Name && peek().value == "context") {
            next();
            next();
            with_context = false;
        }
    }

    StmtPtr parse_include(const Token& tag) {
        auto s = make<IncludeStmt>(tag);
        next();
        s->name = parse_expression();
        // The expression before it ends on its own at "ignore", since that word is not an
        // operator.
        if (is_name("ignore") && peek().type == Tok::Name && peek().value == "missing") {
            next();
            next();
            s->ignore_missing = true;
        }
        parse_context_modifier(s->with_context);
        expect_block_end();
        return s;
    }

    StmtPtr parse_extends(const Token& tag) {
        // Any open if, for, block, macro or other tag with a body raises nesting_. Text or
        // statements before this tag are not checked here.
        if (nesting_ > 0) error(tag, "'extends' must be at the top level of the template");
        if (has_extends_) error(tag, "the template extends more than one template");
        has_extends_ = true;
        auto s = make<ExtendsStmt>(tag);
        next();
        s->name = parse_expression();
        expect_block_end();
        return s;
    }

    // Adds the block to the tree and also to t_.blocks, where it can be found by name without
    // walking the tree.
    StmtPtr parse_block(const Token& tag) {
        auto s = make<BlockStmt>(tag);
        next();
        const Token& name_tok = cur();
        s->name = expect_name("a block name");
        if (in_macro_ > 0) error(name_tok, "a block cannot be defined inside a macro");
        // Names are unique in the whole template and not just per level. As a block is registered
        // before its body is read, a nested block with the name of its parent is caught as well.
        for (const BlockStmt* b : t_.blocks)
            if (b->name == s->name) error(name_tok, "block '" + s->name + "' is defined twice");
        // The two words may come in either order.
        while (true) {
            if (accept_name("scoped")) continue;
            if (accept_name("required")) {
                s->required = true;
                continue;
            }
            break;
        }
        expect_block_end();
        // Stores a plain pointer while the tree keeps ownership. It stays valid because moving the
        // owning pointer does not move the node. Outer blocks come before the ones inside them.
        t_.blocks.push_back(s.get());
        Nest nest(*this);
        std::string which;
        s->body = parse_until({"endblock"}, which, &tag);
        // The name after endblock is optional, but if it is given it must match; this catches
        // crossed blocks early.
        if (cur().type == Tok::Name) {
            if (cur().value != s->name)
                error(cur(), "'endblock " + cur().value + "' closes block '" + s->name + "'");
            next();
        }
        expect_block_end();
        return s;
    }

    StmtPtr parse_macro(const Token& tag) {
        auto s = make<MacroStmt>(tag);
        next();
        s->name = expect_name("a macro name");
        expect_op("(");
        bool seen_default = false;
        if (!is_op(")")) {
            do {
                // Reached after a comma, this permits a trailing comma in the parameter list.
                if (is_op(")")) break;
                const Token& pt = cur();
                std::string pname = expect_name("a parameter name");
                for (const auto& p : s->params)
                    if (p.first == pname) error(pt, "parameter '" + pname + "' appears twice");
                ExprPtr def;
                if (accept_op("=")) {
                    def = parse_expression();
                    seen_default = true;
                } else if (seen_default) {
                    error(pt, "parameter '" + pname + "' without a default follows one with a default");
                }
                s->params.emplace_back(std::move(pname), std::move(def));
            } while (accept_op(","));
        }
        expect_op(")");
        expect_block_end();
        Nest nest(*this);
        // Makes parse_block() refuse blocks in this body. It is a counter because macros may be
        // nested, and the inner one must not clear the mark of the outer one.
        ++in_macro_;
        std::string which;
        s->body = parse_until({"endmacro"}, which, &tag);
        --in_macro_;
        if (cur().type == Tok::Name) {
            if (cur().value != s->name)
                error(cur(), "'endmacro " + cur().value + "' closes macro '" + s->name + "'");
            next();
        }
        expect_block_end();
        return s;
    }

    StmtPtr parse_import(const Token& tag) {
        auto s = make<ImportStmt>(tag);
        next();
        s->name = parse_expression();
        if (!accept_name("as")) error(cur(), "expected 'as' in the import tag, found " + describe(cur()));
        s->alias = expect_name("a module name");
        parse_context_modifier(s->with_context);
        expect_block_end();
        return s;
    }

    StmtPtr parse_from(const Token& tag) {
        auto s = make<FromImportStmt>(tag);
        next();
        s->name = parse_expression();
        if (!accept_name("import")) error(cur(), "expected 'import' in the from tag, found " + describe(cur()));
        while (true) {
            // Tested at the start of each round so that "with context" ends the list and is not
            // taken for an imported name. It also allows a comma right before it.
            if ((is_name("with") || is_name("without")) && peek().type == Tok::Name && peek().value == "context") break;
            const Token& nt = cur();
            std::string exported = expect_name("a name to import");
            // Checked on the exported name alone; the name given after "as" may begin with an
            // underscore.
            if (!exported.empty() && exported[0] == '_') error(nt, "names starting with an underscore cannot be imported");
            // Without "as" the name keeps its own spelling, so each entry is a pair of exported
            // and local name.
            std::string bound = exported;
            if (accept_name("as")) bound = expect_name("a name");
            s->names.emplace_back(std::move(exported), std::move(bound));
            if (!accept_op(",")) break;
        }
        // Possible when the context phrase follows "import" directly, as the loop then ends before
        // reading a name.
        if (s->names.empty()) error(cur(), "expected a name to import");
        parse_context_modifier(s->with_context);
        expect_block_end();
        return s;
    }

    StmtPtr parse_with(const Token& tag) {
        auto s = make<WithStmt>(tag);
        next();
        // The list may be empty, in which case the tag just opens a body. A trailing comma is not
        // accepted, since a name has to follow each comma.
        while (cur().type != Tok::BlockEnd) {
            if (!s->assignments.empty()) expect_op(",");
            std::string n = expect_name("a variable name");
            expect_op("=");
            s->assignments.emplace_back(std::move(n), parse_expression());
        }
        expect_block_end();
        Nest nest(*this);
        std::string which;
        s->body = parse_until({"endwith"}, which, &tag);
        expect_block_end();
        return s;
    }

    StmtPtr parse_filter_block(const Token& tag) {
        auto s = make<FilterBlockStmt>(tag);
        next();
        // At least one filter is required, and the filters are stored in the order written.
        // Arguments are parsed as in an expression.
        do {
            s->filters.push_back(parse_filter_app());
        } while (accept_op("|"));
        expect_block_end();
        Nest nest(*this);
        std::string which;
        s->body = parse_until({"endfilter"}, which, &tag);
        expect_block_end();
        return s;
    }

    // ---- expressions ----

    // `a, b` without brackets makes a list (set x = 1, 2).
    ExprPtr parse_tuple_expression() {
        const Token& start = cur();
        ExprPtr first = parse_expression();
        // Without a comma the expression is returned as it is, so "set x = 1" does not make a
        // list.
        if (!is_op(",")) return first;
        auto list = make<ListExpr>(start);
        list->items.push_back(std::move(first));
        while (accept_op(",")) {
            // A trailing comma is enough to make a list: "1," has one element.
            if (cur().type == Tok::BlockEnd) break;
            list->items.push_back(parse_expression());
        }
        return fold_list(std::move(list));
    }

    // The entry to the expression levels. From loosest to tightest they are: inline if, or, and,
    // not, comparison, plus and minus, tilde, multiplication and division, power, sign. Each level
    // calls the next tighter one for its operands. with_cond is false where an "if" belongs to the
    // surrounding tag.
    ExprPtr parse_expression(bool with_cond = true) {
        ExprPtr e = parse_or();
        if (!with_cond) return e;
        while (is_name("if")) {
            const Token& t = next();
            auto c = make<CondExpr>(t);
            c->then = std::move(e);
            c->cond = parse_or();
            // The part after else is a full expression, so "a if b else c if d else e" groups to
            // the right. Without an else, otherwise stays null and the loop can wrap the result in
            // a further condition.
            if (accept_name("else")) c->otherwise = parse_expression();
            e = std::move(c);
        }
        return e;
    }

    ExprPtr parse_or() {
        ExprPtr left = parse_and();
        while (is_name("or")) {
            const Token& t = next();
            auto b = make<BinaryExpr>(t);
            b->op = BinaryExpr::Or;
            // The tree built so far becomes the left side, so "a or b or c" groups as "(a or b) or
            // c". The levels below that have a loop of this kind group the same way.
            b->left = std::move(left);
            b->right = parse_and();
            left = std::move(b);
        }
        return left;
    }

    ExprPtr parse_and() {
        ExprPtr left = parse_not();
        while (is_name("and")) {
            const Token& t = next();
            auto b = make<BinaryExpr>(t);
            b->op = BinaryExpr::And;
            b->left = std::move(left);
            b->right = parse_not();
            left = std::move(b);
        }
        return left;
    }

    // Calls itself, so "not not a" works. It sits above comparison, so "not a == b" negates the
    // whole comparison.
    ExprPtr parse_not() {
        if (is_name("not")) {
            const Token& t = next();
            auto u = make<UnaryExpr>(t);
            u->op = UnaryExpr::Not;
            u->operand = parse_not();
            return u;
        }
        return parse_compare();
    }

    // Gathers a chain in one node: "1 < x < 10" has 1 as first and two entries in rest, less than
    // x and less than 10. Without a comparison operator the operand is returned without a node
    // around it.
    ExprPtr parse_compare() {
        const Token& start = cur();
        ExprPtr first = parse_math1();
        std::unique_ptr<CompareExpr> cmp;
        while (true) {
            CompareExpr::Op op;
            if (is_op("==")) op = CompareExpr::Eq;
            else if (is_op("!=")) op = CompareExpr::Ne;
            else if (is_op("<")) op = CompareExpr::Lt;
            else if (is_op("<=")) op = CompareExpr::Le;
            else if (is_op(">")) op = CompareExpr::Gt;
            else if (is_op(">=")) op = CompareExpr::Ge;
            else if (is_name("in")) op = CompareExpr::In;
            else if (is_name("not") && peek().type == Tok::Name && peek().value == "in") {
                // Consumes "not"; the shared call below then consumes "in". For the other
                // operators that call consumes the single token. A "not" without "in" behind it
                // ends the chain untouched.
                next();
                op = CompareExpr::NotIn;
            } else break;
            next();
            if (!cmp) {
                // The node is made at the first operator but takes its position from the start of
                // the left operand.
                cmp = make<CompareExpr>(start);
                cmp->first = std::move(first);
            }
            cmp->rest.emplace_back(op, parse_math1());
        }
        if (cmp) return cmp;
        return first;
    }

    ExprPtr binary(const Token& t, BinaryExpr::Op op, ExprPtr l, ExprPtr r) {
        auto b = make<BinaryExpr>(t);
        b->op = op;
        b->left = std::move(l);
        b->right = std::move(r);
        return b;
    }

    // The operands come from the tilde level, so the tilde binds tighter: "1 + 2 ~ 3" is read as 1
    // + (2 ~ 3).
    ExprPtr parse_math1() {
        ExprPtr left = parse_concat();
        while (is_op("+") || is_op("-")) {
            const Token& t = next();
            left = binary(t, t.value == "+" ? BinaryExpr::Add : BinaryExpr::Sub, std::move(left), parse_concat());
        }
        return left;
    }

    // Keeps all parts of a chain in one flat list and does not nest pairs, so "a ~ b ~ c" is one
    // node with three parts.
    ExprPtr parse_concat() {
        const Token& start = cur();
        ExprPtr first = parse_math2();
        if (!is_op("~")) return first;
        auto c = make<ConcatExpr>(start);
        c->parts.push_back(std::move(first));
        while (accept_op("~")) c->parts.push_back(parse_math2());
        return c;
    }

    ExprPtr parse_math2() {
        ExprPtr left = parse_pow();
        while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
            const Token& t = next();
            const BinaryExpr::Op op = t.value == "*"    ? BinaryExpr::Mul
                                      : t.value == "/"  ? BinaryExpr::Div
                                      : t.value == "//" ? BinaryExpr::FloorDiv
                                                        : BinaryExpr::Mod;
            left = binary(t, op, std::move(left), parse_pow());
        }
        return left;
    }

    // Groups to the left, unlike Python: 2 to the power 3 to the power 2 is read as (2 ** 3) ** 2.
    // A sign binds tighter than the power, so "-2 ** 2" has -2 as its base.
    ExprPtr parse_pow() {
        ExprPtr left = parse_unary();
        while (is_op("**")) {
            const Token& t = next();
            left = binary(t, BinaryExpr::Pow, std::move(left), parse_unary());
        }
        return left;
    }

    // Reads an optional sign, the operand, its postfixes and finally filters and tests.
    // with_filter is false for the operand of a sign, so "-x|abs" applies the filter to the
    // negated value and not to x alone.
    ExprPtr parse_unary(bool with_filter = true) {
        ExprPtr node;
        if (is_op("-") || is_op("+")) {
            const Token& t = next();
            ExprPtr operand = parse_unary(false);
            if (operand->is_literal() && static_cast<Literal*>(operand.get())->value.is_number()) {
                // Fold -1 into a literal so filter arguments like round(-1) stay constant.
                auto* lit = static_cast<Literal*>(operand.get());
                if (t.value == "-") {
                    // Integers and floats are negated in their own type, so -1 remains an integer.
                    // A plus sign leaves the literal as it is.
                    if (lit->value.is_number_float()) lit->value = -lit->value.get<double>();
                    else lit->value = -lit->value.get<long long>();
                }
                node = std::move(operand);
            } else {
                auto u = make<UnaryExpr>(t);
                u->op = t.value == "-" ? UnaryExpr::Neg : UnaryExpr::Plus;
                u->operand = std::move(operand);
                node = std::move(u);
            }
        } else {
            node = parse_primary();
        }
        // Finds nothing more when a sign came first, as the nested call has already read the
        // postfixes: in "-x.y" the attribute belongs to x and the result is negated.
        node = parse_postfix(std::move(node));
        if (with_filter) node = parse_filter_expr(std::move(node));
        return node;
    }

    ExprPtr literal(const Token& t, Json v) {
        auto l = make<Literal>(t);
        l->value = std::move(v);
        return l;
    }

    // Turns a list made up of literals into one literal, so that it is built once at parse time. A
    // single other element leaves the list node unchanged. An empty list counts as constant.
    ExprPtr fold_list(std::unique_ptr<ListExpr> list) {
        for (const auto& e : list->items)
            if (!e->is_literal()) return list;
        Json arr = Json::array();
        // Moving the values out is possible because the check above has finished; the list node is
        // dropped afterwards.
        for (auto& e : list->items) arr.push_back(std::move(static_cast<Literal*>(e.get())->value));
        // Made directly because make() needs a token, whereas here the position comes from the
        // list.
        auto l = std::make_unique<Literal>();
        l->pos = list->pos;
        l->value = std::move(arr);
        return l;
    }

    // Reads the smallest unit: a name, a literal, or something in brackets. Lists and dicts made
    // of constants come back as one literal, which lets an enclosing list or dict be folded in
    // turn.
    ExprPtr parse_primary() {
        const Token& t = cur();
        switch (t.type) {
            case Tok::Name: {
                next();
                const std::string& n = t.value;
                // Both spellings are accepted, lower case and Python's. These words are therefore
                // not available as variable names in expressions.
                if (n == "true" || n == "True") return literal(t, true);
                if (n == "false" || n == "False") return literal(t, false);
                if (n == "none" || n == "None") return literal(t, nullptr);
                auto v = make<VarExpr>(t);
                v->name = n;
                return v;
            }
            case Tok::String: {
                std::string s = next().value;
                while (cur().type == Tok::String) s += next().value;  // "a" "b" is "ab"
                return literal(t, std::move(s));
            }
            case Tok::Int: {
                next();
                long long v = 0;
                const auto* b = t.value.data();
                const auto* e = b + t.value.size();
                if (std::from_chars(b, e, v).ptr == e) return literal(t, v);
                return literal(t, std::strtod(t.value.c_str(), nullptr));
            }
            case Tok::Float:
                next();
                return literal(t, std::strtod(t.value.c_str(), nullptr));
            case Tok::Op:
                if (t.value == "(") {
                    next();
                    // Empty parentheses give an empty list; there is no separate tuple type.
                    if (accept_op(")")) return literal(t, Json::array());
                    ExprPtr e = parse_expression();
                    // The comma makes the list and not the parentheses: "(1)" is the number 1, and
                    // "(1,)" is a list with one element.
                    if (is_op(",")) {
                        auto list = make<ListExpr>(t);
                        list->items.push_back(std::move(e));
                        while (accept_op(",")) {
                            if (is_op(")")) break;
                            list->items.push_back(parse_expression());
                        }
                        expect_op(")");
                        return fold_list(std::move(list));
                    }
                    expect_op(")");
                    // Leaves no trace of the parentheses in the tree; the grouping is expressed by
                    // the shape of the tree alone.
                    return e;
                }
                if (t.value == "[") {
                    next();
                    auto list = make<ListExpr>(t);
                    while (!is_op("]")) {
                        if (!list->items.empty()) {
                            expect_op(",");
                            // Permits a trailing comma, and the dict below does the same.
                            if (is_op("]")) break;
                        }
                        list->items.push_back(parse_expression());
                    }
                    next();
                    return fold_list(std::move(list));
                }
                if (t.value == "{") {
                    next();
                    auto dict = make<DictExpr>(t);
                    while (!is_op("}")) {
                        if (!dict->items.empty()) {
                            expect_op(",");
                            if (is_op("}")) break;
                        }
                        ExprPtr k = parse_expression();
                        expect_op(":");
                        dict->items.emplace_back(std::move(k), parse_expression());
                    }
                    next();
                    // Folding needs string literals as keys, because a JSON object has no other
                    // kind. A literal number as key keeps the dict node, so its key is dealt with
                    // when the template runs.
                    bool constant = true;
                    for (const auto& kv : dict->items)
                        constant = constant && kv.first->is_literal() && kv.second->is_literal() &&
                                   static_cast<Literal*>(kv.first.get())->value.is_string();
                    if (!constant) return dict;
                    Json obj = Json::object();
                    for (auto& kv : dict->items)
                        obj[static_cast<Literal*>(kv.first.get())->value.get<std::string>()] =
                            std::move(static_cast<Literal*>(kv.second.get())->value);
                    return literal(t, std::move(obj));
                }
                break;
            default:
                break;
        }
        error(t, "unexpected " + describe(t) + " in expression");
    }

    // Appends attribute access, method calls, subscripts, slices and calls in a loop. The node
    // built so far becomes the object of the next step, so "a.b[0]" is a subscript on an attribute
    // of a.
    ExprPtr parse_postfix(ExprPtr node) {
        while (true) {
            const Token& t = cur();
            if (is_op(".")) {
                next();
                const Token& attr = cur();
                // An integer is allowed so that "items.0" works; lex_number() keeps "0.1" after a
                // dot from becoming a float.
                if (attr.type != Tok::Name && attr.type != Tok::Int)
                    error(attr, "expected an attribute name after '.', found " + describe(attr));
                next();
                // A name followed by a parenthesis becomes one method call node, not an attribute
                // that is then called. The check comes after the name has been consumed, so the
                // current token is the parenthesis.
                if (attr.type == Tok::Name && is_op("(")) {
                    auto m = make<MethodCall>(attr);
                    m->obj = std::move(node);
                    m->name = attr.value;
                    next();
                    parse_args(m->args, ")");
                    node = std::move(m);
                } else {
                    auto a = make<AttrExpr>(attr);
                    a->obj = std::move(node);
                    a->name = attr.value;
                    node = std::move(a);
                }
            } else if (is_op("[")) {
                next();
                // Parts left out of a slice stay null. "[::2]" has just a step: the first colon
                // sets slice, the second is seen at once so stop is skipped, and then 2 is read.
                ExprPtr start, stop, step;
                bool slice = false;
                if (!is_op(":")) start = parse_expression();
                if (accept_op(":")) {
                    slice = true;
                    if (!is_op("]") && !is_op(":")) stop = parse_expression();
                    if (accept_op(":") && !is_op("]")) step = parse_expression();
                }
                expect_op("]");
                if (slice) {
                    auto s = make<SliceExpr>(t);
                    s->obj = std::move(node);
                    s->start = std::move(start);
                    s->stop = std::move(stop);
                    s->step = std::move(step);
                    node = std::move(s);
                } else {
                    if (!start) error(t, "empty subscript");
                    auto s = make<SubscriptExpr>(t);
                    s->obj = std::move(node);
                    s->index = std::move(start);
                    node = std::move(s);
                }
            } else if (is_op("(")) {
                next();
                // A plain name being called gets its own node type, which keeps the name itself;
                // other callees go to ExprCall as a subtree. As parentheses leave no node,
                // "(f)(x)" counts as a plain name too.
                if (auto* var = dynamic_cast<VarExpr*>(node.get())) {
                    auto c = make<NameCall>(t);
                    // Points errors at the name and not at the parenthesis. The fields are copied
                    // while node still owns the variable, as the assignment further down destroys
                    // it.
                    c->pos = var->pos;
                    c->name = var->name;
                    parse_args(c->args, ")");
                    node = std::move(c);
                } else {
                    auto c = make<ExprCall>(t);
                    c->callee = std::move(node);
                    parse_args(c->args, ")");
                    node = std::move(c);
                }
            } else {
                return node;
            }
        }
    }

    // Starts after the opening bracket and consumes the closing one. Shared by calls, methods,
    // filters and tests, so the rules for arguments are the same for all of them.
    void parse_args(ArgList& args, const char* close) {
        while (!is_op(close)) {
            if (!args.empty()) {
                expect_op(",");
                // Permits a trailing comma.
                if (is_op(close)) break;
            }
            // Needs two tokens to recognize a keyword argument. Equality is an operator token of
            // its own, so "f(a == b)" is read as one positional argument.
            if (cur().type == Tok::Name && peek().type == Tok::Op && peek().value == "=") {
                std::string key = next().value;
                next();
                for (const auto& kv : args.kw)
                    if (kv.first == key) error(cur(), "keyword argument '" + key + "' given twice");
                args.kw.emplace_back(std::move(key), parse_expression());
            } else {
                // Once a keyword argument has been read, only further keyword arguments may
                // follow.
                if (!args.kw.empty()) error(cur(), "positional argument follows keyword arguments");
                args.pos.push_back(parse_expression());
            }
        }
        next();
    }

    // Reads a filter name with optional arguments. It is used for filters in expressions, filter
    // blocks and block sets. The name is resolved here, so a misspelled filter fails when the
    // template is parsed, even in a branch that would not run.
    FilterApp parse_filter_app() {
        const Token& nt = cur();
        FilterApp f;
        f.pos = pos_of(nt);
        f.name = expect_name("a filter name");
        // Filters of the environment come first and can replace a built-in one of the same name.
        if (auto it = env_.filters.find(f.name); it != env_.filters.end()) {
            // Keeps a plain pointer, so the filter in the environment has to live at least as long
            // as the template that uses it.
            f.user = it->second.get();
        } else if (auto bt = builtin_filters().find(f.name); bt != builtin_filters().end()) {
            f.builtin = bt->second;
        } else {
            error(nt, "no filter named '" + f.name + "'");
        }
        if (accept_op("(")) parse_args(f.args, ")");
        // Constant arguments of an environment filter are collected once, here, instead of being
        // evaluated again on each use. A call without arguments qualifies too and gets an empty
        // list. The argument nodes are copied from and stay in place.
        if (f.user && f.args.all_literal()) {
            Args a;
            for (const auto& e : f.args.pos) a.push_back(static_cast<Literal*>(e.get())->value);
            for (const auto& kv : f.args.kw) f.const_kwargs[kv.first] = static_cast<Literal*>(kv.second.get())->value;
            f.const_args = std::move(a);
        }
        return f;
    }

    // Wraps the node in filters, tests and calls from left to right: "x|a|b" gives b the result of
    // a.
    ExprPtr parse_filter_expr(ExprPtr node) {
        while (true) {
            if (is_op("|")) {
                const Token& bar = next();
                auto f = make<FilterExpr>(bar);
                f->filter = parse_filter_app();
                // The position of the filter name replaces that of the bar, so errors point at the
                // name.
                f->pos = f->filter.pos;
                f->input = std::move(node);
                node = std::move(f);
            } else if (is_name("is")) {
                next();
                auto te = make<TestExpr>(cur());
                // "is not" is stored as a flag on the test and not as a separate negation around
                // it.
                te->negated = accept_name("not");
                const Token& nt = cur();
                te->pos = pos_of(nt);
                te->name = expect_name("a test name");
                auto it = builtin_tests().find(te->name);
                // Tests are looked up in the built-in table alone; the environment is not
                // consulted for them.
                if (it == builtin_tests().end()) error(nt, "no test named '" + te->name + "'");
                te->test = it->second;
                if (accept_op("(")) {
                    parse_args(te->args, ")");
                } else {
                    const Token& a = cur();
                    // These words carry the expression on after a test without arguments. Without
                    // the list, "x is defined and y" would take "and" as the argument of the test.
                    static const std::unordered_set<std::string> stop = {"else", "or", "and", "if", "in", "not", "is"};
                    const bool arg_start = a.type == Tok::String || a.type == Tok::Int || a.type == Tok::Float ||
                                           (a.type == Tok::Name && !stop.count(a.value)) ||
                                           (a.type == Tok::Op && (a.value == "[" || a.value == "{"));
                    // One argument may be written without parentheses, as in "n is divisibleby 3".
                    // It may have postfixes but not filters, so a filter after it applies to the
                    // result of the test. A sign does not start such an argument: a negative
                    // number needs parentheses.
                    if (arg_start) te->args.pos.push_back(parse_postfix(parse_primary()));
                }
                te->input = std::move(node);
                node = std::move(te);
            } else if (is_op("(")) {
                // Reached when a call follows a filter or test whose own arguments have been read;
                // it calls the result.
                const Token& t = next();
                auto c = make<ExprCall>(t);
                c->callee = std::move(node);
                parse_args(c->args, ")");
                node = std::move(c);
            } else {
                return node;
            }
        }
    }

    const EnvImpl& env_;
    Template& t_;
    std::vector<Token> toks_;
    // Index of the current token. It moves forward through next() and does not go back; decisions
    // that need more than one token use peek().
    std::size_t i_ = 0;
    // Number of open statement bodies, kept by Nest.
    int nesting_ = 0;
    // Number of macro bodies around the current position; parse_block() requires it to be 0.
    int in_macro_ = 0;
    // Set by the first extends tag, so that a second one is an error.
    bool has_extends_ = false;
};

}  // namespace

// True also when there are no arguments at all, which the shortcut in parse_filter_app() makes use
// of.
bool ArgList::all_literal() const {
    for (const auto& e : pos)
        if (!e->is_literal()) return false;
    for (const auto& kv : kw)
        if (!kv.second->is_literal()) return false;
    return true;
}

// Runs the lexer to the end before parsing starts, so a lexical error anywhere in the source is
// reported ahead of a syntax error near its beginning. The source has to stay valid only during
// this call, since tokens and nodes hold their own text.
TemplatePtr parse_template(const EnvImpl& env, std::string name, std::string_view source) {
    auto t = std::make_shared<Template>();
    // The name is set before the lexer takes its address. Positions in tokens' errors and in the
    // tree point to this string, so it should not be replaced later.
    t->name = std::move(name);
    Lexer lexer(&t->name, source);
    Parser parser(env, *t, lexer.run());
    parser.run();
    return t;
}

}  // namespace templating::detail
