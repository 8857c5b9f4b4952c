#!/usr/bin/env bash
# The pages that list the practice on a practice of 2,000 clients and one of 20,000, side by
# side: the median time and the size of each page, and how much slower the large practice is.
# bench/make_practice.py makes both practices on copies of the catalog (kept in $GROWTH_DIR,
# default /tmp/quorvina-growth, and reused); each binary runs on fresh copies of them, so two
# builds can be compared. Run from the project's root after a build:
#   bench/growth.sh [BINARY] [SMALL_CLIENTS LARGE_CLIENTS]
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-build/quorvina}
SMALL=${2:-2000}
LARGE=${3:-20000}
DIR=${GROWTH_DIR:-/tmp/quorvina-growth}
mkdir -p "$DIR"
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
for n in "$SMALL" "$LARGE"; do
  if [ ! -f "$DIR/practice-$n.db" ]; then
    cp seed/diet-base-production.db "$DIR/practice-$n.tmp"
    python3 bench/make_practice.py "$n" "$DIR/practice-$n.tmp"
    mv "$DIR/practice-$n.tmp" "$DIR/practice-$n.db"
  fi
  # A copy per run: the application's start-up may add what its schema has (indexes).
  cp "$DIR/practice-$n.db" "$work/diet.db"
  mkdir -p "$work/uploads"
  port=$(free_port)
  DIET_DB=$work/diet.db AUTH_FILE=$work/.auth.json QUORVINA_UPLOAD_DIR=$work/uploads QUORVINA_DATA_DIR=$work \
    QUORVINA_SECRET_KEY=growth-0123456789abcdef PORT=$port "$BIN" serve >"$work/server.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 400); do curl -s -o /dev/null "http://127.0.0.1:$port/static/style.css" && break; sleep 0.05; done
  python3 - "$port" "$work/diet.db" >"$work/result-$n.tsv" <<'PY'
import http.client, sqlite3, statistics, sys, time
port, db = int(sys.argv[1]), sys.argv[2]
c = sqlite3.connect(db)
# A client and a plan from the middle of the practice, the same share of it at any size.
client = c.execute("SELECT id FROM clients ORDER BY id LIMIT 1 OFFSET (SELECT count(*) / 2 FROM clients)").fetchone()[0]
plan = c.execute("SELECT max(id) FROM diet_plans WHERE client_id = ?", (client,)).fetchone()[0]
c.close()
pages = [("/plans", "/plans"), ("/clients", "/clients"), ("/clients searched ?q=sha", "/clients?q=sha&partial=1"),
         ("/clients by phone ?q=450012", "/clients?q=450012&partial=1"), ("/clients by rare name ?q=ma+re", "/clients?q=ma%20re&partial=1"),
         ("/clients needs tab", "/clients?tab=needs"), ("/clients recent, loss", "/clients?sort=recent&goal=loss"),
         ("dashboard /", "/"), ("dashboard search ?q=sha", "/dashboard/search?q=sha"), ("/calendar", "/calendar"),
         ("client page", f"/clients/{client}"), ("plan view", f"/plans/{plan}"), ("builder", f"/plans/{plan}/edit"),
         ("food search", "/plans/picker-search?q=rice")]
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
def once(path):
    t0 = time.perf_counter()
    conn.request("GET", path)
    r = conn.getresponse()
    body = r.read()
    ms = (time.perf_counter() - t0) * 1000
    if r.status != 200:
        print(f"{path} answered {r.status}", file=sys.stderr)
    return ms, len(body)
for name, path in pages:
    for _ in range(2):
        once(path)
    times, spent, size = [], 0.0, 0
    while len(times) < 7 or (spent < 1500 and len(times) < 100):
        ms, size = once(path)
        times.append(ms)
        spent += ms
    print(f"{name}\t{statistics.median(times):.2f}\t{size}")
PY
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
  rm -f "$work"/diet.db*
  mv "$work/result-$n.tsv" "$work/r$n"
done
printf '| page | %s clients | %s clients | ratio |\n|---|---|---|---|\n' "$SMALL" "$LARGE"
paste "$work/r$SMALL" "$work/r$LARGE" | awk -F'\t' '
  function size(b) { return b >= 1048576 ? sprintf("%.1f MB", b / 1048576) : sprintf("%.0f KB", b / 1024) }
  { printf "| %s | %.1f ms, %s | %.1f ms, %s | %.1f |\n", $1, $2, size($3), $5, size($6), ($2 > 0 ? $5 / $2 : 0) }'
