#!/usr/bin/env bash
# codecmill encoding a Y4M file (the FFmpeg back end: each picture copied once
# into a pooled picture of FFmpeg's layout, then converted to the surface
# format) against the ffmpeg tool encoding the same file with the same libx264
# settings; and, with CODECMILL_BENCH_BASELINE naming another build's
# codecmill, against that (target: within 5% of its CPU time). $1 is the build
# directory. CODECMILL_BENCH_ROUNDS sets the alternating pairs (default 7).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec /usr/bin/python3 "$here/bench.py" "$(cd "$1" && pwd)/bin/codecmill"
