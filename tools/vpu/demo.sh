#!/usr/bin/env bash
# vidrig's JPEG tools on the shipped test pictures: every decoder output
# format of one picture, then a raw clip encoded on two streams; then the
# video tool. What they write is kept in build/demo/vpu (emptied first).
set -euo pipefail
build=$(cd "$1" && pwd)
media="$build/testmedia"
bash platform/testmedia/make_media.sh "$media"
out="$build/demo/vpu"
rm -rf "$out"
mkdir -p "$out"

echo "--- decode p420.jpg in every output format, 2 threads x 5 decodes, written to $out"
"$build/bin/vidrig" --hxjpeg-decode -i "$media/jpeg/p420.jpg" -f -1 -w -t 2 -n 5 -O "$out/decoded"
ls "$out/decoded" | sort | sed 's/^/    /'

echo "--- encode clip_320x240.yuv (30 pictures) on 2 streams, 30 pictures each"
"$build/bin/hx_jpeg_encode_test" -i "$media/clip_320x240.yuv" --width 320 --height 240 -s 2 -n 30 -w \
  -o "$out/clip.jpg" --no-fps-print
for f in "$out"/clip.jpg-t*; do
  printf '    %s: %s bytes\n' "$(basename "$f")" "$(stat -c %s "$f")"
done

echo "--- video tool: decode clip.h264 (every frame written), then transcode clip.hevc to H.264, two channels"
# Paths with a '-' read as options: the clips are linked in and named relatively.
vidrig=$(realpath "$build/bin/vidrig")
ln -s "$(realpath "$media/clip.h264")" "$out/clip.h264"
ln -s "$(realpath "$media/clip.hevc")" "$out/clip.hevc"
(cd "$out" && "$vidrig" -vpud -skip1 clip.h264 </dev/null | grep -E "^(vpu|total)")
(cd "$out" && "$vidrig" -vpudvpue -h264 clip.hevc -repeat2 </dev/null 2>/dev/null | grep -E "^(vpu|total)")
for f in "$out"/codec_out*; do
  printf '    %s: %s bytes\n' "$(basename "$f")" "$(stat -c %s "$f")"
done
echo "--- kept in $out"
