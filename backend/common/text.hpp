#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// Small text helpers shared by services and tools.
namespace text {

// `s` without leading and trailing ASCII white space.
std::string trim(std::string_view s);

// Characters (code points) of UTF-8 text, counting lead bytes.
std::size_t char_count(std::string_view s);

// The first `n` characters of UTF-8 text, never splitting one.
std::string cut_chars(std::string_view s, std::size_t n);

}  // namespace text
