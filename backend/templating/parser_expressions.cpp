// The template language's expressions, from conditionals down to literals, with filters and tests.
#include <charconv>
#include <cstdlib>
#include <unordered_set>

#include "templating/parser_internal.hpp"

namespace templating::detail {

// `a, b` without brackets makes a list (set x = 1, 2).
ExprPtr Parser::parse_tuple_expression() {
    const Token& start = cur();
    ExprPtr first = parse_expression();
    if (!is_op(",")) return first;
    auto list = make<ListExpr>(start);
    list->items.push_back(std::move(first));
    while (accept_op(",")) {
        if (cur().type == Tok::BlockEnd) break;
        list->items.push_back(parse_expression());
    }
    return fold_list(std::move(list));
}

ExprPtr Parser::parse_expression(bool with_cond) {
    ExprPtr e = parse_or();
    if (!with_cond) return e;
    while (is_name("if")) {
        const Token& t = next();
        auto c = make<CondExpr>(t);
        c->then = std::move(e);
        c->cond = parse_or();
        if (accept_name("else")) c->otherwise = parse_expression();
        e = std::move(c);
    }
    return e;
}

ExprPtr Parser::parse_or() {
    ExprPtr left = parse_and();
    while (is_name("or")) {
        const Token& t = next();
        left = binary(t, BinaryExpr::Or, std::move(left), parse_and());
    }
    return left;
}

ExprPtr Parser::parse_and() {
    ExprPtr left = parse_not();
    while (is_name("and")) {
        const Token& t = next();
        left = binary(t, BinaryExpr::And, std::move(left), parse_not());
    }
    return left;
}

ExprPtr Parser::parse_not() {
    if (is_name("not")) {
        const Token& t = next();
        auto u = make<UnaryExpr>(t);
        u->op = UnaryExpr::Not;
        u->operand = parse_not();
        return u;
    }
    return parse_compare();
}

ExprPtr Parser::parse_compare() {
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
            next();
            op = CompareExpr::NotIn;
        } else break;
        next();
        if (!cmp) {
            cmp = make<CompareExpr>(start);
            cmp->first = std::move(first);
        }
        cmp->rest.emplace_back(op, parse_math1());
    }
    if (cmp) return cmp;
    return first;
}

ExprPtr Parser::binary(const Token& t, BinaryExpr::Op op, ExprPtr l, ExprPtr r) {
    auto b = make<BinaryExpr>(t);
    b->op = op;
    b->left = std::move(l);
    b->right = std::move(r);
    return b;
}

ExprPtr Parser::parse_math1() {
    ExprPtr left = parse_concat();
    while (is_op("+") || is_op("-")) {
        const Token& t = next();
        left = binary(t, t.value == "+" ? BinaryExpr::Add : BinaryExpr::Sub, std::move(left), parse_concat());
    }
    return left;
}

ExprPtr Parser::parse_concat() {
    const Token& start = cur();
    ExprPtr first = parse_math2();
    if (!is_op("~")) return first;
    auto c = make<ConcatExpr>(start);
    c->parts.push_back(std::move(first));
    while (accept_op("~")) c->parts.push_back(parse_math2());
    return c;
}

ExprPtr Parser::parse_math2() {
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

ExprPtr Parser::parse_pow() {
    ExprPtr left = parse_unary();
    while (is_op("**")) {
        const Token& t = next();
        left = binary(t, BinaryExpr::Pow, std::move(left), parse_unary());
    }
    return left;
}

ExprPtr Parser::parse_unary(bool with_filter) {
    ExprPtr node;
    if (is_op("-") || is_op("+")) {
        const Token& t = next();
        ExprPtr operand = parse_unary(false);
        if (operand->is_literal() && static_cast<Literal*>(operand.get())->value.is_number()) {
            // Fold -1 into a literal so filter arguments like round(-1) stay constant.
            auto* lit = static_cast<Literal*>(operand.get());
            if (t.value == "-") {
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
    node = parse_postfix(std::move(node));
    if (with_filter) node = parse_filter_expr(std::move(node));
    return node;
}

ExprPtr Parser::literal(const Token& t, Json v) {
    auto l = make<Literal>(t);
    l->value = std::move(v);
    return l;
}

ExprPtr Parser::fold_list(std::unique_ptr<ListExpr> list) {
    for (const auto& e : list->items)
        if (!e->is_literal()) return list;
    Json arr = Json::array();
    for (auto& e : list->items) arr.push_back(std::move(static_cast<Literal*>(e.get())->value));
    auto l = std::make_unique<Literal>();
    l->pos = list->pos;
    l->value = std::move(arr);
    return l;
}

ExprPtr Parser::parse_primary() {
    const Token& t = cur();
    switch (t.type) {
        case Tok::Name: {
            next();
            const std::string& n = t.value;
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
                if (accept_op(")")) return literal(t, Json::array());
                ExprPtr e = parse_expression();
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
                return e;
            }
            if (t.value == "[") {
                next();
                auto list = make<ListExpr>(t);
                while (!is_op("]")) {
                    if (!list->items.empty()) {
                        expect_op(",");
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

ExprPtr Parser::parse_postfix(ExprPtr node) {
    while (true) {
        const Token& t = cur();
        if (is_op(".")) {
            next();
            const Token& attr = cur();
            if (attr.type != Tok::Name && attr.type != Tok::Int)
                error(attr, "expected an attribute name after '.', found " + describe(attr));
            next();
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
            if (auto* var = dynamic_cast<VarExpr*>(node.get())) {
                auto c = make<NameCall>(t);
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

void Parser::parse_args(ArgList& args, const char* close) {
    while (!is_op(close)) {
        if (!args.empty()) {
            expect_op(",");
            if (is_op(close)) break;
        }
        if (cur().type == Tok::Name && peek().type == Tok::Op && peek().value == "=") {
            std::string key = next().value;
            next();
            for (const auto& kv : args.kw)
                if (kv.first == key) error(cur(), "keyword argument '" + key + "' given twice");
            args.kw.emplace_back(std::move(key), parse_expression());
        } else {
            if (!args.kw.empty()) error(cur(), "positional argument follows keyword arguments");
            args.pos.push_back(parse_expression());
        }
    }
    next();
}

FilterApp Parser::parse_filter_app() {
    const Token& nt = cur();
    FilterApp f;
    f.pos = pos_of(nt);
    f.name = expect_name("a filter name");
    if (auto it = env_.filters.find(f.name); it != env_.filters.end()) {
        f.user = it->second.get();
    } else if (auto bt = builtin_filters().find(f.name); bt != builtin_filters().end()) {
        f.builtin = bt->second;
    } else {
        error(nt, "no filter named '" + f.name + "'");
    }
    if (accept_op("(")) parse_args(f.args, ")");
    if (f.user && f.args.all_literal()) {
        Args a;
        for (const auto& e : f.args.pos) a.push_back(static_cast<Literal*>(e.get())->value);
        for (const auto& kv : f.args.kw) f.const_kwargs[kv.first] = static_cast<Literal*>(kv.second.get())->value;
        f.const_args = std::move(a);
    }
    return f;
}

ExprPtr Parser::parse_filter_expr(ExprPtr node) {
    while (true) {
        if (is_op("|")) {
            const Token& bar = next();
            auto f = make<FilterExpr>(bar);
            f->filter = parse_filter_app();
            f->pos = f->filter.pos;
            f->input = std::move(node);
            node = std::move(f);
        } else if (is_name("is")) {
            next();
            auto te = make<TestExpr>(cur());
            te->negated = accept_name("not");
            const Token& nt = cur();
            te->pos = pos_of(nt);
            te->name = expect_name("a test name");
            auto it = builtin_tests().find(te->name);
            if (it == builtin_tests().end()) error(nt, "no test named '" + te->name + "'");
            te->test = it->second;
            if (accept_op("(")) {
                parse_args(te->args, ")");
            } else {
                const Token& a = cur();
                static const std::unordered_set<std::string> stop = {"else", "or", "and", "if", "in", "not", "is"};
                const bool arg_start = a.type == Tok::String || a.type == Tok::Int || a.type == Tok::Float ||
                                       (a.type == Tok::Name && !stop.count(a.value)) ||
                                       (a.type == Tok::Op && (a.value == "[" || a.value == "{"));
                if (arg_start) te->args.pos.push_back(parse_postfix(parse_primary()));
            }
            te->input = std::move(node);
            node = std::move(te);
        } else if (is_op("(")) {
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

}  // namespace templating::detail
