#!/usr/bin/env bash
# codecperf/demo.sh <build-dir>: codecmill decodes a generated clip twice and
# re-encodes each channel, first on the FFmpeg path, then on the runtime video
# back ends (-qvs), printing the statistics table and the CSV files.
set -euo pipefail
bin=$(cd "$1" && pwd)/bin
work=$(mktemp -d "${TMPDIR:-/tmp}/codecmill-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 50 -c:v libx264 -pix_fmt yuv420p clip.mp4
for path in "" "-qvs"; do
  echo "== codecmill -i clip.mp4 -decoder_rp 2 -c:v h264_qvenc -encoder_rp 2 -o out%d.264 $path"
  "$bin/codecmill" -i clip.mp4 -decoder_rp 2 -c:v h264_qvenc -encoder_rp 2 -o out%d.264 $path 2>/dev/null |
    sed 's/\x1b\[[0-9]*[AK]//g'
  echo
  echo "-- chl_d_e_fps.csv"; cat chl_d_e_fps.csv
  echo "-- all_d_e_fps.csv"; cat all_d_e_fps.csv
  echo "-- out_000.264: $(ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 out_000.264) frames"
done
