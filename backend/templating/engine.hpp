#pragma once
// Internals of the template engine: runtime values, the syntax tree, the render state.
// Nothing outside backend/templating includes this header.
//
// The folder: environment.cpp (the public Environment, the template cache), lexer.cpp (source
// to tokens), parser.cpp and parser_expressions.cpp (tokens to syntax tree: tags and
// expressions, sharing parser_internal.hpp), value.cpp (value semantics), eval.cpp
// (expressions), exec.cpp (statements and whole templates), and the built-ins:
// builtins.hpp/builtins.cpp (their shared helpers),
// filters_text.cpp, filters_data.cpp (the filter table), builtin_tests.cpp, methods.cpp (methods
// on data and the global functions).
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "templating/templating.hpp"

namespace templating::detail {

struct Pos {
    const std::string* tmpl = nullptr;  // the owning template's name
    int line = 0;
    int col = 0;
};

[[noreturn]] void fail(const Pos& pos, const std::string& message);
// Wraps a foreign exception (a registered function's, a Json type error) so the caller
// sees where in the template it happened; the original stays reachable as the nested one.
[[noreturn]] void fail_nested(const Pos& pos, const std::string& message);

struct Ctx;
struct CallArgs;
class Value;

// Runtime objects that are not data: macros, functions, modules, loop, namespace.
struct Special {
    virtual ~Special() = default;
    virtual std::string type_name() const = 0;
    virtual Value get_attr(Ctx& ctx, const std::string& name) const;
    virtual Value call(Ctx& ctx, CallArgs& args, const Pos& pos) const;
    virtual Value call_method(Ctx& ctx, const std::string& name, CallArgs& args, const Pos& pos) const;
};

// A value during evaluation: undefined, data (a Json either borrowed from somewhere that
// outlives the use, or owned), or a special object. `safe` marks text that is already markup.
class Value {
public:
    enum class Kind : std::uint8_t { Undefined, Data, Special };

    Value() = default;
    static Value undefined(const std::string* hint = nullptr) {
        Value v;
        v.hint_ = hint;
        return v;
    }
    static Value ref(const Json& j, bool safe = false) {
        Value v;
        v.kind_ = Kind::Data;
        v.ref_ = &j;
        v.safe = safe;
        return v;
    }
    static Value owned(Json&& j, bool safe = false) {
        Value v;
        v.kind_ = Kind::Data;
        v.own_ = std::move(j);
        v.safe = safe;
        return v;
    }
    static Value owned(const Json& j, bool safe = false) = delete;  // copy explicitly
    static Value markup(std::string&& s) { return owned(Json(std::move(s)), true); }
    static Value text(std::string&& s) { return owned(Json(std::move(s)), false); }
    static Value special(std::shared_ptr<const Special> s) {
        Value v;
        v.kind_ = Kind::Special;
        v.special_ = std::move(s);
        return v;
    }

    Kind kind() const { return kind_; }
    bool is_undefined() const { return kind_ == Kind::Undefined; }
    bool is_data() const { return kind_ == Kind::Data; }
    bool is_special() const { return kind_ == Kind::Special; }
    bool is_owned() const { return kind_ == Kind::Data && ref_ == nullptr; }
    // Null for undefined and special values.
    const Json& json() const { return ref_ ? *ref_ : own_; }
    Json take() { return ref_ ? *ref_ : std::move(own_); }
    Json& own_mut() { return own_; }
    const Special* special() const { return special_.get(); }
    const std::string* hint() const { return hint_; }

    bool safe = false;

private:
    Kind kind_ = Kind::Undefined;
    const Json* ref_ = nullptr;
    Json own_;
    std::shared_ptr<const Special> special_;
    const std::string* hint_ = nullptr;
};

struct CallArgs {
    std::vector<Value> pos;
    std::vector<std::pair<const std::string*, Value>> kw;
    Value* kwarg(std::string_view name);
};

// ---- values (value.cpp) ----

bool truthy(const Value& v);
std::string type_name(const Value& v);
std::string type_name(const Json& j);
// "an int", "a string", "none": for messages.
std::string a_type(const std::string& type);
void escape_into(std::string& out, std::string_view s);
std::string escaped(std::string_view s);
// The text Python's str() gives (strings as they are, numbers as repr, True/False/None).
void text_into(std::string& out, const Json& j);
std::string to_text(const Value& v);
// Writes a value the way {{ }} does: undefined is empty, unsafe text is escaped.
void write_value(std::string& out, const Value& v);
std::string format_float(double d);
std::string py_repr(const Json& j);
bool json_equal(const Json& a, const Json& b);
bool values_equal(const Value& a, const Value& b);
// Python ordering; throws at pos when the two cannot be ordered.
int compare_values(const Json& a, const Json& b, const Pos& pos, bool case_insensitive = false);
std::size_t utf8_length(std::string_view s);
std::vector<std::string_view> utf8_chars(std::string_view s);
// printf-style "%" formatting with Python's conversions.
std::string percent_format(std::string_view fmt, const std::vector<Value>& args, const Pos& pos);
double round_half_even(double x, int digits);
// A number as int64 when it is an integer (bools count, as in Python), as double otherwise.
bool as_int(const Json& j, long long& out);
bool as_number(const Json& j, double& out);
Json json_dump_safe(const Json& j, int indent);

// ---- syntax tree ----

struct Expr {
    Pos pos;
    virtual ~Expr() = default;
    virtual Value eval(Ctx& ctx) const = 0;
    virtual bool is_literal() const { return false; }
};
using ExprPtr = std::unique_ptr<Expr>;

struct Stmt {
    Pos pos;
    virtual ~Stmt() = default;
    virtual void exec(Ctx& ctx, std::string& out) const = 0;
};
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

struct ArgList {
    std::vector<ExprPtr> pos;
    std::vector<std::pair<std::string, ExprPtr>> kw;
    bool empty() const { return pos.empty() && kw.empty(); }
    bool all_literal() const;
};

struct Literal : Expr {
    Json value;
    Value eval(Ctx&) const override { return Value::ref(value); }
    bool is_literal() const override { return true; }
};
struct ListExpr : Expr {
    std::vector<ExprPtr> items;
    Value eval(Ctx& ctx) const override;
};
struct DictExpr : Expr {
    std::vector<std::pair<ExprPtr, ExprPtr>> items;
    Value eval(Ctx& ctx) const override;
};
struct VarExpr : Expr {
    std::string name;
    Value eval(Ctx& ctx) const override;
};
struct AttrExpr : Expr {
    ExprPtr obj;
    std::string name;
    Value eval(Ctx& ctx) const override;
};
struct SubscriptExpr : Expr {
    ExprPtr obj, index;
    Value eval(Ctx& ctx) const override;
};
struct SliceExpr : Expr {
    ExprPtr obj, start, stop, step;  // any may be null
    Value eval(Ctx& ctx) const override;
};
struct NameCall : Expr {  // name(...): registered function, macro, super(), range()...
    std::string name;
    ArgList args;
    Value eval(Ctx& ctx) const override;
};
struct MethodCall : Expr {  // obj.name(...)
    ExprPtr obj;
    std::string name;
    ArgList args;
    Value eval(Ctx& ctx) const override;
};
struct ExprCall : Expr {  // (anything)(...)
    ExprPtr callee;
    ArgList args;
    Value eval(Ctx& ctx) const override;
};

using BuiltinFilterFn = Value (*)(Ctx&, Value&&, CallArgs&, const Pos&);
using BuiltinTestFn = bool (*)(Ctx&, const Value&, CallArgs&, const Pos&);

struct UserFilter {
    Filter fn;
    bool markup = false;
};

struct FilterApp {
    Pos pos;
    std::string name;
    BuiltinFilterFn builtin = nullptr;
    const UserFilter* user = nullptr;
    ArgList args;
    // Literal arguments of a registered filter, converted once at parse time.
    std::optional<Args> const_args;
    Json const_kwargs = Json::object();
    Value apply(Ctx& ctx, Value&& input) const;
};
struct FilterExpr : Expr {
    ExprPtr input;
    FilterApp filter;
    Value eval(Ctx& ctx) const override;
};
struct TestExpr : Expr {
    ExprPtr input;
    std::string name;
    BuiltinTestFn test = nullptr;
    ArgList args;
    bool negated = false;
    Value eval(Ctx& ctx) const override;
};
struct UnaryExpr : Expr {
    enum Op { Neg, Plus, Not } op;
    ExprPtr operand;
    Value eval(Ctx& ctx) const override;
};
struct BinaryExpr : Expr {
    enum Op { Add, Sub, Mul, Div, FloorDiv, Mod, Pow, And, Or } op;
    ExprPtr left, right;
    Value eval(Ctx& ctx) const override;
};
struct ConcatExpr : Expr {
    std::vector<ExprPtr> parts;
    Value eval(Ctx& ctx) const override;
};
struct CompareExpr : Expr {
    enum Op { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };
    ExprPtr first;
    std::vector<std::pair<Op, ExprPtr>> rest;
    Value eval(Ctx& ctx) const override;
};
struct CondExpr : Expr {
    ExprPtr cond, then, otherwise;  // otherwise may be null: undefined
    Value eval(Ctx& ctx) const override;
};

struct TextStmt : Stmt {
    std::string text;
    void exec(Ctx&, std::string& out) const override { out += text; }
};
struct OutputStmt : Stmt {
    ExprPtr expr;
    void exec(Ctx& ctx, std::string& out) const override;
};
struct IfStmt : Stmt {
    std::vector<std::pair<ExprPtr, Body>> branches;
    Body otherwise;
    void exec(Ctx& ctx, std::string& out) const override;
};
struct ForStmt : Stmt {
    std::vector<std::string> targets;
    ExprPtr iter;
    ExprPtr filter;  // may be null
    Body body, otherwise;
    void exec(Ctx& ctx, std::string& out) const override;
};
struct SetStmt : Stmt {
    std::vector<std::string> targets;  // several: unpacking
    std::string ns_attr;               // set ns.attr = ...: targets[0] is the namespace
    ExprPtr expr;
    void exec(Ctx& ctx, std::string& out) const override;
};
struct SetBlockStmt : Stmt {
    std::string target;
    std::vector<FilterApp> filters;
    Body body;
    void exec(Ctx& ctx, std::string& out) const override;
};
struct IncludeStmt : Stmt {
    ExprPtr name;
    bool ignore_missing = false;
    bool with_context = true;
    void exec(Ctx& ctx, std::string& out) const override;
};
struct ExtendsStmt : Stmt {
    ExprPtr name;
    void exec(Ctx&, std::string&) const override {}  // handled by the template runner
};
struct BlockStmt : Stmt {
    std::string name;
    Body body;
    bool required = false;
    void exec(Ctx& ctx, std::string& out) const override;
};
struct MacroStmt : Stmt {
    std::string name;
    std::vector<std::pair<std::string, ExprPtr>> params;  // default may be null
    Body body;
    void exec(Ctx& ctx, std::string& out) const override;
};
struct ImportStmt : Stmt {
    ExprPtr name;
    std::string alias;
    bool with_context = false;
    void exec(Ctx& ctx, std::string& out) const override;
};
struct FromImportStmt : Stmt {
    ExprPtr name;
    std::vector<std::pair<std::string, std::string>> names;  // (exported, bound as)
    bool with_context = false;
    void exec(Ctx& ctx, std::string& out) const override;
};
struct WithStmt : Stmt {
    std::vector<std::pair<std::string, ExprPtr>> assignments;
    Body body;
    void exec(Ctx& ctx, std::string& out) const override;
};
struct FilterBlockStmt : Stmt {
    std::vector<FilterApp> filters;
    Body body;
    void exec(Ctx& ctx, std::string& out) const override;
};

struct Template {
    std::string name;
    Body body;
    std::vector<const BlockStmt*> blocks;  // every block, nested ones too
    mutable std::atomic<std::size_t> size_hint{0};  // last output size, to reserve the next one
};
using TemplatePtr = std::shared_ptr<const Template>;

// ---- environment ----

struct EnvImpl {
    std::filesystem::path dir;
    bool auto_reload = false;
    std::unordered_map<std::string, std::unique_ptr<UserFilter>> filters;
    std::unordered_map<std::string, std::shared_ptr<const Special>> functions;
    Json globals = Json::object();
    std::function<Json()> provider;

    struct Cached {
        TemplatePtr tmpl;
        std::filesystem::file_time_type mtime;
    };
    mutable std::shared_mutex mu;
    mutable std::unordered_map<std::string, Cached> cache;

    // Null when there is no such template file; throws TemplateError for a syntax error.
    TemplatePtr load(const std::string& name) const;
};

TemplatePtr parse_template(const EnvImpl& env, std::string name, std::string_view source);

const std::unordered_map<std::string_view, BuiltinFilterFn>& builtin_filters();
const std::unordered_map<std::string_view, BuiltinTestFn>& builtin_tests();
// Methods Jinja users call on data (d.items(), s.startswith(x) ...).
Value call_data_method(Ctx& ctx, Value&& self, const std::string& name, CallArgs& args, const Pos& pos);
// range(), dict(), namespace(): null when `name` is none of them.
std::shared_ptr<const Special> builtin_global(std::string_view name);
// The (key, value) pairs of a dict in dictsort's order (arguments as the filter takes them).
std::vector<std::pair<const std::string*, const Json*>> dict_pairs_sorted(const Json& obj, CallArgs& args, const Pos& pos);

// namespace(): the one object templates can change, so a loop can report to its outside.
// Reads copy, so reassigning an attribute never leaves a borrower dangling and frees the old value.
struct NamespaceObject : Special {
    mutable std::vector<std::pair<std::string, Json>> attrs;
    std::string type_name() const override { return "namespace"; }
    Value get_attr(Ctx& ctx, const std::string& name) const override;
    void set(const std::string& name, Value&& v, const Pos& pos) const;
};

// ---- render state ----

struct Frame {
    Frame* parent = nullptr;
    // The root of an import or an include without context: the caller's context is out of sight.
    bool isolated = false;
    std::vector<std::pair<std::string_view, Value>> vars;
    std::vector<std::unique_ptr<Json>> store;  // owned values bound here, at stable addresses

    Value* find_local(std::string_view name);
    // Binds `v`; an owned value moves into the frame's store first so borrowers stay valid.
    void bind(std::string_view name, Value v);
};

using BlockChain = std::vector<const BlockStmt*>;  // most derived first
using BlockTable = std::unordered_map<std::string_view, BlockChain>;

struct BlockRun {
    const BlockChain* chain;
    std::size_t level;
};

// A prepared text of the caller (see Prepared): filters that would write it as markup pass it on.
struct PreparedText : Special {
    explicit PreparedText(std::shared_ptr<const std::string> t) : text(std::move(t)) {}
    std::string type_name() const override { return "prepared text"; }
    std::shared_ptr<const std::string> text;
};
const PreparedText* prepared_text(const Value& v);

struct Renderer {
    const EnvImpl& env;
    const Json* context;   // the caller's object
    const Json* provided;  // the context provider's object
    const Prepared* prepared;  // the caller's prepared texts, looked up after its context
    std::vector<TemplatePtr> held;  // imported modules, whose macros outlive the import statement
    std::deque<Frame> module_frames;
    std::vector<std::pair<std::string, Frame*>> modules;  // imports without context, by name
    int depth = 0;
};

struct Ctx {
    Renderer* r;
    Frame* frame;
    BlockTable* blocks;
    const BlockRun* block;  // the block being rendered, for super()
    // Top-level code of a template that extends another: it runs for the names it sets,
    // its output is dropped and its blocks are rendered by the parent instead.
    bool discard = false;
};

Value lookup(Ctx& ctx, const std::string& name);
void exec_body(Ctx& ctx, const Body& body, std::string& out);
// Renders a whole template (following extends) into out, with root frame ctx.frame.
void run_template(Ctx& ctx, const TemplatePtr& tmpl, std::string& out);
TemplatePtr require_template(Ctx& ctx, const Value& name, const Pos& pos);
void evaluate_args(Ctx& ctx, const ArgList& list, CallArgs& out);

// RAII guard against runaway recursion (recursive macros, include cycles).
struct DepthGuard {
    DepthGuard(Ctx& ctx, const Pos& pos);
    ~DepthGuard();
    Renderer* r;
};

}  // namespace templating::detail
