// Tokens -> syntax tree: text, output and the tags with their bodies; errors point at the token.
#include <unordered_set>

#include "templating/parser_internal.hpp"

namespace templating::detail {

Body Parser::parse_until(std::initializer_list<const char*> ends, std::string& which, const Token* opener) {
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
                const Token& tag = peek();
                if (tag.type != Tok::Name) error(tag, "expected a tag name, found " + describe(tag));
                for (const char* e : ends) {
                    if (tag.value == e) {
                        which = e;
                        next();
                        next();
                        return body;
                    }
                }
                next();
                body.push_back(parse_statement(ends, opener));
                break;
            }
            case Tok::Eof:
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

std::string Parser::end_list(std::initializer_list<const char*> ends) {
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

StmtPtr Parser::parse_statement(std::initializer_list<const char*> ends, const Token* opener) {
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
    if (closers.count(name)) {
        if (opener)
            error(tag, "unexpected '" + name + "': the '" + opener->value + "' tag opened at line " +
                           std::to_string(opener->line) + " needs " + end_list(ends));
        error(tag, "unexpected '" + name + "' without an opening tag");
    }
    error(tag, "unknown tag '" + name + "'");
}

StmtPtr Parser::parse_if(const Token& tag) {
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
            s->otherwise = parse_until({"endif"}, which, &tag);
        }
        expect_block_end();
        return s;
    }
}

std::vector<std::string> Parser::parse_targets() {
    std::vector<std::string> targets;
    const bool paren = accept_op("(");
    do {
        targets.push_back(expect_name("a variable name"));
    } while (accept_op(","));
    if (paren) expect_op(")");
    return targets;
}

StmtPtr Parser::parse_for(const Token& tag) {
    auto s = make<ForStmt>(tag);
    next();
    Nest nest(*this);
    s->targets = parse_targets();
    if (!accept_name("in")) error(cur(), "expected 'in' in the for tag, found " + describe(cur()));
    s->iter = parse_expression(false);
    if (accept_name("if")) s->filter = parse_expression(false);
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

StmtPtr Parser::parse_set(const Token& tag) {
    next();
    const Token& first = cur();
    std::vector<std::string> targets;
    std::string ns_attr;
    targets.push_back(expect_name("a variable name"));
    if (accept_op(".")) {
        ns_attr = expect_name("an attribute name");
    } else {
        while (accept_op(",")) targets.push_back(expect_name("a variable name"));
    }
    if (accept_op("=")) {
        auto s = make<SetStmt>(tag);
        s->targets = std::move(targets);
        s->ns_attr = std::move(ns_attr);
        s->expr = parse_tuple_expression();
        expect_block_end();
        return s;
    }
    if (targets.size() != 1 || !ns_attr.empty()) error(first, "a block set takes exactly one variable name");
    auto s = make<SetBlockStmt>(tag);
    s->target = targets[0];
    while (accept_op("|")) s->filters.push_back(parse_filter_app());
    expect_block_end();
    Nest nest(*this);
    std::string which;
    s->body = parse_until({"endset"}, which, &tag);
    expect_block_end();
    return s;
}

void Parser::parse_context_modifier(bool& with_context) {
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

StmtPtr Parser::parse_include(const Token& tag) {
    auto s = make<IncludeStmt>(tag);
    next();
    s->name = parse_expression();
    if (is_name("ignore") && peek().type == Tok::Name && peek().value == "missing") {
        next();
        next();
        s->ignore_missing = true;
    }
    parse_context_modifier(s->with_context);
    expect_block_end();
    return s;
}

StmtPtr Parser::parse_extends(const Token& tag) {
    if (nesting_ > 0) error(tag, "'extends' must be at the top level of the template");
    if (has_extends_) error(tag, "the template extends more than one template");
    has_extends_ = true;
    auto s = make<ExtendsStmt>(tag);
    next();
    s->name = parse_expression();
    expect_block_end();
    return s;
}

StmtPtr Parser::parse_block(const Token& tag) {
    auto s = make<BlockStmt>(tag);
    next();
    const Token& name_tok = cur();
    s->name = expect_name("a block name");
    if (in_macro_ > 0) error(name_tok, "a block cannot be defined inside a macro");
    for (const BlockStmt* b : t_.blocks)
        if (b->name == s->name) error(name_tok, "block '" + s->name + "' is defined twice");
    while (true) {
        if (accept_name("scoped")) continue;
        if (accept_name("required")) {
            s->required = true;
            continue;
        }
        break;
    }
    expect_block_end();
    t_.blocks.push_back(s.get());
    Nest nest(*this);
    std::string which;
    s->body = parse_until({"endblock"}, which, &tag);
    expect_closing_name("block", s->name);
    return s;
}

// `{% endblock name %}` may repeat the name it closes; any other name is a slip worth stopping at.
void Parser::expect_closing_name(const char* kind, const std::string& name) {
    if (cur().type == Tok::Name) {
        if (cur().value != name)
            error(cur(), std::string("'end") + kind + " " + cur().value + "' closes " + kind + " '" + name + "'");
        next();
    }
    expect_block_end();
}

StmtPtr Parser::parse_macro(const Token& tag) {
    auto s = make<MacroStmt>(tag);
    next();
    s->name = expect_name("a macro name");
    expect_op("(");
    bool seen_default = false;
    if (!is_op(")")) {
        do {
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
    ++in_macro_;
    std::string which;
    s->body = parse_until({"endmacro"}, which, &tag);
    --in_macro_;
    expect_closing_name("macro", s->name);
    return s;
}

StmtPtr Parser::parse_import(const Token& tag) {
    auto s = make<ImportStmt>(tag);
    next();
    s->name = parse_expression();
    if (!accept_name("as")) error(cur(), "expected 'as' in the import tag, found " + describe(cur()));
    s->alias = expect_name("a module name");
    parse_context_modifier(s->with_context);
    expect_block_end();
    return s;
}

StmtPtr Parser::parse_from(const Token& tag) {
    auto s = make<FromImportStmt>(tag);
    next();
    s->name = parse_expression();
    if (!accept_name("import")) error(cur(), "expected 'import' in the from tag, found " + describe(cur()));
    while (true) {
        if ((is_name("with") || is_name("without")) && peek().type == Tok::Name && peek().value == "context") break;
        const Token& nt = cur();
        std::string exported = expect_name("a name to import");
        if (!exported.empty() && exported[0] == '_') error(nt, "names starting with an underscore cannot be imported");
        std::string bound = exported;
        if (accept_name("as")) bound = expect_name("a name");
        s->names.emplace_back(std::move(exported), std::move(bound));
        if (!accept_op(",")) break;
    }
    if (s->names.empty()) error(cur(), "expected a name to import");
    parse_context_modifier(s->with_context);
    expect_block_end();
    return s;
}

StmtPtr Parser::parse_with(const Token& tag) {
    auto s = make<WithStmt>(tag);
    next();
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

StmtPtr Parser::parse_filter_block(const Token& tag) {
    auto s = make<FilterBlockStmt>(tag);
    next();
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

// True also when there are no arguments at all, which the shortcut in parse_filter_app() makes use
// of.
bool ArgList::all_literal() const {
    for (const auto& e : pos)
        if (!e->is_literal()) return false;
    for (const auto& kv : kw)
        if (!kv.second->is_literal()) return false;
    return true;
}

TemplatePtr parse_template(const EnvImpl& env, std::string name, std::string_view source) {
    auto t = std::make_shared<Template>();
    t->name = std::move(name);
    Parser parser(env, *t, lex_template(&t->name, source));
    parser.run();
    return t;
}

}  // namespace templating::detail
