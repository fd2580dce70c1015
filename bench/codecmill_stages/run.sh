#!/usr/bin/env bash
# Decode-stage rate of codecmill against `ffmpeg -threads 1 -i in -f null -`
# on the same clip, made here; $1 is the build directory.
set -euo pipefail
tmp=$(mktemp -d /tmp/codecmill_bench_XXXXXX)
trap 'rm -rf "$tmp"' EXIT
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=1280x720:rate=25" -frames:v 250 \
  -pix_fmt yuv420p -c:v libx264 -preset veryfast -crf 16 -bf 0 -threads 1 -f h264 "$tmp/bench.h264"
"$1/bin/codecmill_stages_bench" "$tmp/bench.h264"
