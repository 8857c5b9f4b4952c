#include "nutrition/servable.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "common/numbers.hpp"

namespace servable {

namespace {

constexpr std::array<std::string_view, 26> WHOLE = {
    "roti",  "chapati", "chapathi", "phulka", "paratha", "thepla", "bhakri", "puri",    "poori",
    "idli",  "dosa",    "uttapam",  "appam",  "chilla",  "cheela", "vada",   "egg",     "slice",
    "piece", "ladoo",   "laddu",    "biscuit", "khakhra", "fruit", "banana", "apple"};

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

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

}  // namespace

Step step_for_measure(std::string_view label) {
    std::string text(label);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto word : WHOLE)
        if (has_word(text, word)) return {1, 1};
    return {0.5, 0.5};
}

double round_measure(std::string_view label, double quantity) { return to_step(quantity, step_for_measure(label)); }

double round_grams(double grams) { return to_step(grams, {5, 5}); }

}  // namespace servable
