#!/usr/bin/env bash
# The picker's server search (what answers a keystroke before the builder has the catalog, and
# every search of a food the catalog lacks) at 1 and 16 connections, for a few words: a common
# one with synonyms, two words, one letter (everything matches) and a local name. Two builds
# serve the same practice, one after the other per line, so their figures share the load.
# Run from the project's root after a build:
#   bench/picker_search.sh OLD_BINARY [NEW_BINARY]     (one binary: OLD=NEW)
set -euo pipefail
cd "$(dirname "$0")/.."
OLD=${1:?usage: bench/picker_search.sh OLD_BINARY [NEW_BINARY]}
NEW=${2:-build/quorvina}
. bench/two_builds.sh >/dev/null
start_both
rps() { wrk -t"$(( $1 > 1 ? 2 : 1 ))" -c"$1" -d"${SECS:-5}s" "http://127.0.0.1:$2/plans/picker-search?q=$3" | awk '/Requests\/sec/{print $2}'; }
echo "cores: $(nproc)   load: $(cut -d' ' -f1 /proc/loadavg)"
printf '%-16s %5s %12s %12s %7s\n' query conns "old req/s" "new req/s" ratio
for q in rice paneer%20tikka a chawal; do
  for c in 1 16; do
    o=$(rps "$c" "$old_port" "$q"); n=$(rps "$c" "$new_port" "$q")
    printf '%-16s %5s %12s %12s %7s\n' "$q" "$c" "$o" "$n" "$(awk -v a="$o" -v b="$n" 'BEGIN{printf "%.1fx", b/a}')"
  done
done
