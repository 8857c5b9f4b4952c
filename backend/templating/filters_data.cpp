// Built-in filters on data (defaults, numbers, lists and dicts) and the table of all filters.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "templating/builtins.hpp"

namespace templating::detail {

namespace {

// "a.b.0" through dicts and lists; null when a step is missing.
const Json* attr_path(const Json& item, std::string_view path) {
    // Each round of the loop takes one step off the path. For "a.b.0" on {"a": {"b": [7]}}, cur
    // goes from the dict to {"b": [7]}, then to [7], then to 7. The result points inside item,
    // with no copy, so it is valid only while item lives unchanged.
    const Json* cur = &item;
    while (true) {
        const std::size_t dot = path.find('.');
        const std::string step(path.substr(0, dot));
        if (cur->is_object()) {
            // Dicts are tried first, so a numeric step such as "0" on a dict is looked up as a key
            // and is an index only on a list.
            const auto it = cur->find(step);
            if (it == cur->end()) return nullptr;
            cur = &*it;
        } else if (cur->is_array() && !step.empty() && std::all_of(step.begin(), step.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            // Only digits reach strtoull, so a sign or blank can't slip in. An index too large for
            // the type comes back as its maximum value and then fails the bounds check below.
            const std::size_t idx = std::strtoull(step.c_str(), nullptr, 10);
            if (idx >= cur->size()) return nullptr;
            cur = &(*cur)[idx];
        } else {
            return nullptr;
        }
        // npos means the step just taken was the last one. This has to come before remove_prefix,
        // since npos + 1 wraps to 0, the path would never shrink and the loop would repeat the
        // same step.
        if (dot == std::string_view::npos) return cur;
        path.remove_prefix(dot + 1);
    }
}

// Turns a comma-separated list into paths for attr_path: "age, name.last" gives "age" and
// "name.last". Only spaces around a part are trimmed, and blank parts are dropped, so "a,,b" gives
// two entries and "" gives none.
std::vector<std::string> split_attributes(const std::string& attrs) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = attrs.find(',', start);
        std::string part = attrs.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // For a part made only of spaces find_first_not_of returns npos, which erases it all. The
        // next line then gets npos + 1, which is 0, and erases from the start of an empty string,
        // which is allowed.
        part.erase(0, part.find_first_not_of(' '));
        part.erase(part.find_last_not_of(' ') + 1);
        if (!part.empty()) out.push_back(part);
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

// An undefined value takes the default. Other falsy values take it only when the second argument
// is true, so an empty value passes through unchanged by default. With no default given the result
// is empty text.
Value f_default(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    const auto b = bind_params(a, {"default_value", "boolean"}, filter_name("default"), pos);
    if (v.is_undefined() || (bool_arg(b[1], false) && !truthy(v))) {
        if (b[0]) return std::move(*b[0]);
        return Value::text("");
    }
    return std::move(v);
}

// An undefined value counts as length 0 instead of failing. Strings go through utf8_length, not
// the byte count, while lists and dicts use their element count. Other values, such as numbers and
// null, are an error.
Value f_length(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("length"), pos);
    if (v.is_undefined()) return Value::owned(Json(0));
    if (v.is_data()) {
        const Json& j = v.json();
        if (j.is_string()) return Value::owned(Json(utf8_length(j.get_ref<const std::string&>())));
        if (j.is_array() || j.is_object()) return Value::owned(Json(j.size()));
    }
    fail(pos, a_type(type_name(v)) + " has no length");
}

Value f_join(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    const auto b = bind_params(a, {"d", "attribute"}, filter_name("join"), pos);
    // iter_items is handed storage for items it has to build, so the returned pointers may lead
    // into storage or into v. Both must stay alive until the last item has been used; the other
    // list filters follow the same pattern.
    std::vector<Json> storage;
    const auto items = iter_items(v, storage, pos, "join");
    const std::string sep = str_arg(b[0], "");
    // The separator decides how the whole result is treated. If it carries the safe flag, each
    // item is escaped, the separator is written as it is, and the result carries the flag too.
    // Otherwise items are written unescaped and the result is unflagged, which leaves escaping to
    // a later step.
    const bool safe = b[0] && b[0]->safe;
    const std::string attr = b[1] ? to_text(*b[1]) : std::string();
    std::string out;
    bool first = true;
    for (const Json* item : items) {
        if (!first) out += sep;
        first = false;
        const Json* j = item;
        if (!attr.empty()) j = attr_path(*item, attr);
        // The separator has already been written, so an item without the attribute appears as
        // empty text between two separators.
        if (!j) continue;
        if (safe) {
            std::string t;
            text_into(t, *j);
            escape_into(out, t);
        } else {
            text_into(out, *j);
        }
    }
    return Value::owned(Json(std::move(out)), safe);
}

// Shared check for filters that need a number. The message starts with what, so callers pass the
// full filter name. d is set only when as_number succeeds, so this relies on fail not returning.
double number_of(const Value& v, const Pos& pos, const char* what) {
    double d;
    if (!v.is_data() || !as_number(v.json(), d)) fail(pos, std::string(what) + " needs a number, not " + type_name(v));
    return d;
}

Value f_round(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    const auto b = bind_params(a, {"precision", "method"}, filter_name("round"), pos);
    const double d = number_of(v, pos, "filter 'round'");
    const long long precision = int_arg(b[0], 0, pos, "precision");
    const std::string method = str_arg(b[1], "common");
    if (method == "common") {
        long long n;
        // Whole numbers have nothing to round at zero or more decimal places, so they stay
        // integers and don't pass through double, which can't hold each large integer exactly.
        if (!v.json().is_number_float() && as_int(v.json(), n) && precision >= 0) return Value::owned(Json(n));
        return Value::owned(Json(round_half_even(d, static_cast<int>(precision))));
    }
    if (method != "ceil" && method != "floor") fail(pos, "filter 'round': method must be common, ceil or floor");
    // Shifts the wanted digits in front of the decimal point, rounds, and shifts back. With ceil
    // and precision 2, 2.341 becomes about 234.1, then 235, then 2.35. This path gives a float
    // even when the input was an integer.
    const double scale = std::pow(10.0, static_cast<double>(precision));
    const double r = method == "ceil" ? std::ceil(d * scale) : std::floor(d * scale);
    return Value::owned(Json(r / scale));
}

// Strict integer parsing: the whole text must be used, or the result is nullopt and the caller
// picks a fallback. Surrounding whitespace and underscores are removed first, so " 1_000 " gives
// 1000.
std::optional<long long> parse_int_text(std::string s, int base) {
    s = strip_text(s, nullptr, true, true);
    s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
    if (s.empty()) return std::nullopt;
    std::string body = s;
    bool neg = false;
    // The sign is taken off before the prefix check so that "-0x1F" in base 16 works: the body
    // becomes "0x1F", then "1F", which is 31, and the result is -31.
    if (body[0] == '+' || body[0] == '-') {
        neg = body[0] == '-';
        body.erase(0, 1);
    }
    // A prefix is dropped only when it matches the base and something follows it. A bare "0x"
    // stays as it is and fails later, because strtoll stops at the x.
    if (base == 16 && body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) body.erase(0, 2);
    if (base == 8 && body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) body.erase(0, 2);
    if (base == 2 && body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) body.erase(0, 2);
    // strtoll would itself skip blanks and accept another sign. Asking for a letter or digit here
    // rejects input such as "--5", whose body is "-5" at this point.
    if (body.empty() || !std::isalnum(static_cast<unsigned char>(body[0]))) return std::nullopt;
    // strtoll reports overflow only through errno and doesn't clear it on success, so an old
    // ERANGE would make a good number look out of range.
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(body.c_str(), &end, base);
    if (errno == ERANGE || end != body.c_str() + body.size()) return std::nullopt;
    // Since body has no sign, n is at least 0 and negating it can't overflow.
    return neg ? -n : n;
}

// Parses decimal floats from the whole text, with underscores allowed as in parse_int_text. strtod
// also accepts "inf" and "nan", so the result may not be finite and callers that convert it must
// check.
std::optional<double> parse_float_text(const std::string& raw) {
    std::string s = strip_text(raw, nullptr, true, true);
    s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
    // The letters x and p occur in hexadecimal floats, which strtod would accept: "0x10" would
    // otherwise be read as 16.
    if (s.empty() || s.find_first_of("xXpP") != std::string::npos) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return std::nullopt;
    return d;
}

// Tries an exact integer first, then truncation of a float, then text. Whatever can't be
// converted, including undefined, null and lists, gives the default argument, or 0 without one.
Value f_int(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    const auto b = bind_params(a, {"default", "base"}, filter_name("int"), pos);
    // Moves the default out of the arguments, so it may run only once per call. Each use below
    // returns at once.
    auto fallback = [&]() { return b[0] ? std::move(*b[0]) : Value::owned(Json(0)); };
    if (!v.is_data()) return fallback();
    const Json& j = v.json();
    long long n;
    if (as_int(j, n)) return Value::owned(Json(n));
    if (j.is_number()) {
        const double d = j.get<double>();
        // Casting a double outside the range of long long is undefined behaviour. The limit 9.2e18
        // lies a little under 2^63, about 9.223e18, so the cast below always fits. NaN and
        // infinity are caught by isfinite.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return fallback();
        return Value::owned(Json(static_cast<long long>(std::trunc(d))));
    }
    if (j.is_string()) {
        const int base = static_cast<int>(int_arg(b[1], 10, pos, "base"));
        if (auto p = parse_int_text(j.get<std::string>(), base)) return Value::owned(Json(*p));
        // Decimal text that isn't a plain integer gets a second try as a float: "3.9" stops
        // parse_int_text at the dot, is read as 3.9 and truncated to 3. Other bases have no
        // fractional form here.
        if (base == 10) {
            if (auto d = parse_float_text(j.get<std::string>()); d && std::isfinite(*d) && std::fabs(*d) < 9.2e18)
                return Value::owned(Json(static_cast<long long>(std::trunc(*d))));
        }
    }
    return fallback();
}

// Numbers and numeric text become floats, so the integer 3 comes out as a float too. Anything else
// gives the default, or 0.0, and never an error.
Value f_float(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    const auto b = bind_params(a, {"default"}, filter_name("float"), pos);
    double d;
    if (v.is_data()) {
        if (as_number(v.json(), d)) return Value::owned(Json(d));
        if (v.json().is_string())
            if (auto p = parse_float_text(v.json().get<std::string>())) return Value::owned(Json(*p));
    }
    return b[0] ? std::move(*b[0]) : Value::owned(Json(0.0));
}

Value f_abs(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("abs"), pos);
    long long n;
    // LLONG_MIN has no positive counterpart in long long, so negating it would overflow. It takes
    // the floating-point path below instead, as floats do.
    if (v.is_data() && !v.json().is_number_float() && as_int(v.json(), n) && n != LLONG_MIN)
        return Value::owned(Json(n < 0 ? -n : n));
    return Value::owned(Json(std::fabs(number_of(v, pos, "filter 'abs'"))));
}

// Common body of f_first and f_last; name is used only in the error text. Undefined or empty input
// gives undefined rather than an error, so a template can chain a default after it.
Value first_or_last(Value&& v, const Pos& pos, bool first, const char* name) {
    if (v.is_undefined()) return Value::undefined();
    if (v.is_data()) {
        const Json& j = v.json();
        if (j.is_array()) {
            if (j.empty()) return Value::undefined();
            return element_of(v, first ? j.front() : j.back());
        }
        if (j.is_string()) {
            // Split into UTF-8 characters, because taking the first or last byte could cut a
            // multi-byte character apart.
            const auto chars = utf8_chars(j.get_ref<const std::string&>());
            if (chars.empty()) return Value::undefined();
            return Value::text(std::string(first ? chars.front() : chars.back()));
        }
        if (j.is_object()) {
            if (j.empty()) return Value::undefined();
            // A dict gives a key, not a value, in the dict's own iteration order. end() is one
            // past the last entry, hence the step back; the empty check above makes that step
            // valid.
            return Value::text(std::string(first ? j.begin().key() : (--j.end()).key()));
        }
    }
    fail(pos, std::string("filter '") + name + "' needs a list or a string, not " + type_name(v));
}

Value f_first(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("first"), pos);
    return first_or_last(std::move(v), pos, true, "first");
}
Value f_last(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("last"), pos);
    return first_or_last(std::move(v), pos, false, "last");
}

// Copies the items in pointer order into a new list. Filters that reorder work on pointers and
// call this once at the end, so each item is copied a single time and the input stays untouched.
Json copy_items(const std::vector<const Json*>& items) {
    Json out = Json::array();
    for (const Json* j : items) out.push_back(*j);
    return out;
}

Value f_list(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("list"), pos);
    // A value that is already a list is handed on without copying its items.
    if (v.is_data() && v.json().is_array()) return std::move(v);
    std::vector<Json> storage;
    return Value::owned(copy_items(iter_items(v, storage, pos, "filter 'list'")));
}

// How compare_items orders two items. An empty attrs means the items themselves are compared;
// otherwise the paths are tried in order, each one breaking ties left by those before it.
struct SortKey {
    std::vector<std::string> attrs;
    bool case_sensitive = false;
};

// Returns a negative, zero or positive number. With attrs "age" and "name", two items of equal age
// are ordered by name. An item lacking a path is an error, but a later path is looked up only when
// the earlier ones tie.
int compare_items(const Json* x, const Json* y, const SortKey& k, const Pos& pos, const char* what) {
    if (k.attrs.empty()) return compare_values(*x, *y, pos, !k.case_sensitive);
    for (const auto& attr : k.attrs) {
        const Json* p = attr_path(*x, attr);
        const Json* q = attr_path(*y, attr);
        if (!p || !q) fail(pos, std::string(what) + ": an item has no attribute '" + attr + "'");
        const int c = compare_values(*p, *q, pos, !k.case_sensitive);
        if (c != 0) return c;
    }
    return 0;
}

Value f_sort(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    const auto b = bind_params(a, {"reverse", "case_sensitive", "attribute"}, filter_name("sort"), pos);
    std::vector<Json> storage;
    auto items = iter_items(v, storage, pos, "filter 'sort'");
    SortKey key;
    key.case_sensitive = bool_arg(b[1], false);
    if (b[2] && !b[2]->is_undefined()) key.attrs = split_attributes(to_text(*b[2]));
    const bool reverse = bool_arg(b[0], false);
    // Reverse flips the comparison instead of turning the sorted list around, so items that
    // compare equal keep their input order in both directions. Both tests are strict, as
    // stable_sort requires: an item must never come before itself.
    std::stable_sort(items.begin(), items.end(), [&](const Json* x, const Json* y) {
        const int c = compare_items(x, y, key, pos, "filter 'sort'");
        return reverse ? c > 0 : c < 0;
    });
    return Value::owned(copy_items(items));
}

Value f_dictsort(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    if (v.is_undefined()) return Value::owned(Json::array());
    if (!v.is_data() || !v.json().is_object()) fail(pos, "filter 'dictsort' needs a dict, not " + type_name(v));
    Json out = Json::array();
    // The pairs point into v, so keys and values are copied into out here, while v is still alive.
    // Each entry becomes a two-element list of key and value.
    for (const auto& [k, val] : dict_pairs_sorted(v.json(), a, pos)) out.push_back(Json::array({*k, *val}));
    return Value::owned(std::move(out));
}

// Gives the same key and value lists as f_dictsort, but in the dict's own iteration order and
// without sort options. Undefined gives an empty list.
Value f_items(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("items"), pos);
    Json out = Json::array();
    if (v.is_undefined()) return Value::owned(std::move(out));
    if (!v.is_data() || !v.json().is_object()) fail(pos, "filter 'items' needs a dict, not " + type_name(v));
    for (auto it = v.json().begin(); it != v.json().end(); ++it) out.push_back(Json::array({it.key(), it.value()}));
    return Value::owned(std::move(out));
}

Value f_batch(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    const auto b = bind_params(a, {"linecount", "fill_with"}, filter_name("batch"), pos);
    const long long n = int_arg(b[0], 0, pos, "linecount");
    // The size defaults to 0, so leaving it out ends up here as well. A row size of zero or less
    // could never be reached by the length check in the loop.
    if (n <= 0) fail(pos, "filter 'batch' needs a positive size");
    std::vector<Json> storage;
    const auto items = iter_items(v, storage, pos, "filter 'batch'");
    Json out = Json::array();
    Json row = Json::array();
    for (const Json* j : items) {
        row.push_back(*j);
        if (static_cast<long long>(row.size()) == n) {
            out.push_back(std::move(row));
            row = Json::array();
        }
    }
    // Handles the last, incomplete row. Five items 1 to 5 with size 2 and fill 0 give [1,2],
    // [3,4], [5,0]; without a fill value the last row is [5]. If the items divide evenly, row is
    // empty and nothing is added.
    if (!row.empty()) {
        if (b[1] && b[1]->is_data())
            while (static_cast<long long>(row.size()) < n) row.push_back(b[1]->json());
        out.push_back(std::move(row));
    }
    return Value::owned(std::move(out));
}

// select/reject/selectattr/rejectattr share this: an optional test name and its arguments.
Value select_like(Ctx& ctx, Value&& v, CallArgs& a, const Pos& pos, bool by_attr, bool keep, const char* what) {
    if (!a.kw.empty()) fail(pos, std::string("filter '") + what + "' takes no keyword arguments");
    // next walks the positional arguments: the attribute name if by_attr, then the test name, then
    // whatever is left for the test.
    std::size_t next = 0;
    std::string attr;
    if (by_attr) {
        if (a.pos.empty()) fail(pos, std::string("filter '") + what + "' needs an attribute name");
        attr = to_text(a.pos[next++]);
    }
    BuiltinTestFn test = nullptr;
    if (next < a.pos.size()) {
        const std::string tname = to_text(a.pos[next++]);
        const auto it = builtin_tests().find(tname);
        // The lookup comes before the items are read, so a misspelt test name fails even on an
        // empty list.
        if (it == builtin_tests().end()) fail(pos, "no test named '" + tname + "'");
        test = it->second;
    }
    CallArgs targs;
    for (; next < a.pos.size(); ++next) targs.pos.push_back(std::move(a.pos[next]));
    std::vector<Json> storage;
    const auto items = iter_items(v, storage, pos, what);
    Json out = Json::array();
    for (const Json* item : items) {
        Value probe;
        if (by_attr) {
            const Json* p = attr_path(*item, attr);
            // A missing attribute becomes undefined instead of an error, so a test can check for
            // that case. Value::ref refers to the item without owning it, which is enough because
            // probe lasts for one round only.
            probe = p ? Value::ref(*p) : Value::undefined();
        } else {
            probe = Value::ref(*item);
        }
        // Without a test the item's truthiness decides. Comparing with keep lets one loop serve
        // both directions: select keeps items that pass, reject those that don't. The whole item
        // is kept, even when only its attribute was tested.
        const bool pass = test ? test(ctx, probe, targs, pos) : truthy(probe);
        if (pass == keep) out.push_back(*item);
    }
    return Value::owned(std::move(out));
}

Value f_select(Ctx& c, Value&& v, CallArgs& a, const Pos& p) { return select_like(c, std::move(v), a, p, false, true, "select"); }
Value f_reject(Ctx& c, Value&& v, CallArgs& a, const Pos& p) { return select_like(c, std::move(v), a, p, false, false, "reject"); }
Value f_selectattr(Ctx& c, Value&& v, CallArgs& a, const Pos& p) { return select_like(c, std::move(v), a, p, true, true, "selectattr"); }
Value f_rejectattr(Ctx& c, Value&& v, CallArgs& a, const Pos& p) { return select_like(c, std::move(v), a, p, true, false, "rejectattr"); }

Value f_map(Ctx& ctx, Value&& v, CallArgs& a, const Pos& pos) {
    std::vector<Json> storage;
    const auto items = iter_items(v, storage, pos, "map");
    Json out = Json::array();
    // Two forms share this filter. With attribute= each item is replaced by the value at that
    // path, and positional arguments are not looked at. Otherwise the first positional argument
    // names a filter to run on each item.
    if (Value* attr = a.kwarg("attribute")) {
        const std::string path = to_text(*attr);
        const Value* def = a.kwarg("default");
        for (const Json* item : items) {
            const Json* p = attr_path(*item, path);
            // The output has one entry per item: a missing path gives the default, or null if
            // there is no default or it isn't plain data.
            out.push_back(p ? *p : (def && def->is_data() ? def->json() : Json()));
        }
        return Value::owned(std::move(out));
    }
    if (a.pos.empty()) fail(pos, "filter 'map' needs a filter name or attribute=");
    const std::string fname = to_text(a.pos[0]);
    CallArgs rest;
    for (std::size_t i = 1; i < a.pos.size(); ++i) rest.pos.push_back(std::move(a.pos[i]));
    rest.kw = std::move(a.kw);
    const auto& env = ctx.r->env;
    // Filters registered in the environment are tried before the built-in ones, so a registered
    // name takes precedence over a built-in of the same name. They take plain Json, so the
    // arguments are converted once, before the loop.
    if (const auto uf = env.filters.find(fname); uf != env.filters.end()) {
        Args pa;
        for (auto& x : rest.pos) pa.push_back(x.json());
        Json kw = Json::object();
        for (auto& [k, x] : rest.kw) kw[*k] = x.json();
        for (const Json* item : items) out.push_back(uf->second->fn(*item, pa, kw));
        return Value::owned(std::move(out));
    }
    const auto bf = builtin_filters().find(fname);
    if (bf == builtin_filters().end()) fail(pos, "no filter named '" + fname + "'");
    for (const Json* item : items) {
        // Built-in filters may move values out of their arguments, as f_default does with its
        // default. Each item therefore gets a fresh copy; with a shared one, later items could see
        // emptied arguments.
        CallArgs copy = rest;
        Value r = bf->second(ctx, Value::ref(*item), copy, pos);
        out.push_back(r.take());
    }
    return Value::owned(std::move(out));
}

Value f_sum(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    const auto b = bind_params(a, {"attribute", "start"}, filter_name("sum"), pos);
    std::vector<Json> storage;
    const auto items = iter_items(v, storage, pos, "filter 'sum'");
    const std::string attr = b[0] && !b[0]->is_undefined() ? to_text(*b[0]) : std::string();
    long long isum = 0;
    double fsum = 0;
    bool is_float = false;
    if (b[1]) {
        const double s = number_of(*b[1], pos, "filter 'sum' start");
        if (b[1]->json().is_number_float()) {
            // A float start makes the whole sum a float, even when the items are all integers.
            is_float = true;
            fsum = s;
        } else {
            as_int(b[1]->json(), isum);
        }
    }
    for (const Json* item : items) {
        const Json* j = attr.empty() ? item : attr_path(*item, attr);
        if (!j) fail(pos, "filter 'sum': an item has no attribute '" + attr + "'");
        long long n;
        double d;
        if (!is_float && !j->is_number_float() && as_int(*j, n) && !__builtin_add_overflow(isum, n, &isum)) continue;
        if (!as_number(*j, d)) fail(pos, "filter 'sum' can only add numbers, not " + type_name(*j));
        // The first float item carries the integer total so far over into fsum, and from then on
        // items are added as doubles. For [1, 2, 0.5] isum reaches 3, then fsum becomes 3.0 and
        // ends at 3.5.
        if (!is_float) {
            fsum = static_cast<double>(isum);
            is_float = true;
        }
        fsum += d;
    }
    return is_float ? Value::owned(Json(fsum)) : Value::owned(Json(isum));
}

// Common body of f_min and f_max, using the same comparison as f_sort. Empty input gives undefined
// rather than an error.
Value min_max(Value&& v, CallArgs& a, const Pos& pos, bool want_max, const char* what) {
    const auto b = bind_params(a, {"case_sensitive", "attribute"}, filter_name(what), pos);
    std::vector<Json> storage;
    const auto items = iter_items(v, storage, pos, what);
    if (items.empty()) return Value::undefined();
    SortKey key;
    key.case_sensitive = bool_arg(b[0], false);
    if (b[1] && !b[1]->is_undefined()) key.attrs = split_attributes(to_text(*b[1]));
    const Json* best = items[0];
    // The first round compares items[0] with itself. That changes nothing in the result, but it
    // means a missing attribute is reported even for a list of one item.
    for (const Json* j : items) {
        const int c = compare_items(j, best, key, pos, what);
        // Strict comparison keeps the earliest of several equal items, for min and max alike.
        if (want_max ? c > 0 : c < 0) best = j;
    }
    return Value::owned(Json(*best));
}
Value f_min(Ctx&, Value&& v, CallArgs& a, const Pos& p) { return min_max(std::move(v), a, p, false, "min"); }
Value f_max(Ctx&, Value&& v, CallArgs& a, const Pos& p) { return min_max(std::move(v), a, p, true, "max"); }

// Keeps the first item for each distinct key, in input order. Without case_sensitive, ["a", "A",
// "b"] gives ["a", "b"]. The attribute is one path here, not a comma-separated list as in f_sort.
Value f_unique(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    const auto b = bind_params(a, {"case_sensitive", "attribute"}, filter_name("unique"), pos);
    const bool cs = bool_arg(b[0], false);
    const std::string attr = b[1] && !b[1]->is_undefined() ? to_text(*b[1]) : std::string();
    std::vector<Json> storage;
    const auto items = iter_items(v, storage, pos, "unique");
    Json out = Json::array();
    std::vector<Json> seen;
    for (const Json* item : items) {
        const Json* k = attr.empty() ? item : attr_path(*item, attr);
        // Items without the attribute share the key null, so only the first of them is kept, and
        // they also count as duplicates of an item whose attribute is null.
        Json key = k ? *k : Json();
        if (!cs && key.is_string()) key = lower_text(key.get<std::string>());
        // A plain scan with json_equal, which works for keys of any type without hashing or
        // ordering them. The cost grows with the number of items times the number of distinct
        // keys.
        if (std::any_of(seen.begin(), seen.end(), [&](const Json& s) { return json_equal(s, key); })) continue;
        seen.push_back(std::move(key));
        // The original item is stored; the lowercased key serves only for comparison.
        out.push_back(*item);
    }
    return Value::owned(std::move(out));
}

Value f_reverse(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("reverse"), pos);
    if (v.is_data() && v.json().is_string()) {
        // Reversed by UTF-8 character, since reversing bytes would break multi-byte sequences.
        const auto chars = utf8_chars(v.json().get_ref<const std::string&>());
        std::string out;
        for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
        return text_result(v, std::move(out));
    }
    std::vector<Json> storage;
    auto items = iter_items(v, storage, pos, "reverse");
    std::reverse(items.begin(), items.end());
    return Value::owned(copy_items(items));
}

Value f_attr(Ctx& ctx, Value&& v, CallArgs& a, const Pos& pos) {
    const auto b = bind_params(a, {"name"}, filter_name("attr"), pos);
    if (!b[0]) fail(pos, "filter 'attr' needs an attribute name");
    const std::string name = to_text(*b[0]);
    // Special values resolve names themselves and hold no Json, so they are handled before the
    // dict check, which would turn them into undefined.
    if (v.is_special()) return v.special()->get_attr(ctx, name);
    if (!v.is_data() || !v.json().is_object()) return Value::undefined();
    // The name is one literal key: a dot in it is not a path separator, unlike in attr_path. Lists
    // and other non-dict values have already given undefined.
    const auto it = v.json().find(name);
    if (it == v.json().end()) return Value::undefined();
    return element_of(v, *it);
}

}  // namespace

// Parses the dictsort arguments and sorts pointers instead of copying entries. The pairs point at
// keys and values inside obj, so obj must outlive them and must not be changed meanwhile.
std::vector<std::pair<const std::string*, const Json*>> dict_pairs_sorted(const Json& obj, CallArgs& a, const Pos& pos) {
    const auto b = bind_params(a, {"case_sensitive", "by", "reverse"}, filter_name("dictsort"), pos);
    const bool cs = bool_arg(b[0], false);
    const std::string by = str_arg(b[1], "key");
    if (by != "key" && by != "value") fail(pos, "filter 'dictsort': by must be 'key' or 'value'");
    const bool reverse = bool_arg(b[2], false);
    std::vector<std::pair<const std::string*, const Json*>> pairs;
    pairs.reserve(obj.size());
    for (auto it = obj.begin(); it != obj.end(); ++it) pairs.emplace_back(&it.key(), &it.value());
    std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& x, const auto& y) {
        // Keys are wrapped in Json so that they follow the same ordering and case rules as values.
        // When case is ignored, keys differing only in case tie and keep the dict's iteration
        // order.
        const int c = by == "key" ? compare_values(Json(*x.first), Json(*y.first), pos, !cs)
                                  : compare_values(*x.second, *y.second, pos, !cs);
        return reverse ? c > 0 : c < 0;
    });
    return pairs;
}

const std::unordered_map<std::string_view, BuiltinFilterFn>& builtin_filters() {
    // Built once on the first call, which C++ makes thread-safe for a local static, and then only
    // read. The keys are views of string literals, which live as long as the program; a key added
    // from a temporary string would dangle. Several names are aliases, such as "d" for "default"
    // and "count" for "length".
    static const std::unordered_map<std::string_view, BuiltinFilterFn> table = {
        {"default", f_default}, {"d", f_default}, {"length", f_length}, {"count", f_length},
        {"upper", f_upper}, {"lower", f_lower}, {"title", f_title}, {"capitalize", f_capitalize},
        {"trim", f_trim}, {"join", f_join}, {"replace", f_replace}, {"round", f_round},
        {"int", f_int}, {"float", f_float}, {"string", f_string}, {"abs", f_abs},
        {"first", f_first}, {"last", f_last}, {"list", f_list}, {"sort", f_sort},
        {"dictsort", f_dictsort}, {"items", f_items}, {"tojson", f_tojson}, {"safe", f_safe},
        {"e", f_escape}, {"escape", f_escape}, {"truncate", f_truncate}, {"format", f_format},
        {"batch", f_batch}, {"select", f_select}, {"reject", f_reject}, {"selectattr", f_selectattr},
        {"rejectattr", f_rejectattr}, {"map", f_map}, {"sum", f_sum}, {"min", f_min},
        {"max", f_max}, {"unique", f_unique}, {"reverse", f_reverse}, {"urlencode", f_urlencode},
        {"attr", f_attr}, {"wordcount", f_wordcount},
    };
    return table;
}

}  // namespace templating::detail
