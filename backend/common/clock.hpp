#pragma once
#include <optional>
#include <string>

// "Today" and "now" in the computer's local time, as the text forms stored everywhere.
// Named clock_util so it never collides with the C library's clock().
namespace clock_util {

// The local date, "YYYY-MM-DD".
std::string today();

// The local date-time, "YYYY-MM-DD HH:MM:SS".
std::string now();

// Fixes the clock for the whole process (tests): a "YYYY-MM-DD HH:MM:SS" value, or a bare
// "YYYY-MM-DD" meaning midnight of that day; nullopt returns to the real clock. Throws
// std::invalid_argument for any other text.
void set_fixed_now(std::optional<std::string> value);

}  // namespace clock_util
