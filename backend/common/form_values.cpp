#include "common/form_values.hpp"

#include <clocale>
#include <cstdio>
#include <cmath>
#include <cwctype>
#include <locale.h>

#include "common/numbers.hpp"

namespace form_values {

namespace {

std::optional<std::string> scalar_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
    if (v.is_number_float()) return numbers::shortest_text(v.get<double>());
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    return std::nullopt;
}

const Json* field(const Json& form, std::string_view name) {
    if (!form.is_object()) return nullptr;
    auto it = form.find(std::string(name));
    return it == form.end() ? nullptr : &*it;
}

// Decodes one UTF-8 sequence at s[i]; a malformed byte decodes as itself (Latin-1).
char32_t decode(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return b;
    }
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
        const auto nb = static_cast<unsigned char>(s[i + k]);
        if ((nb >> 6) != 2) {
            ++i;
            return b;
        }
        c = (c << 6) | (nb & 0x3f);
    }
    i += len;
    return c;
}

void encode(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// glibc's C.UTF-8 locale carries the Unicode case tables whatever the process locale is.
locale_t utf8_locale() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

bool leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Howard Hinnant's days-from-civil.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

bool has(const Json& form, std::string_view name) { return field(form, name) != nullptr; }

std::optional<std::string> text(const Json& form, std::string_view name) {
    const Json* v = field(form, name);
    if (!v) return std::nullopt;
    if (v->is_array()) {
        for (const auto& item : *v)
            if (auto t = scalar_text(item)) return t;
        return std::nullopt;
    }
    return scalar_text(*v);
}

std::vector<std::string> texts(const Json& form, std::string_view name) {
    std::vector<std::string> out;
    const Json* v = field(form, name);
    if (!v) return out;
    if (v->is_array()) {
        for (const auto& item : *v)
            if (auto t = scalar_text(item)) out.push_back(*t);
    } else if (auto t = scalar_text(*v)) {
        out.push_back(*t);
    }
    return out;
}

std::optional<std::string> trimmed(const Json& form, std::string_view name) {
    auto t = text(form, name);
    if (!t) return std::nullopt;
    std::string s = trim(*t);
    if (s.empty()) return std::nullopt;
    return s;
}

std::string trim(std::string_view s) {
    auto is_space_at_front = [&](std::string_view v) -> std::size_t {
        if (v.empty()) return 0;
        if (std::string_view(" \t\r\n\f\v").find(v.front()) != std::string_view::npos) return 1;
        if (v.substr(0, 2) == "\xc2\xa0") return 2;
        return 0;
    };
    auto is_space_at_back = [&](std::string_view v) -> std::size_t {
        if (v.empty()) return 0;
        if (std::string_view(" \t\r\n\f\v").find(v.back()) != std::string_view::npos) return 1;
        if (v.size() >= 2 && v.substr(v.size() - 2) == "\xc2\xa0") return 2;
        return 0;
    };
    while (std::size_t n = is_space_at_front(s)) s.remove_prefix(n);
    while (std::size_t n = is_space_at_back(s)) s.remove_suffix(n);
    return std::string(s);
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        decode(s, i);
        ++n;
    }
    return n;
}

std::string cut_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) decode(s, i);
    return std::string(s.substr(0, i));
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string casefold(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const locale_t loc = utf8_locale();
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = decode(s, i);
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        } else if (c == 0xdf || c == 0x1e9e) {  // sharp s folds to "ss"
            out += "ss";
        } else if (c == 0x3c2) {  // final sigma folds like sigma
            encode(0x3c3, out);
        } else if (loc) {
            encode(static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)), out);
        } else {
            encode(c, out);
        }
    }
    return out;
}

bool is_iso_date(std::string_view s) { return day_index(s).has_value(); }

std::optional<long long> day_index(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const int y = std::stoi(std::string(s.substr(0, 4)));
    const int m = std::stoi(std::string(s.substr(5, 2)));
    const int d = std::stoi(std::string(s.substr(8, 2)));
    static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || m < 1 || m > 12 || d < 1) return std::nullopt;
    const int dim = month_days[m - 1] + (m == 2 && leap(y) ? 1 : 0);
    if (d > dim) return std::nullopt;
    return days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

std::string date_of_day_index(long long z) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", y, m, d);
    return buf;
}

std::optional<double> as_number(const Json& v) {
    if (v.is_number()) {
        const double d = v.get<double>();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (v.is_string()) return numbers::parse_double(v.get<std::string>());
    return std::nullopt;
}

}  // namespace form_values
