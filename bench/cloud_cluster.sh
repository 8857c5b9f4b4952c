#!/usr/bin/env bash
# The multi-replica benchmark: write throughput through nginx with one replica and with three
# (PostgreSQL flushing its commits as in production), then the long fault run.
# Usage: bench/cloud_cluster.sh [seconds]   (after `cmake --build build --target benchmarks`)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${CLUSTER_BENCH:-$root/build/bench/cloud_cluster_bench}
seconds=${1:-20}
export QUORVINA_ROOT=$root QUORVINA_CLOUD_BIN=${QUORVINA_CLOUD_BIN:-$root/build/quorvina-cloud}
echo "cloud cluster benchmark on $(nproc) cores"
for replicas in 1 3; do
  CLUSTER_DURABLE=1 "$root/scripts/cloud-cluster-test.sh" --replicas "$replicas" "$bench" load 64 300 "$seconds"
done
"$root/scripts/cloud-cluster-test.sh" --replicas 3 "$bench" faults
