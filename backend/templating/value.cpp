// Value semantics as Jinja users know them from Python: truthiness, str(), repr(),
// equality and ordering across int/float/bool, "%" formatting, HTML escaping.
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "templating/engine.hpp"

#include "common/json.hpp"

namespace templating {

// Base classes are initialised before members, so the what() text is put together from name and
// msg before either is moved into its own member.
TemplateError::TemplateError(std::string name, int line_, int column_, std::string msg)
    : std::runtime_error(name + ":" + std::to_string(line_) + ":" + std::to_string(column_) + ": " + msg),
      template_name(std::move(name)),
      line(line_),
      column(column_),
      message(std::move(msg)) {}

namespace detail {

// Never returns, which is why functions such as compare_values can end on it without a return
// value. A position with no template name is reported as "<string>", for example "<string>:3:7:
// incomplete format".
void fail(const Pos& pos, const std::string& message) {
    throw TemplateError(pos.tmpl ? *pos.tmpl : std::string("<string>"), pos.line, pos.col, message);
}

// Call this from inside a catch block: the exception being handled is attached to the new
// TemplateError as its nested cause, and outside a handler there would be nothing to attach.
void fail_nested(const Pos& pos, const std::string& message) {
    std::throw_with_nested(TemplateError(pos.tmpl ? *pos.tmpl : std::string("<string>"), pos.line, pos.col, message));
}

// The first entry with this name wins, and null means the argument was not passed. The pointer
// reaches into kw itself, so a caller can change the value in place but must not keep the pointer
// once kw has changed.
Value* CallArgs::kwarg(std::string_view name) {
    for (auto& kv : kw)
        if (*kv.first == name) return &kv.second;
    return nullptr;
}

// Follows Python: empty text, empty containers, zero, none and undefined are false. The texts "0"
// and "false" are true because they are not empty, and a special value is true whatever it holds.
bool truthy(const Value& v) {
    if (v.is_undefined()) return false;
    if (v.is_special()) return true;
    const Json& j = v.json();
    switch (j.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return j.get<bool>();
        case Json::value_t::number_integer: return j.get<long long>() != 0;
        case Json::value_t::number_unsigned: return j.get<unsigned long long>() != 0;
        case Json::value_t::number_float: return j.get<double>() != 0.0;
        case Json::value_t::string: return !j.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !j.empty();
        default: return true;
    }
}

// Json stores signed and unsigned integers as separate types; both are called "int", so messages
// do not show how a number happened to be stored.
std::string type_name(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: return "none";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "int";
        case Json::value_t::number_float: return "float";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "list";
        case Json::value_t::object: return "dict";
        default: return "value";
    }
}

std::string type_name(const Value& v) {
    if (v.is_undefined()) return "undefined";
    if (v.is_special()) return v.special()->type_name();
    return type_name(v.json());
}

// Picks the article from the first letter for use in messages: "int" gives "an int" and "dict"
// gives "a dict". The names "none" and "undefined" do not read well with an article and have fixed
// wordings.
std::string a_type(const std::string& type) {
    if (type == "none") return "none";
    if (type == "undefined") return "an undefined value";
    if (!type.empty() && std::string_view("aeiou").find(type[0]) != std::string_view::npos) return "an " + type;
    return "a " + type;
}

// Copies unchanged stretches in one go: start is the first byte not yet written. For "a<b" the
// loop appends "a" and "&lt;" at index 1 and sets start to 2, and the append after the loop writes
// "b". Working on bytes is enough, since these five characters are ASCII and cannot occur inside a
// longer UTF-8 sequence.
void escape_into(std::string& out, std::string_view s) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char* rep;
        switch (s[i]) {
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '"': rep = "&#34;"; break;
            case '\'': rep = "&#39;"; break;
            // This continue belongs to the for loop, not the switch: an ordinary byte skips the
            // appends below and stays part of the pending stretch.
            default: continue;
        }
        out.append(s.data() + start, i - start);
        out += rep;
        start = i + 1;
    }
    out.append(s.data() + start, s.size() - start);
}

std::string escaped(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    escape_into(out, s);
    return out;
}

// Builds Python's repr of a float from the digits and exponent of its scientific form. The text
// always shows that it is a float: 3.0 gives "3.0", not "3".
std::string format_float(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back as the same double,
    // so 0.1 stays "0.1". That is at most 17 digits plus sign, point and exponent, well within the
    // buffer.
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
    // Python's repr switches to exponent notation outside [1e-4, 1e16).
    if (exp >= -4 && exp < 16) {
        if (exp >= 0) {
            // The digits before the point number exp + 1. 1234.5 has digits "12345" and exp 3, so
            // four go before the point: "1234.5". 100.0 has the single digit "1" and exp 2, so two
            // zeros are added, then ".0".
            const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, int_len);
                out += '.';
                out.append(digits, int_len, std::string::npos);
            }
        } else {
            out += "0.";
            // 0.00012 has digits "12" and exp -4, so three zeros follow the point before the
            // digits.
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        }
        return out;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    // Python writes at least two exponent digits: 0.00001 becomes "1e-05" and 1.5e16 becomes
    // "1.5e+16".
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
}

// Quotes text as Python does: single quotes, unless the text holds a single quote and no double
// one. So it's is wrapped in double quotes, while text with both kinds keeps single quotes and has
// its own escaped with a backslash.
static void repr_string(std::string& out, const std::string& s) {
    const bool has_single = s.find('\'') != std::string::npos;
    const bool has_double = s.find('"') != std::string::npos;
    const char q = (has_single && !has_double) ? '"' : '\'';
    out += q;
    // The bytes are read as unsigned so that those of multi-byte UTF-8 characters, 0x80 and up,
    // are not negative and do not fall into the control character branch; they are copied as they
    // stand.
    for (unsigned char c : s) {
        if (c == static_cast<unsigned char>(q) || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += q;
}

// Works in a pair with text_into: strings and containers are written here, other values there.
// text_into sends only containers back, so the two cannot call each other endlessly. The list
// ["a", 1, null] comes out as ['a', 1, None].
static void repr_into(std::string& out, const Json& j) {
    if (j.is_string()) {
        repr_string(out, j.get_ref<const std::string&>());
    } else if (j.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& e : j) {
            if (!first) out += ", ";
            first = false;
            repr_into(out, e);
        }
        out += ']';
    } else if (j.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            repr_string(out, it.key());
            out += ": ";
            repr_into(out, it.value());
        }
        out += '}';
    } else {
        text_into(out, j);
    }
}

std::string py_repr(const Json& j) {
    std::string out;
    repr_into(out, j);
    return out;
}

// Appends what Python's str() would give. A string on its own is written bare, while one inside a
// list or dict gets quotes, because containers go through repr_into.
void text_into(std::string& out, const Json& j) {
    char buf[32];
    switch (j.type()) {
        case Json::value_t::string: out += j.get_ref<const std::string&>(); return;
        case Json::value_t::number_integer: {
            // to_chars writes no terminating zero, so the end pointer it returns marks the length.
            // A 64-bit integer needs at most 20 characters.
            const auto r = std::to_chars(buf, buf + sizeof buf, j.get<long long>());
            out.append(buf, r.ptr);
            return;
        }
        case Json::value_t::number_unsigned: {
            const auto r = std::to_chars(buf, buf + sizeof buf, j.get<unsigned long long>());
            out.append(buf, r.ptr);
            return;
        }
        case Json::value_t::number_float: out += format_float(j.get<double>()); return;
        case Json::value_t::boolean: out += j.get<bool>() ? "True" : "False"; return;
        case Json::value_t::null: out += "None"; return;
        case Json::value_t::array:
        case Json::value_t::object: repr_into(out, j); return;
        default: return;
    }
}

// Undefined gives empty text while a null gives "None", so the two look different on a page.
// Nothing is escaped here; write_value does that.
std::string to_text(const Value& v) {
    if (v.is_undefined()) return {};
    if (v.is_special()) return "<" + v.special()->type_name() + ">";
    std::string out;
    text_into(out, v.json());
    return out;
}

// Null means the value is not a prepared text; a prepared text whose own text pointer is null
// still gives a non-null result, so callers test both.
const PreparedText* prepared_text(const Value& v) {
    return v.is_special() ? dynamic_cast<const PreparedText*>(v.special()) : nullptr;
}

// Writes a value into the page, escaping it unless it is marked safe.
void write_value(std::string& out, const Value& v) {
    if (v.is_undefined()) return;
    // This has to come before the general test for special values, which would write the escaped
    // type name in place of the prepared text. The text goes out as it stands.
    if (const PreparedText* p = prepared_text(v)) {
        if (p->text) out += *p->text;
        return;
    }
    if (v.is_special()) {
        escape_into(out, to_text(v));
        return;
    }
    const Json& j = v.json();
    if (j.is_string()) {
        const auto& s = j.get_ref<const std::string&>();
        if (v.safe) out += s;
        else escape_into(out, s);
        return;
    }
    if (j.is_array() || j.is_object()) {
        // The finished repr is escaped as a whole, so the quotes it adds are escaped along with
        // the contents: ['a'] becomes [&#39;a&#39;].
        const std::string s = py_repr(j);
        if (v.safe) out += s;
        else escape_into(out, s);
        return;
    }
    text_into(out, j);  // numbers, bools and None never need escaping
}

// Succeeds for values that are exactly a long long: integers in range and bools, as 0 or 1. A
// float is refused even when whole, and so is an unsigned value above LLONG_MAX; out is then left
// untouched and callers can turn to as_number.
bool as_int(const Json& j, long long& out) {
    switch (j.type()) {
        case Json::value_t::number_integer: out = j.get<long long>(); return true;
        case Json::value_t::number_unsigned: {
            const auto u = j.get<unsigned long long>();
            if (u > static_cast<unsigned long long>(LLONG_MAX)) return false;
            out = static_cast<long long>(u);
            return true;
        }
        case Json::value_t::boolean: out = j.get<bool>() ? 1 : 0; return true;
        default: return false;
    }
}

// Accepts every number and bool, but an integer beyond 2^53 may be rounded. Comparisons therefore
// try as_int first.
bool as_number(const Json& j, double& out) {
    switch (j.type()) {
        case Json::value_t::number_integer: out = static_cast<double>(j.get<long long>()); return true;
        case Json::value_t::number_unsigned: out = static_cast<double>(j.get<unsigned long long>()); return true;
        case Json::value_t::number_float: out = j.get<double>(); return true;
        case Json::value_t::boolean: out = j.get<bool>() ? 1.0 : 0.0; return true;
        default: return false;
    }
}

static bool numeric(const Json& j) { return j.is_number() || j.is_boolean(); }

// Equality as in Python: 1, 1.0 and true are all equal, also inside lists and dicts, while a
// number never equals its text form.
bool json_equal(const Json& a, const Json& b) {
    if (numeric(a) && numeric(b)) {
        long long x, y;
        // Comparing as integers keeps large values apart: 9007199254740993 and 9007199254740992
        // differ here but would be the same double.
        if (as_int(a, x) && as_int(b, y)) return x == y;
        double p, q;
        // The results can be ignored because numeric() has already let through just the types that
        // as_number accepts.
        as_number(a, p);
        as_number(b, q);
        return p == q;
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case Json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!json_equal(a[i], b[i])) return false;
            return true;
        }
        case Json::value_t::object: {
            // With equal sizes, finding each key of a in b is enough to know that the key sets are
            // the same. The order of the keys does not matter.
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                const auto f = b.find(it.key());
                if (f == b.end() || !json_equal(it.value(), *f)) return false;
            }
            return true;
        }
        default: return a == b;
    }
}

// Two undefined values are equal, but undefined does not equal none. Special values are compared
// by address, so two separate ones differ even if their contents are the same.
bool values_equal(const Value& a, const Value& b) {
    if (a.is_undefined() || b.is_undefined()) return a.is_undefined() && b.is_undefined();
    if (a.is_special() || b.is_special()) return a.special() == b.special();
    return json_equal(a.json(), b.json());
}

// Folds only ASCII letters; other bytes are compared as they stand. When one text is the start of
// the other, the shorter sorts first, so "Ab" comes before "abc".
static int lower_compare(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Gives -1, 0 or 1. Numbers and bools compare by value, strings by bytes (or with ASCII case
// folded when ci is set) and lists by their elements; any other pair is an error at pos, two nulls
// or two dicts included.
int compare_values(const Json& a, const Json& b, const Pos& pos, bool ci) {
    if (numeric(a) && numeric(b)) {
        long long x, y;
        if (as_int(a, x) && as_int(b, y)) return x < y ? -1 : (x > y ? 1 : 0);
        double p, q;
        as_number(a, p);
        as_number(b, q);
        return p < q ? -1 : (p > q ? 1 : 0);
    }
    if (a.is_string() && b.is_string()) {
        const auto& s = a.get_ref<const std::string&>();
        const auto& t = b.get_ref<const std::string&>();
        if (ci) return lower_compare(s, t);
        const int c = s.compare(t);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (a.is_array() && b.is_array()) {
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            // Equal elements are skipped before they are ordered, since some have no order: [null,
            // 1] against [null, 2] is decided by 1 and 2 and never compares the nulls. When no
            // pair differs, the shorter list sorts first.
            if (json_equal(a[i], b[i])) continue;
            return compare_values(a[i], b[i], pos, ci);
        }
        return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
    }
    fail(pos, "cannot compare " + type_name(a) + " with " + type_name(b));
}

// Counts the bytes that start a character by leaving out continuation bytes, which have the form
// 10xxxxxx. "é" is two bytes and counts as one.
std::size_t utf8_length(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> utf8_chars(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        // Starting at i + 1 takes at least one byte each round, so a stray continuation byte
        // becomes an entry of its own and the loop still moves on.
        std::size_t j = i + 1;
        while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
        out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Negative digits round to the left of the point by scaling down and back: 1250 with -2 becomes
// 12.5, rounds to the even 12 and returns 1200. Infinities and NaN come back unchanged.
double round_half_even(double x, int digits) {
    if (!std::isfinite(x)) return x;
    if (digits < 0) {
        const double scale = std::pow(10.0, -digits);
        return round_half_even(x / scale, 0) * scale;
    }
    // to_chars rounds the exact binary value correctly, ties to even, as Python's round() does.
    char buf[400];
    // 2.5 to no decimals gives 2, the even neighbour. 2.675 to two decimals gives 2.67, since the
    // stored binary value lies slightly below 2.675.
    const auto end = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, std::min(digits, 300)).ptr;
    double r = 0;
    std::from_chars(buf, end, r);
    return r;
}

Json json_dump_safe(const Json& j, int indent) { return Json(json_script_text(j, indent)); }

// ---- "%" formatting ----

namespace {

// Width counts characters, not bytes, so accented text lines up. A width of -1, meaning none was
// given, takes the first branch. Zeros go between the sign and the digits: "-5" to width 4 becomes
// "-005".
void pad(std::string& out, const std::string& s, int width, bool left, char fill = ' ') {
    const int len = static_cast<int>(utf8_length(s));
    if (width <= len) {
        out += s;
        return;
    }
    if (left) {
        out += s;
        out.append(static_cast<std::size_t>(width - len), ' ');
    } else if (fill == '0' && !s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) {
        out += s[0];
        out.append(static_cast<std::size_t>(width - len), '0');
        out.append(s, 1, std::string::npos);
    } else {
        out.append(static_cast<std::size_t>(width - len), fill);
        out += s;
    }
}

}  // namespace

// Applies Python's "%" operator in one pass over fmt. Each conversion is read in a fixed order
// (key, flags, width, precision, length letters, type), and i always stands on the next unread
// character.
std::string percent_format(std::string_view fmt, const std::vector<Value>& args, const Pos& pos) {
    std::string out;
    std::size_t next_arg = 0;
    // A single dict serves named lookups such as "%(name)s". A plain "%s" still takes that dict as
    // a whole, being the first positional argument.
    const Json* mapping = (args.size() == 1 && args[0].is_data() && args[0].json().is_object()) ? &args[0].json() : nullptr;
    auto take = [&](const std::string* key) -> const Value& {
        static const Value undefined;
        if (key) {
            if (!mapping) fail(pos, "format requires a mapping for '%(" + *key + ")'");
            const auto it = mapping->find(*key);
            if (it == mapping->end()) fail(pos, "format key '" + *key + "' is missing");
            // The holder is reused, so a reference returned for a key is good until the next keyed
            // lookup on this thread. Each conversion finishes with its argument before it asks for
            // another.
            static thread_local Value holder;
            holder = Value::ref(*it);
            return holder;
        }
        if (next_arg >= args.size()) fail(pos, "not enough arguments for format string");
        return args[next_arg++];
    };
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        const char c = fmt[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (++i >= fmt.size()) fail(pos, "incomplete format");
        std::string key;
        bool has_key = false;
        if (fmt[i] == '(') {
            const std::size_t close = fmt.find(')', i);
            if (close == std::string_view::npos) fail(pos, "incomplete format key");
            key = std::string(fmt.substr(i + 1, close - i - 1));
            has_key = true;
            i = close + 1;
        }
        bool left = false, plus = false, space = false, zero = false, alt = false;
        // Flags may come in any order and be repeated. In "%010d" the first 0 is read here as a
        // flag, the 1 ends the loop, and 10 becomes the width.
        for (; i < fmt.size(); ++i) {
            const char f = fmt[i];
            if (f == '-') left = true;
            else if (f == '+') plus = true;
            else if (f == ' ') space = true;
            else if (f == '0') zero = true;
            else if (f == '#') alt = true;
            else break;
        }
        int width = -1, prec = -1;
        if (i < fmt.size() && fmt[i] == '*') {
            long long w = 0;
            // The width is taken from the arguments before the value itself: "%*d" with 5 and 42
            // writes 42 after three spaces.
            if (!as_int(take(nullptr).json(), w)) fail(pos, "* wants an integer");
            width = static_cast<int>(w);
            ++i;
        } else {
            while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') width = std::max(width, 0) * 10 + (fmt[i++] - '0');
        }
        if (i < fmt.size() && fmt[i] == '.') {
            ++i;
            // A point without digits means precision 0, while -1 means no precision was given:
            // "%.f" of 2.7 gives "3" and "%f" gives "2.700000".
            prec = 0;
            if (i < fmt.size() && fmt[i] == '*') {
                long long p = 0;
                if (!as_int(take(nullptr).json(), p)) fail(pos, "* wants an integer");
                prec = static_cast<int>(p);
                ++i;
            } else {
                while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') prec = prec * 10 + (fmt[i++] - '0');
            }
        }
        while (i < fmt.size() && (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'L')) ++i;
        if (i >= fmt.size()) fail(pos, "incomplete format");
        const char conv = fmt[i];
        // Tested before take(), so "%%" uses up no argument.
        if (conv == '%') {
            out += '%';
            continue;
        }
        const Value& arg = take(has_key ? &key : nullptr);
        std::string piece;
        switch (conv) {
            case 's': {
                piece = to_text(arg);
                if (prec >= 0) {
                    // Precision cuts whole characters, not bytes, so "%.2s" of "héllo" gives "hé"
                    // and cannot split a character.
                    const auto chars = utf8_chars(piece);
                    if (static_cast<int>(chars.size()) > prec) {
                        std::string cut;
                        for (int k = 0; k < prec; ++k) cut += chars[static_cast<std::size_t>(k)];
                        piece = cut;
                    }
                }
                pad(out, piece, width, left);
                continue;
            }
            case 'r':
            case 'a':
                pad(out, arg.is_data() ? py_repr(arg.json()) : to_text(arg), width, left);
                continue;
            case 'c': {
                long long cp = 0;
                if (arg.is_data() && arg.json().is_string()) piece = arg.json().get<std::string>();
                else if (as_int(arg.json(), cp)) piece = std::string(1, static_cast<char>(cp));
                else fail(pos, "%c requires an int or a character");
                pad(out, piece, width, left);
                continue;
            }
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G': {
                double d = 0;
                // Text is refused even when it looks like a number, while a bool counts as 1 or 0.
                if (!arg.is_data() || !as_number(arg.json(), d))
                    fail(pos, std::string("%") + conv + " format: a number is required, not " + type_name(arg));
                // Width and zero fill are left out of the format handed to snprintf, because pad
                // applies them afterwards for all conversions alike.
                std::string conversion = "%";
                if (plus) conversion += '+';
                if (space) conversion += ' ';
                if (alt) conversion += '#';
                char buf[512];
                const bool integral = conv == 'd' || conv == 'i' || conv == 'u' || conv == 'x' || conv == 'X' || conv == 'o';
                if (integral) {
                    long long n = 0;
                    // A float given to an integer conversion loses its fraction toward zero: -3.9
                    // with "%d" gives -3.
                    if (!as_int(arg.json(), n)) n = static_cast<long long>(std::trunc(d));
                    conversion += "ll";
                    // "%u" and "%i" are handled as "%d", so a negative number keeps its minus sign
                    // with "%u". The "ll" matches the long long that is passed.
                    conversion += (conv == 'u' || conv == 'i') ? 'd' : conv;
                    std::snprintf(buf, sizeof buf, conversion.c_str(), n);
                } else {
                    conversion += '.';
                    conversion += std::to_string(prec < 0 ? 6 : std::min(prec, 300));
                    conversion += conv;
                    std::snprintf(buf, sizeof buf, conversion.c_str(), d);
                }
                // The "-" flag wins over "0", since zeros added on the right would change the
                // number.
                pad(out, buf, width, left, zero && !left ? '0' : ' ');
                continue;
            }
            default:
                fail(pos, std::string("unsupported format character '") + conv + "'");
        }
    }
    // Leftover positional arguments are an error, as in Python. A mapping is exempt, because a
    // format need not use each of its keys.
    if (!mapping && next_arg < args.size()) fail(pos, "not all arguments converted during string formatting");
    return out;
}

}  // namespace detail
}  // namespace templating
