#!/usr/bin/env bash
# Throughput of the busiest pages at 1 and 16 connections (wrk, 5 s each), resident memory
# around the pages that embed the whole catalog (the dish form and the plan builder), and one
# request's wait while 200 idle connections are open. Full shipped catalog plus 2,000 clients with their weigh-ins.
# Run from the project's root after a build: bench/throughput.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${QUORVINA_BIN:-build/quorvina}
DUR=${DUR:-5s}
dir=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf "$dir"' EXIT
cp seed/diet-base-production.db "$dir/diet.db"
# The same practice the side-by-side peer reads.
python3 ../shared/peers/flask_peer/make_clients.py "$dir/diet.db"
export DIET_DB=$dir/diet.db AUTH_FILE=$dir/.auth.json QUORVINA_UPLOAD_DIR=$dir/uploads QUORVINA_SECRET_KEY=bench-0123456789
port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
PORT=$port "$BIN" serve >"$dir/log" 2>&1 &
pid=$!
base="http://127.0.0.1:$port"
until curl -s -o /dev/null "$base/static/style.css"; do sleep 0.05; done
rss() { awk '/VmRSS/{print $2/1024 " MB"}' /proc/$pid/status; }
hwm() { awk '/VmHWM/{print $2/1024 " MB"}' /proc/$pid/status; }

echo "cores: $(nproc)   load before: $(cut -d' ' -f1 /proc/loadavg)"
plan=$(sqlite3 "$dir/diet.db" "SELECT MIN(id) FROM diet_plans")
for page in "/foods?q=rice" "/recipes?q=dal" "/clients" "/foods/dishes/new" ${plan:+"/plans/$plan/edit"}; do
  curl -s -o /dev/null "$base$page"  # caches warm, as after the first open
  one=$(wrk -t1 -c1 -d"$DUR" --latency "$base$page" | awk '/Requests\/sec/{r=$2} /^ +50%/{p=$2} END{print r " req/s, p50 " p}')
  many=$(wrk -t2 -c16 -d"$DUR" --latency "$base$page" | awk '/Requests\/sec/{r=$2} /^ +50%/{p=$2} /^ +99%/{q=$2} END{print r " req/s, p50 " p ", p99 " q}')
  printf '%-20s c1: %-32s c16: %s\n' "$page" "$one" "$many"
done
echo "resident memory after the runs: $(rss) (peak $(hwm))"

python3 - "$port" <<'PY'
import socket, sys, time, urllib.request
port = int(sys.argv[1])
idle = []
for _ in range(200):
    s = socket.create_connection(("127.0.0.1", port))
    s.send(b"GET /foods HT")  # half a request line, then silence
    idle.append(s)
t = time.perf_counter()
urllib.request.urlopen(f"http://127.0.0.1:{port}/foods?q=rice").read()
print(f"200 idle connections open: /foods?q=rice answered in {(time.perf_counter() - t) * 1000:.1f} ms")
PY
