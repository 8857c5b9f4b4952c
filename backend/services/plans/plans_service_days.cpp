// A plan's day labels: the default names, what a label means as a day, and cleaning a stored list.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "services/plans/plans_service.hpp"
#include "services/plans/plans_service_internal.hpp"

namespace plans_service {

namespace {

constexpr std::string_view WEEK_SEPARATOR = " \u00B7 ";

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The weekday index of a three-letter or full English name, any case.
std::optional<int> weekday_index(std::string_view word) {
    const std::string w = lower_ascii(word);
    for (int i = 0; i < 7; ++i) {
        const std::string full = lower_ascii(WEEKDAYS[static_cast<std::size_t>(i)]);
        if (w == full || w == full.substr(0, 3)) return i;
    }
    return std::nullopt;
}

std::vector<std::string> split_words(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    for (const char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

// Which day a label names, so that "Mon", "monday" and "Monday" count as one day and
// "W2 Tue" as "Week 2 · Tuesday"; anything else is a custom label identified by its text.
std::string label_identity(std::string_view label) {
    const std::string clean = text::collapse_ws(label);
    if (auto idx = weekday_index(clean)) return "d:1:" + std::to_string(*idx);
    // "Â" is how a middle dot looks after a wrong decoding; both separate words here.
    const std::string spaced = replace_all(replace_all(clean, "\u00B7", " "), "\u00C2", " ");
    const auto words = split_words(spaced);
    if (words.size() >= 2) {
        const std::string first = lower_ascii(words[0]);
        std::optional<std::string> week_text;
        if (first == "week") week_text = words[1];
        else if (!first.empty() && first[0] == 'w') week_text = words[0].substr(1);
        long long week = 0;
        if (week_text) week = numbers::parse_int(*week_text).value_or(0);
        if (auto idx = weekday_index(words.back()); idx && week >= 2)
            return "d:" + std::to_string(week) + ":" + std::to_string(*idx);
    }
    return "c:" + lower_ascii(clean);
}

}  // namespace

std::optional<int> label_weekday(std::string_view label) {
    const std::string id = label_identity(label);
    if (id.rfind("d:", 0) != 0) return std::nullopt;
    return id.back() - '0';
}

std::string day_label(int n) {
    const int i = std::max(n, 1) - 1;
    const std::string weekday(WEEKDAYS[static_cast<std::size_t>(i % 7)]);
    if (i < 7) return weekday;
    return "Week " + std::to_string(i / 7 + 1) + std::string(WEEK_SEPARATOR) + weekday;
}

Json day_labels_from_start(long long days, long long start_day) {
    if (days < 1 || days > MAX_PLAN_DAYS || start_day < 0 || start_day > 6)
        throw ValidationError("Invalid plan schedule.");
    Json out = Json::array();
    for (long long i = 0; i < days; ++i) {
        std::string label(WEEKDAYS[static_cast<std::size_t>((start_day + i) % 7)]);
        if (i >= 7) label = "Week " + std::to_string(i / 7 + 1) + std::string(WEEK_SEPARATOR) + label;
        out.push_back(std::move(label));
    }
    return out;
}

Json clean_day_labels(const Json& labels, int days) {
    if (!labels.is_array() || days < 1 || labels.size() != static_cast<std::size_t>(days)) return nullptr;
    std::vector<std::string> cleaned;
    for (const auto& v : labels) {
        if (!v.is_string()) return nullptr;
        std::string label = text::cut_chars(text::collapse_ws(v.get<std::string>()), 40);
        if (label.empty()) return nullptr;
        cleaned.push_back(std::move(label));
    }
    std::set<std::string> taken;
    Json out = Json::array();
    for (auto& label : cleaned) {
        std::string id = label_identity(label);
        if (taken.count(id)) {
            bool found = false;
            for (int n = 1; n <= MAX_PLAN_DAYS && !found; ++n) {
                std::string candidate = day_label(n);
                std::string cid = label_identity(candidate);
                if (!taken.count(cid)) {
                    label = std::move(candidate);
                    id = std::move(cid);
                    found = true;
                }
            }
            if (!found) return nullptr;
        }
        taken.insert(id);
        out.push_back(label);
    }
    return out;
}

Json day_labels(int days, const Json& day_labels_json) {
    Json parsed;
    if (day_labels_json.is_string()) {
        // Stored text may come from another device through the cloud: parsed defensively.
        parsed = parse_json(day_labels_json.get<std::string>());
    } else if (day_labels_json.is_array()) {
        parsed = day_labels_json;
    }
    if (!parsed.is_null()) {
        Json cleaned = clean_day_labels(parsed, days);
        if (cleaned.is_array()) return cleaned;
    }
    Json out = Json::array();
    for (int n = 1; n <= days; ++n) out.push_back(day_label(n));
    return out;
}

}  // namespace plans_service
