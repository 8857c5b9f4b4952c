#include "common/paging.hpp"

#include <atomic>
#include <charconv>
#include <cstdlib>

namespace paging {

namespace {

std::atomic<int> forced{0};

std::optional<long long> whole(const std::string& s) {
    long long v = 0;
    const auto* end = s.data() + s.size();
    const auto [p, ec] = std::from_chars(s.data(), end, v);
    if (s.empty() || ec != std::errc() || p != end) return std::nullopt;
    return v;
}

}  // namespace

int page_size() {
    if (const int f = forced.load(); f > 0) return f;
    static const int configured = [] {
        const char* v = std::getenv("QUORVINA_LIST_PAGE_SIZE");
        const auto n = v ? whole(v) : std::nullopt;
        return n && *n >= 5 && *n <= 5000 ? static_cast<int>(*n) : 50;
    }();
    return configured;
}

void set_page_size_for_testing(int rows) { forced.store(rows > 0 ? rows : 0); }

Cursor cursor_of(const std::string& after, const std::string& before) {
    Cursor c;
    c.after = whole(after);
    if (!c.after) c.before = whole(before);
    return c;
}

}  // namespace paging
