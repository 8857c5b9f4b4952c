// Execution of statements and whole templates, with the frames and name lookup they run in.
//
// Values are borrowed wherever possible: a variable, an attribute or a loop item points
// into the caller's context, a literal of the tree or a frame's store instead of being
// copied. A borrowed pointer is only ever kept in a frame that dies no later than what it
// points into; owned values move into the binding frame's store before they are bound.
#include "templating/engine.hpp"

namespace templating::detail {

namespace {

// ---- specials ----

struct MacroObject : Special {
    // Neither pointer is owned. The syntax tree and the frame the macro was defined in both have
    // to be alive when call runs; for imports, Renderer's held list and module_frames see to that.
    const MacroStmt* node;
    Frame* closure;
    MacroObject(const MacroStmt* n, Frame* c) : node(n), closure(c) {}
    std::string type_name() const override { return "macro " + node->name; }
    Value call(Ctx& ctx, CallArgs& args, const Pos& pos) const override;
};

// Exposes the top-level names of an imported template. Its frame is not owned either.
struct ModuleObject : Special {
    Frame* frame;
    std::string name;
    ModuleObject(Frame* f, std::string n) : frame(f), name(std::move(n)) {}
    std::string type_name() const override { return "module " + name; }
    Value get_attr(Ctx&, const std::string& attr) const override {
        // Names with a leading underscore are private to the module. The search below stays in the
        // module's own frame, so names it merely inherits from an importing template are not
        // exported.
        if (attr.empty() || attr[0] == '_') return Value::undefined(&attr);
        if (Value* v = frame->find_local(attr)) return *v;
        return Value::undefined(&attr);
    }
};

// Written by ForStmt and read by LoopObject. Advancing index0 here is all it takes to move the
// loop variable on.
struct LoopState {
    std::size_t index0 = 0;
    std::size_t length = 0;
    const std::vector<const Json*>* items = nullptr;  // null in key/value mode
};

// Computes attributes on request from the shared state. The state is a local of ForStmt::exec, so
// the object must not be used after that loop has ended.
struct LoopObject : Special {
    const LoopState* st;
    explicit LoopObject(const LoopState* s) : st(s) {}
    std::string type_name() const override { return "loop"; }
    Value get_attr(Ctx&, const std::string& name) const override {
        // Signed copies, so that the subtractions below are not done on unsigned values. On the
        // second of three items i is 1 and n is 3: index is 2, revindex is 2 and revindex0 is 1.
        const auto i = static_cast<long long>(st->index0);
        const auto n = static_cast<long long>(st->length);
        if (name == "index") return Value::owned(Json(i + 1));
        if (name == "index0") return Value::owned(Json(i));
        if (name == "revindex") return Value::owned(Json(n - i));
        if (name == "revindex0") return Value::owned(Json(n - i - 1));
        if (name == "first") return Value::owned(Json(i == 0));
        if (name == "last") return Value::owned(Json(i + 1 == n));
        if (name == "length") return Value::owned(Json(n));
        if (name == "depth") return Value::owned(Json(1));
        if (name == "depth0") return Value::owned(Json(0));
        // Undefined at the first item and in key/value mode, where items is null. nextitem mirrors
        // this at the last item.
        if (name == "previtem" && st->items && i > 0) return Value::ref(*(*st->items)[st->index0 - 1]);
        if (name == "nextitem" && st->items && i + 1 < n) return Value::ref(*(*st->items)[st->index0 + 1]);
        return Value::undefined(&name);
    }
    Value call_method(Ctx& ctx, const std::string& name, CallArgs& args, const Pos& pos) const override {
        if (name == "cycle") {
            if (args.pos.empty()) fail(pos, "loop.cycle() needs at least one value");
            // Index 3 with two values picks 3 % 2 = 1, the second one. Moving it out is fine
            // because the arguments were built for this call.
            return std::move(args.pos[st->index0 % args.pos.size()]);
        }
        if (name == "changed") fail(pos, "loop.changed() is not supported");
        return Special::call_method(ctx, name, args, pos);
    }
};

}  // namespace

// ---- frames ----

Value* Frame::find_local(std::string_view name) {
    for (auto& kv : vars)
        if (kv.first == name) return &kv.second;
    return nullptr;
}

// Makes a frame's variables cheap to copy: an owned Json goes into the store and the variable only
// refers to it. Assigning to an existing name replaces the variable but leaves the old Json in the
// store, so values already borrowed from it stay valid until the frame is cleared or dies.
void Frame::bind(std::string_view name, Value v) {
    if (v.is_owned()) {
        const bool safe = v.safe;
        // Each Json gets its own allocation, so its address does not change when the store grows.
        store.push_back(std::make_unique<Json>(v.take()));
        v = Value::ref(*store.back(), safe);
    }
    if (Value* existing = find_local(name)) *existing = std::move(v);
    else vars.emplace_back(name, std::move(v));
}

// Counts macro calls, includes and imports together on the renderer, so a cycle that mixes them is
// stopped as well, before it exhausts the native stack.
DepthGuard::DepthGuard(Ctx& ctx, const Pos& pos) : r(ctx.r) {
    if (++r->depth > 100) {
        // A constructor that throws gets no destructor call, so the count has to be taken back by
        // hand.
        --r->depth;
        fail(pos, "templates nest too deeply (a recursive macro or include?)");
    }
}

DepthGuard::~DepthGuard() { --r->depth; }

// Searches from the inside out: frames, the caller's context, prepared texts, provided values,
// then globals, functions and builtins of the environment. The first match wins, so a template
// variable can hide a builtin. Nothing found gives undefined with the name as hint, not an error.
Value lookup(Ctx& ctx, const std::string& name) {
    bool isolated = false;
    for (Frame* f = ctx.frame; f; f = f->parent) {
        if (Value* v = f->find_local(name)) return *v;
        // Only the outermost frame decides about isolation. A macro from a module imported without
        // context ends its chain in the module's isolated frame, so it does not see the caller's
        // context or prepared texts, though provided values and globals remain visible.
        if (!f->parent) isolated = f->isolated;
    }
    const Renderer& r = *ctx.r;
    if (!isolated && r.context->is_object()) {
        const auto it = r.context->find(name);
        if (it != r.context->end()) return Value::ref(*it);
    }
    if (!isolated && r.prepared)
        for (const auto& [key, text] : *r.prepared)
            if (key == name) return Value::special(std::make_shared<PreparedText>(text));
    if (r.provided->is_object()) {
        const auto it = r.provided->find(name);
        if (it != r.provided->end()) return Value::ref(*it);
    }
    if (const auto it = r.env.globals.find(name); it != r.env.globals.end()) return Value::ref(*it);
    if (const auto it = r.env.functions.find(name); it != r.env.functions.end()) return Value::special(it->second);
    if (auto b = builtin_global(name)) return Value::special(std::move(b));
    return Value::undefined(&name);
}

// Runs statements in order, appending to out. An exception without a position gets that of its
// statement; a TemplateError passes as it is, so the innermost position survives.
void exec_body(Ctx& ctx, const Body& body, std::string& out) {
    for (const auto& s : body) {
        try {
            s->exec(ctx, out);
        } catch (const TemplateError&) {
            throw;
        } catch (const std::exception& e) {
            fail_nested(s->pos, e.what());
        }
    }
}

// ---- statements ----

void OutputStmt::exec(Ctx& ctx, std::string& out) const { write_value(out, expr->eval(ctx)); }

// Runs the first branch whose condition holds and evaluates no condition after it. The body uses
// the surrounding frame, so a name set inside an if is still there afterwards.
void IfStmt::exec(Ctx& ctx, std::string& out) const {
    for (const auto& [cond, body] : branches) {
        if (truthy(cond->eval(ctx))) {
            exec_body(ctx, body, out);
            return;
        }
    }
    exec_body(ctx, otherwise, out);
}

namespace {

// Binds references into item, so the array must live at least as long as the frame. The number of
// elements has to match the number of names exactly; nothing is dropped or padded.
void bind_unpacked(Frame& f, const std::vector<std::string>& targets, const Json& item, const Pos& pos) {
    if (!item.is_array() || item.size() != targets.size())
        fail(pos, "cannot unpack " + a_type(type_name(item)) + (item.is_array() ? " of " + std::to_string(item.size()) + " items" : "") +
                      " into " + std::to_string(targets.size()) + " names");
    for (std::size_t k = 0; k < targets.size(); ++k) f.bind(targets[k], Value::ref(item[k]));
}

}  // namespace

// Works in stages: evaluate the source, collect pointers to its items, apply the optional
// condition, then run the body for what is left. The pointers lead into source or materialized, so
// both stay in scope until the last pass.
void ForStmt::exec(Ctx& ctx, std::string& out) const {
    // d|dictsort and d.items() with two names iterate the dict in place instead of copying it.
    std::optional<std::vector<std::pair<const std::string*, const Json*>>> pairs;
    Value source;
    if (targets.size() == 2) {
        // The builtin check matters: a user filter registered under the name dictsort must run as
        // written and not be replaced by this shortcut.
        if (const auto* f = dynamic_cast<const FilterExpr*>(iter.get()); f && f->filter.builtin && f->filter.name == "dictsort") {
            source = f->input->eval(ctx);
            if (source.is_data() && source.json().is_object()) {
                CallArgs a;
                evaluate_args(ctx, f->filter.args, a);
                pairs = dict_pairs_sorted(source.json(), a, f->filter.pos);
            } else {
                // Not a dict, so the shortcut does not apply. The input is already evaluated and
                // goes through the filter as usual.
                source = f->filter.apply(ctx, std::move(source));
            }
        } else if (const auto* m = dynamic_cast<const MethodCall*>(iter.get()); m && m->name == "items" && m->args.empty()) {
            source = m->obj->eval(ctx);
            if (source.is_data() && source.json().is_object()) {
                pairs.emplace();
                pairs->reserve(source.json().size());
                // Addresses of the dict's own keys and values, valid as long as source is neither
                // changed nor destroyed.
                for (auto it = source.json().begin(); it != source.json().end(); ++it) pairs->emplace_back(&it.key(), &it.value());
            } else {
                source = iter->eval(ctx);
            }
        } else {
            source = iter->eval(ctx);
        }
    } else {
        source = iter->eval(ctx);
    }

    std::vector<const Json*> items;
    std::vector<Json> materialized;  // keys of a dict, characters of a string
    // An undefined source passes through here without adding items, so the loop runs its else part
    // instead of failing. Numbers, booleans and null are errors.
    if (!pairs) {
        if (source.is_special()) fail(iter->pos, "cannot iterate over " + a_type(type_name(source)));
        if (source.is_data()) {
            const Json& j = source.json();
            if (j.is_array()) {
                items.reserve(j.size());
                for (const auto& e : j) items.push_back(&e);
            } else if (j.is_object()) {
                materialized.reserve(j.size());
                for (auto it = j.begin(); it != j.end(); ++it) materialized.emplace_back(it.key());
            } else if (j.is_string()) {
                for (auto c : utf8_chars(j.get_ref<const std::string&>())) materialized.emplace_back(std::string(c));
            } else {
                fail(iter->pos, "cannot iterate over " + a_type(type_name(j)));
            }
            // Pointers are taken only once materialized is complete, because a growing vector
            // moves its elements.
            if (!materialized.empty()) {
                items.reserve(materialized.size());
                for (const auto& e : materialized) items.push_back(&e);
            }
        }
    }

    Frame frame;
    frame.parent = ctx.frame;
    // Keeps the current block, so super() works inside a loop body.
    Ctx c{ctx.r, &frame, ctx.blocks, ctx.block};
    // Dict keys are plain strings while variables refer to Json, so the current key is copied
    // here. The slot is reused, and a variable bound to it shows the new key as soon as the next
    // item is bound.
    Json key_slot;

    auto bind_item = [&](std::size_t i) {
        if (pairs) {
            key_slot = *(*pairs)[i].first;
            frame.bind(targets[0], Value::ref(key_slot));
            frame.bind(targets[1], Value::ref(*(*pairs)[i].second));
        } else if (targets.size() == 1) {
            frame.bind(targets[0], Value::ref(*items[i]));
        } else {
            bind_unpacked(frame, targets, *items[i], pos);
        }
    };
    // Variables go first because they refer into the store.
    auto reset = [&] {
        frame.vars.clear();
        frame.store.clear();
    };

    std::size_t count = pairs ? pairs->size() : items.size();
    if (filter) {
        // The condition picks items before the loop runs, so loop.length and loop.last count only those.
        std::vector<std::size_t> keep;
        for (std::size_t i = 0; i < count; ++i) {
            // The condition sees the loop targets but not this loop's own variable, which is not
            // bound yet; the name loop would find that of an enclosing loop. Of five items where
            // the second and fourth pass, keep holds 1 and 3, and loop.length will be 2.
            reset();
            bind_item(i);
            if (truthy(filter->eval(c))) keep.push_back(i);
        }
        reset();
        if (pairs) {
            std::vector<std::pair<const std::string*, const Json*>> kept;
            for (auto i : keep) kept.push_back((*pairs)[i]);
            *pairs = std::move(kept);
        } else {
            std::vector<const Json*> kept;
            for (auto i : keep) kept.push_back(items[i]);
            items = std::move(kept);
        }
        count = keep.size();
    }

    // Also reached when the condition rejected everything. The else part gets a frame of its own,
    // so names set there do not leak out.
    if (count == 0) {
        Frame ef;
        ef.parent = ctx.frame;
        Ctx ec{ctx.r, &ef, ctx.blocks, ctx.block};
        exec_body(ec, otherwise, out);
        return;
    }

    LoopState state;
    state.length = count;
    state.items = pairs ? nullptr : &items;
    // A single object serves all passes, since it reads the current index through its pointer to
    // state.
    const Value loop_value = Value::special(std::make_shared<LoopObject>(&state));
    static const std::string loop_name = "loop";
    for (std::size_t i = 0; i < count; ++i) {
        // Each pass starts from a fresh scope, as in Jinja: names set in the body do not
        // carry over to the next item.
        reset();
        state.index0 = i;
        bind_item(i);
        // Appended directly, as a special value needs no place in the store. It comes after the
        // targets, and find_local takes the first match, so a target that is itself named loop
        // wins.
        frame.vars.emplace_back(loop_name, loop_value);
        exec_body(c, body, out);
    }
}

void SetStmt::exec(Ctx& ctx, std::string&) const {
    Value v = expr->eval(ctx);
    // Setting ns.attr changes the shared namespace object rather than a frame. That is how a value
    // can outlast a loop pass, whose frame is cleared.
    if (!ns_attr.empty()) {
        const Value ns = lookup(ctx, targets[0]);
        const auto* obj = dynamic_cast<const NamespaceObject*>(ns.special());
        if (!obj) fail(pos, "'" + targets[0] + "' is not a namespace, so '" + targets[0] + "." + ns_attr + "' cannot be set");
        obj->set(ns_attr, std::move(v), pos);
        return;
    }
    if (targets.size() == 1) {
        // Binds in the innermost frame: inside a for or with body the name ends with that body,
        // and a variable of the same name further out is hidden, not changed.
        ctx.frame->bind(targets[0], std::move(v));
        return;
    }
    if (!v.is_data()) fail(pos, "cannot unpack " + a_type(type_name(v)));
    // The names will refer to elements of the array, so an owned one moves into the frame's store
    // before it is unpacked. A borrowed one already lives elsewhere.
    if (v.is_owned()) {
        ctx.frame->store.push_back(std::make_unique<Json>(v.take()));
        bind_unpacked(*ctx.frame, targets, *ctx.frame->store.back(), pos);
    } else {
        bind_unpacked(*ctx.frame, targets, v.json(), pos);
    }
}

void SetBlockStmt::exec(Ctx& ctx, std::string&) const {
    std::string s;
    // The body has its own frame, so names set while building the text stay inside. The filters
    // and the final binding use the outer context.
    Frame f;
    f.parent = ctx.frame;
    Ctx c{ctx.r, &f, ctx.blocks, ctx.block};
    exec_body(c, body, s);
    // The text was produced by template output, so it is marked as markup and will not be escaped
    // a second time.
    Value v = Value::markup(std::move(s));
    for (const auto& fa : filters) v = fa.apply(ctx, std::move(v));
    ctx.frame->bind(target, std::move(v));
}

// Either returns a template or fails at pos, so callers need no null check.
TemplatePtr require_template(Ctx& ctx, const Value& name, const Pos& pos) {
    if (!name.is_data() || !name.json().is_string())
        fail(pos, "a template name must be a string, not " + type_name(name));
    const std::string& n = name.json().get_ref<const std::string&>();
    TemplatePtr t = ctx.r->env.load(n);
    if (!t) fail(pos, "template '" + n + "' not found");
    return t;
}

void IncludeStmt::exec(Ctx& ctx, std::string& out) const {
    const Value n = name->eval(ctx);
    TemplatePtr t;
    // The pointers lead into n, which has to stay alive until the last error message is built.
    std::vector<const Json*> candidates;
    if (n.is_data() && n.json().is_array()) {
        for (const auto& e : n.json()) candidates.push_back(&e);
    } else if (n.is_data() && n.json().is_string()) {
        candidates.push_back(&n.json());
    } else {
        fail(pos, "an include needs a template name, not " + type_name(n));
    }
    for (const Json* c : candidates) {
        if (!c->is_string()) fail(pos, "a template name must be a string, not " + type_name(*c));
        // A list is tried in order and the first template that loads is used; later entries are
        // not even checked for being strings.
        if ((t = ctx.r->env.load(c->get_ref<const std::string&>()))) break;
    }
    if (!t) {
        // Covers only templates that could not be found, and also an empty list. Errors raised
        // while an included template runs still reach the caller.
        if (ignore_missing) return;
        std::string names;
        for (const Json* c : candidates) names += (names.empty() ? "'" : ", '") + c->get<std::string>() + "'";
        fail(pos, "template " + names + " not found");
    }
    DepthGuard guard(ctx, pos);
    Frame f;
    f.parent = with_context ? ctx.frame : nullptr;
    f.isolated = !with_context;
    // A fresh block table and a null block keep the two templates apart: blocks of the included
    // one neither override nor extend those of the includer, and super() cannot cross over.
    BlockTable blocks;
    Ctx c{ctx.r, &f, &blocks, nullptr};
    run_template(c, t, out);
}

namespace {

void render_block(Ctx& ctx, const BlockChain& chain, std::size_t level, std::string& out) {
    const BlockStmt* b = chain[level];
    // Level 0 is the most derived definition. If that is still the one marked as required, no
    // extending template has replaced it.
    if (b->required && level == 0)
        fail(b->pos, "required block '" + b->name + "' is not defined by any template that extends this one");
    Frame f;
    f.parent = ctx.frame;
    const BlockRun run{&chain, level};
    Ctx c{ctx.r, &f, ctx.blocks, &run};
    exec_body(c, b->body, out);
}

}  // namespace

void BlockStmt::exec(Ctx& ctx, std::string& out) const {
    // After an extends, a child's blocks only supply definitions for the table. They are rendered
    // when the layout reaches the block of that name.
    if (ctx.discard) return;
    const auto it = ctx.blocks ? ctx.blocks->find(name) : BlockTable::iterator{};
    // A block without an entry in the table runs its own body. There is no chain then, so super()
    // inside it fails.
    if (!ctx.blocks || it == ctx.blocks->end()) {
        Frame f;
        f.parent = ctx.frame;
        Ctx c{ctx.r, &f, ctx.blocks, nullptr};
        exec_body(c, body, out);
        return;
    }
    // Rendering starts at the most derived version, whichever template this statement stands in.
    render_block(ctx, it->second, 0, out);
}

void MacroStmt::exec(Ctx& ctx, std::string&) const {
    // Binding in the same frame that serves as the closure lets a macro find itself by name, so
    // recursion works up to the depth limit.
    ctx.frame->bind(name, Value::special(std::make_shared<MacroObject>(this, ctx.frame)));
}

// Binds positional arguments, then keyword ones, then defaults, and returns the collected output
// as markup so that it is not escaped again. Too many arguments, unknown names and duplicates are
// errors.
Value MacroObject::call(Ctx& ctx, CallArgs& args, const Pos& pos) const {
    const auto& params = node->params;
    if (args.pos.size() > params.size())
        fail(pos, "macro '" + node->name + "' takes " + std::to_string(params.size()) + " argument" +
                      (params.size() == 1 ? "" : "s") + ", " + std::to_string(args.pos.size()) + " given");
    DepthGuard guard(ctx, pos);
    Frame f;
    // The parent is the frame of the definition, not that of the caller, so a macro does not see
    // the caller's local variables.
    f.parent = closure;
    std::vector<bool> bound(params.size(), false);
    for (std::size_t i = 0; i < args.pos.size(); ++i) {
        f.bind(params[i].first, std::move(args.pos[i]));
        bound[i] = true;
    }
    for (auto& [kname, v] : args.kw) {
        std::size_t i = 0;
        while (i < params.size() && params[i].first != *kname) ++i;
        if (i == params.size()) fail(pos, "macro '" + node->name + "' has no parameter '" + *kname + "'");
        // For a macro with parameters a and b, the call m(1, a=2) ends here: the position has
        // already filled a.
        if (bound[i]) fail(pos, "macro '" + node->name + "' got two values for '" + *kname + "'");
        f.bind(params[i].first, std::move(v));
        bound[i] = true;
    }
    // Without a current block, super() is refused inside a macro even when it is called from one.
    Ctx c{ctx.r, &f, ctx.blocks, nullptr};
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (bound[i]) continue;
        // Defaults are evaluated per call, after the arguments, so they may use earlier ones.
        f.bind(params[i].first, params[i].second ? params[i].second->eval(c) : Value::undefined(&params[i].first));
    }
    std::string s;
    exec_body(c, node->body, s);
    return Value::markup(std::move(s));
}

namespace {

// Runs a template for the names it defines and throws its output away. Without context the result
// does not depend on the importer, so it is kept by template name and reused; with context it is
// built anew each time.
Frame* module_frame(Ctx& ctx, const TemplatePtr& t, bool with_context, const Pos& pos) {
    Renderer& r = *ctx.r;
    if (!with_context) {
        for (const auto& [n, f] : r.modules)
            if (n == t->name) return f;
    }
    DepthGuard guard(ctx, pos);
    // The renderer owns the frame, because macros and module objects keep pointers to it.
    // module_frames has to leave its elements in place as it grows, since nested imports add to it
    // while f is in use.
    Frame& f = r.module_frames.emplace_back();
    f.parent = with_context ? ctx.frame : nullptr;
    f.isolated = !with_context;
    BlockTable blocks;
    Ctx c{ctx.r, &f, &blocks, nullptr};
    std::string sink;
    run_template(c, t, sink);
    // Recorded only after the template has run to its end. Two modules that import each other
    // therefore never find a half-filled frame; they recurse until DepthGuard stops them.
    if (!with_context) r.modules.emplace_back(t->name, &f);
    return &f;
}

}  // namespace

void ImportStmt::exec(Ctx& ctx, std::string&) const {
    const TemplatePtr t = require_template(ctx, name->eval(ctx), name->pos);
    // Macros point into the template's syntax tree, so the renderer holds on to the template after
    // this statement is done.
    ctx.r->held.push_back(t);
    Frame* f = module_frame(ctx, t, with_context, pos);
    ctx.frame->bind(alias, Value::special(std::make_shared<ModuleObject>(f, t->name)));
}

void FromImportStmt::exec(Ctx& ctx, std::string&) const {
    const TemplatePtr t = require_template(ctx, name->eval(ctx), name->pos);
    ctx.r->held.push_back(t);
    Frame* f = module_frame(ctx, t, with_context, pos);
    for (const auto& [exported, as] : names) {
        // Looks only at what the module itself defines, so a name known merely from its
        // surroundings counts as not exported.
        Value* v = f->find_local(exported);
        if (!v) fail(pos, "template '" + t->name + "' does not export '" + exported + "'");
        ctx.frame->bind(as, *v);
    }
}

void WithStmt::exec(Ctx& ctx, std::string& out) const {
    Frame f;
    f.parent = ctx.frame;
    Ctx c{ctx.r, &f, ctx.blocks, ctx.block};
    // Evaluated in the new frame one after another, so later assignments can use earlier ones:
    // with a = 1, b = a gives b the value 1.
    for (const auto& [n, e] : assignments) f.bind(n, e->eval(c));
    exec_body(c, body, out);
}

void FilterBlockStmt::exec(Ctx& ctx, std::string& out) const {
    std::string s;
    // The body runs in the surrounding context without a new frame, so names it sets remain
    // visible. Its text is collected first, as the filters need the whole of it.
    exec_body(ctx, body, s);
    Value v = Value::markup(std::move(s));
    for (const auto& fa : filters) v = fa.apply(ctx, std::move(v));
    write_value(out, v);
}

// Walks from the given template up to its layout. Blocks are registered child first, which gives
// the chains the order that super() and render_block rely on. The same frame serves every level,
// so a layout can read names set by the templates that extend it. ctx.blocks must not be null.
void run_template(Ctx& ctx, const TemplatePtr& tmpl, std::string& out) {
    for (const BlockStmt* b : tmpl->blocks) (*ctx.blocks)[b->name].push_back(b);
    const Template* current = tmpl.get();
    std::vector<TemplatePtr> parents;  // their blocks are in the table until the end
    int levels = 0;
    while (true) {
        const Template* parent = nullptr;
        for (const auto& node : current->body) {
            if (const auto* ext = dynamic_cast<const ExtendsStmt*>(node.get())) {
                // A chain of more than 50 levels is taken for a cycle, since a template that
                // extends itself would otherwise keep this loop going forever.
                if (++levels > 50) fail(ext->pos, "templates extend each other in a cycle");
                const TemplatePtr p = require_template(ctx, ext->name->eval(ctx), ext->pos);
                for (const BlockStmt* b : p->blocks) (*ctx.blocks)[b->name].push_back(b);
                parent = p.get();
                parents.push_back(p);
                // The rest of the child still has to be visited for the names, macros and imports
                // it defines, so control stays in this loop instead of moving to the parent at
                // once.
                continue;
            }
            if (parent) {
                // Once a template extends another its own output is the parent's; what
                // still counts are the names it sets for the layout to read.
                if (dynamic_cast<const TextStmt*>(node.get()) || dynamic_cast<const OutputStmt*>(node.get())) continue;
                // The copy shares frame and block table with ctx, so names set through it persist.
                // Only the discard flag differs, which keeps BlockStmt from rendering, and
                // remaining output lands in sink.
                Ctx quiet = ctx;
                quiet.discard = true;
                std::string sink;
                try {
                    node->exec(quiet, sink);
                } catch (const TemplateError&) {
                    throw;
                } catch (const std::exception& e) {
                    fail_nested(node->pos, e.what());
                }
                continue;
            }
            try {
                node->exec(ctx, out);
            } catch (const TemplateError&) {
                throw;
            } catch (const std::exception& e) {
                fail_nested(node->pos, e.what());
            }
        }
        // No extends was met, so this was the outermost layout and its output is already in out.
        if (!parent) return;
        current = parent;
    }
}

}  // namespace templating::detail
