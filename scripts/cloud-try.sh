#!/usr/bin/env bash
# Tries the running development service (`make cloud`) as a new user would: signs in with an
# e-mail code from the development mailbox, takes the device lease, writes and reads records
# and uploads a document through its signed storage form.
set -euo pipefail
cd "$(dirname "$0")/.."
BASE=${CLOUD_BASE_URL:-http://127.0.0.1:8099}
CA=${CLOUD_CA_FILE:-build/dev-tls/ca.pem}
EMAIL=${1:-dietitian-$RANDOM@example.org}
j() { curl -sS -H 'Content-Type: application/json' "$@"; }
field() { python3 -c "import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1]))" "$1"; }

challenge=$(j -d "{\"email\":\"$EMAIL\"}" "$BASE/auth/email/request" | field "d['challenge_id']")
code=$(curl -sS "$BASE/dev/mailbox/latest?to=$EMAIL" | field "d['code']")
token=$(j -d "{\"challenge_id\":\"$challenge\",\"email\":\"$EMAIL\",\"otp\":\"$code\",\"machine_id\":\"\",\"app_version\":\"try\"}" \
  "$BASE/auth/email/verify" | field "d['token']")
echo "signed in as $EMAIL with code $code"
auth=(-H "Authorization: Bearer $token")
device=$(python3 -c 'import uuid; print(uuid.uuid4())')
gen=$(j "${auth[@]}" -d "{\"device_id\":\"$device\",\"display_name\":\"Try\",\"platform_info\":\"curl\",\"app_version\":\"try\"}" \
  "$BASE/v1/device/acquire" | field "d['lease_generation']")
echo "lease generation $gen"
op=$(python3 -c 'import uuid; print(uuid.uuid4())')
j "${auth[@]}" -d "{\"contract_version\":1,\"operation_id\":\"$op\",\"device_id\":\"$device\",\"lease_generation\":$gen,\"mutations\":[
  {\"entity\":\"practice\",\"action\":\"create\",\"entity_id\":null,\"expected_version\":0,\"temp_id\":\"p\",\"data\":{\"name\":\"My clinic\"}},
  {\"entity\":\"client\",\"action\":\"create\",\"entity_id\":null,\"expected_version\":0,\"temp_id\":\"c\",\"data\":{\"name\":\"Asha\"}}]}" \
  "$BASE/v1/data/mutations" | field "d['results']"
curl -sS "${auth[@]}" -H "X-Device-Id: $device" -H "X-Lease-Generation: $gen" "$BASE/v1/data/changes?after=0&limit=250" |
  field "[(c['cursor'], c['entity'], c['action']) for c in d['changes']]"
logo=$(mktemp)
printf '\x89PNG\r\n\x1a\nnot really a png' > "$logo"
size=$(stat -c %s "$logo")
sha=$(sha256sum "$logo" | cut -d' ' -f1)
form=$(j "${auth[@]}" -d "{\"contract_version\":1,\"operation_id\":\"$(python3 -c 'import uuid; print(uuid.uuid4())')\",\"device_id\":\"$device\",
  \"lease_generation\":$gen,\"scope\":\"practice\",\"category\":\"practice_logo\",\"title\":\"Logo\",\"original_filename\":\"logo.png\",
  \"content_type\":\"image/png\",\"size_bytes\":$size,\"sha256_hex\":\"$sha\"}" "$BASE/v1/documents/uploads")
upload_id=$(echo "$form" | field "d['upload_id']")
url=$(echo "$form" | field "d['upload']['url']")
args=()
while IFS= read -r kv; do args+=(-F "$kv"); done < <(echo "$form" | python3 -c '
import json,sys
for k,v in json.load(sys.stdin)["upload"]["fields"].items(): print(f"{k}={v}")')
status=$(curl -sS -o /dev/null -w '%{http_code}' --cacert "$CA" -H 'Accept:' "${args[@]}" -F "file=@$logo;filename=upload;type=image/png" "$url")
echo "storage answered $status"
j "${auth[@]}" -d "{\"contract_version\":1,\"operation_id\":\"$(python3 -c 'import uuid; print(uuid.uuid4())')\",\"device_id\":\"$device\",\"lease_generation\":$gen}" \
  "$BASE/v1/documents/uploads/$upload_id/finalize" | field "(d['document']['storage_status'], d['next_cursor'])"
rm -f "$logo"
