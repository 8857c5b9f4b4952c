#include "common/text.hpp"

#include <cctype>

namespace text {

namespace {
constexpr std::string_view WHITESPACE = " \t\n\r\f\v";
bool is_lead_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }
}  // namespace

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(WHITESPACE);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(WHITESPACE);
    return std::string(s.substr(b, e - b + 1));
}

std::size_t char_count(std::string_view s) {
    std::size_t count = 0;
    for (const char c : s)
        if (is_lead_byte(c)) ++count;
    return count;
}

std::string cut_chars(std::string_view s, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (is_lead_byte(s[i])) {
            if (count == n) return std::string(s.substr(0, i));
            ++count;
        }
    }
    return std::string(s);
}

std::string collapse_ws(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending_space = false;
    for (const char c : s) {
        if (WHITESPACE.find(c) != std::string_view::npos) {
            pending_space = !out.empty();
        } else {
            if (pending_space) out += ' ';
            pending_space = false;
            out += c;
        }
    }
    return out;
}

std::string name_case(std::string_view s) {
    std::string out = trim(s);
    bool start = true;
    for (char& c : out) {
        if (WHITESPACE.find(c) != std::string_view::npos) {
            start = true;
            continue;
        }
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
        start = false;
    }
    return out;
}

}  // namespace text
