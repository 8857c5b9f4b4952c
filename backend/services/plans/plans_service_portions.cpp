// Portion texts of plan items: amounts, the household-measure text, the text of an item without one.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "services/plans/plans_service.hpp"
#include "services/plans/plans_service_internal.hpp"

namespace plans_service {

std::string format_amount(double x) {
    if (!std::isfinite(x)) return "0";
    if (std::floor(x) == x && std::fabs(x) < 1e15) return std::to_string(static_cast<long long>(x));
    // Two decimals, ties to even on the stored value, without a printf per portion text.
    const double r = numbers::round_half_even(x, 2);
    if (std::fabs(r) >= 1e13) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2f", x);
        std::string s = buf;
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
        return s;
    }
    long long k = std::llround(r * 100);
    std::string out = k < 0 ? "-" : "";
    if (k < 0) k = -k;
    out += std::to_string(k / 100);
    const int cents = static_cast<int>(k % 100);
    if (cents != 0) {
        out += '.';
        out += static_cast<char>('0' + cents / 10);
        if (cents % 10) out += static_cast<char>('0' + cents % 10);
    }
    return out == "-0" ? "0" : out;
}

namespace internal {

std::optional<double> number_of(const Json& v) {
    if (v.is_number()) {
        const double d = v.get<double>();
        if (std::isfinite(d)) return d;
    }
    return std::nullopt;
}

std::string string_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

}  // namespace internal

namespace {

using internal::number_of;
using internal::portion_text;
using internal::string_of;

// The text of a portion without a usable snapshot, from the servings alone.
// "(~27 g)" in a serving description is the weight of one serving; for two servings the text
// must say what is served, "(~54 g)".
std::string scaled_weight(const std::string& desc, double servings) {
    static const std::regex weight(R"(\((~?)([0-9]+(?:\.[0-9]+)?) ?(g|ml)\))");
    std::smatch m;
    if (!std::regex_search(desc, m, weight)) return desc;
    const auto grams = numbers::parse_double(m.str(2));
    if (!grams) return desc;
    return m.prefix().str() + "(" + m.str(1) + format_amount(*grams * servings) + " " + m.str(3) + ")" + m.suffix().str();
}

std::string legacy_text(double servings, const std::string& basis, const Json& serving_desc) {
    if (basis == "per_100g") return format_amount(servings * 100) + " g";
    std::string desc = text::collapse_ws(string_of(serving_desc));
    if (desc.empty()) desc = "serving";
    if (std::fabs(servings - 1.0) <= 1e-9 * std::max(std::fabs(servings), 1.0)) return desc;
    desc = scaled_weight(desc, servings);
    // "2 idli" for 2 servings is "4 idli", not "2 2 idli".
    std::size_t i = 0;
    while (i < desc.size() && desc[i] >= '0' && desc[i] <= '9') ++i;
    std::size_t j = i;
    if (i > 0 && j < desc.size() && desc[j] == '.') {
        ++j;
        std::size_t k = j;
        while (k < desc.size() && desc[k] >= '0' && desc[k] <= '9') ++k;
        j = k > j ? k : i;
    }
    if (i > 0 && j < desc.size() && desc[j] == ' ' && j + 1 < desc.size()) {
        if (auto n = numbers::parse_double(desc.substr(0, j)))
            return format_amount(servings * *n) + " " + desc.substr(j + 1);
    }
    return format_amount(servings) + " " + desc;
}

std::string remove_parenthesised(const std::string& s) {
    std::string out;
    int depth = 0;
    for (const char c : s) {
        if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (depth == 0) {
            out += c;
        }
    }
    return out;
}

}  // namespace

namespace internal {

std::string repaired_label(const std::string& label, const std::string& basis, const Json& measure_grams,
                           const Json& serving_grams, const Json& serving_desc) {
    if (basis == "per_100g" || label.empty()) return label;
    const auto grams = number_of(measure_grams);
    const auto sg = number_of(serving_grams);
    if (!grams || !sg || *sg == 0) return label;
    if (std::fabs(*grams - *sg) > 0.01) return label;
    const std::string desc = remove_parenthesised(string_of(serving_desc));
    std::string unit = text::trim(desc);
    std::size_t k = 0;
    while (k < unit.size() && ((unit[k] >= '0' && unit[k] <= '9') || unit[k] == '.' || unit[k] == '/' || unit[k] == ' ' ||
                               unit[k] == '\t' || unit[k] == '\n' || unit[k] == '\r'))
        ++k;
    unit = text::trim(unit.substr(k));
    if (unit.empty()) unit = "serving";
    std::string correct = text::collapse_ws(desc);
    if (correct.empty()) correct = "1 serving";
    if (!(correct[0] >= '0' && correct[0] <= '9')) correct = "1 " + correct;
    if (label == "1 " + unit && correct != label) return correct;
    return label;
}

// The portion text from plain values, so reading a plan builds no intermediate maps.
std::string portion_text(double servings, const std::string& basis, const Json& serving_desc, const std::string& label,
                         std::optional<double> quantity, std::optional<double> grams, const std::string& unit,
                         std::optional<double> total) {
    if (label.empty() || !quantity || !grams || (unit != "g" && unit != "ml"))
        return legacy_text(servings, basis, serving_desc);
    const std::string q = format_amount(*quantity);
    const std::string t = format_amount(total ? *total : *quantity * *grams);
    if (label == "Custom grams") return t + " " + unit;
    std::string amount;
    if (*quantity == 1) amount = label;
    else if (label.size() >= 2 && label[0] == '1' && label[1] == ' ') amount = q + " " + label.substr(2);
    else amount = q + " \u00D7 " + label;
    return amount + " (" + t + " " + unit + ")";
}

}  // namespace internal

std::string portion_display(const Json& item) {
    double servings = number_of(item.value("servings", Json())).value_or(1.0);
    if (servings == 0) servings = 1;
    return portion_text(servings, string_of(item.value("nutrition_basis", Json())), item.value("serving_desc", Json()),
                        string_of(item.value("measure_label", Json())), number_of(item.value("measure_quantity", Json())),
                        number_of(item.value("measure_grams", Json())), string_of(item.value("measure_unit", Json())),
                        number_of(item.value("total_grams", Json())));
}

}  // namespace plans_service
