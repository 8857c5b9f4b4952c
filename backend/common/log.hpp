#pragma once
#include <string_view>

// The few log lines the product writes, each to standard error in one write, so lines from
// concurrent requests never interleave mid-line. Never pass record data or tokens.
namespace log_lines {

void error(std::string_view text);
void warning(std::string_view text);

}  // namespace log_lines
