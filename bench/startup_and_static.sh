#!/usr/bin/env bash
# Start-up time to the first answered request (full shipped catalog, database already up to
# date) and static-file throughput with wrk on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${QUORVINA_BIN:-build/quorvina}
dir=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$dir"' EXIT
cp seed/diet-base-production.db "$dir/diet.db"
export DIET_DB=$dir/diet.db AUTH_FILE=$dir/.auth.json QUORVINA_UPLOAD_DIR=$dir/uploads QUORVINA_SECRET_KEY=bench
port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
export PORT=$port

pid=
elapsed=
start_once() {
  local t0 t1
  t0=$(date +%s%N)
  "$BIN" serve >/dev/null 2>&1 &
  pid=$!
  until curl -s -o /dev/null "http://127.0.0.1:$port/static/style.css"; do sleep 0.002; done
  t1=$(date +%s%N)
  elapsed=$(( (t1 - t0) / 1000000 ))
}

# The first start migrates the fresh copy; the figures that count are the later ones.
start_once; kill $pid; wait $pid 2>/dev/null || true
times=()
for i in 1 2 3 4 5; do
  start_once
  times+=("$elapsed")
  if [[ $i -lt 5 ]]; then kill $pid; wait $pid 2>/dev/null || true; fi
done
echo "start to first answered request (ms): ${times[*]}"

if command -v wrk >/dev/null; then
  v=$(curl -s "http://127.0.0.1:$port/" | grep -o 'style.css?v=[0-9a-f]*' | head -1 | cut -d= -f2)
  wrk -t2 -c16 -d10s --latency "http://127.0.0.1:$port/static/style.css?v=$v" | grep -E "Requests/sec|99%|Latency"
fi
