// Built-in filters on text: case, trimming, replacing, escaping and markup, truncation, formatting, URLs.
#include <cctype>

#include "templating/builtins.hpp"

namespace templating::detail {

namespace {

// Works on bytes, so a UTF-8 character becomes one escape per byte: é, stored as C3 A9, gives
// %C3%A9. With for_qs set, a blank turns into a plus and a slash is escaped; without it the slash
// stays and the blank is escaped. "a b/c" gives "a+b%2Fc" in the first form and "a%20b/c" in the
// second.
std::string url_quote(const std::string& s, bool for_qs) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters twice: std::isalnum is undefined for negative values, and c >> 4
    // has to land between 0 and 15 to index hex.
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

}  // namespace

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
    // Without an argument b[0] is a null pointer and goes to strip_text as it is. The two flags
    // ask for both ends; the lstrip and rstrip methods on strings turn one of them off.
    const auto b = bind_params(a, {"chars"}, filter_name("trim"), pos);
    return text_result(v, strip_text(to_text(v), b[0], true, true));
}

Value f_replace(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    const auto b = bind_params(a, {"old", "new", "count"}, filter_name("replace"), pos);
    if (!b[0] || !b[1]) fail(pos, "filter 'replace' needs the old and the new text");
    std::string from = to_text(*b[0]), to = to_text(*b[1]);
    // A safe subject holds escaped text, so a plain search text has to be escaped as well or it
    // would not match: an ampersand is present there as its entity. The replacement is escaped so
    // that plain text does not enter safe text raw. Arguments already marked safe are used as they
    // are.
    if (v.safe) {
        if (!b[0]->safe) from = escaped(from);
        if (!b[1]->safe) to = escaped(to);
    }
    return text_result(v, replace_text(to_text(v), from, to, int_arg(b[2], -1, pos, "count")));
}

Value f_string(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("string"), pos);
    // A string passes through as the same value, flags included, with no conversion to text and
    // back.
    if (v.is_data() && v.json().is_string()) return std::move(v);
    return text_result(v, to_text(v));
}

Value f_tojson(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    const auto b = bind_params(a, {"indent"}, filter_name("tojson"), pos);
    if (prepared_text(v)) {
        // A prepared text is returned unchanged, so an indent could have no effect. It is refused
        // instead of being dropped silently; an argument that is itself undefined counts as not
        // given.
        if (b[0] && !b[0]->is_undefined()) fail(pos, "filter 'tojson': a prepared text cannot be indented");
        return std::move(v);
    }
    // Tested ahead of the special values so that the message can name the variable whenever hint()
    // holds its name.
    if (v.is_undefined()) fail(pos, "filter 'tojson': " + (v.hint() ? "'" + *v.hint() + "' is undefined" : std::string("the value is undefined")));
    if (v.is_special()) fail(pos, "filter 'tojson': " + a_type(type_name(v)) + " cannot be written as JSON");
    return Value::owned(json_dump_safe(v.json(), static_cast<int>(int_arg(b[0], -1, pos, "indent"))), true);
}

Value f_safe(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("safe"), pos);
    if (v.is_undefined()) return Value::markup("");
    if (prepared_text(v)) return std::move(v);
    if (v.is_data() && v.json().is_string()) {
        // For a string it is enough to set the flag in place. Other values have to become text
        // first, which the last line does.
        v.safe = true;
        return std::move(v);
    }
    return Value::markup(to_text(v));
}

Value f_escape(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("escape"), pos);
    // Escaping twice would turn the ampersand of an existing entity into another entity, so safe
    // input is returned as it came.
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
    // Keeps length - end_len from going negative in the loop below. When both are equal no
    // character is kept and the result is just end.
    if (length < end_len) fail(pos, "filter 'truncate': length must be at least the length of end");
    if (leeway < 0) fail(pos, "filter 'truncate': leeway must be positive");
    // Text that overshoots by no more than leeway stays whole. With length 10 and leeway 5, 15
    // characters pass uncut and 16 are shortened.
    if (static_cast<long long>(chars.size()) <= length + leeway) return text_result(v, s);
    std::string kept;
    // Counts characters, not bytes, so no UTF-8 sequence is cut. The index stays in range because
    // chars.size() exceeds length + leeway and leeway was checked not to be negative. For "The
    // quick brown fox" with length 10 and end "...", 7 characters remain: "The qui".
    for (long long i = 0; i < length - end_len; ++i) kept += chars[static_cast<std::size_t>(i)];
    if (!killwords) {
        // Drops the word that was cut: "The qui" becomes "The", and the result is "The...". A kept
        // part without a blank stays as cut, since there is no earlier word to fall back to.
        const std::size_t space = kept.rfind(' ');
        if (space != std::string::npos) kept.erase(space);
    }
    return text_result(v, kept + end);
}

Value f_format(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    if (!a.pos.empty() && !a.kw.empty()) fail(pos, "filter 'format' takes positional or keyword arguments, not both");
    std::vector<Value> args;
    if (!a.kw.empty()) {
        // Keyword arguments travel as one object in a single positional slot; positional ones are
        // passed on as separate values.
        Json m = Json::object();
        for (auto& [k, val] : a.kw) m[*k] = val.take();
        args.push_back(Value::owned(std::move(m)));
    } else {
        args = std::move(a.pos);
    }
    // The same rule as in f_replace: plain strings are escaped before they enter a safe format.
    // Numbers and other data keep their type for percent_format.
    if (v.safe) {
        for (auto& x : args)
            if (!x.safe && x.is_data() && x.json().is_string()) x = Value::markup(escaped(x.json().get_ref<const std::string&>()));
    }
    return text_result(v, percent_format(to_text(v), args, pos));
}

Value f_urlencode(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("urlencode"), pos);
    if (v.is_data() && (v.json().is_object() || v.json().is_array())) {
        std::string out;
        auto add = [&](const Json& k, const Json& val) {
            // An empty out marks the first pair. That test holds even for an empty key and value,
            // because a pair adds at least its equals sign. {a: 1, b: "x y"} gives "a=1&b=x+y".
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

Value f_wordcount(Ctx&, Value&& v, CallArgs& a, const Pos& pos) {
    bind_params(a, {}, filter_name("wordcount"), pos);
    const std::string s = to_text(v);
    long long n = 0;
    bool in_word = false;
    for (char c : s) {
        // Bytes from 0x80 up count as word characters, so an accented letter does not split its
        // word. An apostrophe does split: "don't stop" counts 3.
        const bool w = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (static_cast<unsigned char>(c) & 0x80);
        if (w && !in_word) ++n;
        in_word = w;
    }
    return Value::owned(Json(n));
}

}  // namespace templating::detail
