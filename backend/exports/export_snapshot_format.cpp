#include <cctype>
#include <chrono>
#include <cstdio>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "exports/export_snapshot.hpp"

// The text forms of dates, times and day headings that the snapshot and the layouts share.
namespace export_snapshot {

namespace {

constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* EM_DASH_SEP = " \u2014 ";

}  // namespace

std::optional<std::chrono::sys_days> parse_iso_date(std::string_view s) {
    if (s.size() < 10) return std::nullopt;
    s = s.substr(0, 10);
    for (std::size_t i = 0; i < 10; ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
        if ((i == 4 || i == 7) ? s[i] != '-' : !digit) return std::nullopt;
    }
    const int y = std::stoi(std::string(s.substr(0, 4)));
    const unsigned m = static_cast<unsigned>(std::stoi(std::string(s.substr(5, 2))));
    const unsigned d = static_cast<unsigned>(std::stoi(std::string(s.substr(8, 2))));
    const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
    if (!ymd.ok()) return std::nullopt;
    return std::chrono::sys_days{ymd};
}

std::string iso_date(std::chrono::sys_days day) {
    const std::chrono::year_month_day ymd{day};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

std::string display_date(std::chrono::sys_days day) {
    const std::chrono::year_month_day ymd{day};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u %s %04d", static_cast<unsigned>(ymd.day()),
                  MONTHS[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()));
    return buf;
}

std::optional<std::string> date_display(const std::string& iso_date) {
    auto d = parse_iso_date(iso_date);
    if (!d || iso_date.size() != 10) return std::nullopt;
    return display_date(*d);
}

std::optional<std::pair<std::string, std::string>> clean_time(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string t = text::trim(value.get_ref<const std::string&>());
    const auto colon = t.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto h = numbers::parse_int(t.substr(0, colon));
    const auto m = numbers::parse_int(t.substr(colon + 1));
    if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
    char hhmm[8], shown[16];
    std::snprintf(hhmm, sizeof hhmm, "%02lld:%02lld", *h, *m);
    std::snprintf(shown, sizeof shown, "%lld:%02lld %s", *h % 12 == 0 ? 12 : *h % 12, *m, *h < 12 ? "AM" : "PM");
    return std::pair{std::string(hhmm), std::string(shown)};
}

std::string day_heading(const std::string& mode, int number, const std::string& label,
                        const std::optional<std::string>& date) {
    const std::string day = "Day " + std::to_string(number);
    if (mode == "label_only") return label;
    if (mode == "number_only") return day;
    if (mode == "number_date") return date ? day + EM_DASH_SEP + *date : day;
    if (mode == "label_date") return date ? label + EM_DASH_SEP + *date : label;
    return day + EM_DASH_SEP + label;
}

}  // namespace export_snapshot
