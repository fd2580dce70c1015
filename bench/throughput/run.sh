#!/usr/bin/env bash
# gemmgauge and libtensorrate_kv210 against their references; build directory as $1.
set -euo pipefail
exec "$1/bin/throughput_bench"
