#include "services/clients/client_issues_service.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "common/form_values.hpp"

namespace client_issues_service {

namespace {

bool valid_status(const std::string& s) { return s == "open" || s == "resolved"; }

}  // namespace

Json prepare(const Json& form) {
    const std::string date = form_values::trim(form_values::text(form, "date").value_or(""));
    if (!form_values::is_iso_date(date)) throw ValidationError("Enter a valid reported date.");
    if (date > clock_util::today()) throw ValidationError("Reported date cannot be in the future.");
    if (date < "1900-01-01") throw ValidationError("Reported date cannot be before 1900.");
    const std::string title = form_values::trim(form_values::text(form, "issue_title").value_or(""));
    const std::string notes = form_values::trim(form_values::text(form, "notes").value_or(""));
    const std::string action = form_values::trim(form_values::text(form, "issue_action").value_or(""));
    if (title.empty() || form_values::char_count(title) > TITLE_MAX_CHARS)
        throw ValidationError("Issue title must contain 1–160 characters.");
    if (form_values::char_count(notes) > TEXT_MAX_CHARS)
        throw ValidationError("Details must contain at most 4000 characters.");
    if (form_values::char_count(action) > TEXT_MAX_CHARS)
        throw ValidationError("Dietitian action must contain at most 4000 characters.");
    std::string status = form_values::trim(form_values::text(form, "issue_status").value_or(""));
    if (status.empty()) status = "open";
    if (!valid_status(status)) throw ValidationError("Choose Open or Resolved.");
    Json out = Json::object();
    out["date"] = date;
    out["issue_title"] = title;
    out["notes"] = notes.empty() ? Json(nullptr) : Json(notes);
    out["issue_action"] = action.empty() ? Json(nullptr) : Json(action);
    out["issue_status"] = status;
    return out;
}

Json list_issues(long long client_id) {
    auto conn = data_store::get_conn();
    return rows::query(*conn,
                       "SELECT * FROM client_progress WHERE client_id = ? AND entry_kind = 'issue' "
                       "ORDER BY CASE WHEN issue_status = 'open' THEN 0 ELSE 1 END, date DESC, id DESC",
                       {client_id});
}

Json get_issue(long long client_id, long long issue_id) {
    auto conn = data_store::get_conn();
    return rows::query_one(*conn,
                           "SELECT * FROM client_progress WHERE id = ? AND client_id = ? AND entry_kind = 'issue'",
                           {issue_id, client_id});
}

long long save(long long client_id, const Json& form, std::optional<long long> issue_id) {
    const Json v = prepare(form);
    auto conn = data_store::get_conn();
    // Taken up front: a deferred transaction that reads and then writes fails at once with
    // "database is locked" when another write (a double submit) got in between.
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    if (rows::query_one(*conn, "SELECT id FROM clients WHERE id = ?", {client_id}).is_null())
        throw ValidationError("Client not found.");
    long long id = 0;
    if (!issue_id) {
        rows::exec(*conn,
                   "INSERT INTO client_progress (client_id, entry_kind, date, issue_title, notes, issue_action, issue_status) "
                   "VALUES (?, 'issue', ?, ?, ?, ?, ?)",
                   {client_id, v["date"], v["issue_title"], v["notes"], v["issue_action"], v["issue_status"]});
        id = conn->getLastInsertRowid();
    } else {
        const int changed = rows::exec(*conn,
                                       "UPDATE client_progress SET date = ?, issue_title = ?, notes = ?, issue_action = ?, "
                                       "issue_status = ? WHERE id = ? AND client_id = ? AND entry_kind = 'issue'",
                                       {v["date"], v["issue_title"], v["notes"], v["issue_action"], v["issue_status"],
                                        *issue_id, client_id});
        if (changed != 1) throw ValidationError("Issue not found for this client.");
        id = *issue_id;
    }
    tx.commit();
    return id;
}

void set_status(long long client_id, long long issue_id, const std::string& status) {
    if (!valid_status(status)) throw ValidationError("Choose Open or Resolved.");
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    const int changed = rows::exec(*conn,
                                   "UPDATE client_progress SET issue_status = ? "
                                   "WHERE id = ? AND client_id = ? AND entry_kind = 'issue'",
                                   {status, issue_id, client_id});
    if (changed != 1) throw ValidationError("Issue not found for this client.");
    tx.commit();
}

}  // namespace client_issues_service
