#pragma once
// The parser's shared pieces: tokens, the lexer's entry point and the recursive-descent Parser.
// Only the parser's own files include this header.
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "templating/engine.hpp"

namespace templating::detail {

enum class Tok { Text, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, Eof };

struct Token {
    Tok type;
    std::string value;
    int line = 0;
    int col = 0;
};

// How an error message names a token.
std::string describe(const Token& t);

// The whole source as tokens, ending in Tok::Eof; `name` is kept for error positions.
std::vector<Token> lex_template(const std::string* name, std::string_view source);

class Parser {
public:
    Parser(const EnvImpl& env, Template& t, std::vector<Token> toks) : env_(env), t_(t), toks_(std::move(toks)) {}

    void run() {
        std::string which;
        t_.body = parse_until({}, which, nullptr);
    }

private:
    const Token& cur() const { return toks_[i_]; }
    const Token& peek(std::size_t k = 1) const { return toks_[std::min(i_ + k, toks_.size() - 1)]; }
    const Token& next() { return toks_[i_ < toks_.size() - 1 ? i_++ : i_]; }

    Pos pos_of(const Token& t) const { return Pos{&t_.name, t.line, t.col}; }

    [[noreturn]] void error(const Token& t, const std::string& msg) const { fail(pos_of(t), msg); }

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
        auto n = std::make_unique<T>();
        n->pos = pos_of(at);
        return n;
    }

    // statements and blocks (parser.cpp)
    Body parse_until(std::initializer_list<const char*> ends, std::string& which, const Token* opener);
    static std::string end_list(std::initializer_list<const char*> ends);
    StmtPtr parse_statement(std::initializer_list<const char*> ends, const Token* opener);

    struct Nest {
        Parser& p;
        explicit Nest(Parser& p) : p(p) { ++p.nesting_; }
        ~Nest() { --p.nesting_; }
    };

    StmtPtr parse_if(const Token& tag);
    std::vector<std::string> parse_targets();
    StmtPtr parse_for(const Token& tag);
    StmtPtr parse_set(const Token& tag);
    void parse_context_modifier(bool& with_context);
    StmtPtr parse_include(const Token& tag);
    StmtPtr parse_extends(const Token& tag);
    StmtPtr parse_block(const Token& tag);
    void expect_closing_name(const char* kind, const std::string& name);
    StmtPtr parse_macro(const Token& tag);
    StmtPtr parse_import(const Token& tag);
    StmtPtr parse_from(const Token& tag);
    StmtPtr parse_with(const Token& tag);
    StmtPtr parse_filter_block(const Token& tag);

    // expressions (parser_expressions.cpp)
    ExprPtr parse_tuple_expression();
    ExprPtr parse_expression(bool with_cond = true);
    ExprPtr parse_or();
    ExprPtr parse_and();
    ExprPtr parse_not();
    ExprPtr parse_compare();
    ExprPtr binary(const Token& t, BinaryExpr::Op op, ExprPtr l, ExprPtr r);
    ExprPtr parse_math1();
    ExprPtr parse_concat();
    ExprPtr parse_math2();
    ExprPtr parse_pow();
    ExprPtr parse_unary(bool with_filter = true);
    ExprPtr literal(const Token& t, Json v);
    ExprPtr fold_list(std::unique_ptr<ListExpr> list);
    ExprPtr parse_primary();
    ExprPtr parse_postfix(ExprPtr node);
    void parse_args(ArgList& args, const char* close);
    FilterApp parse_filter_app();
    ExprPtr parse_filter_expr(ExprPtr node);

    const EnvImpl& env_;
    Template& t_;
    std::vector<Token> toks_;
    std::size_t i_ = 0;
    int nesting_ = 0;
    int in_macro_ = 0;
    bool has_extends_ = false;
};

}  // namespace templating::detail
