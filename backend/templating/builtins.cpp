// Helpers shared by the built-in filters, tests and methods: argument binding, iteration, text conversions.
//
// The built-ins take Jinja's argument names so keyword calls (truncate(20, end='…')) work as users expect.
#include <cmath>

#include "templating/builtins.hpp"

namespace templating::detail {

// Turns what a built-in receives into plain inputs: call arguments become parameter slots, slots
// become integers or item lists, and strings are cased, stripped or replaced. Positional arguments
// fill the slots first, so a keyword that finds its slot taken is a duplicate: with names {length,
// end}, the call (20, end='…') fills slots 0 and 1. A slot left null means the argument was not
// given, and int_arg then uses its default. Slots point into the CallArgs, which must outlive them
// unchanged, and names may hold at most the 8 entries Bound has room for.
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

long long int_arg(const Value* v, long long def, const Pos& pos, const char* what) {
    if (!v || v->is_undefined() || (v->is_data() && v->json().is_null())) return def;
    long long n;
    if (v->is_data() && as_int(v->json(), n)) return n;
    double d;
    if (v->is_data() && v->json().is_number_float() && as_number(v->json(), d) && std::floor(d) == d) return static_cast<long long>(d);
    fail(pos, std::string(what) + " must be an integer, not " + type_name(*v));
}

// List items point into the Json behind v, while dict keys and string characters are built in
// storage, so both must outlive the result. For dicts and strings, storage has to come in empty,
// as its earlier contents would be returned too. Undefined gives no items; null and numbers fail.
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
    // Pointers are taken only once storage is complete, since growing the vector can move its
    // elements.
    for (const auto& e : storage) out.push_back(&e);
    return out;
}

namespace {

// Bytes outside a-z pass through unchanged, so multi-byte UTF-8 characters stay whole.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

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
    // Stays true through a run of separators and falls at the first other character, even a digit
    // or an apostrophe: "3d it's a-b" gives "3d It's A-B".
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

std::string strip_text(const std::string& s, const Value* chars, bool left, bool right) {
    std::size_t b = 0, e = s.size();
    const bool custom = chars && chars->is_data() && chars->json().is_string();
    const std::string set = custom ? chars->json().get<std::string>() : std::string();
    auto strip = [&](char c) { return custom ? set.find(c) != std::string::npos : is_ws(c); };
    if (left)
        while (b < e && strip(s[b])) ++b;
    // Stopping at b keeps e from crossing it when every character is stripped; the result is then
    // empty. For "xxabcx" with chars "x", b ends at 2 and e at 5, leaving "abc".
    if (right)
        while (e > b && strip(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string replace_text(const std::string& s, const std::string& from, const std::string& to, long long count) {
    std::string out;
    if (from.empty()) {
        // As Python: the replacement goes around every character.
        long long done = 0;
        // With "-" as the replacement, "ab" becomes "-a-b-", and a count of 2 gives "-a-b". A
        // negative count means no limit.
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
    // The search resumes behind each match, so inserted text is not searched again: "aaa" with
    // "aa" replaced by "b" gives "ba".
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

}  // namespace templating::detail
