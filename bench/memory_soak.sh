#!/usr/bin/env bash
# Resident memory under load, on the shipped catalog with 2,000 clients:
#  - a mixed load: the food, recipe and client lists, the dish form and the plan builder, each
#    at 16 connections for 5 s, with resident memory sampled during it (peak) and after it;
#  - a soak: eight pages at 16 connections in a loop for SOAK seconds (600 by default), with
#    resident memory (as the cycle ends and half a second later), open files and threads
#    sampled after each cycle.
# Also the 1- and 16-connection throughput of the builder and the dish form (their ratio).
# Run from the project's root after a build: bench/memory_soak.sh   (SOAK=0 skips the soak)
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${QUORVINA_BIN:-build/quorvina}
SOAK=${SOAK:-600}
dir=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null && wait $pid 2>/dev/null; rm -rf "$dir"' EXIT
cp seed/diet-base-production.db "$dir/diet.db"
python3 ../shared/peers/flask_peer/make_clients.py "$dir/diet.db" >/dev/null
export DIET_DB=$dir/diet.db AUTH_FILE=$dir/.auth.json QUORVINA_UPLOAD_DIR=$dir/uploads QUORVINA_SECRET_KEY=bench-0123456789
port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
PORT=$port "$BIN" serve >"$dir/log" 2>&1 &
pid=$!
base="http://127.0.0.1:$port"
until curl -s -o /dev/null "$base/static/style.css"; do sleep 0.05; done
mb() { awk -v k="$1" '$1 == k":" {printf "%.0f", $2/1024}' /proc/$pid/status; }
fds() { ls /proc/$pid/fd | wc -l; }
threads() { awk '/^Threads/{print $2}' /proc/$pid/status; }
rps() { wrk -t$(( $1 > 1 ? 2 : 1 )) -c"$1" -d"$2" "$base$3" | awk '/Requests\/sec/{print $2}'; }

plan=$(sqlite3 "$dir/diet.db" "SELECT MIN(id) FROM diet_plans")
echo "cores: $(nproc)   load before: $(cut -d' ' -f1 /proc/loadavg)   start: $(mb VmRSS) MB resident"
mixed="/foods?q=rice /recipes?q=dal /clients /foods/dishes/new /plans/$plan/edit"
for page in $mixed; do curl -s -o /dev/null "$base$page"; done
peak=0
( while kill -0 $pid 2>/dev/null; do mb VmRSS; echo; sleep 0.2; done ) >"$dir/samples" &
sampler=$!
for page in $mixed; do rps 16 5s "$page" >/dev/null; done
kill $sampler 2>/dev/null || true
peak=$(sort -n "$dir/samples" | tail -1)
sleep 1
echo "mixed load: peak resident $peak MB (sampled every 0.2 s; VmHWM $(mb VmHWM) MB), after it $(mb VmRSS) MB ($(mb RssAnon) MB anonymous), $(threads) threads, $(fds) open files"

for page in "/foods/dishes/new" "/plans/$plan/edit"; do
  one=$(rps 1 5s "$page")
  many=$(rps 16 5s "$page")
  printf '%-20s c1: %8s req/s  c16: %8s req/s  ratio %s\n' "$page" "$one" "$many" "$(awk -v a="$one" -v b="$many" 'BEGIN{printf "%.1f", b/a}')"
done

[ "$SOAK" -gt 0 ] || exit 0
# The plan list is left out: with 2,000 plans it is one 4 MB page until it is paged.
soak="$mixed / /calendar /foods"
end=$((SECONDS + SOAK))
cycle=0
echo "soak: ${SOAK} s of eight pages at 16 connections, 5 s each"
# Resident memory is read as the cycle's last page ends and again half a second later, once
# the workers have handed back what they freed: the second column shows whether memory grows.
printf '%5s %8s %10s %10s %10s %8s %6s %12s\n' cycle seconds "rss MB" "settled MB" "anon MB" threads files "req/s (sum)"
while [ $SECONDS -lt $end ]; do
  cycle=$((cycle + 1))
  total=0
  for page in $soak; do total=$(awk -v a="$total" -v b="$(rps 16 5s "$page")" 'BEGIN{print a + b}'); done
  busy=$(mb VmRSS)
  sleep 0.5
  printf '%5s %8s %10s %10s %10s %8s %6s %12.0f\n' $cycle $SECONDS "$busy" "$(mb VmRSS)" "$(mb RssAnon)" "$(threads)" "$(fds)" "$total"
done
