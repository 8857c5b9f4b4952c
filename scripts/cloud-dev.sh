#!/usr/bin/env bash
# `make cloud`: the cloud service for development on this machine. Keeps a PostgreSQL cluster
# in .cloud-dev/ (started here, stopped when the service stops), makes the development
# certificate and secrets on first use, and runs quorvina-cloud in the foreground with the
# development mailbox (GET /dev/mailbox/latest?to=<address> shows the last code sent).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dev=$root/.cloud-dev
PGBIN=${PGBIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)}
PGPORT=${PGPORT:-55432}
mkdir -p "$dev"
as_pg=()
if [[ $(id -u) -eq 0 ]]; then as_pg=(runuser -u postgres --); fi
if [[ ! -f "$dev/pg/PG_VERSION" ]]; then
  mkdir -p "$dev/pg" "$dev/pgsock"
  [[ $(id -u) -eq 0 ]] && chown postgres: "$dev/pg" "$dev/pgsock"
  "${as_pg[@]}" "$PGBIN/initdb" -D "$dev/pg" -A trust -U postgres -E UTF8 >/dev/null
fi
"${as_pg[@]}" "$PGBIN/pg_ctl" -D "$dev/pg" -l "$dev/pgsock/server.log" -w \
  -o "-p $PGPORT -k $dev/pgsock -c listen_addresses=127.0.0.1" start >/dev/null
trap '"${as_pg[@]}" "$PGBIN/pg_ctl" -D "$dev/pg" -m fast -w stop >/dev/null 2>&1 || true' EXIT
psql -h 127.0.0.1 -p "$PGPORT" -U postgres -tAc "SELECT 1 FROM pg_database WHERE datname = 'quorvina_cloud'" | grep -q 1 ||
  psql -h 127.0.0.1 -p "$PGPORT" -U postgres -qc "CREATE DATABASE quorvina_cloud"

scripts/dev-cert.sh "$root/build/dev-tls"
mkdir -p "$dev/secrets"
for s in storage otp; do
  [[ -s "$dev/secrets/$s" ]] || (umask 077; openssl rand -hex 32 > "$dev/secrets/$s")
done

export DATABASE_URL="postgresql://postgres@127.0.0.1:$PGPORT/quorvina_cloud"
export LISTEN_ADDR=${LISTEN_ADDR:-127.0.0.1:8099}
export TLS_LISTEN_ADDR=${TLS_LISTEN_ADDR:-127.0.0.1:8443}
export TLS_CERT_FILE=$root/build/dev-tls/server.pem TLS_KEY_FILE=$root/build/dev-tls/server.key
export STORAGE_DIR=$dev/storage
export STORAGE_SECRET_FILE=$dev/secrets/storage OTP_SECRET_FILE=$dev/secrets/otp
export MAIL_TRANSPORT=dev DEV_MAILBOX_DIR=$dev/mailbox DEV_MODE=1
echo "Cloud service: http://$LISTEN_ADDR (documents over https://$TLS_LISTEN_ADDR, CA build/dev-tls/ca.pem)"
"$root/build/quorvina-cloud"
