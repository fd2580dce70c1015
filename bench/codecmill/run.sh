#!/usr/bin/env bash
# codecmill against ffmpeg on the same clip, made here; $1 is the build directory.
#  1. one decoder and one encoder against
#     ffmpeg -threads 1 -i in -c:v libx264 -preset faster -threads 1 -bf 0 -f null -
#     (target: within 5%)
#  2. 1 to 8 channels in one codecmill run against the same jobs as parallel
#     ffmpeg processes (target: at least as fast).
# Runs of both sides alternate and the best of N counts, so the load of other
# users of the machine weighs least. CODECMILL_BENCH_ROUNDS sets N (default 3).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec /usr/bin/python3 "$here/bench.py" "$(cd "$1" && pwd)/bin/codecmill"
