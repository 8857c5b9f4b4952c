// Built-in tests (x is defined, n is divisibleby 3, ...) and their table.
#include <algorithm>
#include <cmath>

#include "templating/builtins.hpp"

namespace templating::detail {

namespace {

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

}  // namespace templating::detail
