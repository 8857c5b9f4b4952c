#include "nutrition/servable.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string>

#include "common/numbers.hpp"

namespace servable {

namespace {

constexpr std::array<std::string_view, 48> WHOLE = {
    "roti",   "chapati", "chapathi", "phulka",  "paratha", "parantha", "thepla",   "bhakri", "puri",    "poori",
    "idli",   "dosa",    "uttapam",  "appam",   "chilla",  "cheela",   "vada",     "egg",    "omelette", "slice",
    "piece",  "triangle", "ladoo",   "laddu",   "burfi",   "barfi",    "biscuit",  "cookie", "khakhra", "samosa",
    "kachori", "pakora", "cutlet",   "patty",   "patties", "kabab",    "kebab",    "kofta",  "roll",    "sandwich",
    "pancake", "pastry", "tart",     "fillet",  "momo",    "fruit",    "banana",   "apple"};

constexpr double SMALLEST_GRAMS_STEP = 5;

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// True when `word` (or its plural in -s or -es) stands as a word of `text` (lower case).
bool has_word(const std::string& text, std::string_view word) {
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        if (at > 0 && is_word_char(text[at - 1])) continue;
        std::size_t end = at + word.size();
        if (end < text.size() && text[end] == 'e' && end + 1 < text.size() && text[end + 1] == 's') end += 2;
        else if (end < text.size() && text[end] == 's') end += 1;
        if (end < text.size() && is_word_char(text[end])) continue;
        return true;
    }
    return false;
}

double to_step(double value, Step s) {
    const double steps = numbers::round_half_even(value / s.step, 0);
    return std::max(s.smallest, steps * s.step);
}

std::string without_parentheses(std::string_view s) {
    std::string out;
    int depth = 0;
    for (const char c : s) {
        if (c == '(') ++depth;
        else if (c == ')' && depth > 0) --depth;
        else if (depth == 0) out += c;
    }
    // Runs of spaces as one, none at either end.
    std::string collapsed;
    for (const char c : out) {
        const bool space = std::isspace(static_cast<unsigned char>(c)) != 0;
        if (space && (collapsed.empty() || collapsed.back() == ' ')) continue;
        collapsed += space ? ' ' : c;
    }
    while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
    return collapsed;
}

bool is_weight_unit(const std::string& word) {
    return word == "g" || word == "gm" || word == "gms" || word == "gram" || word == "grams" || word == "ml" || word == "kg";
}

}  // namespace

Step step_for_measure(std::string_view label) {
    const std::string text = lower(label);
    for (const auto word : WHOLE)
        if (has_word(text, word)) return {1, 1};
    return {0.5, 0.5};
}

double round_to_step(Step s, double quantity, double grams_each) {
    if (grams_each > 0 && s.step * grams_each < SMALLEST_GRAMS_STEP) return round_grams(quantity * grams_each) / grams_each;
    return to_step(quantity, s);
}

double round_measure(std::string_view label, double quantity, double grams_each) {
    return round_to_step(step_for_measure(label), quantity, grams_each);
}

double round_grams(double grams) { return to_step(grams, {SMALLEST_GRAMS_STEP, SMALLEST_GRAMS_STEP}); }

std::optional<ServingMeasure> serving_measure(std::string_view serving_desc) {
    const std::string desc = without_parentheses(serving_desc);
    if (desc.empty()) return ServingMeasure{"1 serving", 1};
    // "2 idli", "1/2 cup" and "1.5 katori" name a count and its measure; a text without a
    // leading number is one of itself ("Medium bowl").
    std::size_t end = 0;
    while (end < desc.size() && (std::isdigit(static_cast<unsigned char>(desc[end])) || desc[end] == '.' || desc[end] == '/')) ++end;
    const std::string rest = end < desc.size() && desc[end] == ' ' ? desc.substr(end + 1) : std::string();
    if (end == 0 || rest.empty()) return ServingMeasure{"1 " + desc, 1};
    const std::string number = desc.substr(0, end);
    double count = 0;
    if (const auto slash = number.find('/'); slash != std::string::npos) {
        double a = 0, b = 0;
        const auto ra = std::from_chars(number.data(), number.data() + slash, a);
        const auto rb = std::from_chars(number.data() + slash + 1, number.data() + number.size(), b);
        if (ra.ec == std::errc() && rb.ec == std::errc() && b > 0) count = a / b;
    } else {
        std::from_chars(number.data(), number.data() + number.size(), count);
    }
    const std::string first_word = lower(rest.substr(0, rest.find(' ')));
    if (is_weight_unit(first_word)) return std::nullopt;
    if (!(count > 0) || count > 24) return ServingMeasure{"1 " + rest, 1};
    return ServingMeasure{"1 " + rest, count};
}

double round_servings(std::string_view serving_desc, double serving_grams, double servings) {
    const auto m = serving_measure(serving_desc);
    if (!m) {
        if (serving_grams > 0) return round_grams(servings * serving_grams) / serving_grams;
        return to_step(servings, {0.5, 0.5});
    }
    const double each = serving_grams > 0 ? serving_grams / m->count : 0;
    return round_measure(m->label, servings * m->count, each) / m->count;
}

}  // namespace servable
