// Portion texts as printed on a client's pages.
#include <cctype>
#include <regex>
#include <string>

#include "common/numbers.hpp"
#include "services/plans/plans_service.hpp"

namespace plans_service {

namespace {

// "2 serving" reads as a slip on a client's page: English measure words after a count other
// than one take their plural. Indian measure names ("katori", "roti") are left as the
// dietitian's kitchen says them.
std::string pluralised(const std::string& text) {
    static const std::regex counted(
        R"(^([0-9]+(?:\.[0-9]+)?) (serving|cup|glass|piece|slice|bowl|plate|spoon|teaspoon|tablespoon|handful|mug|scoop|tumbler)\b)",
        std::regex::icase);
    std::smatch m;
    if (!std::regex_search(text, m, counted)) return text;
    const auto n = numbers::parse_double(m.str(1));
    if (!n || *n <= 1) return text;
    const std::string word = m.str(2);
    const char last = static_cast<char>(std::tolower(static_cast<unsigned char>(word.back())));
    const std::string plural = word + (last == 's' ? "es" : "s");
    return m.str(1) + " " + plural + m.suffix().str();
}

}  // namespace

std::string printed_portion(std::string_view portion) {
    static const std::regex weight(R"(^(.*\S) \((~?[0-9][0-9.,]* ?(g|ml))\)$)");
    const std::string text = pluralised(std::string(portion));
    std::smatch m;
    if (!std::regex_match(text, m, weight)) return text;
    return m.str(1) + ", " + m.str(2);
}

}  // namespace plans_service
