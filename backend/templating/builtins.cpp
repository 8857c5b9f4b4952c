// Built-in filters, tests, methods on values and global functions, with Jinja's
// argument names so keyword calls (truncate(20, end='…')) work as users expect.
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "templating/engine.hpp"

namespace templating::detail {

namespace {

// ---- argument binding ----

struct Bound {
    std::array<Value*, 8> v{};
    Value* operator[](std::size_t i) const { return v[i]; }
};

Bound bind_params(CallArgs& a, std::initializer_list<const char*> names, const std::string& what, const Pos& pos) {
    Bound b;
    const std::size_t n = names.size();
    if (a.pos.size() > n)
        fail(pos, what + " takes at most " + std::to_string(n) + " argument" + (n == 1 ? "" : "s") + ", " +
                      std::to_string(a.pos.size()) + " given");
    for (std::size_t i = 0; i < a.pos.size(); ++i) b.v[i] = &a.pos[i];
    for (auto& [name, val] : a.kw) {
        std::size_t i = 0;
        for (const char* p : names) {
            if (*name == p) break;
            ++i;
        }
        if (i == n) fail(pos, what + " has no argument '" + *name + "'");
        if (b.v[i]) fail(pos, what + " got two values for '" + *name + "'");
        b.v[i] = &val;
    }
    return b;
}

std::string filter_name(const char* n) { return std::string("filter '") + n + "'"; }

bool bool_arg(const Value* v, bool def) { return v ? truthy(*v) : def; }

long long int_arg(const Value* v, long long def, const Pos& pos, const char* what) {
    if (!v || v->is_undefined() || (v->is_data() && v->json().is_null())) return def;
    long long n;
    if (v->is_data() && as_int(v->json(), n)) return n;
    double d;
    if (v->is_data() && v->json().is_number_float() && as_number(v->json(), d) && std::floor(d) == d) return static_cast<long long>(d);
    fail(pos, std::string(what) + " must be an integer, not " + type_name(*v));
}

std::string str_arg(const Value* v, const char* def) { return v ? to_text(*v) : std::string(def); }

// Items of whatever a filter iterates: list elements, dict keys, string characters.
std::vector<const Json*> iter_items(const Value& v, std::vector<Json>& storage, const Pos& pos, const char* what) {
    std::vector<const Json*> out;
    if (v.is_undefined()) return out;
    if (v.is_special()) fail(pos, std::string(what) + ": cannot iterate over " + a_type(type_name(v)));
    const Json& j = v.json();
    if (j.is_array()) {
        out.reserve(j.size());
        for (const auto& e : j) out.push_back(&e);
        return out;
    }
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) storage.emplace_back(it.key());
    } else if (j.is_string()) {
        for (auto c : utf8_chars(j.get_ref<const std::string&>())) storage.emplace_back(std::string(c));
    } else {
        fail(pos, std::string(what) + ": cannot iterate over " + a_type(type_name(j)));
    }
    for (const auto& e : storage) out.push_back(&e);
    return out;
}

// "a.b.0" through dicts and lists; null when a step is missing.
const Json* attr_path(const Json& item, std::string_view path) {
    const Json* cur = &item;
    while (true) {
        const std::size_t dot = path.find('.');
        const std::string step(path.substr(0, dot));
        if (cur->is_object()) {
            const auto it = cur->find(step);
            if (it == cur->end()) return nullptr;
            cur = &*it;
        } else if (cur->is_array() && !step.empty() && std::all_of(step.begin(), step.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            const std::size_t idx = std::strtoull(step.c_str(), nullptr, 10);
            if (idx >= cur->size()) return nullptr;
            cur = &(*cur)[idx];
        } else {
            return nullptr;
        }
        if (dot == std::string_view::npos) return cur;
        path.remove_prefix(dot + 1);
    }
}

std::vector<std::string> split_attributes(const std::string& attrs) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = attrs.find(',', start);
        std::string part = attrs.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        part.erase(0, part.find_first_not_of(' '));
        part.erase(part.find_last_not_of(' ') + 1);
        if (!part.empty()) out.push_back(part);
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

Value element_of(Value& container, const Json& element) {
    if (container.is_owned()) return Value::owned(Json(element));
    return Value::ref(element);
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string upper_text(std::string s) {
    for (char& c : s) c = ascii_upper(c);
    return s;
}
std::string lower_text(std::string s) {
    for (char& c : s) c = ascii_lower(c);
    return s;
}
std::string capitalize_text(const std::string& s) {
    std::string out = lower_text(s);
    if (!out.empty()) out[0] = ascii_upper(out[0]);
    return out;
}
std::string title_text(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    bool start = true;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '-' || c == '(' ||
            c == '{' || c == '[' || c == '<') {
            out += c;
            start = true;
        } else if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) {
            out += c;  // continuation byte of the character just written
        } else {
            out += start ? ascii_upper(c) : ascii_lower(c);
            start = false;
        }
    }
    return out;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string strip_text(const std::string& s, const Value* chars, bool left, bool right) {
    std::size_t b = 0, e = s.size();
    const bool custom = chars && chars->is_data() && chars->json().is_string();
    const std::string set = custom ? chars->json().get<std::string>() : std::string();
    auto strip = [&](char c) { return custom ? set.find(c) != std::string::npos : is_ws(c); };
    if (left)
        while (b < e && strip(s[b])) ++b;
    if (right)
        while (e > b && strip(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string replace_text(const std::string& s, const std::string& from, const std::string& to, long long count) {
    std::string out;
    if (from.empty()) {
        // As Python: the replacement goes around every character.
        long long done = 0;
        for (auto c : utf8_chars(s)) {
            if (count < 0 || done < count) {
                out += to;
                ++done;
            }
            out += c;
        }
        if (count < 0 || done < count) out += to;
        return out;
    }
    std::size_t pos = 0;
    long long done = 0;
    while (count < 0 || done < count) {
        const std::size_t hit = s.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(s, pos, hit - pos);
        out += to;
        pos = hit + from.size();
        ++done;
    }
    out.append(s, pos, std::string::npos);
    return out;
}

// A text filter keeps markup as markup (Jinja's Markup methods do the same).
Value text_result(const Value& in, std::string s) { return Value::owned(Json(std::move(s)), in.safe); }

// ---- filters ----

Value f_default(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    const auto b = bind_params(a, {"default_value", "boolean"}, filter_name("default"), pos);
    if (v.is_undefined() || (bool_arg(b[1], false) && !truthy(v))) {
        if (b[0]) return std::move(*b[0]);
        return Value::text("");
    }
    return std::move(v);
}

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

Value f_upper(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("upper"), pos);
    return text_result(v, upper_text(to_text(v)));
}
Value f_lower(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("lower"), pos);
    return text_result(v, lower_text(to_text(v)));
}
Value f_title(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("title"), pos);
    return text_result(v, title_text(to_text(v)));
}
Value f_capitalize(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("capitalize"), pos);
    return text_result(v, capitalize_text(to_text(v)));
}
Value f_trim(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    const auto b = bind_params(a, {"chars"}, filter_name("trim"), pos);
    return text_result(v, strip_text(to_text(v), b[0], true, true));
}

Value f_join(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    const auto b = bind_params(a, {"d", "attribute"}, filter_name("join"), pos);
    std::vector<Json> storage;
    const auto items = iter_items(v, storage, pos, "join");
    const std::string sep = str_arg(b[0], "");
    const bool safe = b[0] && b[0]->safe;
    const std::string attr = b[1] ? to_text(*b[1]) : std::string();
    std::string out;
    bool first = true;
    for (const Json* item : items) {
        if (!first) out += sep;
        first = false;
        const Json* j = item;
        if (!attr.empty()) j = attr_path(*item, attr);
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

Value f_replace(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    const auto b = bind_params(a, {"old", "new", "count"}, filter_name("replace"), pos);
    if (!b[0] || !b[1]) fail(pos, "filter 'replace' needs the old and the new text");
    std::string from = to_text(*b[0]), to = to_text(*b[1]);
    if (v.safe) {
        if (!b[0]->safe) from = escaped(from);
        if (!b[1]->safe) to = escaped(to);
    }
    return text_result(v, replace_text(to_text(v), from, to, int_arg(b[2], -1, pos, "count")));
}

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
        if (!v.json().is_number_float() && as_int(v.json(), n) && precision >= 0) return Value::owned(Json(n));
        return Value::owned(Json(round_half_even(d, static_cast<int>(precision))));
    }
    if (method != "ceil" && method != "floor") fail(pos, "filter 'round': method must be common, ceil or floor");
    const double scale = std::pow(10.0, static_cast<double>(precision));
    const double r = method == "ceil" ? std::ceil(d * scale) : std::floor(d * scale);
    return Value::owned(Json(r / scale));
}

std::optional<long long> parse_int_text(std::string s, int base) {
    s = strip_text(s, nullptr, true, true);
    s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
    if (s.empty()) return std::nullopt;
    std::string body = s;
    bool neg = false;
    if (body[0] == '+' || body[0] == '-') {
        neg = body[0] == '-';
        body.erase(0, 1);
    }
    if (base == 16 && body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) body.erase(0, 2);
    if (base == 8 && body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) body.erase(0, 2);
    if (base == 2 && body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) body.erase(0, 2);
    if (body.empty() || !std::isalnum(static_cast<unsigned char>(body[0]))) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(body.c_str(), &end, base);
    if (errno == ERANGE || end != body.c_str() + body.size()) return std::nullopt;
    return neg ? -n : n;
}

std::optional<double> parse_float_text(const std::string& raw) {
    std::string s = strip_text(raw, nullptr, true, true);
    s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
    if (s.empty() || s.find_first_of("xXpP") != std::string::npos) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return std::nullopt;
    return d;
}

Value f_int(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    const auto b = bind_params(a, {"default", "base"}, filter_name("int"), pos);
    auto fallback = [&]() { return b[0] ? std::move(*b[0]) : Value::owned(Json(0)); };
    if (!v.is_data()) return fallback();
    const Json& j = v.json();
    long long n;
    if (as_int(j, n)) return Value::owned(Json(n));
    if (j.is_number()) {
        const double d = j.get<double>();
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return fallback();
        return Value::owned(Json(static_cast<long long>(std::trunc(d))));
    }
    if (j.is_string()) {
        const int base = static_cast<int>(int_arg(b[1], 10, pos, "base"));
        if (auto p = parse_int_text(j.get<std::string>(), base)) return Value::owned(Json(*p));
        if (base == 10) {
            if (auto d = parse_float_text(j.get<std::string>()); d && std::isfinite(*d) && std::fabs(*d) < 9.2e18)
                return Value::owned(Json(static_cast<long long>(std::trunc(*d))));
        }
    }
    return fallback();
}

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

Value f_string(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("string"), pos);
    if (v.is_data() && v.json().is_string()) return std::move(v);
    return text_result(v, to_text(v));
}

Value f_abs(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("abs"), pos);
    long long n;
    if (v.is_data() && !v.json().is_number_float() && as_int(v.json(), n) && n != LLONG_MIN)
        return Value::owned(Json(n < 0 ? -n : n));
    return Value::owned(Json(std::fabs(number_of(v, pos, "filter 'abs'"))));
}

Value first_or_last(Value&& v, const Pos& pos, bool first, const char* name) {
    if (v.is_undefined()) return Value::undefined();
    if (v.is_data()) {
        const Json& j = v.json();
        if (j.is_array()) {
            if (j.empty()) return Value::undefined();
            return element_of(v, first ? j.front() : j.back());
        }
        if (j.is_string()) {
            const auto chars = utf8_chars(j.get_ref<const std::string&>());
            if (chars.empty()) return Value::undefined();
            return Value::text(std::string(first ? chars.front() : chars.back()));
        }
        if (j.is_object()) {
            if (j.empty()) return Value::undefined();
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

Json copy_items(const std::vector<const Json*>& items) {
    Json out = Json::array();
    for (const Json* j : items) out.push_back(*j);
    return out;
}

Value f_list(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("list"), pos);
    if (v.is_data() && v.json().is_array()) return std::move(v);
    std::vector<Json> storage;
    return Value::owned(copy_items(iter_items(v, storage, pos, "filter 'list'")));
}

struct SortKey {
    std::vector<std::string> attrs;
    bool case_sensitive = false;
};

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
    for (const auto& [k, val] : dict_pairs_sorted(v.json(), a, pos)) out.push_back(Json::array({*k, *val}));
    return Value::owned(std::move(out));
}

Value f_items(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("items"), pos);
    Json out = Json::array();
    if (v.is_undefined()) return Value::owned(std::move(out));
    if (!v.is_data() || !v.json().is_object()) fail(pos, "filter 'items' needs a dict, not " + type_name(v));
    for (auto it = v.json().begin(); it != v.json().end(); ++it) out.push_back(Json::array({it.key(), it.value()}));
    return Value::owned(std::move(out));
}

Value f_tojson(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    const auto b = bind_params(a, {"indent"}, filter_name("tojson"), pos);
    if (prepared_text(v)) {
        if (b[0] && !b[0]->is_undefined()) fail(pos, "filter 'tojson': a prepared text cannot be indented");
        return std::move(v);
    }
    if (v.is_undefined()) fail(pos, "filter 'tojson': " + (v.hint() ? "'" + *v.hint() + "' is undefined" : std::string("the value is undefined")));
    if (v.is_special()) fail(pos, "filter 'tojson': " + a_type(type_name(v)) + " cannot be written as JSON");
    return Value::owned(json_dump_safe(v.json(), static_cast<int>(int_arg(b[0], -1, pos, "indent"))), true);
}

Value f_safe(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("safe"), pos);
    if (v.is_undefined()) return Value::markup("");
    if (prepared_text(v)) return std::move(v);
    if (v.is_data() && v.json().is_string()) {
        v.safe = true;
        return std::move(v);
    }
    return Value::markup(to_text(v));
}

Value f_escape(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("escape"), pos);
    if (v.safe) return std::move(v);
    return Value::markup(escaped(to_text(v)));
}

Value f_truncate(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    const auto b = bind_params(a, {"length", "killwords", "end", "leeway"}, filter_name("truncate"), pos);
    const std::string s = to_text(v);
    const long long length = int_arg(b[0], 255, pos, "length");
    const bool killwords = bool_arg(b[1], false);
    const std::string end = str_arg(b[2], "...");
    const long long leeway = int_arg(b[3], 5, pos, "leeway");
    const auto chars = utf8_chars(s);
    const auto end_len = static_cast<long long>(utf8_length(end));
    if (length < end_len) fail(pos, "filter 'truncate': length must be at least the length of end");
    if (leeway < 0) fail(pos, "filter 'truncate': leeway must be positive");
    if (static_cast<long long>(chars.size()) <= length + leeway) return text_result(v, s);
    std::string kept;
    for (long long i = 0; i < length - end_len; ++i) kept += chars[static_cast<std::size_t>(i)];
    if (!killwords) {
        const std::size_t space = kept.rfind(' ');
        if (space != std::string::npos) kept.erase(space);
    }
    return text_result(v, kept + end);
}

Value f_format(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    if (!a.pos.empty() && !a.kw.empty()) fail(pos, "filter 'format' takes positional or keyword arguments, not both");
    std::vector<Value> args;
    if (!a.kw.empty()) {
        Json m = Json::object();
        for (auto& [k, val] : a.kw) m[*k] = val.take();
        args.push_back(Value::owned(std::move(m)));
    } else {
        args = std::move(a.pos);
    }
    if (v.safe) {
        for (auto& x : args)
            if (!x.safe && x.is_data() && x.json().is_string()) x = Value::markup(escaped(x.json().get_ref<const std::string&>()));
    }
    return text_result(v, percent_format(to_text(v), args, pos));
}

Value f_batch(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    const auto b = bind_params(a, {"linecount", "fill_with"}, filter_name("batch"), pos);
    const long long n = int_arg(b[0], 0, pos, "linecount");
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
            probe = p ? Value::ref(*p) : Value::undefined();
        } else {
            probe = Value::ref(*item);
        }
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
    if (Value* attr = a.kwarg("attribute")) {
        const std::string path = to_text(*attr);
        const Value* def = a.kwarg("default");
        for (const Json* item : items) {
            const Json* p = attr_path(*item, path);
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
        if (!is_float) {
            fsum = static_cast<double>(isum);
            is_float = true;
        }
        fsum += d;
    }
    return is_float ? Value::owned(Json(fsum)) : Value::owned(Json(isum));
}

Value min_max(Value&& v, CallArgs& a, const Pos& pos, bool want_max, const char* what) {
    const auto b = bind_params(a, {"case_sensitive", "attribute"}, filter_name(what), pos);
    std::vector<Json> storage;
    const auto items = iter_items(v, storage, pos, what);
    if (items.empty()) return Value::undefined();
    SortKey key;
    key.case_sensitive = bool_arg(b[0], false);
    if (b[1] && !b[1]->is_undefined()) key.attrs = split_attributes(to_text(*b[1]));
    const Json* best = items[0];
    for (const Json* j : items) {
        const int c = compare_items(j, best, key, pos, what);
        if (want_max ? c > 0 : c < 0) best = j;
    }
    return Value::owned(Json(*best));
}
Value f_min(Ctx&, Value&& v, CallArgs& a, const Pos& p) { return min_max(std::move(v), a, p, false, "min"); }
Value f_max(Ctx&, Value&& v, CallArgs& a, const Pos& p) { return min_max(std::move(v), a, p, true, "max"); }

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
        Json key = k ? *k : Json();
        if (!cs && key.is_string()) key = lower_text(key.get<std::string>());
        if (std::any_of(seen.begin(), seen.end(), [&](const Json& s) { return json_equal(s, key); })) continue;
        seen.push_back(std::move(key));
        out.push_back(*item);
    }
    return Value::owned(std::move(out));
}

Value f_reverse(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("reverse"), pos);
    if (v.is_data() && v.json().is_string()) {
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

std::string url_quote(const std::string& s, bool for_qs) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || (!for_qs && c == '/')) {
            out += static_cast<char>(c);
        } else if (for_qs && c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

Value f_urlencode(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("urlencode"), pos);
    if (v.is_data() && (v.json().is_object() || v.json().is_array())) {
        std::string out;
        auto add = [&](const Json& k, const Json& val) {
            if (!out.empty()) out += '&';
            std::string ks, vs;
            text_into(ks, k);
            text_into(vs, val);
            out += url_quote(ks, true) + "=" + url_quote(vs, true);
        };
        if (v.json().is_object()) {
            for (auto it = v.json().begin(); it != v.json().end(); ++it) add(Json(it.key()), it.value());
        } else {
            for (const auto& pair : v.json()) {
                if (!pair.is_array() || pair.size() != 2) fail(pos, "filter 'urlencode' needs a dict or a list of pairs");
                add(pair[0], pair[1]);
            }
        }
        return Value::text(std::move(out));
    }
    return Value::text(url_quote(to_text(v), false));
}

Value f_attr(Ctx& ctx, Value&& v, CallArgs& a, const Pos& pos) {
    const auto b = bind_params(a, {"name"}, filter_name("attr"), pos);
    if (!b[0]) fail(pos, "filter 'attr' needs an attribute name");
    const std::string name = to_text(*b[0]);
    if (v.is_special()) return v.special()->get_attr(ctx, name);
    if (!v.is_data() || !v.json().is_object()) return Value::undefined();
    const auto it = v.json().find(name);
    if (it == v.json().end()) return Value::undefined();
    return element_of(v, *it);
}

Value f_wordcount(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("wordcount"), pos);
    const std::string s = to_text(v);
    long long n = 0;
    bool in_word = false;
    for (char c : s) {
        const bool w = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (static_cast<unsigned char>(c) & 0x80);
        if (w && !in_word) ++n;
        in_word = w;
    }
    return Value::owned(Json(n));
}

// ---- tests ----

bool need_int(const Value& v, const Pos& pos, const char* what, long long& n) {
    if (v.is_data() && !v.json().is_number_float() && as_int(v.json(), n)) return true;
    double d;
    if (v.is_data() && as_number(v.json(), d) && std::floor(d) == d) {
        n = static_cast<long long>(d);
        return true;
    }
    fail(pos, std::string("test '") + what + "' needs an integer, not " + type_name(v));
}

const Value& test_arg(CallArgs& a, const Pos& pos, const char* what) {
    if (a.pos.empty()) fail(pos, std::string("test '") + what + "' needs an argument");
    return a.pos[0];
}

int test_compare(const Value& v, CallArgs& a, const Pos& pos, const char* what) {
    const Value& o = test_arg(a, pos, what);
    if (!v.is_data() || !o.is_data()) fail(pos, "cannot compare " + type_name(v) + " with " + type_name(o));
    return compare_values(v.json(), o.json(), pos);
}

bool is_cased_all(const Value& v, bool upper) {
    if (!v.is_data() || !v.json().is_string()) return false;
    bool cased = false;
    for (char c : v.json().get_ref<const std::string&>()) {
        if (c >= 'a' && c <= 'z') {
            if (upper) return false;
            cased = true;
        } else if (c >= 'A' && c <= 'Z') {
            if (!upper) return false;
            cased = true;
        }
    }
    return cased;
}

bool t_in(Ctx&, const Value& v, CallArgs& a, const Pos& pos) {
    const Value& c = test_arg(a, pos, "in");
    if (c.is_undefined() || !v.is_data()) return false;
    const Json& j = c.json();
    if (j.is_string()) return v.json().is_string() && j.get_ref<const std::string&>().find(v.json().get_ref<const std::string&>()) != std::string::npos;
    if (j.is_array()) return std::any_of(j.begin(), j.end(), [&](const Json& e) { return json_equal(e, v.json()); });
    if (j.is_object()) return v.json().is_string() && j.contains(v.json().get_ref<const std::string&>());
    fail(pos, "test 'in' needs a list, dict or string, not " + type_name(c));
}

bool t_sameas(Ctx&, const Value& v, CallArgs& a, const Pos& pos) {
    const Value& o = test_arg(a, pos, "sameas");
    if (v.is_undefined() || o.is_undefined()) return v.is_undefined() && o.is_undefined();
    if (v.is_special() || o.is_special()) return v.special() == o.special();
    const Json& x = v.json();
    const Json& y = o.json();
    // none, true and false are singletons in Python; everything else is identity.
    if (x.is_null() || y.is_null()) return x.is_null() && y.is_null();
    if (x.is_boolean() || y.is_boolean()) return x.is_boolean() && y.is_boolean() && x == y;
    return &x == &y;
}

}  // namespace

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
        const int c = by == "key" ? compare_values(Json(*x.first), Json(*y.first), pos, !cs)
                                  : compare_values(*x.second, *y.second, pos, !cs);
        return reverse ? c > 0 : c < 0;
    });
    return pairs;
}

const std::unordered_map<std::string_view, BuiltinFilterFn>& builtin_filters() {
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

const std::unordered_map<std::string_view, BuiltinTestFn>& builtin_tests() {
    using V = const Value&;
    static const std::unordered_map<std::string_view, BuiltinTestFn> table = {
        {"defined", [](Ctx&, V v, CallArgs&, const Pos&) { return !v.is_undefined(); }},
        {"undefined", [](Ctx&, V v, CallArgs&, const Pos&) { return v.is_undefined(); }},
        {"none", [](Ctx&, V v, CallArgs&, const Pos&) { return v.is_data() && v.json().is_null(); }},
        {"boolean", [](Ctx&, V v, CallArgs&, const Pos&) { return v.is_data() && v.json().is_boolean(); }},
        {"true", [](Ctx&, V v, CallArgs&, const Pos&) { return v.is_data() && v.json().is_boolean() && v.json().get<bool>(); }},
        {"false", [](Ctx&, V v, CallArgs&, const Pos&) { return v.is_data() && v.json().is_boolean() && !v.json().get<bool>(); }},
        {"integer", [](Ctx&, V v, CallArgs&, const Pos&) { return v.is_data() && v.json().is_number_integer(); }},
        {"float", [](Ctx&, V v, CallArgs&, const Pos&) { return v.is_data() && v.json().is_number_float(); }},
        {"number", [](Ctx&, V v, CallArgs&, const Pos&) { return v.is_data() && (v.json().is_number() || v.json().is_boolean()); }},
        {"string", [](Ctx&, V v, CallArgs&, const Pos&) { return v.is_data() && v.json().is_string(); }},
        {"mapping", [](Ctx&, V v, CallArgs&, const Pos&) { return v.is_data() && v.json().is_object(); }},
        {"iterable", [](Ctx&, V v, CallArgs&, const Pos&) {
             return v.is_undefined() || (v.is_data() && (v.json().is_array() || v.json().is_object() || v.json().is_string()));
         }},
        {"sequence", [](Ctx&, V v, CallArgs&, const Pos&) {
             return v.is_data() && (v.json().is_array() || v.json().is_object() || v.json().is_string());
         }},
        {"callable", [](Ctx&, V v, CallArgs&, const Pos&) { return v.is_special(); }},
        {"escaped", [](Ctx&, V v, CallArgs&, const Pos&) { return v.safe; }},
        {"odd", [](Ctx&, V v, CallArgs&, const Pos& p) { long long n; need_int(v, p, "odd", n); return n % 2 != 0; }},
        {"even", [](Ctx&, V v, CallArgs&, const Pos& p) { long long n; need_int(v, p, "even", n); return n % 2 == 0; }},
        {"divisibleby", [](Ctx&, V v, CallArgs& a, const Pos& p) {
             long long n, d;
             need_int(v, p, "divisibleby", n);
             need_int(test_arg(a, p, "divisibleby"), p, "divisibleby", d);
             if (d == 0) fail(p, "test 'divisibleby': division by zero");
             return n % d == 0;
         }},
        {"lower", [](Ctx&, V v, CallArgs&, const Pos&) { return is_cased_all(v, false); }},
        {"upper", [](Ctx&, V v, CallArgs&, const Pos&) { return is_cased_all(v, true); }},
        {"in", t_in},
        {"sameas", t_sameas},
        {"eq", [](Ctx&, V v, CallArgs& a, const Pos& p) { return values_equal(v, test_arg(a, p, "eq")); }},
        {"equalto", [](Ctx&, V v, CallArgs& a, const Pos& p) { return values_equal(v, test_arg(a, p, "equalto")); }},
        {"==", [](Ctx&, V v, CallArgs& a, const Pos& p) { return values_equal(v, test_arg(a, p, "==")); }},
        {"ne", [](Ctx&, V v, CallArgs& a, const Pos& p) { return !values_equal(v, test_arg(a, p, "ne")); }},
        {"!=", [](Ctx&, V v, CallArgs& a, const Pos& p) { return !values_equal(v, test_arg(a, p, "!=")); }},
        {"lt", [](Ctx&, V v, CallArgs& a, const Pos& p) { return test_compare(v, a, p, "lt") < 0; }},
        {"lessthan", [](Ctx&, V v, CallArgs& a, const Pos& p) { return test_compare(v, a, p, "lessthan") < 0; }},
        {"<", [](Ctx&, V v, CallArgs& a, const Pos& p) { return test_compare(v, a, p, "<") < 0; }},
        {"le", [](Ctx&, V v, CallArgs& a, const Pos& p) { return test_compare(v, a, p, "le") <= 0; }},
        {"<=", [](Ctx&, V v, CallArgs& a, const Pos& p) { return test_compare(v, a, p, "<=") <= 0; }},
        {"gt", [](Ctx&, V v, CallArgs& a, const Pos& p) { return test_compare(v, a, p, "gt") > 0; }},
        {"greaterthan", [](Ctx&, V v, CallArgs& a, const Pos& p) { return test_compare(v, a, p, "greaterthan") > 0; }},
        {">", [](Ctx&, V v, CallArgs& a, const Pos& p) { return test_compare(v, a, p, ">") > 0; }},
        {"ge", [](Ctx&, V v, CallArgs& a, const Pos& p) { return test_compare(v, a, p, "ge") >= 0; }},
        {">=", [](Ctx&, V v, CallArgs& a, const Pos& p) { return test_compare(v, a, p, ">=") >= 0; }},
    };
    return table;
}

// ---- methods on data ----

namespace {

std::vector<std::string> split_text(const std::string& s, const Value* sep, long long maxsplit) {
    std::vector<std::string> out;
    if (!sep || sep->is_undefined() || (sep->is_data() && sep->json().is_null())) {
        // Python's split(): runs of blanks separate, no empty pieces.
        std::size_t i = 0;
        while (i < s.size()) {
            while (i < s.size() && is_ws(s[i])) ++i;
            if (i >= s.size()) break;
            if (maxsplit >= 0 && static_cast<long long>(out.size()) == maxsplit) {
                std::size_t e = s.size();
                while (e > i && is_ws(s[e - 1])) --e;
                out.push_back(s.substr(i, e - i));
                return out;
            }
            std::size_t j = i;
            while (j < s.size() && !is_ws(s[j])) ++j;
            out.push_back(s.substr(i, j - i));
            i = j;
        }
        return out;
    }
    const std::string d = to_text(*sep);
    if (d.empty()) throw std::invalid_argument("empty separator");
    std::size_t start = 0;
    while (maxsplit < 0 || static_cast<long long>(out.size()) < maxsplit) {
        const std::size_t hit = s.find(d, start);
        if (hit == std::string::npos) break;
        out.push_back(s.substr(start, hit - start));
        start = hit + d.size();
    }
    out.push_back(s.substr(start));
    return out;
}

bool affix_match(const std::string& s, const Value& arg, bool prefix, const Pos& pos) {
    auto one = [&](const Json& a) {
        if (!a.is_string()) fail(pos, std::string(prefix ? "startswith" : "endswith") + "() needs a string or a list of strings");
        const auto& x = a.get_ref<const std::string&>();
        if (x.size() > s.size()) return false;
        return prefix ? s.compare(0, x.size(), x) == 0 : s.compare(s.size() - x.size(), x.size(), x) == 0;
    };
    if (!arg.is_data()) fail(pos, std::string(prefix ? "startswith" : "endswith") + "() needs a string");
    if (arg.json().is_array()) return std::any_of(arg.json().begin(), arg.json().end(), one);
    return one(arg.json());
}

}  // namespace

Value call_data_method(Ctx& ctx, Value&& self, const std::string& name, CallArgs& a, const Pos& pos) {
    const Json& j = self.json();
    const std::string what = type_name(j) + "." + name + "()";
    if (j.is_object()) {
        if (name == "items") {
            bind_params(a, {}, what, pos);
            Json out = Json::array();
            for (auto it = j.begin(); it != j.end(); ++it) out.push_back(Json::array({it.key(), it.value()}));
            return Value::owned(std::move(out));
        }
        if (name == "keys") {
            bind_params(a, {}, what, pos);
            Json out = Json::array();
            for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
            return Value::owned(std::move(out));
        }
        if (name == "values") {
            bind_params(a, {}, what, pos);
            Json out = Json::array();
            for (const auto& v : j) out.push_back(v);
            return Value::owned(std::move(out));
        }
        if (name == "get") {
            const auto b = bind_params(a, {"key", "default"}, what, pos);
            if (!b[0]) fail(pos, what + " needs a key");
            Value v;
            if (b[0]->is_data()) {
                const Json& k = b[0]->json();
                long long n;
                const std::string key = k.is_string() ? k.get<std::string>() : (as_int(k, n) && !k.is_boolean()) ? std::to_string(n) : std::string();
                if (k.is_string() || (as_int(k, n) && !k.is_boolean())) {
                    const auto it = j.find(key);
                    if (it != j.end()) return element_of(self, *it);
                }
            }
            return b[1] ? std::move(*b[1]) : Value::owned(Json());
        }
    } else if (j.is_string()) {
        const std::string& s = j.get_ref<const std::string&>();
        if (name == "startswith" || name == "endswith") {
            const auto b = bind_params(a, {"prefix"}, what, pos);
            if (!b[0]) fail(pos, what + " needs an argument");
            return Value::owned(Json(affix_match(s, *b[0], name == "startswith", pos)));
        }
        if (name == "split" || name == "rsplit") {
            const auto b = bind_params(a, {"sep", "maxsplit"}, what, pos);
            const long long maxsplit = int_arg(b[1], -1, pos, "maxsplit");
            if (name == "rsplit" && maxsplit >= 0) {
                // rsplit only differs when the number of splits is limited.
                const std::string d = b[0] && b[0]->is_data() && !b[0]->json().is_null() ? to_text(*b[0]) : " ";
                std::vector<std::string> parts;
                std::size_t end = s.size();
                while (static_cast<long long>(parts.size()) < maxsplit) {
                    const std::size_t hit = end == 0 ? std::string::npos : s.rfind(d, end - 1);
                    if (hit == std::string::npos || hit + d.size() > end) break;
                    parts.insert(parts.begin(), s.substr(hit + d.size(), end - hit - d.size()));
                    end = hit;
                }
                parts.insert(parts.begin(), s.substr(0, end));
                Json out = Json::array();
                for (auto& p : parts) out.push_back(std::move(p));
                return Value::owned(std::move(out));
            }
            Json out = Json::array();
            for (auto& p : split_text(s, b[0], maxsplit)) out.push_back(std::move(p));
            return Value::owned(std::move(out));
        }
        if (name == "strip" || name == "lstrip" || name == "rstrip") {
            const auto b = bind_params(a, {"chars"}, what, pos);
            return text_result(self, strip_text(s, b[0], name != "rstrip", name != "lstrip"));
        }
        if (name == "upper" || name == "lower" || name == "title" || name == "capitalize") {
            bind_params(a, {}, what, pos);
            if (name == "upper") return text_result(self, upper_text(s));
            if (name == "lower") return text_result(self, lower_text(s));
            if (name == "title") return text_result(self, title_text(s));
            return text_result(self, capitalize_text(s));
        }
        if (name == "replace") {
            const auto b = bind_params(a, {"old", "new", "count"}, what, pos);
            if (!b[0] || !b[1]) fail(pos, what + " needs the old and the new text");
            return text_result(self, replace_text(s, to_text(*b[0]), to_text(*b[1]), int_arg(b[2], -1, pos, "count")));
        }
        if (name == "join") {
            const auto b = bind_params(a, {"iterable"}, what, pos);
            if (!b[0]) fail(pos, what + " needs a list");
            std::vector<Json> storage;
            std::string out;
            bool first = true;
            for (const Json* item : iter_items(*b[0], storage, pos, "join()")) {
                if (!item->is_string()) fail(pos, what + " needs strings, found " + a_type(type_name(*item)));
                if (!first) out += s;
                first = false;
                out += item->get_ref<const std::string&>();
            }
            return Value::text(std::move(out));
        }
        if (name == "find" || name == "count") {
            const auto b = bind_params(a, {"sub"}, what, pos);
            if (!b[0]) fail(pos, what + " needs an argument");
            const std::string sub = to_text(*b[0]);
            if (name == "find") {
                const std::size_t hit = s.find(sub);
                return Value::owned(Json(hit == std::string::npos ? -1LL : static_cast<long long>(utf8_length(std::string_view(s).substr(0, hit)))));
            }
            if (sub.empty()) return Value::owned(Json(static_cast<long long>(utf8_length(s)) + 1));
            long long n = 0;
            for (std::size_t p = s.find(sub); p != std::string::npos; p = s.find(sub, p + sub.size())) ++n;
            return Value::owned(Json(n));
        }
        if (name == "isdigit" || name == "isalpha" || name == "isalnum" || name == "isspace") {
            bind_params(a, {}, what, pos);
            if (s.empty()) return Value::owned(Json(false));
            const bool ok = std::all_of(s.begin(), s.end(), [&](char ch) {
                const auto c = static_cast<unsigned char>(ch);
                if (name == "isdigit") return std::isdigit(c) != 0;
                if (name == "isalpha") return std::isalpha(c) != 0;
                if (name == "isalnum") return std::isalnum(c) != 0;
                return is_ws(ch);
            });
            return Value::owned(Json(ok));
        }
        if (name == "zfill") {
            const auto b = bind_params(a, {"width"}, what, pos);
            const long long width = int_arg(b[0], 0, pos, "width");
            const auto len = static_cast<long long>(utf8_length(s));
            if (width <= len) return text_result(self, s);
            std::string out = s;
            const std::size_t at = (!out.empty() && (out[0] == '-' || out[0] == '+')) ? 1 : 0;
            out.insert(at, static_cast<std::size_t>(width - len), '0');
            return text_result(self, std::move(out));
        }
    } else if (j.is_array()) {
        if (name == "count" || name == "index") {
            const auto b = bind_params(a, {"value"}, what, pos);
            if (!b[0]) fail(pos, what + " needs an argument");
            long long n = 0, idx = 0;
            for (const auto& e : j) {
                if (b[0]->is_data() && json_equal(e, b[0]->json())) {
                    if (name == "index") return Value::owned(Json(idx));
                    ++n;
                }
                ++idx;
            }
            if (name == "index") fail(pos, what + ": the value is not in the list");
            return Value::owned(Json(n));
        }
    } else if (j.is_null()) {
        fail(pos, "cannot call ." + name + "() on none");
    }
    fail(pos, a_type(type_name(j)) + " has no method '" + name + "'");
}

// ---- global functions ----

namespace {

struct BuiltinFunction : Special {
    enum Kind { Range, Dict, Namespace } kind;
    explicit BuiltinFunction(Kind k) : kind(k) {}
    std::string type_name() const override {
        return kind == Range ? "function range" : kind == Dict ? "function dict" : "function namespace";
    }
    Value call(Ctx& ctx, CallArgs& a, const Pos& pos) const override {
        if (kind == Range) {
            if (!a.kw.empty()) fail(pos, "range() takes no keyword arguments");
            if (a.pos.empty() || a.pos.size() > 3) fail(pos, "range() takes 1 to 3 arguments");
            long long start = 0, stop, step = 1;
            if (a.pos.size() == 1) {
                stop = int_arg(&a.pos[0], 0, pos, "range() argument");
            } else {
                start = int_arg(&a.pos[0], 0, pos, "range() argument");
                stop = int_arg(&a.pos[1], 0, pos, "range() argument");
                if (a.pos.size() == 3) step = int_arg(&a.pos[2], 1, pos, "range() argument");
            }
            if (step == 0) fail(pos, "range() step must not be zero");
            const long double count = (static_cast<long double>(stop) - start) / step;
            if (count > 1000000) fail(pos, "range() is too large");
            Json out = Json::array();
            for (long long i = start; step > 0 ? i < stop : i > stop; i += step) out.push_back(i);
            return Value::owned(std::move(out));
        }
        if (!a.pos.empty()) fail(pos, type_name() + "() takes keyword arguments only");
        if (kind == Dict) {
            Json out = Json::object();
            for (auto& [k, v] : a.kw) out[*k] = v.take();
            return Value::owned(std::move(out));
        }
        auto ns = std::make_shared<NamespaceObject>();
        for (auto& [k, v] : a.kw) ns->set(*k, std::move(v), pos);
        return Value::special(std::move(ns));
    }
};

}  // namespace

std::shared_ptr<const Special> builtin_global(std::string_view name) {
    static const auto range = std::make_shared<const BuiltinFunction>(BuiltinFunction::Range);
    static const auto dict = std::make_shared<const BuiltinFunction>(BuiltinFunction::Dict);
    static const auto ns = std::make_shared<const BuiltinFunction>(BuiltinFunction::Namespace);
    if (name == "range") return range;
    if (name == "dict") return dict;
    if (name == "namespace") return ns;
    return nullptr;
}

}  // namespace templating::detail
