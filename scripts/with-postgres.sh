#!/usr/bin/env bash
# Runs a command against a throwaway PostgreSQL cluster: made in a temporary folder, started on
# a free port, and stopped and removed afterwards whatever the command did. The command sees
# DATABASE_URL. PostgreSQL refuses to run as root, so as root the cluster runs as `postgres`.
# Usage: scripts/with-postgres.sh <command> [args...]
set -euo pipefail
PGBIN=${PGBIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)}
[[ -x "$PGBIN/initdb" ]] || { echo "with-postgres: PostgreSQL server binaries not found (install postgresql-15)" >&2; exit 1; }
tmp=$(mktemp -d /tmp/quorvina-pg.XXXXXX)
as_pg=()
if [[ $(id -u) -eq 0 ]]; then
  chown postgres: "$tmp"
  as_pg=(runuser -u postgres --)
fi
cleanup() {
  "${as_pg[@]}" "$PGBIN/pg_ctl" -D "$tmp/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
"${as_pg[@]}" "$PGBIN/initdb" -D "$tmp/data" -A trust -U postgres -E UTF8 --no-sync >"$tmp/initdb.log" 2>&1 ||
  { cat "$tmp/initdb.log" >&2; exit 1; }
# Durability is pointless for a cluster that is thrown away; speed is not. A port that turns
# out to be taken (another cluster starting at the same moment) is simply tried again.
started=0
for attempt in 1 2 3 4 5 6 7 8; do
  port=$((20000 + RANDOM % 40000))
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then continue; fi
  if "${as_pg[@]}" "$PGBIN/pg_ctl" -D "$tmp/data" -l "$tmp/server.log" -w -t 60 \
    -o "-p $port -k $tmp -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300" \
    start >/dev/null; then
    started=1
    break
  fi
done
((started)) || { cat "$tmp/server.log" >&2; exit 1; }
export DATABASE_URL="postgresql://postgres@127.0.0.1:$port/postgres"
set +e
"$@"
rc=$?
set -e
exit $rc
