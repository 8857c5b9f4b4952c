#!/usr/bin/env bash
# Runs a command against a multi-replica cluster made for it (scripts/cloud-cluster.sh) and
# removed afterwards whatever the command did. The command sees CLUSTER_DIR.
# Usage: scripts/cloud-cluster-test.sh [--replicas N] <command> [args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
replicas=3
if [[ "${1:-}" == --replicas ]]; then replicas=$2; shift 2; fi
dir=$(mktemp -d /tmp/quorvina-cluster.XXXXXX)
trap '"$root/scripts/cloud-cluster.sh" stop "$dir"' EXIT INT TERM
"$root/scripts/cloud-cluster.sh" start "$dir" "$replicas" >/dev/null
export CLUSTER_DIR=$dir
set +e
"$@"
rc=$?
set -e
exit $rc
