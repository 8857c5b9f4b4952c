#pragma once
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

// Appointments are the one source of truth for everything scheduled (consultations,
// follow-ups, check-ins, plan reviews). Outside this module an appointment only ever appears
// as an event map:
//   {id, client_id, date, time, type, note, client_name, time_label, label, status, status_label}
// client_name is "General" for an appointment without a client (or with an empty name);
// status is the stored status when it is one of the four keys, otherwise "scheduled".
//
// Forms are Json objects from field name to text. Every refusal throws ValidationError with
// the user-facing message and writes nothing. "Today" is clock_util::today().
namespace appointments_service {

using Option = std::pair<std::string_view, std::string_view>;  // (key, label)

extern const std::array<Option, 4> EVENT_TYPES;  // consultation, follow-up, check-in, plan-review
extern const std::array<Option, 4> STATUSES;     // scheduled, completed, no_show, cancelled
inline constexpr int NOTE_MAX = 1000;

// The label of a type key, or the key with each word capitalised when it is not one of ours.
std::string type_label(std::string_view type);
// The label of a status key, or "Scheduled" for anything that is not one of the four keys.
std::string status_label(std::string_view status);

// EVENT_TYPES / STATUSES as [{key, label}], for templates.
Json event_types_json();
Json statuses_json();

// "14:30" -> "2:30 PM", "00:05" -> "12:05 AM". Text that is not H:MM/HH:MM with a valid hour
// and minute comes back unchanged (trimmed shape check only); null gives "".
std::string fmt_time(const Json& value);

// Adds an appointment from form fields client_id, date, time, type, note with status
// scheduled and returns its id. Throws ValidationError (past or invalid date, bad time, note
// over NOTE_MAX, missing or unknown client).
long long add_appointment(const Json& form);

// The event map of one appointment, or null when there is none.
Json get_appointment(long long appt_id);

// Reschedules/edits date, time, type and note (client and status never change) and returns the
// updated event map. An unchanged date may stay in the past. Throws ValidationError, including
// "This appointment no longer exists." for an unknown id.
Json update_appointment(long long appt_id, const Json& form);

// Sets one of the four status keys and returns the updated event map. Throws ValidationError
// for an unknown status, an unknown id, or completed/no_show on a date after today.
Json set_status(long long appt_id, const std::string& status);

// True when a row was deleted; false for an unknown id.
bool delete_appointment(long long appt_id);

// {date: [event maps]} for every appointment of any status with start <= date <= end, dates
// as YYYY-MM-DD; days without appointments are absent. One query.
Json range_events(const std::string& start, const std::string& end);

// range_events over the whole calendar month.
Json month_events(int year, int month);

// {total, open_past} for month_first <= date <= month_last, counted in one aggregate query:
// total = appointments not cancelled; open_past = those shown as scheduled (stored null,
// "scheduled" or an unknown status) dated before `today` (empty = today).
Json month_summary(const std::string& month_first, const std::string& month_last, const std::string& today = "");

// [{id, name, phone}] of every client, newest first (the order of clients_service::list_clients
// without a search), for the appointment form's client chooser.
Json client_choices();

// Clients whose name or phone contains `search` (ASCII case-insensitive), by name, at most
// `limit`: the chooser's search once a practice has more clients than it holds.
Json find_client_choices(const std::string& search, int limit);

// How many clients the month calendar's chooser holds.
inline constexpr int CHOOSER_CLIENTS = 100;

// Everything the month calendar reads, through one connection: {events: range_events(grid_first,
// grid_last), summary: month_summary(month_first, month_last, today), clients: the first
// CHOOSER_CLIENTS of client_choices(), clients_more: whether there are others}.
Json calendar_data(const std::string& grid_first, const std::string& grid_last, const std::string& month_first,
                   const std::string& month_last, const std::string& today = "");

// The client's event maps of any status in list order; with upcoming_only, only those dated
// today or later. An unknown client gives [].
Json for_client(long long client_id, bool upcoming_only = true);

// {"<client id>": event map} of each client's soonest open appointment dated `today` or later
// (keys are the client id as text, since Json object keys are strings). Appointments without a
// client are left out.
Json next_upcoming_by_client(const std::string& today = "");

// One open appointment as a per-client summary needs it: no event map is built.
struct OpenSlot {
    long long client_id = 0;
    std::string date;  // as stored ("" when not text)
    std::string type;  // as stored ("" when not text); type_label() reads it
    bool due = false;  // dated up to the `due_until` of first_open_per_client
};

// Each client's first open appointment in list order dated `from` or later, in list order;
// appointments without a client are left out. One query. A client's slot is the one due()
// lists first for it when the slot is due (from = today - overdue_days, due_until = today),
// and otherwise the one next_upcoming_by_client() gives when dated today or later.
// With `only`, just those clients are read (through the client index), for a page of them.
std::vector<OpenSlot> first_open_per_client(const std::string& from, const std::string& due_until,
                                            std::span<const long long> only = {});

// Open appointments dated from today - overdue_days up to today inclusive, in list order, each
// event map plus overdue (date before today) and days_overdue. An empty `today` means the
// real today.
Json due(const std::string& today = "", int overdue_days = 30);

// Whole days from `today` to the date in the first 10 characters of `date` (negative in the
// past), or null when unreadable. For the client page's days_away; an empty today = today.
Json days_away(const std::string& date, const std::string& today = "");
// "" (null), "Today", "Tomorrow", "In N days", "Yesterday", "N days ago" for a days_away value.
std::string when_label(const Json& days_away);

// Creates a follow-up appointment (no time, note "Imported from client record") for every
// distinct (client, next_followup) of client_progress that has none yet; returns how many.
// Running it again adds nothing.
int import_legacy_followups();

// The maintenance command: runs the import on the configured database, prints
// "Imported legacy follow-ups: N" and returns the process exit code (0, or 1 on failure).
int import_followups_command();

}  // namespace appointments_service
