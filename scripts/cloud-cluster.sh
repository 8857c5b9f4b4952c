#!/usr/bin/env bash
# The cloud service as it runs for many practices, on one machine: one PostgreSQL, several
# quorvina-cloud replicas each on a loopback address of its own (as if on machines of their
# own), sharing the storage folder and the secret files, behind nginx with our deployment site
# adapted to this run's ports and development certificate.
#
# Usage: scripts/cloud-cluster.sh start <dir> [replicas]   everything, in <dir> (made if absent)
#        scripts/cloud-cluster.sh stop <dir>               everything, and <dir> removed
#        scripts/cloud-cluster.sh kill-replica <dir> <n>   SIGKILL, as a machine that dies
#        scripts/cloud-cluster.sh start-replica <dir> <n> [secret-dir]
#        scripts/cloud-cluster.sh restart-db <dir>
# After start, <dir>/cluster.env holds BASE_URL, CA_FILE, DATABASE_URL and the ports.
# QUORVINA_CLOUD_BIN names the service (default build/quorvina-cloud); CLUSTER_DURABLE=1 keeps
# PostgreSQL's flushes on (the benchmark), otherwise they are off as for any throwaway cluster.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmd=${1:?usage: cloud-cluster.sh start|stop|kill-replica|start-replica|restart-db <dir> ...}
dir=${2:?a folder for the cluster}
PGBIN=${PGBIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)}
NGINX=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
BIN=${QUORVINA_CLOUD_BIN:-$root/build/quorvina-cloud}
as_pg=()
[[ $(id -u) -eq 0 ]] && as_pg=(runuser -u postgres --)

# Below the kernel's range for outgoing connections (32768 on), which can hold a port that
# looked free a moment before.
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
  echo "cloud-cluster: no free port" >&2
  exit 1
}

replica_addr() { echo "127.0.0.$((10 + $1))"; }

start_replica() {
  local n=$1 secrets=${2:-$dir/secrets}
  # shellcheck disable=SC1091
  source "$dir/cluster.env"
  local addr
  addr=$(replica_addr "$n")
  env -i PATH="$PATH" \
    DATABASE_URL="$DATABASE_URL" LISTEN_ADDR="$addr:$REPLICA_PORT" \
    PUBLIC_BASE_URL="$BASE_URL" STORAGE_BASE_URL="$BASE_URL" STORAGE_DIR="$dir/storage" \
    MIGRATIONS_DIR="$root/cloud_service/migrations" \
    STORAGE_SECRET_FILE="$secrets/storage.secret" OTP_SECRET_FILE="$secrets/otp.secret" \
    TRUST_PROXY=1 DEV_MODE=1 MAIL_TRANSPORT=dev DEV_MAILBOX_DIR="$dir/mailbox" \
    DB_POOL_SIZE="${DB_POOL_SIZE:-24}" THREADS="${THREADS:-48}" \
    "$BIN" >>"$dir/replica-$n.log" 2>&1 &
  local pid=$!
  echo $pid >"$dir/replica-$n.pid"
  for _ in $(seq 1 150); do
    curl -s -o /dev/null --max-time 1 "http://$addr:$REPLICA_PORT/config/public" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "cloud-cluster: replica $n did not start:" >&2
  tail -3 "$dir/replica-$n.log" >&2
  return 1
}

start() {
  local replicas=${1:-3}
  [[ -x "$BIN" ]] || { echo "cloud-cluster: $BIN not built" >&2; exit 1; }
  [[ -x "$NGINX" ]] || { echo "cloud-cluster: nginx not installed (scripts/setup.sh installs it)" >&2; exit 1; }
  mkdir -p "$dir"/{storage,mailbox,secrets,nginx-tmp,pg}
  chmod 755 "$dir"
  chmod 700 "$dir/secrets"
  for s in storage otp; do
    [[ -s "$dir/secrets/$s.secret" ]] || openssl rand -hex 32 >"$dir/secrets/$s.secret"
  done
  "$root/scripts/dev-cert.sh" "$dir/tls"

  # PostgreSQL
  [[ -n "${as_pg[*]}" ]] && chown postgres: "$dir/pg"
  "${as_pg[@]}" "$PGBIN/initdb" -D "$dir/pg/data" -A trust -U postgres -E UTF8 --no-sync >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; exit 1; }
  local flush="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
  [[ "${CLUSTER_DURABLE:-0}" == 1 ]] && flush=""
  local pg_port
  pg_port=$(free_port)
  echo "-p $pg_port -k $dir/pg -c listen_addresses=127.0.0.1 -c max_connections=400 $flush" >"$dir/pg-options"
  "${as_pg[@]}" "$PGBIN/pg_ctl" -D "$dir/pg/data" -l "$dir/pg/server.log" -w -t 60 -o "$(cat "$dir/pg-options")" start >/dev/null

  local nginx_port replica_port
  nginx_port=$(free_port)
  replica_port=$(free_port)
  cat >"$dir/cluster.env" <<EOF
DATABASE_URL=postgresql://postgres@127.0.0.1:$pg_port/postgres
BASE_URL=https://127.0.0.1:$nginx_port
CA_FILE=$dir/tls/ca.pem
NGINX_PORT=$nginx_port
REPLICA_PORT=$replica_port
REPLICAS=$replicas
EOF

  # nginx: our site, with this run's upstreams, port and certificate.
  local upstreams=""
  for n in $(seq 1 "$replicas"); do upstreams+="    server $(replica_addr "$n"):$replica_port max_fails=1 fail_timeout=2s;\n"; done
  awk -v ups="$upstreams" -v port="$nginx_port" -v tls="$dir/tls" '
    /^server \{/ { block = ""; collecting = 1 }
    collecting { block = block $0 "\n"; if ($0 ~ /^\}/) { collecting = 0; if (block !~ /listen 80;/) printf "%s", block }; next }
    /^ *#? *server [0-9].*:8[0-9]+/ { if (!done) { printf "%s", ups; done = 1 }; next }
    { print }
  ' "$root/cloud_service/deploy/quorvina-cloud.nginx" |
    sed -e "s|listen 443 ssl http2;|listen 127.0.0.1:$nginx_port ssl;|" \
        -e "s|server_name cloud.example.org;|server_name 127.0.0.1;|" \
        -e "s|/etc/ssl/quorvina/fullchain.pem|$dir/tls/server.pem|" \
        -e "s|/etc/ssl/quorvina/privkey.pem|$dir/tls/server.key|" >"$dir/site.conf"
  local user_line=""
  [[ $(id -u) -eq 0 ]] && user_line="user root;"
  cat >"$dir/nginx.conf" <<EOF
$user_line
worker_processes 2;
worker_rlimit_nofile 16384;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log warn;
events { worker_connections 8192; }
http {
    access_log off;
    client_body_temp_path $dir/nginx-tmp/body;
    proxy_temp_path $dir/nginx-tmp/proxy;
    fastcgi_temp_path $dir/nginx-tmp/fastcgi;
    uwsgi_temp_path $dir/nginx-tmp/uwsgi;
    scgi_temp_path $dir/nginx-tmp/scgi;
    include $dir/site.conf;
}
EOF
  "$NGINX" -p "$dir" -c "$dir/nginx.conf" -t -q 2>"$dir/nginx-check.log" || { cat "$dir/nginx-check.log" >&2; exit 1; }
  "$NGINX" -p "$dir" -c "$dir/nginx.conf"

  # The first replica applies the schema; the others start once it is there.
  start_replica 1
  local starters=()
  for n in $(seq 2 "$replicas"); do
    start_replica "$n" &
    starters+=($!)
  done
  for p in "${starters[@]}"; do wait "$p"; done
  for n in $(seq 1 "$replicas"); do kill -0 "$(cat "$dir/replica-$n.pid")" 2>/dev/null || { echo "cloud-cluster: replica $n failed" >&2; exit 1; }; done
  echo "cloud cluster: $replicas replicas behind https://127.0.0.1:$nginx_port"
}

stop() {
  [[ -d "$dir" ]] || return 0
  if [[ -s "$dir/nginx.pid" ]]; then kill "$(cat "$dir/nginx.pid")" 2>/dev/null || true; fi
  for f in "$dir"/replica-*.pid; do
    [[ -e "$f" ]] || continue
    kill "$(cat "$f")" 2>/dev/null || true
  done
  sleep 0.3
  for f in "$dir"/replica-*.pid; do
    [[ -e "$f" ]] || continue
    kill -9 "$(cat "$f")" 2>/dev/null || true
  done
  if [[ -d "$dir/pg/data" ]]; then
    "${as_pg[@]}" "$PGBIN/pg_ctl" -D "$dir/pg/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

case "$cmd" in
  start) start "${3:-3}" ;;
  stop) stop ;;
  kill-replica) kill -9 "$(cat "$dir/replica-${3:?replica number}.pid")" ;;
  start-replica) start_replica "${3:?replica number}" "${4:-}" ;;
  restart-db)
    "${as_pg[@]}" "$PGBIN/pg_ctl" -D "$dir/pg/data" -l "$dir/pg/server.log" -w -t 60 -m fast -o "$(cat "$dir/pg-options")" restart >/dev/null ;;
  *) echo "cloud-cluster: unknown command $cmd" >&2; exit 2 ;;
esac
