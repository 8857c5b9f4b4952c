# Shared by the scripts that compare the pages of two builds (sourced, not run): a scratch folder
# with a copy of the catalog and make_clients.py's 2,000-client practice in $dir/diet.db, and
# both builds serving that one file, on $old_port and $new_port. Expects OLD and NEW set, and
# the working folder to be the project's root.
dir=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"' EXIT
cp seed/diet-base-production.db "$dir/diet.db"
python3 ../shared/peers/flask_peer/make_clients.py "$dir/diet.db"

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

start_build() {  # binary name port
  mkdir -p "$dir/$2/uploads"
  DIET_DB=$dir/diet.db AUTH_FILE=$dir/$2/.auth.json QUORVINA_UPLOAD_DIR=$dir/$2/uploads QUORVINA_DATA_DIR=$dir/$2 \
    QUORVINA_SECRET_KEY=same-0123456789abcdef PORT=$3 "$1" serve >"$dir/$2.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 200); do curl -s -o /dev/null "http://127.0.0.1:$3/static/style.css" && return; sleep 0.05; done
  echo "$1 did not start:"; cat "$dir/$2.log"; exit 2
}

# Call once the practice has what the script adds to it.
start_both() {
  old_port=$(free_port)
  start_build "$OLD" old "$old_port"
  new_port=$(free_port)
  start_build "$NEW" new "$new_port"
}
