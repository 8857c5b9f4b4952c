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

// ASCII white-space runs as one space, with none at either end ("  a \t b\n" reads "a b").
std::string collapse_ws(std::string_view s);

// A person's name as every page shows it: each blank-separated word with an upper-case first
// ASCII letter and lower-case ASCII letters after it ("priya SHARMA" reads "Priya Sharma"),
// trimmed; letters of other scripts are left as typed.
std::string name_case(std::string_view s);

}  // namespace text
