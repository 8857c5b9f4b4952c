#!/usr/bin/env bash
# Renders the client list for every tab, sort, filter and search form from two builds on the
# same practice (the catalog plus make_clients.py's 2,000 clients) and compares them byte for
# byte, so a faster list can be checked against the one it replaces.
# Run from the project's root: bench/clients_list_same.sh OLD_BINARY [NEW_BINARY]
set -euo pipefail
cd "$(dirname "$0")/.."
OLD=${1:?usage: bench/clients_list_same.sh OLD_BINARY [NEW_BINARY]}
NEW=${2:-build/quorvina}
. bench/two_builds.sh
# A few clients the generated practice lacks: blank and odd fields, plans in other states,
# appointments of today and of types and statuses of their own.
python3 - "$dir/diet.db" <<'PY'
import sqlite3, sys
from datetime import date, timedelta
conn = sqlite3.connect(sys.argv[1])
day = lambda n: (date.today() + timedelta(days=n)).isoformat()
with conn:
    for name, phone, email, age, goal, pref, plan, days, appts in [
        (None, None, None, None, None, None, None, None, []),
        ("  ", None, "x@y.in", 0, "", "", " Needs_Review ", 2.5, [(0, None, "scheduled", "home visit")]),
        ("zoya  mirza khan", None, "zoya@example.in", 7, "custom goal", "keto", "archived", 0,
         [(0, "18:00", None, None), (0, "08:00", None, "")]),
        ("Élodie d'souza", "", None, "41", "pcos", "egg", "on hold", "14", [(-3, None, "odd", "check-in"), (5, None, None, "x")]),
        ("<b>Bold</b> & co", "+91 98450 00000", None, 33.5, "loss", "jain", None, 7, [(-30, None, None, "plan-review")]),
    ]:
        cid = conn.execute("INSERT INTO clients (name, phone, email, age, goal, food_preference, created_at) "
                           "VALUES (?, ?, ?, ?, ?, ?, NULL)", (name, phone, email, age, goal, pref)).lastrowid
        if plan is not None or days is not None:
            conn.execute("INSERT INTO diet_plans (client_id, name, days, status) VALUES (?, 'P', ?, ?)", (cid, days, plan))
        for offset, time, status, kind in appts:
            conn.execute("INSERT INTO appointments (client_id, date, time, type, status) VALUES (?, ?, ?, ?, ?)",
                         (cid, day(offset), time, kind, status))
PY
start_both
pages=(/clients "/clients?tab=needs" "/clients?sort=name_desc" "/clients?sort=recent" "/clients?sort=bogus"
  "/clients?goal=loss" "/clients?goal=pcos&sort=recent" "/clients?diet=jain" "/clients?diet=egg&goal=gain&tab=needs"
  "/clients?goal=nonsense" "/clients?q=asha" "/clients?q=Asha%20Rao" "/clients?q=loss" "/clients?q=manage&sort=name_desc"
  "/clients?q=9845010" "/clients?q=%25" "/clients?q=_" "/clients?q=%3Cscript%3E" "/clients?q=zzzz" "/clients?q=%20%20"
  "/clients?partial=1" "/clients?partial=1&tab=needs" "/clients?partial=1&q=kumar&sort=recent"
  "/clients?partial=1&q=weight&goal=gain" "/clients?partial=1&diet=veg&tab=needs&sort=name_desc" "/clients?partial=0&tab=x" "/clients?q=zoya" "/clients?q=%C3%89lodie" "/clients?q=bold&tab=needs"
  "/clients?goal=custom%20goal" "/clients?diet=keto&partial=1" "/clients?sort=recent&partial=1&q=o")
bad=0
for page in "${pages[@]}"; do
  curl -s "http://127.0.0.1:$old_port$page" >"$dir/a"
  curl -s "http://127.0.0.1:$new_port$page" >"$dir/b"
  if cmp -s "$dir/a" "$dir/b"; then
    printf 'same %8d bytes  %s\n' "$(wc -c <"$dir/a")" "$page"
  else
    printf 'DIFF %s\n' "$page"; diff "$dir/a" "$dir/b" | head -8 || true; bad=1
  fi
done
exit $bad
