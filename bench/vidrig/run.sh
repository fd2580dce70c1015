#!/usr/bin/env bash
# vidrig decode channels (1 to 8) beside the engine's bare decode rate, on a
# 300-frame 640x360 H.264 clip made here; $1 is the build directory.
set -euo pipefail
build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=25 -frames:v 300 \
  -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 0 -g 30 -threads 1 -f h264 "$tmp/bench.h264"
cd "$tmp" && "$build/bin/vidrig_bench" "$tmp/bench.h264" 2>/dev/null
