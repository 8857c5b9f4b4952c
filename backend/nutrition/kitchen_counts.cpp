#include "nutrition/kitchen_counts.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <initializer_list>

namespace kitchen_counts {

namespace {

struct Row {
    std::initializer_list<std::string_view> names;  // the catalog's name first, then common names
    CountMeasure measure;
};

// Weights per piece from the INDB unit table (Units.csv); the names are those the catalog's
// recipe lines carry. Foods whose table entry is a spoon measure (cloves, cardamom) or a
// whole that no line weighs out (a coconut) are left to grams.
const std::array<Row, 18>& rows() {
    static const std::array<Row, 18> table{{
        {{"chillies, green - all varieties", "green chilli", "green chillies", "green chili", "green chilies"},
         {"green chilli", "green chillies", 3.33}},
        {{"chillies, red", "dry red chilli", "dry red chillies", "dried red chillies"}, {"dry red chilli", "dry red chillies", 3.33}},
        {{"garlic, small clove", "garlic", "garlic clove", "garlic cloves"}, {"garlic clove", "garlic cloves", 0.625}},
        {{"egg, poultry, whole, raw", "egg", "eggs"}, {"egg", "eggs", 50}},
        {{"egg, poultry, white, raw", "egg white", "egg whites"}, {"egg white", "egg whites", 34}},
        {{"egg, poultry, yolk, raw", "egg yolk", "egg yolks"}, {"egg yolk", "egg yolks", 16}},
        {{"lemons, flesh only, raw, weighed with peel and pips", "lemon", "lemons"}, {"lemon", "lemons", 30}},
        {{"bay leaf, dried", "bay leaf", "bay leaves"}, {"bay leaf", "bay leaves", 0.4}},
        {{"star anise"}, {"star anise", "star anise", 2}},
        {{"onion, big", "onion", "onions"}, {"medium onion", "medium onions", 60}},
        {{"tomato, ripe, hybrid", "tomato", "tomatoes"}, {"medium tomato", "medium tomatoes", 50}},
        {{"potato, brown skin, big", "potato", "potatoes"}, {"medium potato", "medium potatoes", 70}},
        {{"bread, white, average", "bread", "white bread"}, {"slice of bread", "slices of bread", 30}},
        {{"bread, brown, average", "brown bread"}, {"slice of brown bread", "slices of brown bread", 30}},
        {{"almond", "almonds"}, {"almond", "almonds", 1.11}},
        {{"cashew nut", "cashew", "cashews", "cashew nuts"}, {"cashew", "cashews", 1.67}},
        {{"spring onions, bulbs and tops, raw", "spring onion", "spring onions"}, {"spring onion", "spring onions", 30}},
        {{"dates, dry, pale brown", "dates", "date"}, {"date", "dates", 9}},
    }};
    return table;
}

std::string key_of(std::string_view s) {
    std::size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    std::string out;
    out.reserve(b - a);
    for (std::size_t i = a; i < b; ++i) out += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    return out;
}

}  // namespace

std::optional<CountMeasure> measure_for(std::string_view item) {
    const std::string key = key_of(item);
    for (const auto& row : rows())
        for (const auto name : row.names)
            if (name == key) return row.measure;
    return std::nullopt;
}

std::optional<std::string> counted(std::string_view item, double grams) {
    const auto m = measure_for(item);
    if (!m || !(grams > 0) || !std::isfinite(grams)) return std::nullopt;
    const double n = grams / m->grams_each;
    if (n < 1.0 / 3.0 || n > 12.5) return std::nullopt;
    const double whole = std::round(n);
    if (whole >= 1 && std::fabs(n - whole) <= 1.0 / 6.0) {
        const auto w = static_cast<long long>(whole);
        return std::to_string(w) + " " + std::string(w == 1 ? m->singular : m->plural);
    }
    if (n < 0.75) return "1/2 " + std::string(m->singular);
    const auto low = std::max(1LL, static_cast<long long>(std::floor(n)));
    const long long high = static_cast<long long>(std::ceil(n));
    if (low == high) return std::to_string(low) + " " + std::string(low == 1 ? m->singular : m->plural);
    return std::to_string(low) + "\u2013" + std::to_string(high) + " " + std::string(m->plural);
}

}  // namespace kitchen_counts
