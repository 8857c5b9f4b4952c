#include "common/clock.hpp"

#include <cctype>
#include <ctime>
#include <mutex>
#include <stdexcept>

namespace clock_util {

namespace {

std::mutex fixed_mutex;
std::optional<std::string> fixed_now;

std::string local_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Checks the shape only: digits where digits belong, separators where they belong.
bool shaped_like(const std::string& text, const char* pattern) {
    const std::string p = pattern;
    if (text.size() != p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (p[i] == '9' ? !digit : text[i] != p[i]) return false;
    }
    return true;
}

}  // namespace

std::string now() {
    {
        std::lock_guard lock(fixed_mutex);
        if (fixed_now) return *fixed_now;
    }
    return local_now();
}

std::string today() { return now().substr(0, 10); }

void set_fixed_now(std::optional<std::string> value) {
    if (value) {
        if (shaped_like(*value, "9999-99-99")) {
            *value += " 00:00:00";
        } else if (!shaped_like(*value, "9999-99-99 99:99:99")) {
            throw std::invalid_argument("fixed clock needs YYYY-MM-DD or YYYY-MM-DD HH:MM:SS");
        }
    }
    std::lock_guard lock(fixed_mutex);
    fixed_now = std::move(value);
}

}  // namespace clock_util
