#include "nutrition/nutrient_values.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include "common/numbers.hpp"

namespace nutrient_values {

Value rounded(Value value, int digits) {
    if (!value) return std::nullopt;
    return numbers::round_half_even(*value, digits);
}

Value scaled(Value value, double factor) {
    if (factor == 0.0) return 0.0;
    if (!value) return std::nullopt;
    return *value * factor;
}

Value added(Value left, Value right) {
    if (!left || !right) return std::nullopt;
    return *left + *right;
}

// to_chars writes exactly what printf would (correctly rounded, ties to even), without
// printf's cost; these run for every number on a page.
static std::string fixed_text(double x, int decimals) {
    char buf[400];
    const auto end = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals).ptr;
    return std::string(buf, end);
}

std::string display(Value value, int digits) {
    if (!value || !std::isfinite(*value)) return "—";
    if (digits <= 0) {
        const std::string s = fixed_text(numbers::round_half_even(*value, 0), 0);
        return s == "-0" ? "0" : s;
    }
    // The shortest text that reads back as the rounded number.
    const double r = numbers::round_half_even(*value, digits);
    char buf[400];
    const auto end = std::to_chars(buf, buf + sizeof buf, r == 0.0 ? 0.0 : r, std::chars_format::fixed).ptr;
    std::string s(buf, end);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

Value meal_sum(const Json& items, const std::string& key) {
    if (!items.is_array()) return std::nullopt;
    Value total = 0.0;
    for (const auto& item : items) {
        Value v;
        if (item.is_object()) {
            const auto nutrition = item.find("nutrition");
            if (nutrition != item.end() && nutrition->is_object()) {
                const auto it = nutrition->find(key);
                if (it != nutrition->end()) v = from_json(*it);
            }
        }
        total = added(total, v);
        if (!total) return std::nullopt;
    }
    return total;
}

Value from_json(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    const double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

Json to_json(Value value) {
    if (!value) return nullptr;
    return *value;
}

static std::string json_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string num(const Json& value) {
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return "";
    std::optional<double> d;
    if (value.is_number()) d = value.get<double>();
    else if (value.is_boolean()) d = value.get<bool>() ? 1.0 : 0.0;
    else if (value.is_string()) d = numbers::parse_double(value.get_ref<const std::string&>());
    if (!d || !std::isfinite(*d)) return json_text(value);
    std::string s = fixed_text(*d, 2);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s == "-0" ? "0" : s;
}

namespace {

bool read_digits(std::string_view s, std::size_t& i, std::size_t min, std::size_t max, int& out) {
    std::size_t n = 0;
    out = 0;
    while (i < s.size() && n < max && s[i] >= '0' && s[i] <= '9') {
        out = out * 10 + (s[i] - '0');
        ++i;
        ++n;
    }
    return n >= min;
}

int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::string nice_date(const Json& value) {
    if (value.is_null()) return "";
    std::string dumped;
    const std::string& text = value.is_string() ? value.get_ref<const std::string&>() : (dumped = json_text(value));
    if (text.empty()) return "";
    const std::string_view head = std::string_view(text).substr(0, 10);
    std::size_t i = 0;
    int year = 0, month = 0, day = 0;
    const bool ok = read_digits(head, i, 4, 4, year) && i < head.size() && head[i++] == '-' &&
                    read_digits(head, i, 1, 2, month) && i < head.size() && head[i++] == '-' &&
                    read_digits(head, i, 1, 2, day) && i == head.size();
    if (!ok || year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return text;
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[32];
    char* p = std::to_chars(buf, buf + 8, day).ptr;
    *p++ = ' ';
    for (const char* m = MONTHS[month - 1]; *m;) *p++ = *m++;
    *p++ = ' ';
    p = std::to_chars(p, buf + sizeof buf, year).ptr;
    return std::string(buf, p);
}

}  // namespace nutrient_values
