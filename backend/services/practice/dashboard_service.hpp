#pragma once
#include <array>
#include <string>
#include <string_view>

#include "common/json.hpp"

// The home page: greeting, counts, today's queue, what needs attention, the next appointment,
// the newest clients and plans, the client-growth chart, and the search box. Everything is
// read with a fixed number of aggregate or limited queries; no table is loaded whole. "Now"
// and "today" are clock_util's local values.
namespace dashboard_service {

struct GrowthPeriod {
    std::string_view key;
    std::string_view label;
    bool weekly;  // week buckets, else calendar months
    int buckets;
};
// 8w (8 weeks), 3m, 6m, 1y (12 months).
extern const std::array<GrowthPeriod, 4> GROWTH_PERIODS;

inline constexpr int QUEUE_PREVIEW = 5;
inline constexpr int ATTENTION_PREVIEW = 3;

// "Good morning" before 12:00, "Good afternoon" before 17:00, else "Good evening", for a
// local date-time "YYYY-MM-DD HH:MM:SS".
std::string greeting_for(std::string_view now);

// The whole context of dashboard.html (see the keys in the page): counts, queue, due list,
// needs-attention, next appointment, newest clients, recent plans and the 8-week growth.
Json build_context();

// Clients, plans and foods matching the query: {clients, plans, foods}, each a list of
// {id, name, meta} (foods also food_type). The query is matched literally (%, _ and \ match
// themselves); under 2 characters after collapsing white space all lists are empty. `limit`
// is clamped to 1..20; anything but a whole number gives 5.
Json global_search(std::string_view query, const Json& limit = 5);

// {period, label, total, buckets: [{label, title, count}] oldest first}. With `clients` (a
// list of client maps) their created_at values are counted instead of the database; an empty
// `today` means today. Throws ValidationError("Invalid growth period") for an unknown key.
Json client_growth(std::string_view period = "8w", const Json& clients = nullptr, std::string_view today = "");

}  // namespace dashboard_service
