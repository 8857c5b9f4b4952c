#include "common/numbers.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace numbers {

double round_half_even(double x, int digits) {
    if (!std::isfinite(x)) return x;
    // Fast path: when the scaled value is clearly away from a tie, the rounding direction of
    // the exact binary value is the same as that of the (inexact) product, and dividing the
    // integer by an exact power of ten gives the double nearest the decimal result, which is
    // what the slow path below computes.
    static const double POW10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
    if (digits >= 0 && digits <= 10) {
        const double y = x * POW10[digits];
        if (std::fabs(y) < 1e15) {
            const double fl = std::floor(y);
            const double frac = y - fl;
            if (std::fabs(frac - 0.5) > 1e-6) {
                const double k = frac < 0.5 ? fl : fl + 1.0;
                const double r = k / POW10[digits];
                return r == 0.0 ? 0.0 : r;
            }
        }
    }
    // glibc's printf rounds the exact binary value correctly, ties to even.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", digits, x);
    double r = std::strtod(buf, nullptr);
    return r == 0.0 ? 0.0 : r;  // no negative zero
}

std::string shortest_text(double x) {
    if (!std::isfinite(x)) return "0";
    char buf[64];
    for (int prec = 1; prec <= 17; ++prec) {
        std::snprintf(buf, sizeof buf, "%.*g", prec, x);
        if (std::strtod(buf, nullptr) == x) break;
    }
    std::string s = buf;
    if (s.find_first_of("eE") == std::string::npos) return s;
    // Fall back to fixed notation with enough decimals for tiny or huge values.
    for (int d = 0; d <= 30; ++d) {
        std::snprintf(buf, sizeof buf, "%.*f", d, x);
        if (std::strtod(buf, nullptr) == x) return buf;
    }
    return buf;
}

static std::string trimmed(const std::string& text) {
    const auto b = text.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return {};
    const auto e = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(b, e - b + 1);
}

std::optional<double> parse_double(const std::string& text) {
    const std::string t = trimmed(text);
    if (t.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
    // strtod accepts hex floats and "inf"/"nan"; a form field never means those.
    if (t.find_first_of("xXnNiIpP") != std::string::npos) return std::nullopt;
    return v;
}

std::optional<long long> parse_int(const std::string& text) {
    const std::string t = trimmed(text);
    if (t.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(t.c_str(), &end, 10);
    if (end != t.c_str() + t.size() || errno == ERANGE) return std::nullopt;
    return v;
}

std::optional<long long> truncated_integer(const Json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
        return static_cast<long long>(u);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || std::fabs(d) >= 9e18) return std::nullopt;
        return static_cast<long long>(std::trunc(d));
    }
    if (v.is_string()) return parse_int(v.get<std::string>());
    return std::nullopt;
}

std::optional<long long> whole_number(const Json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
        return static_cast<long long>(u);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9e15) return static_cast<long long>(d);
        return std::nullopt;
    }
    if (v.is_string()) return numbers::parse_int(v.get<std::string>());
    return std::nullopt;
}

}  // namespace numbers
