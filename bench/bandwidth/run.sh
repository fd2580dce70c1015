#!/usr/bin/env bash
# Bandwidth benchmark: run.sh <build dir> [size in MiB]
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
HX_TOPOLOGY="$here/bench.topo" exec "$build/bin/bench_bandwidth" "${2:-64}"
