// Evaluation of expressions: attribute and item access, slices, calls, filters and tests, operators.
//
// Results borrow instead of copying wherever they can (see exec.cpp for the rule that keeps
// a borrowed pointer valid).
#include <cmath>
#include <climits>

#include "templating/engine.hpp"

namespace templating::detail {

namespace {

// Gives a user filter something to refer to when its input holds no data. The filter takes a
// reference, so the null has to outlive the call; a function-local static does.
const Json& null_json() {
    static const Json n;
    return n;
}

// The hint is the name that was looked up without success; without one the wording stays general.
// Callers may append to the text, as ExprCall does with " and cannot be called", so it carries no
// closing punctuation.
std::string undefined_message(const Value& v) {
    if (v.hint()) return "'" + *v.hint() + "' is undefined";
    return "the value is undefined";
}

}  // namespace

// ---- Special defaults ----

Value Special::get_attr(Ctx&, const std::string& name) const { return Value::undefined(&name); }

Value Special::call(Ctx&, CallArgs&, const Pos& pos) const { fail(pos, "'" + type_name() + "' is not callable"); }

// The fallback for objects without methods of their own: an attribute lookup followed by a call. A
// macro reached through an import runs this way, since ModuleObject supplies get_attr but no
// call_method. The local m keeps the callee alive until the call returns.
Value Special::call_method(Ctx& ctx, const std::string& name, CallArgs& args, const Pos& pos) const {
    Value m = get_attr(ctx, name);
    if (m.is_undefined()) fail(pos, "'" + type_name() + "' has no attribute '" + name + "'");
    if (!m.is_special()) fail(pos, "'" + type_name() + "." + name + "' is not callable");
    return m.special()->call(ctx, args, pos);
}

// Returns a copy, unlike the lookups on plain data below. A later set may overwrite the stored
// Json or make attrs grow and move its elements, and a borrowed pointer would then dangle.
Value NamespaceObject::get_attr(Ctx&, const std::string& name) const {
    for (const auto& kv : attrs)
        if (kv.first == name) return Value::owned(Json(kv.second));
    return Value::undefined(&name);
}

// Works on a const object because SetStmt reaches the namespace through a const pointer. An
// existing name is overwritten in place, so names stay unique and get_attr can stop at the first
// match.
void NamespaceObject::set(const std::string& name, Value&& v, const Pos& pos) const {
    if (v.is_special()) fail(pos, "a namespace attribute can hold data only, not " + a_type(v.special()->type_name()));
    for (auto& kv : attrs) {
        if (kv.first == name) {
            kv.second = v.take();
            return;
        }
    }
    attrs.emplace_back(name, v.take());
}

// Evaluates positional arguments first and then keyword ones, both in written order. The keyword
// entries point at the names inside list instead of copying them, so list must outlive out.
void evaluate_args(Ctx& ctx, const ArgList& list, CallArgs& out) {
    out.pos.reserve(list.pos.size());
    for (const auto& e : list.pos) out.pos.push_back(e->eval(ctx));
    for (const auto& kv : list.kw) out.kw.emplace_back(&kv.first, kv.second->eval(ctx));
}

// ---- attribute and item access ----

namespace {

// Looks up obj.name without ever failing on data: a missing key, a bad index or a value without
// attributes gives undefined with the name as hint, and the consumer decides whether that is an
// error.
Value get_attr(Ctx& ctx, Value&& o, const std::string& name) {
    if (o.is_special()) return o.special()->get_attr(ctx, name);
    if (!o.is_data()) return Value::undefined(&name);
    const Json& j = o.json();
    if (j.is_object()) {
        // An owned container dies with o, so a reference into it would dangle; the member is moved
        // out instead. A borrowed container lives elsewhere and must not be changed, so there the
        // result is a reference.
        if (o.is_owned()) {
            auto& m = o.own_mut();
            const auto it = m.find(name);
            if (it == m.end()) return Value::undefined(&name);
            return Value::owned(std::move(*it));
        }
        const auto it = j.find(name);
        if (it == j.end()) return Value::undefined(&name);
        return Value::ref(*it);
    }
    // A name that starts with a digit is an array index, so items.0 gives the first element. Since
    // strtoull yields an unsigned number, no negative index is possible here, unlike in get_item.
    if (j.is_array() && !name.empty() && name[0] >= '0' && name[0] <= '9') {
        const std::size_t idx = std::strtoull(name.c_str(), nullptr, 10);
        if (idx >= j.size()) return Value::undefined(&name);
        if (o.is_owned()) return Value::owned(std::move(o.own_mut()[idx]));
        return Value::ref(j[idx]);
    }
    return Value::undefined(&name);
}

// Looks up obj[key]. As in get_attr, a failed lookup gives undefined and an owned container gives
// its element away by move. The type of the container decides how the key is read: as text for an
// object, as an integer for arrays and strings.
Value get_item(Ctx& ctx, Value&& o, const Value& key, const std::string* hint) {
    if (o.is_special()) {
        // A text key on a special object means the same as an attribute, so loop['index'] equals
        // loop.index. Other key types find nothing.
        if (key.is_data() && key.json().is_string()) return o.special()->get_attr(ctx, key.json().get_ref<const std::string&>());
        return Value::undefined(hint);
    }
    if (!o.is_data() || !key.is_data()) return Value::undefined(hint);
    const Json& j = o.json();
    const Json& k = key.json();
    if (j.is_object()) {
        // Declared outside the branches because name may point at it until the find below is done.
        std::string tmp;
        const std::string* name;
        long long n;
        if (k.is_string()) {
            name = &k.get_ref<const std::string&>();
        } else if (as_int(k, n) && !k.is_boolean()) {
            // Json keys are text; a number used as a key means its decimal text.
            tmp = std::to_string(n);
            name = &tmp;
        } else {
            return Value::undefined(hint);
        }
        if (o.is_owned()) {
            auto& m = o.own_mut();
            const auto it = m.find(*name);
            if (it == m.end()) return Value::undefined(hint);
            return Value::owned(std::move(*it));
        }
        const auto it = j.find(*name);
        if (it == j.end()) return Value::undefined(hint);
        return Value::ref(*it);
    }
    long long idx;
    if (!as_int(k, idx)) return Value::undefined(hint);
    if (j.is_array()) {
        const auto size = static_cast<long long>(j.size());
        // Negative positions count from the end. With size 3, -1 becomes 2 and finds the last
        // element, while -4 becomes -1 and fails the range check that follows.
        if (idx < 0) idx += size;
        if (idx < 0 || idx >= size) return Value::undefined(hint);
        if (o.is_owned()) return Value::owned(std::move(o.own_mut()[static_cast<std::size_t>(idx)]));
        return Value::ref(j[static_cast<std::size_t>(idx)]);
    }
    if (j.is_string()) {
        // Positions count UTF-8 characters, not bytes, so a multi-byte character is never cut. The
        // pieces are views into the string held by o, hence the copy made for the result.
        const auto chars = utf8_chars(j.get_ref<const std::string&>());
        const auto size = static_cast<long long>(chars.size());
        if (idx < 0) idx += size;
        if (idx < 0 || idx >= size) return Value::undefined(hint);
        return Value::text(std::string(chars[static_cast<std::size_t>(idx)]));
    }
    return Value::undefined(hint);
}

}  // namespace

// ---- expressions ----

Value ListExpr::eval(Ctx& ctx) const {
    Json arr = Json::array();
    for (const auto& e : items) {
        Value v = e->eval(ctx);
        // The new array has to own its elements, so the value is taken out of v rather than
        // referred to.
        arr.push_back(v.take());
    }
    return Value::owned(std::move(arr));
}

Value DictExpr::eval(Ctx& ctx) const {
    Json obj = Json::object();
    for (const auto& kv : items) {
        const Value k = kv.first->eval(ctx);
        Value v = kv.second->eval(ctx);
        // Keys become text, since a Json object has text keys only: {1: 'a'} is stored under "1".
        // When two keys give the same text the later value replaces the earlier one.
        obj[to_text(k)] = v.take();
    }
    return Value::owned(std::move(obj));
}

Value VarExpr::eval(Ctx& ctx) const { return lookup(ctx, name); }

// The object goes in as a temporary, which allows get_attr to move a member out of it when it is
// owned.
Value AttrExpr::eval(Ctx& ctx) const { return get_attr(ctx, obj->eval(ctx), name); }

// The object is evaluated before the index. Only a text key is passed on as the hint, as a number
// would make a poor name in an "is undefined" message.
Value SubscriptExpr::eval(Ctx& ctx) const {
    Value o = obj->eval(ctx);
    const Value k = index->eval(ctx);
    return get_item(ctx, std::move(o), k, k.is_data() && k.json().is_string() ? &k.json().get_ref<const std::string&>() : nullptr);
}

// Follows Python's rules: negative bounds count from the end and bounds outside the sequence are
// pulled in rather than rejected. Strings are cut by UTF-8 character.
Value SliceExpr::eval(Ctx& ctx) const {
    Value o = obj->eval(ctx);
    // A bound that is left out, undefined or null counts as absent, and norm later fills in a
    // default that depends on the direction. Anything else must be an integer.
    auto bound = [&](const ExprPtr& e, const char* what) -> std::optional<long long> {
        if (!e) return std::nullopt;
        const Value v = e->eval(ctx);
        if (v.is_undefined() || v.json().is_null()) return std::nullopt;
        long long n;
        if (!as_int(v.json(), n)) fail(pos, std::string("slice ") + what + " must be an integer");
        return n;
    };
    const auto b = bound(start, "start"), e = bound(stop, "stop"), s = bound(step, "step");
    const long long st = s.value_or(1);
    if (st == 0) fail(pos, "slice step cannot be zero");
    // An undefined object stays undefined, while a special object gives an empty list. The bounds
    // have been evaluated by now, so errors in them are reported even for such objects.
    if (!o.is_data()) return o.is_undefined() ? Value::undefined() : Value::owned(Json::array());
    const Json& j = o.json();
    std::vector<std::string_view> chars;
    long long len;
    if (j.is_array()) len = static_cast<long long>(j.size());
    else if (j.is_string()) {
        chars = utf8_chars(j.get_ref<const std::string&>());
        len = static_cast<long long>(chars.size());
    } else fail(pos, "cannot slice " + a_type(type_name(j)));
    // Python's slice.indices().
    auto norm = [&](std::optional<long long> v, long long def) {
        if (!v) return def;
        long long x = *v;
        // The two directions clamp differently because the end is exclusive: going backwards, -1
        // is the stop just before the first element. With length 5 and step 1, a start of -3
        // becomes 2; with step -1, a start of 9 becomes 4.
        if (x < 0) x += len;
        if (st > 0) return std::clamp(x, 0LL, len);
        return std::clamp(x, -1LL, len - 1);
    };
    // Defaults cover the whole sequence in the direction of travel. For 'abc'[::-1], from is 2 and
    // to is -1, so the loop visits 2, 1 and 0. An empty sequence gives from equal to to in both
    // directions, and the loop body never runs.
    const long long from = norm(b, st > 0 ? 0 : len - 1);
    const long long to = norm(e, st > 0 ? len : -1);
    if (j.is_array()) {
        Json out = Json::array();
        for (long long i = from; st > 0 ? i < to : i > to; i += st) out.push_back(j[static_cast<std::size_t>(i)]);
        return Value::owned(std::move(out));
    }
    std::string out;
    for (long long i = from; st > 0 ? i < to : i > to; i += st) out += chars[static_cast<std::size_t>(i)];
    // A piece of markup keeps the flag of the whole, so it is treated the same way on output.
    return Value::owned(Json(std::move(out)), o.safe);
}

Value NameCall::eval(Ctx& ctx) const {
    // Tested before any lookup, so a variable called super cannot take its place. ctx.block is
    // null in macro bodies and at the top of an included template, and super() fails there.
    if (name == "super") {
        if (!ctx.block) fail(pos, "super() can only be called inside a block");
        // run_template fills a chain from the most derived template to the layout, so the parent
        // version is one level up. In a chain of three, level 0 calls level 1 and that calls level
        // 2; a super() at level 2 asks for level 3 and fails.
        const std::size_t level = ctx.block->level + 1;
        const BlockChain& chain = *ctx.block->chain;
        if (level >= chain.size()) fail(pos, "block '" + chain[0]->name + "' has no parent block for super()");
        std::string s;
        Frame f;
        f.parent = ctx.frame;
        // The nested body runs with its own level, so a super() inside it moves on along the chain
        // instead of repeating this block. Its frame hangs below the caller's, which lets the
        // parent version read names set before super() was called.
        const BlockRun run{&chain, level};
        Ctx c{ctx.r, &f, ctx.blocks, &run};
        exec_body(c, chain[level]->body, s);
        return Value::markup(std::move(s));
    }
    // The callee is checked before the arguments are evaluated, so a misspelt function name is
    // reported ahead of errors in its arguments. Holding it in a local also keeps the object alive
    // during the call.
    const Value callee = lookup(ctx, name);
    if (callee.is_undefined()) fail(pos, "'" + name + "' is undefined");
    if (!callee.is_special()) fail(pos, "'" + name + "' is not callable (it is " + a_type(type_name(callee)) + ")");
    CallArgs a;
    evaluate_args(ctx, args, a);
    return callee.special()->call(ctx, a, pos);
}

Value MethodCall::eval(Ctx& ctx) const {
    Value self = obj->eval(ctx);
    CallArgs a;
    if (self.is_special()) {
        evaluate_args(ctx, args, a);
        return self.special()->call_method(ctx, name, a, pos);
    }
    // Checked ahead of the arguments to name the missing object, which is what the author of a
    // template needs to see. Special objects have left by now, so what remains below is plain
    // data.
    if (self.is_undefined()) {
        if (self.hint()) fail(pos, "cannot call ." + name + "(): '" + *self.hint() + "' is undefined");
        fail(pos, "cannot call ." + name + "() on an undefined value");
    }
    evaluate_args(ctx, args, a);
    return call_data_method(ctx, std::move(self), name, a, pos);
}

Value ExprCall::eval(Ctx& ctx) const {
    const Value callee = this->callee->eval(ctx);
    if (callee.is_undefined()) fail(pos, undefined_message(callee) + " and cannot be called");
    if (!callee.is_special()) fail(pos, a_type(type_name(callee)) + " is not callable");
    CallArgs a;
    evaluate_args(ctx, args, a);
    return callee.special()->call(ctx, a, pos);
}

// There are two routes. A builtin gets the Value itself and can see the undefined state and the
// safe flag; a user filter sees plain Json only. Other exceptions are wrapped with the filter's
// name and position, while a TemplateError passes unchanged because it already has its own.
Value FilterApp::apply(Ctx& ctx, Value&& input) const {
    if (builtin) {
        CallArgs a;
        // Evaluated outside the try block, so an exception from an argument is not blamed on the
        // filter.
        evaluate_args(ctx, args, a);
        try {
            return builtin(ctx, std::move(input), a, pos);
        } catch (const TemplateError&) {
            throw;
        } catch (const std::exception& e) {
            fail_nested(pos, "filter '" + name + "': " + e.what());
        }
    }
    // Undefined and special inputs reach a user filter as null.
    const Json& in = input.is_data() ? input.json() : null_json();
    Json result;
    try {
        // When the arguments are already available as constants they are passed as they are, with
        // nothing evaluated per call.
        if (const_args) {
            result = user->fn(in, *const_args, const_kwargs);
        } else {
            CallArgs a;
            evaluate_args(ctx, args, a);
            Args pa;
            pa.reserve(a.pos.size());
            for (auto& v : a.pos) pa.push_back(v.take());
            Json kw = Json::object();
            for (auto& kv : a.kw) kw[*kv.first] = kv.second.take();
            result = user->fn(in, pa, kw);
        }
    } catch (const TemplateError&) {
        throw;
    } catch (const std::exception& e) {
        fail_nested(pos, "filter '" + name + "' failed: " + e.what());
    }
    // The filter's registration decides whether its result counts as markup; the flag of the input
    // is not carried over.
    return Value::owned(std::move(result), user->markup);
}

Value FilterExpr::eval(Ctx& ctx) const { return filter.apply(ctx, input->eval(ctx)); }

Value TestExpr::eval(Ctx& ctx) const {
    const Value v = input->eval(ctx);
    CallArgs a;
    evaluate_args(ctx, args, a);
    bool r;
    try {
        r = test(ctx, v, a, pos);
    } catch (const TemplateError&) {
        throw;
    } catch (const std::exception& e) {
        fail_nested(pos, "test '" + name + "': " + e.what());
    }
    // The comparison acts as an exclusive or: a negated test that came out true gives false, and
    // the other way round.
    return Value::owned(Json(r != negated));
}

// The operator not accepts undefined through truthy. The signs + and - need a value and fail on
// undefined.
Value UnaryExpr::eval(Ctx& ctx) const {
    const Value v = operand->eval(ctx);
    if (op == Not) return Value::owned(Json(!truthy(v)));
    if (v.is_undefined()) fail(pos, undefined_message(v));
    const Json& j = v.json();
    long long n;
    if (j.is_number_float()) return Value::owned(Json(op == Neg ? -j.get<double>() : j.get<double>()));
    // The lowest integer has no positive counterpart in 64 bits, so negating it would overflow. It
    // is left to the floating-point branch below.
    if (as_int(j, n) && n != LLONG_MIN) return Value::owned(Json(op == Neg ? -n : n));
    double d;
    if (as_number(j, d)) return Value::owned(Json(op == Neg ? -d : d));
    fail(pos, std::string("bad operand for unary ") + (op == Neg ? "-" : "+") + ": " + type_name(v));
}

namespace {

[[noreturn]] void bad_operands(const Pos& pos, const char* op, const Value& l, const Value& r) {
    fail(pos, std::string("unsupported operand types for ") + op + ": " + type_name(l) + " and " + type_name(r));
}

// Repeats a string or an array; zero or a negative count gives an empty one.
Json repeat(const Json& seq, long long times) {
    // The size is multiplied as doubles so that the check itself cannot overflow. A string of 2000
    // bytes taken 60000 times would be 1.2e8 bytes and is refused. The exception carries no
    // position; the handlers around statements add one.
    if (times > 100000 || (seq.is_string() && static_cast<double>(seq.get_ref<const std::string&>().size()) * static_cast<double>(times) > 1e8))
        throw std::length_error("repetition too large");
    if (seq.is_string()) {
        std::string out;
        for (long long i = 0; i < times; ++i) out += seq.get_ref<const std::string&>();
        return Json(std::move(out));
    }
    Json out = Json::array();
    for (long long i = 0; i < times; ++i)
        for (const auto& e : seq) out.push_back(e);
    return out;
}

// Tries integers first, then doubles, then the text and list forms of the operator. A case that
// finds no match breaks out of the switch and ends in bad_operands. BinaryExpr handles And and Or
// itself, so op is a valid index into names here.
Value arith(BinaryExpr::Op op, Value& l, Value& r, const Pos& pos) {
    static const char* const names[] = {"+", "-", "*", "/", "//", "%", "**"};
    const char* name = names[op];
    if (l.is_undefined()) fail(pos, undefined_message(l));
    if (r.is_undefined()) fail(pos, undefined_message(r));
    if (l.is_special() || r.is_special()) bad_operands(pos, name, l, r);
    const Json& a = l.json();
    const Json& b = r.json();
    long long x, y;
    // The && stops early, so x and y are both set only when ints is true. The branches that need
    // one of them without ints call as_int again.
    const bool ints = as_int(a, x) && as_int(b, y);
    double p = 0, q = 0;
    const bool nums = as_number(a, p) && as_number(b, q);
    switch (op) {
        case BinaryExpr::Add:
            if (ints) {
                long long s;
                // An integer result that does not fit is computed again in floating point below
                // rather than wrapped. 9223372036854775807 + 1 gives about 9.22e18 as a double.
                // Subtraction and multiplication do the same.
                if (!__builtin_add_overflow(x, y, &s)) return Value::owned(Json(s));
            }
            if (nums) return Value::owned(Json(p + q));
            if (a.is_string() && b.is_string()) {
                std::string s;
                // If one side is markup the result is markup, so the plain side has to be escaped
                // as it is joined. Two plain strings are joined unchanged and stay plain, to be
                // escaped later if need be.
                const bool safe = l.safe || r.safe;
                if (safe && !l.safe) escape_into(s, a.get_ref<const std::string&>());
                else s += a.get_ref<const std::string&>();
                if (safe && !r.safe) escape_into(s, b.get_ref<const std::string&>());
                else s += b.get_ref<const std::string&>();
                return Value::owned(Json(std::move(s)), safe);
            }
            if (a.is_array() && b.is_array()) {
                // From here a must not be read any more, since it refers to the Json that has just
                // been taken out of l. b belongs to r and is still valid.
                Json out = l.take();
                for (const auto& e : b) out.push_back(e);
                return Value::owned(std::move(out));
            }
            break;
        case BinaryExpr::Sub:
            if (ints) {
                long long s;
                if (!__builtin_sub_overflow(x, y, &s)) return Value::owned(Json(s));
            }
            if (nums) return Value::owned(Json(p - q));
            break;
        case BinaryExpr::Mul:
            if (ints) {
                long long s;
                if (!__builtin_mul_overflow(x, y, &s)) return Value::owned(Json(s));
            }
            if (nums) return Value::owned(Json(p * q));
            // Here ints is false, so y may never have been set and is read again. The safe flag
            // comes from the repeated sequence, not from the count.
            if ((a.is_string() || a.is_array()) && as_int(b, y)) return Value::owned(repeat(a, y), l.safe);
            if ((b.is_string() || b.is_array()) && as_int(a, x)) return Value::owned(repeat(b, x), r.safe);
            break;
        case BinaryExpr::Div:
            if (nums) {
                if (q == 0) fail(pos, "division by zero");
                // True division works on doubles even for two integers: 7 / 2 gives 3.5.
                return Value::owned(Json(p / q));
            }
            break;
        case BinaryExpr::FloorDiv:
            if (ints) {
                if (y == 0) fail(pos, "division by zero");
                long long d = x / y;
                // C++ truncates towards zero while this operator rounds down. For -7 // 2, x / y
                // is -3 with a remainder, and the signs differ, so the result becomes -4.
                if ((x % y != 0) && ((x < 0) != (y < 0))) --d;
                return Value::owned(Json(d));
            }
            if (nums) {
                if (q == 0) fail(pos, "division by zero");
                return Value::owned(Json(std::floor(p / q)));
            }
            break;
        case BinaryExpr::Mod:
            // Text on the left means formatting. A list on the right supplies one argument per
            // element, anything else is a single argument. The arguments borrow from b, which r
            // keeps alive until the text is built.
            if (a.is_string()) {
                std::vector<Value> args;
                if (b.is_array()) {
                    for (const auto& e : b) args.push_back(Value::ref(e));
                } else {
                    args.push_back(Value::ref(b, r.safe));
                }
                // A markup format gives a markup result, so plain strings are escaped before they
                // are inserted.
                if (l.safe) {
                    for (auto& v : args)
                        if (!v.safe && v.json().is_string()) v = Value::markup(escaped(v.json().get_ref<const std::string&>()));
                }
                return Value::owned(Json(percent_format(a.get_ref<const std::string&>(), args, pos)), l.safe);
            }
            if (ints) {
                if (y == 0) fail(pos, "modulo by zero");
                long long m = x % y;
                // The result takes the sign of the divisor. -7 % 3 is -1 in C++ and becomes 2; 7 %
                // -3 is 1 and becomes -2. The floating-point branch applies the same correction
                // after fmod.
                if (m != 0 && ((m < 0) != (y < 0))) m += y;
                return Value::owned(Json(m));
            }
            if (nums) {
                if (q == 0) fail(pos, "modulo by zero");
                double m = std::fmod(p, q);
                if (m != 0 && ((m < 0) != (q < 0))) m += q;
                return Value::owned(Json(m));
            }
            break;
        case BinaryExpr::Pow:
            // Exponentiation by squaring, exact as long as it fits. For 3 ** 5, res becomes 3,
            // base goes to 9 and then 81, and the last bit gives 3 * 81 = 243. Overflow and
            // negative exponents go on to std::pow.
            if (ints && y >= 0) {
                long long res = 1, base = x;
                bool overflow = false;
                for (long long e = y; e > 0 && !overflow; e >>= 1) {
                    if (e & 1) overflow = __builtin_mul_overflow(res, base, &res);
                    // The square is skipped after the last bit. It would not be used, yet it could
                    // overflow and push a result that fits into floating point.
                    if (e > 1 && !overflow) overflow = __builtin_mul_overflow(base, base, &base);
                }
                if (!overflow) return Value::owned(Json(res));
            }
            if (nums) return Value::owned(Json(std::pow(p, q)));
            break;
        default:
            break;
    }
    bad_operands(pos, name, l, r);
}

// Membership depends on the container: part of a string, equal element of a list, key of a dict.
// An undefined container holds nothing, so "in" is false and "not in" is true without an error.
bool contains(const Value& container, const Value& item, const Pos& pos) {
    if (container.is_undefined()) return false;
    if (container.is_special()) fail(pos, "'in' is not supported on " + a_type(type_name(container)));
    const Json& c = container.json();
    if (c.is_string()) {
        if (!item.is_data() || !item.json().is_string())
            fail(pos, "'in <string>' requires a string on the left, not " + type_name(item));
        return c.get_ref<const std::string&>().find(item.json().get_ref<const std::string&>()) != std::string::npos;
    }
    if (c.is_array()) {
        if (!item.is_data()) return false;
        for (const auto& e : c)
            if (json_equal(e, item.json())) return true;
        return false;
    }
    if (c.is_object()) {
        if (!item.is_data()) return false;
        const Json& k = item.json();
        long long n;
        if (k.is_string()) return c.contains(k.get_ref<const std::string&>());
        // Follows get_item: a number stands for its decimal text and a boolean is not accepted as
        // a key.
        if (as_int(k, n) && !k.is_boolean()) return c.contains(std::to_string(n));
        return false;
    }
    fail(pos, "'in' needs a list, dict or string on the right, not " + type_name(container));
}

}  // namespace

Value BinaryExpr::eval(Ctx& ctx) const {
    Value l = left->eval(ctx);
    // The deciding operand itself is returned, not a boolean: 0 and x gives 0, '' or 'a' gives
    // 'a'. The right side is not evaluated when the left one settles the result.
    if (op == And) return truthy(l) ? right->eval(ctx) : l;
    if (op == Or) return truthy(l) ? l : right->eval(ctx);
    Value r = right->eval(ctx);
    return arith(op, l, r, pos);
}

Value ConcatExpr::eval(Ctx& ctx) const {
    std::vector<Value> vals;
    vals.reserve(parts.size());
    bool safe = false;
    for (const auto& p : parts) {
        // Evaluation and joining are separate passes because a markup part may come last, and the
        // plain parts before it need escaping too.
        vals.push_back(p->eval(ctx));
        safe = safe || vals.back().safe;
    }
    std::string out;
    for (const auto& v : vals) {
        if (safe && !v.safe) escape_into(out, to_text(v));
        else if (v.is_data() && v.json().is_string()) out += v.json().get_ref<const std::string&>();
        else out += to_text(v);
    }
    return Value::owned(Json(std::move(out)), safe);
}

// Handles chains such as 1 < x < 5 as pairs joined by "and". It stops at the first false pair,
// leaving later operands unevaluated.
Value CompareExpr::eval(Ctx& ctx) const {
    Value left = first->eval(ctx);
    for (const auto& [op, expr] : rest) {
        Value right = expr->eval(ctx);
        bool ok;
        switch (op) {
            case Eq: ok = values_equal(left, right); break;
            case Ne: ok = !values_equal(left, right); break;
            case In: ok = contains(right, left, pos); break;
            case NotIn: ok = !contains(right, left, pos); break;
            // Ordering needs data on both sides, unlike equality and membership above. The sign of
            // compare_values decides, and an operator that is not Lt, Le or Gt is taken as
            // "greater or equal".
            default: {
                if (left.is_undefined()) fail(pos, undefined_message(left));
                if (right.is_undefined()) fail(pos, undefined_message(right));
                if (left.is_special() || right.is_special())
                    fail(pos, "cannot compare " + type_name(left) + " with " + type_name(right));
                const int c = compare_values(left.json(), right.json(), pos);
                ok = op == Lt ? c < 0 : op == Le ? c <= 0 : op == Gt ? c > 0 : c >= 0;
            }
        }
        if (!ok) return Value::owned(Json(false));
        // The right operand becomes the left one of the next pair, so a middle operand is
        // evaluated once even though it is compared twice.
        left = std::move(right);
    }
    return Value::owned(Json(true));
}

Value CondExpr::eval(Ctx& ctx) const {
    if (truthy(cond->eval(ctx))) return then->eval(ctx);
    // Without an else part, a false condition gives undefined rather than an empty string.
    return otherwise ? otherwise->eval(ctx) : Value::undefined();
}

}  // namespace templating::detail
