#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json.hpp"

// A client's weigh-ins: date, optional weight and circumferences, free-text measurements and
// a note. They share client_progress with the client issues (entry_kind tells them apart;
// a weigh-in has entry_kind null or "measurement").
namespace progress_service {

// Adds a weigh-in from form fields date, weight_kg, waist_cm, hip_cm, muac_cm, measurements
// and notes; returns its id. With update_client_weight, a non-zero weight becomes the
// client's current weight unless the client has a weigh-in with a weight dated after it.
// A client without a baseline gets one first, from its own current measurements. Throws
// ValidationError with the user message ("Client not found." for an unknown client);
// nothing is written then.
long long add_progress(long long client_id, const Json& form, bool update_client_weight = false);

// The client's weigh-ins, newest first (date, then id, descending), each row plus whr (waist
// / hip, 2 decimals, or null) and change (this weight minus the next older weigh-in's, 1
// decimal, or null).
Json list_progress(long long client_id);

// {rows, date}: rows are Weight, Waist, Hip, MUAC and Waist-to-hip ratio, each {label, unit,
// initial, latest, date, change}. A row's initial is the client's baseline value, or the
// oldest weigh-in's when that weigh-in is dated before the baseline; date is the earliest date
// an initial value comes from (the baseline_date when there is none). Throws
// NotFoundError when the client does not exist.
Json measurement_summary(long long client_id);

// {start, current, change, count} over the weigh-ins that have a weight, or null when none.
Json progress_summary(long long client_id);

// Deletes the entry only when it is a weigh-in of this client; returns whether it did.
bool delete_progress(long long entry_id, long long client_id);

// A client's follow-up as of today. kind is "today" or "overdue" for the client's earliest
// open appointment of the last 30 days up to today (the client then needs follow-up), else
// "next" for its soonest open upcoming one. date reads like "05 Sep 2026"; label is the
// appointment type's label or "Appointment".
struct FollowUp {
    std::string_view kind;
    std::string date;
    std::string label;
    bool needs_follow_up() const { return kind != "next"; }
};

// Client id -> its FollowUp; clients with neither kind of appointment are absent (kind
// "none"). Two slim reads, however many clients and appointments there are.
std::unordered_map<long long, FollowUp> follow_up_statuses();
// The same for these clients only (a page of the client list).
std::unordered_map<long long, FollowUp> follow_up_statuses(std::span<const long long> clients);

// The status map a page shows: {kind, date, label, needs_follow_up}.
Json follow_up_json(const FollowUp& status);

// The status map of a client absent from follow_up_statuses(): {kind "none", needs_follow_up false}.
Json no_follow_up();

}  // namespace progress_service
