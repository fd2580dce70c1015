#!/usr/bin/env bash
# Runs the runtime stand-in benchmarks; $1 is the build directory.
set -euo pipefail
"$1/bin/hxruntime_bench"
