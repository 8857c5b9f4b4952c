#!/usr/bin/env bash
# Renders one page of every kind (lists, details, forms, searches, JSON, the plan and consent
# PDFs) from two builds on the same practice and compares them byte for byte, so a change that
# should not change what the dietitian sees (a move, a split, a faster path) can be checked.
# PDFs are compared without their creation dates. Run from the project's root after a build:
#   bench/pages_same.sh OLD_BINARY [NEW_BINARY]
set -euo pipefail
cd "$(dirname "$0")/.."
OLD=${1:?usage: bench/pages_same.sh OLD_BINARY [NEW_BINARY]}
NEW=${2:-build/quorvina}
. bench/two_builds.sh
# One plan with foods in every slot of two days, notes and a custom name, for the plan pages.
python3 - "$dir/diet.db" <<'PY'
import sqlite3, sys
conn = sqlite3.connect(sys.argv[1])
with conn:
    dishes = [r[0] for r in conn.execute("SELECT id FROM dishes ORDER BY id LIMIT 12")]
    plan = conn.execute("SELECT id FROM diet_plans ORDER BY id LIMIT 1").fetchone()[0]
    slots = ["early_morning", "breakfast", "mid_morning", "lunch", "evening_snack", "dinner"]
    for day in (1, 2):
        for i, slot in enumerate(slots):
            conn.execute("INSERT INTO plan_meals (plan_id, day_number, meal_slot, dish_id, quantity_g, custom_name) "
                         "VALUES (?, ?, ?, ?, ?, ?)",
                         (plan, day, slot, dishes[(day * 6 + i) % len(dishes)], 100 + 10 * i,
                          "Methi water" if i == 0 else None))
        conn.execute("INSERT INTO plan_meal_notes (plan_id, day_number, meal_slot, note) VALUES (?, ?, 'lunch', ?)",
                     (plan, day, "Less oil"))
PY
ids=$(python3 - "$dir/diet.db" <<'PY'
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
one = lambda q: c.execute(q).fetchone()[0]
print(one("SELECT client_id FROM diet_plans ORDER BY id LIMIT 1"), one("SELECT MIN(id) FROM diet_plans"),
      one("SELECT MIN(id) FROM dishes"), one("SELECT MIN(id) FROM ingredients"), one("SELECT MIN(id) FROM recipes"),
      one("SELECT COALESCE(MIN(id), 1) FROM recommendations"),
      one("SELECT id FROM client_progress WHERE entry_kind = 'issue' ORDER BY id LIMIT 1"),
      one("SELECT client_id FROM client_progress WHERE entry_kind = 'issue' ORDER BY id LIMIT 1"))
PY
)
read -r client plan dish ing recipe rec issue issue_client <<<"$ids"
start_both
today=$(date +%F)
pages=(/ "/?q=sha" /dashboard/growth "/dashboard/search?q=asha" /calendar "/calendar?view=week" "/calendar/day/$today"
  /clients "/clients?q=rao" /clients/new "/clients/$client" "/clients/$client/edit" "/clients/$client/plans/new"
  "/clients/$client/consent.pdf" "/clients/$issue_client/issues/$issue/edit"
  /foods "/foods?q=dal" "/foods?q=paneer&type=dish" "/foods/detail/dish/$dish" "/foods/detail/ingredient/$ing"
  "/foods/dishes/$dish/edit" /foods/dishes/new /foods/ingredients "/foods/ingredients?search=rice"
  "/foods/ingredients/$ing/edit" /foods/ingredients/new
  /plans "/plans/$plan" "/plans/$plan/edit" "/plans/$plan/export" "/plans/$plan/pdf" "/plans/$plan/print"
  "/plans/dish-entries" "/plans/picker-search?q=dal" "/plans/picker-search?q=roti&slot=lunch"
  /recipes "/recipes?q=paneer" "/recipes/$recipe" /recipes/new "/recipes/ingredients/search?q=onion"
  /recommendations /recommendations/new "/recommendations/$rec/edit"
  /settings /settings/backup/status /settings/meal-slots /nonexistent "/clients/999999" "/plans/999999")
bad=0
for page in "${pages[@]}"; do
  curl -s -D "$dir/ha" "http://127.0.0.1:$old_port$page" >"$dir/a"
  curl -s -D "$dir/hb" "http://127.0.0.1:$new_port$page" >"$dir/b"
  status=$(head -1 "$dir/ha" | tr -d '\r')
  if [[ $(head -c 4 "$dir/a") == %PDF ]]; then
    # Creation dates are the clock's, not the page's.
    for f in a b; do LC_ALL=C sed -E 's/CreationDate ?\(D:[^)]*\)//' "$dir/$f" >"$dir/$f.x" && mv "$dir/$f.x" "$dir/$f"; done
  fi
  if cmp -s "$dir/a" "$dir/b" && [[ $(head -1 "$dir/hb" | tr -d '\r') == "$status" ]]; then
    printf 'same %9d bytes  %-14s %s\n' "$(wc -c <"$dir/a")" "${status#HTTP/1.1 }" "$page"
  else
    printf 'DIFF %s\n' "$page"; diff <(cat "$dir/ha" "$dir/a") <(cat "$dir/hb" "$dir/b") | head -8 || true; bad=1
  fi
done
exit $bad
