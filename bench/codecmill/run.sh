#!/usr/bin/env bash
# codecmill against ffmpeg on the same clip, made here; $1 is the build directory.
#  1. one decoder and one encoder against
#     ffmpeg -threads 1 -i in -c:v libx264 -preset faster -threads 1 -bf 0 -f null -
#  2. 1 to 8 channels in one codecmill run against the same jobs as parallel
#     ffmpeg processes (target: at least as fast).
set -euo pipefail
mill=$(cd "$1" && pwd)/bin/codecmill
tmp=$(mktemp -d /tmp/codecmill_bench_XXXXXX)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=1280x720:rate=25" -frames:v 150 \
  -pix_fmt yuv420p -c:v libx264 -preset veryfast -crf 20 -bf 0 -threads 1 bench.mp4
now() { date +%s.%N; }
secs() { echo "$2 - $1" | bc -l; }
ffjob() { ffmpeg -nostdin -loglevel error -threads 1 -i bench.mp4 -c:v libx264 -preset faster -threads 1 -bf 0 -f null -; }

echo "codecmill: 150 frames of 1280x720, decode and re-encode (H.264, preset faster)"
for n in 1 2 4 8; do
  t0=$(now)
  "$mill" -i bench.mp4 -decoder_rp "$n" -c:v h264_qvenc -encoder_rp "$n" -l 100000 >/dev/null 2>&1
  t1=$(now)
  for ((k = 0; k < n; k++)); do ffjob & done
  wait
  t2=$(now)
  m=$(secs "$t0" "$t1")
  f=$(secs "$t1" "$t2")
  r=$(echo "$m / $f" | bc -l)
  # The shared result line (bench/common): time against time, at least as fast as ffmpeg.
  printf "result codecmill %d channel(s): %.3f s | %d parallel ffmpeg: %.3f s | ratio %.3f (target <= 1) %s\n" \
    "$n" "$m" "$n" "$f" "$r" "$(if [ "$(echo "$r <= 1" | bc -l)" = 1 ]; then echo met; else echo "NOT met"; fi)"
done
