// Methods templates call on data (d.items(), s.split(), ...) and the global functions range(), dict(), namespace().
#include <algorithm>
#include <cctype>

#include "templating/builtins.hpp"

namespace templating::detail {

// ---- methods on data ----

namespace {

// Has two modes. Without a separator (null pointer, undefined or none) blanks separate and an
// empty string gives an empty list. With one, each occurrence separates, so "a,,b" gives "a", ""
// and "b", and an empty string gives one empty piece. A negative maxsplit means no limit.
std::vector<std::string> split_text(const std::string& s, const Value* sep, long long maxsplit) {
    std::vector<std::string> out;
    if (!sep || sep->is_undefined() || (sep->is_data() && sep->json().is_null())) {
        // Python's split(): runs of blanks separate, no empty pieces.
        std::size_t i = 0;
        while (i < s.size()) {
            while (i < s.size() && is_ws(s[i])) ++i;
            // Reached when only blanks were left; stopping here keeps an empty last piece out of
            // the result.
            if (i >= s.size()) break;
            // Once maxsplit pieces exist, the rest becomes one last piece with its inner blanks
            // intact: "a b  c" with maxsplit 1 gives "a" and "b  c". The limit counts splits, so
            // up to maxsplit + 1 pieces come back.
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
    // An empty separator would be found at start each time without moving it forward, and the loop
    // below would not end when there is no limit.
    if (d.empty()) throw std::invalid_argument("empty separator");
    std::size_t start = 0;
    while (maxsplit < 0 || static_cast<long long>(out.size()) < maxsplit) {
        const std::size_t hit = s.find(d, start);
        if (hit == std::string::npos) break;
        out.push_back(s.substr(start, hit - start));
        start = hit + d.size();
    }
    // Added even when it is empty, so a text that ends in the separator yields a final empty
    // piece.
    out.push_back(s.substr(start));
    return out;
}

// Tests one affix or a list of them. A list matches when one entry does, an empty list does not
// match, and entries after the first hit are not looked at, not even for their type.
bool affix_match(const std::string& s, const Value& arg, bool prefix, const Pos& pos) {
    auto one = [&](const Json& a) {
        if (!a.is_string()) fail(pos, std::string(prefix ? "startswith" : "endswith") + "() needs a string or a list of strings");
        const auto& x = a.get_ref<const std::string&>();
        // An affix longer than the text cannot match; checking first also keeps s.size() -
        // x.size() from wrapping around in the suffix case.
        if (x.size() > s.size()) return false;
        return prefix ? s.compare(0, x.size(), x) == 0 : s.compare(s.size() - x.size(), x.size(), x) == 0;
    };
    if (!arg.is_data()) fail(pos, std::string(prefix ? "startswith" : "endswith") + "() needs a string");
    if (arg.json().is_array()) return std::any_of(arg.json().begin(), arg.json().end(), one);
    return one(arg.json());
}

}  // namespace

// Chooses by the type of the data first and by method name second. A name that no branch handles
// falls through to the final fail, which reports type and name. j and s are references into self,
// so self has to stay intact until the result has been built.
Value call_data_method(Ctx& ctx, Value&& self, const std::string& name, CallArgs& a, const Pos& pos) {
    const Json& j = self.json();
    const std::string what = type_name(j) + "." + name + "()";
    if (j.is_object()) {
        if (name == "items") {
            bind_params(a, {}, what, pos);
            Json out = Json::array();
            // A pair is a two-element array, the same shape that the urlencode filter accepts in a
            // list.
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
                // Object keys are strings, so an integer is looked up by its decimal text: get(5)
                // finds "5". Booleans are kept out explicitly, and they and other key types end at
                // the default.
                const std::string key = k.is_string() ? k.get<std::string>() : (as_int(k, n) && !k.is_boolean()) ? std::to_string(n) : std::string();
                if (k.is_string() || (as_int(k, n) && !k.is_boolean())) {
                    const auto it = j.find(key);
                    if (it != j.end()) return element_of(self, *it);
                }
            }
            // Reached for a missing key and for a key of an unsuitable type. Without a default the
            // result is none, not an error.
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
            // Without a limit, splitting from either end gives the same pieces, so that case
            // shares split_text below. With a limit the search runs from the end: "a,b,c" split at
            // "," once finds the comma at index 3, takes "c", and leaves "a,b" as the first piece.
            if (name == "rsplit" && maxsplit >= 0) {
                // rsplit only differs when the number of splits is limited.
                const std::string d = b[0] && b[0]->is_data() && !b[0]->json().is_null() ? to_text(*b[0]) : " ";
                std::vector<std::string> parts;
                std::size_t end = s.size();
                while (static_cast<long long>(parts.size()) < maxsplit) {
                    const std::size_t hit = end == 0 ? std::string::npos : s.rfind(d, end - 1);
                    if (hit == std::string::npos || hit + d.size() > end) break;
                    // Pieces are found last to first; inserting at the front restores the order of
                    // the text.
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
            // The two flags stand for the left and the right end. "strip" differs from both
            // compared names, so it sets both.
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
                // Items are not converted: a number in the list is an error that names its type.
                if (!item->is_string()) fail(pos, what + " needs strings, found " + a_type(type_name(*item)));
                // The separator goes in front of each item but the first. A flag is used because
                // testing for an empty out would lose the separator after an empty first item.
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
                // find() works in bytes while templates count characters, so the prefix before the
                // hit is measured instead: in "éa" the "a" is at byte 2 but the result is 1. No
                // hit gives -1.
                return Value::owned(Json(hit == std::string::npos ? -1LL : static_cast<long long>(utf8_length(std::string_view(s).substr(0, hit)))));
            }
            // An empty text fits before each character and once at the end, so "abc" gives 4.
            // Handling it here also protects the loop below, which would not advance by a zero
            // size.
            if (sub.empty()) return Value::owned(Json(static_cast<long long>(utf8_length(s)) + 1));
            long long n = 0;
            // Continues after the whole match, so matches do not overlap: "aa" occurs 2 times in
            // "aaaa".
            for (std::size_t p = s.find(sub); p != std::string::npos; p = s.find(sub, p + sub.size())) ++n;
            return Value::owned(Json(n));
        }
        if (name == "isdigit" || name == "isalpha" || name == "isalnum" || name == "isspace") {
            bind_params(a, {}, what, pos);
            // all_of is true for an empty range, so the empty string needs its own answer of
            // false.
            if (s.empty()) return Value::owned(Json(false));
            const bool ok = std::all_of(s.begin(), s.end(), [&](char ch) {
                // The is... functions from cctype take values of unsigned char; a plain char may
                // be negative for UTF-8 bytes.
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
            // Zeros go after a leading sign: "-5" with width 4 has 2 characters, gets 2 zeros at
            // index 1 and becomes "-005". The width counts characters, and text that is already
            // long enough is not shortened.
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
                    // index stops at the first equal element, while count goes on to the end. A
                    // value that is not data equals nothing, so count gives 0 and index fails.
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

// One class serves the three global functions, told apart by kind. It holds no other state and
// call() is const, which lets builtin_global share one instance of each.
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
            // With one argument it is the stop and start stays 0; with two or three the first is
            // the start.
            if (a.pos.size() == 1) {
                stop = int_arg(&a.pos[0], 0, pos, "range() argument");
            } else {
                start = int_arg(&a.pos[0], 0, pos, "range() argument");
                stop = int_arg(&a.pos[1], 0, pos, "range() argument");
                if (a.pos.size() == 3) step = int_arg(&a.pos[2], 1, pos, "range() argument");
            }
            if (step == 0) fail(pos, "range() step must not be zero");
            // Estimates the number of elements before the list is built, in floating point so that
            // subtracting far-apart integers does not overflow. A range running against its step
            // gives a negative count, passes the check and yields an empty list.
            const long double count = (static_cast<long double>(stop) - start) / step;
            if (count > 1000000) fail(pos, "range() is too large");
            Json out = Json::array();
            // The comparison follows the sign of step and the stop is excluded: range(5, 0, -2)
            // gives 5, 3, 1.
            for (long long i = start; step > 0 ? i < stop : i > stop; i += step) out.push_back(i);
            return Value::owned(std::move(out));
        }
        // range has returned by now, so this rule concerns dict and namespace.
        if (!a.pos.empty()) fail(pos, type_name() + "() takes keyword arguments only");
        if (kind == Dict) {
            Json out = Json::object();
            for (auto& [k, v] : a.kw) out[*k] = v.take();
            return Value::owned(std::move(out));
        }
        auto ns = std::make_shared<NamespaceObject>();
        // Each call fills a new object, so two namespaces made in a template do not share
        // attributes.
        for (auto& [k, v] : a.kw) ns->set(*k, std::move(v), pos);
        return Value::special(std::move(ns));
    }
};

}  // namespace

// The instances are created on the first call and then shared, and C++ makes that initialization
// happen once even with several threads. An unknown name gives nullptr, which the caller has to
// check.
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
