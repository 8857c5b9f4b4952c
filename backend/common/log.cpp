#include "common/log.hpp"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace log_lines {

namespace {

void write_line(std::string_view text) {
    std::string line(text);
    // One line per entry: a message that carries a newline would read as two entries.
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    line += '\n';
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void error(std::string_view text) { write_line(text); }
void warning(std::string_view text) { write_line(text); }

}  // namespace log_lines
