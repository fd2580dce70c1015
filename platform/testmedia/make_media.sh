#!/usr/bin/env bash
# make_media.sh OUTDIR: writes the clips and pictures the video, JPEG and codec
# tests read, made here with the ffmpeg tool from its own test pattern, so no
# media file is kept in the tree. 320x240, 25 fps, 30 frames; names without
# hyphens. A stamp holding this script's checksum makes a second run a no-op.
set -euo pipefail
out=${1:?usage: make_media.sh OUTDIR}
mkdir -p "$out"
stamp="$out/.made"
sum=$(sha256sum "$0" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$sum" ]; then
  exit 0
fi
rm -f "$stamp"

W=320 H=240 FPS=25 N=30
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
src=(-f lavfi -i "testsrc2=size=${W}x${H}:rate=${FPS}" -frames:v "$N")

# Elementary streams (Annex-B byte streams and an IVF AV1 stream).
ff "${src[@]}" -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 0 -g 15 -threads 1 -f h264 "$out/clip.h264"
ff "${src[@]}" -pix_fmt yuv420p -c:v libx265 -preset veryfast -x265-params log-level=error:bframes=0:pools=1:frame-threads=1 \
  -f hevc "$out/clip.hevc"
# SVT-AV1 prints its configuration on standard error whatever the log level.
ff "${src[@]}" -pix_fmt yuv420p -c:v libsvtav1 -preset 12 -g 15 -f ivf "$out/clip.ivf" 2>/dev/null \
  || { echo "make_media: AV1 encode failed" >&2; exit 1; }

# Containers.
ff "${src[@]}" -pix_fmt yuv420p -c:v libx264 -preset veryfast -g 15 -threads 1 "$out/clip.mp4"
ff "${src[@]}" -pix_fmt yuv420p -c:v libx265 -preset veryfast -x265-params log-level=error:pools=1:frame-threads=1 \
  "$out/clip.mkv"

# Video engine edge cases: a still scene (P-frames of a few bytes), a 2x2
# clip, a clip smaller than the encoders take (18x10), an H.264 stream whose
# picture shrinks mid-stream and an HEVC stream whose picture grows.
ve_x265=(-c:v libx265 -preset veryfast -x265-params log-level=error:bframes=0:pools=1:frame-threads=1 -f hevc)
ff -f lavfi -i "color=c=blue:size=${W}x${H}:rate=${FPS}" -frames:v "$N" -c:v libx264 -threads 1 -f h264 \
  "$out/ve_still.h264"
ff -f lavfi -i "testsrc2=size=2x2:rate=${FPS}" -frames:v 10 -pix_fmt yuv420p -c:v libx264 -threads 1 -f h264 \
  "$out/ve_2x2.h264"
ff -f lavfi -i "testsrc=size=18x10:rate=${FPS}" -frames:v 20 -c:v libx264 -threads 1 -f h264 "$out/ve_18x10.h264"
ff -f lavfi -i "testsrc2=size=640x360:rate=${FPS}" -frames:v 10 -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 0 \
  -threads 1 -f h264 "$out/ve_part_a.h264"
ff -f lavfi -i "testsrc2=size=176x144:rate=${FPS}" -frames:v 10 -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 0 \
  -threads 1 -f h264 "$out/ve_part_b.h264"
cat "$out/ve_part_a.h264" "$out/ve_part_b.h264" > "$out/ve_shrink.h264"
ff -f lavfi -i "testsrc2=size=${W}x${H}:rate=${FPS}" -frames:v 15 -pix_fmt yuv420p "${ve_x265[@]}" "$out/ve_part_a.hevc"
ff -f lavfi -i "testsrc2=size=640x360:rate=${FPS}" -frames:v 15 -pix_fmt yuv420p "${ve_x265[@]}" "$out/ve_part_b.hevc"
cat "$out/ve_part_a.hevc" "$out/ve_part_b.hevc" > "$out/ve_grow.hevc"
rm -f "$out"/ve_part_*

# Uncompressed input: Y4M and raw back-to-back frames.
ff "${src[@]}" -pix_fmt yuv420p -f yuv4mpegpipe "$out/clip.y4m"
ff "${src[@]}" -pix_fmt yuv420p -f rawvideo "$out/clip_${W}x${H}.yuv"
ff "${src[@]}" -pix_fmt nv12 -f rawvideo "$out/clip_${W}x${H}_nv12.yuv"

# codecmill: 10-bit input, damaged, resized, tiny and empty streams.
cm10=(-f lavfi -i "testsrc=size=${W}x${H}:rate=${FPS}" -frames:v 10)
ff "${cm10[@]}" -pix_fmt p010le -f rawvideo "$out/cm_p010_${W}x${H}.yuv"
ff "${cm10[@]}" -pix_fmt yuv420p10le -f rawvideo "$out/cm_i010_${W}x${H}.yuv"
ff "${cm10[@]}" -pix_fmt yuv420p10le -strict -1 -f yuv4mpegpipe "$out/cm_10bit.y4m"
ff "${cm10[@]}" -pix_fmt yuv420p10le -c:v libx265 -preset veryfast \
  -x265-params log-level=error:pools=1:frame-threads=1 "$out/cm_h10.mp4"
# The same pictures as H.264 High10, 10-bit AV1 and H.264 4:2:2 streams.
ff "${cm10[@]}" -pix_fmt yuv420p10le -c:v libx264 -preset veryfast -threads 1 "$out/cm_h264_10.mp4"
ff "${cm10[@]}" -pix_fmt yuv420p10le -c:v libsvtav1 -preset 12 -f ivf "$out/cm_av1_10.ivf" 2>/dev/null \
  || { echo "make_media: 10-bit AV1 encode failed" >&2; exit 1; }
ff "${cm10[@]}" -pix_fmt yuv422p -c:v libx264 -preset veryfast -threads 1 "$out/cm_h264_422.mp4"
# An H.264 stream whose first IDR picture is cut out (parameter sets kept):
# the 29 pictures before the next IDR cannot be decoded.
ff -f lavfi -i "testsrc2=size=${W}x${H}:rate=${FPS}" -frames:v 40 -pix_fmt yuv420p -c:v libx264 -preset veryfast \
  -bf 0 -x264-params keyint=30:min-keyint=30:scenecut=0 -threads 1 -f h264 "$out/cm_whole.h264"
/usr/bin/python3 - "$out/cm_whole.h264" "$out/cm_cut.h264" <<'PY'
import re, sys
data = open(sys.argv[1], "rb").read()
starts = [m.start() for m in re.finditer(b"\x00\x00\x01", data)]
units = [data[s:e] for s, e in zip(starts, starts[1:] + [len(data)])]
first_idr = next(i for i, u in enumerate(units) if u[3] & 0x1F == 5)
open(sys.argv[2], "wb").write(b"".join(u for i, u in enumerate(units) if i != first_idr))
PY
rm -f "$out/cm_whole.h264"
# Streams whose picture size changes: HEVC 320x240 then 640x360, and H.264 in
# three sizes; 15 pictures each.
cmpart() { ff -f lavfi -i "testsrc2=size=$1:rate=${FPS}" -frames:v 15 -pix_fmt yuv420p "${@:2}"; }
cmpart 320x240 -c:v libx265 -preset veryfast -x265-params log-level=error:bframes=0:pools=1:frame-threads=1 \
  -f hevc "$out/cm_a.hevc"
cmpart 640x360 -c:v libx265 -preset veryfast -x265-params log-level=error:bframes=0:pools=1:frame-threads=1 \
  -f hevc "$out/cm_b.hevc"
cat "$out/cm_a.hevc" "$out/cm_b.hevc" > "$out/cm_splice.hevc"
for s in 320x240 640x360 176x144; do cmpart $s -c:v libx264 -preset veryfast -bf 0 -threads 1 -f h264 "$out/cm_$s.h264"; done
cat "$out/cm_320x240.h264" "$out/cm_640x360.h264" "$out/cm_176x144.h264" > "$out/cm_splice3.h264"
rm -f "$out/cm_a.hevc" "$out/cm_b.hevc" "$out"/cm_*x*.h264
# H.264 in four sizes, 10 pictures each.
for s in 320x240 176x144 352x288 128x96; do
  ff -f lavfi -i "testsrc2=size=$s:rate=${FPS}" -frames:v 10 -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 0 \
    -threads 1 -f h264 "$out/cm4_$s.h264"
done
cat "$out/cm4_320x240.h264" "$out/cm4_176x144.h264" "$out/cm4_352x288.h264" "$out/cm4_128x96.h264" \
  > "$out/cm_splice4.h264"
rm -f "$out"/cm4_*.h264
ff -f lavfi -i "testsrc=size=18x10:rate=${FPS}" -frames:v 20 -pix_fmt yuv420p -c:v libx264 -threads 1 -f h264 \
  "$out/cm_v18x10.h264"
: > "$out/cm_empty.yuv"
# Small packets: a still scene (P pictures of a few bytes) and a 2x2 clip.
ff -f lavfi -i "color=c=blue:size=${W}x${H}:rate=${FPS}" -frames:v 30 -pix_fmt yuv420p -c:v libx264 -threads 1 \
  -f h264 "$out/cm_still.h264"
ff -f lavfi -i "testsrc=size=2x2:rate=${FPS}" -frames:v 10 -pix_fmt yuv420p -c:v libx264 -threads 1 -f h264 \
  "$out/cm_2x2.h264"
# 60 pictures with B-frames: enough for a decoder to run out of surfaces
# ahead of a slow encoder before its input ends.
ff -f lavfi -i "testsrc2=size=${W}x${H}:rate=${FPS}" -frames:v 60 -pix_fmt yuv420p -c:v libx264 -threads 1 \
  "$out/cm_last.mp4"
# The AV1 clip with three bits of its first (key) picture flipped, in the
# middle of its data: the pictures that depend on it cannot be decoded.
/usr/bin/python3 - "$out/clip.ivf" "$out/cm_av1_damaged.ivf" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
start = 32 + 12  # IVF file header, then the first frame's header
size = struct.unpack("<I", data[32:36])[0]
for k in (size // 2, size // 2 + 7, size // 2 + 13):
    data[start + k] ^= 0x10
open(sys.argv[2], "wb").write(data)
PY

# Valid streams whose packets do not all give a picture, and damaged ones
# (vd_*). 320x240, 30 fps: H.264 with three B-frames (its last pictures
# B-frames, as a raw stream too), trimmed by an edit list that starts after a
# key picture (the packets before it are decoded and not shown), and with the
# edit list's start moved past the second key picture.
vd264=(-f lavfi -i "testsrc=size=${W}x${H}:rate=30" -frames:v 60 -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 3
  -g 30 -threads 1)
ff "${vd264[@]}" "$out/vd_bf3.mp4"
ff "${vd264[@]}" -f h264 "$out/vd_bf3.h264"
ff -ss 0.5 -i "$out/vd_bf3.mp4" -c copy "$out/vd_trim.mp4"
/usr/bin/python3 - "$out/vd_bf3.mp4" "$out/vd_late_edit.mp4" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
elst = data.find(b"elst")
mdhd = data.find(b"mdhd")
scale = struct.unpack(">I", data[mdhd + 16:mdhd + 20])[0]
# one entry (version 0): segment duration, then the media time
time = struct.unpack(">i", data[elst + 16:elst + 20])[0]
struct.pack_into(">i", data, elst + 16, time + scale + scale // 30)  # past the key picture at 1 s
open(sys.argv[2], "wb").write(data)
PY
# HEVC with open GOPs (CRA pictures with leading RASL pictures) and its
# parameter sets before each: as an MP4 by stream copy, cut to begin at its
# second key picture (a CRA: its RASL pictures are not output), and followed
# by end of sequence and end of stream units.
ff -f lavfi -i "testsrc=size=${W}x${H}:rate=30" -frames:v 60 -pix_fmt yuv420p -c:v libx265 -preset veryfast \
  -x265-params keyint=20:min-keyint=20:open-gop=1:scenecut=0:bframes=3:repeat-headers=1:log-level=error:pools=1:frame-threads=1 \
  -f hevc "$out/vd_og.hevc"
ff -i "$out/vd_og.hevc" -c copy "$out/vd_og.mp4"
/usr/bin/python3 - "$out/vd_og.hevc" "$out/vd_cra_start.hevc" <<'PY'
import re, sys
data = open(sys.argv[1], "rb").read()
vps = [m.start() for m in re.finditer(b"\x00\x00\x00\x01\x40\x01", data)]
open(sys.argv[2], "wb").write(data[vps[1]:])
PY
{ cat "$out/vd_og.hevc"; printf '\x00\x00\x00\x01\x48\x01\x00\x00\x00\x01\x4a\x01'; } > "$out/vd_eos.hevc"
# AV1 whose hidden frames travel in units of their own (units that show no
# picture), from an SVT-AV1 stream that holds them with a shown frame.
ff -f lavfi -i "testsrc2=size=${W}x${H}:rate=${FPS}" -frames:v 30 -pix_fmt yuv420p -c:v libsvtav1 -preset 12 -g 15 \
  -f ivf "$out/vd_svt.ivf" 2>/dev/null || { echo "make_media: AV1 encode failed" >&2; exit 1; }
/usr/bin/python3 - "$out/vd_svt.ivf" "$out/vd_hidden.ivf" <<'PY'
import struct, sys
def leb(d, i):
    v = 0
    for k in range(8):
        b = d[i]; i += 1; v |= (b & 0x7F) << (7 * k)
        if not b & 0x80: break
    return v, i
def obus(tu):  # (type, start, payload start, payload size)
    i, out = 0, []
    while i < len(tu):
        h, start = tu[i], i
        i += 1 + ((h >> 2) & 1)
        n, i = leb(tu, i) if h & 2 else (len(tu) - i, i)
        out.append(((h >> 3) & 15, start, i, n))
        i += n
    return out
data = open(sys.argv[1], "rb").read()
at = struct.unpack("<H", data[6:8])[0]
out, frames, split = bytearray(data[:at]), 0, 0
while at + 12 <= len(data):
    size = struct.unpack("<I", data[at:at + 4])[0]
    pts, tu = data[at + 4:at + 12], data[at + 12:at + 12 + size]
    at += 12 + size
    pics = [o for o in obus(tu) if o[0] in (3, 6)]
    parts = [tu]
    if len(pics) > 1 and not tu[pics[0][2]] & 0x90:  # a hidden frame first, more after it
        cut = pics[0][2] + pics[0][3]
        parts = [tu[:cut], tu[:pics[0][1]] + tu[cut:]]  # the second keeps the temporal delimiter
        split += 1
    for part in parts:
        out += struct.pack("<I", len(part)) + pts + part
        frames += 1
assert split > 0, "no hidden frame to move"
out[24:28] = struct.pack("<I", frames)
open(sys.argv[2], "wb").write(out)
PY
# An HEVC stream (160x120, 4:4:4, lossless) whose sixth picture is noise: one
# access unit of about 60 KB among ones of 10 KB at most.
ff -f lavfi -i "testsrc2=size=160x120:rate=${FPS}" -frames:v 10 -vf "noise=alls=100:allf=t:enable='eq(n,5)'" \
  -pix_fmt yuv444p -c:v libx265 -x265-params lossless=1:bframes=0:keyint=30:log-level=error:pools=1:frame-threads=1 \
  -f hevc "$out/vd_bigpic.hevc"
# Damaged: the SVT-AV1 stream cut inside a frame (45000 of its bytes), and the
# H.264 clip cut inside its last picture.
head -c 45000 "$out/vd_svt.ivf" > "$out/vd_cut.ivf"
rm -f "$out/vd_svt.ivf"
h264size=$(stat -c %s "$out/clip.h264")
head -c $((h264size - 300)) "$out/clip.h264" > "$out/vd_cut_pic.h264"

# JPEG pictures: each chroma layout, grey, progressive, and a small set.
mkdir -p "$out/jpeg/set"
pic() { ff -f lavfi -i "testsrc2=size=${W}x${H}:rate=${FPS}" -vf "select=eq(n\,$1)" -frames:v 1 -pix_fmt "$2" -q:v 3 "$3"; }
pic 0 yuvj420p "$out/jpeg/p420.jpg"
pic 0 yuvj422p "$out/jpeg/p422.jpg"
pic 0 yuvj444p "$out/jpeg/p444.jpg"
jpegtran -grayscale -outfile "$out/jpeg/grey.jpg" "$out/jpeg/p420.jpg"
jpegtran -progressive -outfile "$out/jpeg/progressive.jpg" "$out/jpeg/p420.jpg"
for i in 0 1 2; do pic $((i * 10)) yuvj420p "$out/jpeg/set/pic$i.jpg"; done

# Damaged and unusual JPEG files, made from the pictures above (jpeg/bad).
bad="$out/jpeg/bad"
mkdir -p "$bad"
p420="$out/jpeg/p420.jpg"
size=$(stat -c %s "$p420")
# offset of the first marker FF <code> in a file
marker_at() { LC_ALL=C grep -obUaP "\xff\x$2" "$1" | head -n 1 | cut -d: -f1; }
put_bytes() { dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }
byte() { printf "\\$(printf %03o "$1")"; }
# the first half only
head -c $((size / 2)) "$p420" >"$bad/truncated.jpg"
# the high bit of four bytes of entropy-coded data inverted (corrupt data)
cp "$p420" "$bad/bitflip.jpg"
sos=$(marker_at "$p420" da)
for k in 100 2000 4000 7000; do
  b=$(od -A n -t u1 -j $((sos + k)) -N 1 "$p420" | tr -d ' ')
  byte $((b ^ 128)) | put_bytes "$bad/bitflip.jpg" $((sos + k))
done
# a second start-of-image marker where the end-of-image marker was
{ head -c $((size - 2)) "$p420"; printf '\xff\xd8\xff\xd9'; } >"$bad/twosoi.jpg"
# the first Huffman table's codes all claimed to be 1 bit long
cp "$p420" "$bad/bogushuff.jpg"
dht=$(marker_at "$p420" c4)
total=0
for c in $(od -A n -t u1 -j $((dht + 5)) -N 16 "$p420"); do total=$((total + c)); done
{ byte "$total"; head -c 15 /dev/zero; } | put_bytes "$bad/bogushuff.jpg" $((dht + 5))
# a 2x2 picture whose frame header claims 30000x30000, and one claiming
# 16000x16000 (within the engine's size limit, but with data for 2x2 only)
printf 'P6\n2 2\n255\n\x10\x80\xf0\x20\x90\xe0\x30\xa0\xd0\x40\xb0\xc0' | cjpeg -outfile "$bad/tiny.jpg"
sof=$(marker_at "$bad/tiny.jpg" c0)
cp "$bad/tiny.jpg" "$bad/huge.jpg"
printf '\x75\x30\x75\x30' | put_bytes "$bad/huge.jpg" $((sof + 5))
cp "$bad/tiny.jpg" "$bad/short.jpg"
printf '\x3e\x80\x3e\x80' | put_bytes "$bad/short.jpg" $((sof + 5))
rm "$bad/tiny.jpg"
# a frame header that says 0 components (its header cannot be read)
cp "$p420" "$bad/nocomp.jpg"
sof=$(marker_at "$p420" c0)
printf '\x00' | put_bytes "$bad/nocomp.jpg" $((sof + 9))
# a JPEG coded in RGB (no colour transform)
djpeg -pnm "$p420" | cjpeg -rgb -outfile "$bad/rgb.jpg"

# ---- Stream starts and the damage a stream's syntax shows (st_*) ----
# 320x240, 25 fps, 40 pictures, a key picture every 10. H.264 with an intra
# refresh (recovery points instead of IDR pictures) as a raw stream, cut to
# begin at its second recovery point, and in an MP4 trimmed by stream copy;
# H.264 with open GOPs (I pictures with recovery points, leading B pictures)
# trimmed by stream copy into MKV, MP4 and MOV; H.264 with closed GOPs and a
# reference picture dropped (its sixth packet, a P picture FFmpeg conceals
# without a word), in MP4 and raw;
# HEVC with MD5 picture hashes, the same with 16 bytes of a slice overwritten,
# and HEVC with CRC hashes (not checked).
st_src=(-f lavfi -i "testsrc2=size=${W}x${H}:rate=${FPS}" -frames:v 40 -pix_fmt yuv420p)
st_ir=(-c:v libx264 -preset veryfast -threads 1 -bf 0 -x264-params intra-refresh=1:keyint=10:ref=1)
ff "${st_src[@]}" "${st_ir[@]}" -f h264 "$out/st_ir.h264"
/usr/bin/python3 - "$out/st_ir.h264" "$out/st_ir_cut.h264" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
sps = data.find(b"\x00\x00\x00\x01\x67", 1)
open(sys.argv[2], "wb").write(data[sps:])
PY
ff "${st_src[@]}" "${st_ir[@]}" "$out/st_ir.mp4"
ff -ss 0.5 -i "$out/st_ir.mp4" -c copy "$out/st_ir_trim.mp4"
ff "${st_src[@]}" -c:v libx264 -preset veryfast -threads 1 -bf 2 \
  -x264-params open_gop=1:keyint=10:ref=1:b-pyramid=none "$out/st_og.mp4"
for ext in mkv mp4 mov; do ff -ss 0.5 -i "$out/st_og.mp4" -c copy "$out/st_og_trim.$ext"; done
rm -f "$out/st_og.mp4"
ff "${st_src[@]}" -c:v libx264 -preset veryfast -threads 1 -g 10 -bf 2 "$out/st_h264.mp4"
ff -i "$out/st_h264.mp4" -c copy -bsf:v "noise=drop=eq(n\,5)" "$out/st_drop.mp4"
ff -i "$out/st_h264.mp4" -c copy -bsf:v h264_mp4toannexb -f h264 "$out/st_h264.h264"
ff -i "$out/st_drop.mp4" -c copy -bsf:v h264_mp4toannexb -f h264 "$out/st_drop.h264"
st_x265=log-level=error:keyint=10:bframes=0:pools=1:frame-threads=1
ff "${st_src[@]}" -c:v libx265 -preset veryfast -x265-params "$st_x265:hash=1" -f hevc "$out/st_hash.hevc"
ff "${st_src[@]}" -c:v libx265 -preset veryfast -x265-params "$st_x265:hash=2" -f hevc "$out/st_crc.hevc"
/usr/bin/python3 - "$out/st_hash.hevc" "$out/st_hash_bad.hevc" <<'PY'
import re, sys
data = bytearray(open(sys.argv[1], "rb").read())
starts = [m.end() for m in re.finditer(b"\x00\x00\x01", data)]
units = [(s, e) for s, e in zip(starts, [x - 3 for x in starts[1:]] + [len(data)])]
# the largest slice after the first picture's: 16 of its bytes, in its middle
slices = [(e - s, s) for s, e in units[5:] if (data[s] >> 1) & 0x3F < 32]
size, at = max(slices)
data[at + size // 2:at + size // 2 + 16] = b"\x55" * 16
open(sys.argv[2], "wb").write(bytes(data))
PY
# ---- end of stream starts (st_*) ----

# ---- JPEG shapes (jpeg/shapes) ------------------------------------------------
# Small pictures as cjpeg writes them, named KIND_MODE_WxH.jpg: every sampling
# (s420, s422, s440, s444, s411), grey, RGB-coded (rgb420, rgb444); baseline
# at sizes from 1x1 to odd ones and ones not a multiple of 16, progressive,
# arithmetic-coded, progressive arithmetic and one restart marker per MCU at
# two sizes. Then kinds the engine does not decode (4:1:0, 3x1, lossless,
# 12-bit: the last two a frame header rewritten, since cjpeg writes neither)
# and damaged twins cut in the middle of their scan (cut_NAME).
shapes="$out/jpeg/shapes"
mkdir -p "$shapes"
/usr/bin/python3 - "$shapes" <<'PY'
import sys
# A smooth scene with some texture, different in each colour, so every
# component and every chroma sample carries its own values.
for w, h in [(1, 1), (2, 3), (3, 3), (1, 33), (33, 1), (9, 2), (17, 13), (35, 18), (48, 32)]:
    px = bytearray()
    for y in range(h):
        for x in range(w):
            px += bytes(((x * 255 // max(w - 1, 1) + (x * y * 7) % 23) % 256,
                         (y * 255 // max(h - 1, 1) + (x * 13) % 31) % 256,
                         (128 + 60 * ((x // 2 + y // 3) % 3) - (x * 5 + y * 3) % 37) % 256))
    open(f"{sys.argv[1]}/src_{w}x{h}.ppm", "wb").write(b"P6\n%d %d\n255\n" % (w, h) + px)
PY
shape_kind() {  # KIND: cjpeg's options for it
  case $1 in
    s420) echo "-sample 2x2" ;; s422) echo "-sample 2x1" ;; s440) echo "-sample 1x2" ;;
    s444) echo "-sample 1x1" ;; s411) echo "-sample 4x1" ;; grey) echo "-grayscale" ;;
    rgb420) echo "-rgb -sample 2x2,1x1,1x1" ;; rgb444) echo "-rgb -sample 1x1" ;;
    s410) echo "-sample 4x2" ;; s31) echo "-sample 3x1" ;;
  esac
}
shape_mode() {  # MODE: cjpeg's options for it
  case $1 in
    base) echo "" ;; prog) echo "-progressive" ;; arith) echo "-arithmetic" ;;
    progarith) echo "-progressive -arithmetic" ;; rst) echo "-restart 1B" ;;
  esac
}
for kind in s420 s422 s440 s444 s411 grey rgb420 rgb444; do
  for size in 1x1 2x3 3x3 1x33 33x1 9x2 17x13 35x18 48x32; do
    # shellcheck disable=SC2046
    cjpeg $(shape_kind $kind) -outfile "$shapes/${kind}_base_$size.jpg" "$shapes/src_$size.ppm"
  done
  for mode in prog arith progarith rst; do
    for size in 17x13 35x18; do
      # shellcheck disable=SC2046
      cjpeg $(shape_kind $kind) $(shape_mode $mode) -outfile "$shapes/${kind}_${mode}_$size.jpg" "$shapes/src_$size.ppm"
    done
  done
done
for kind in s410 s31; do
  # shellcheck disable=SC2046
  cjpeg $(shape_kind $kind) -outfile "$shapes/${kind}_base_17x13.jpg" "$shapes/src_17x13.ppm"
done
rm -f "$shapes"/src_*.ppm
# Lossless (SOF3) and 12-bit frame headers on a baseline picture's data.
sof=$(marker_at "$shapes/s420_base_17x13.jpg" c0)
cp "$shapes/s420_base_17x13.jpg" "$shapes/lossless_base_17x13.jpg"
printf '\xc3' | put_bytes "$shapes/lossless_base_17x13.jpg" $((sof + 1))
cp "$shapes/s420_base_17x13.jpg" "$shapes/p12_base_17x13.jpg"
printf '\x0c' | put_bytes "$shapes/p12_base_17x13.jpg" $((sof + 4))
for name in s420_prog_35x18 s411_arith_35x18 grey_rst_35x18 s440_base_48x32 s420_base_48x32; do
  f="$shapes/$name.jpg"
  sos=$(marker_at "$f" da)
  head -c $((sos + ($(stat -c %s "$f") - sos) / 2)) "$f" >"$shapes/cut_$name.jpg"
done
# ---- end of JPEG shapes -------------------------------------------------------

# ---- picture sizes (sz_*): the encoders' table of sizes ----
# Three pictures each: Y4M for codecmill (sz_WxH.y4m) and the same as raw I420
# named by vidrig's raw-name rule (sz_W_H_0.yuv): QCIF, PAL, 854x480, widths
# that are not multiples of 16 or 32, the smallest sizes the encoders take and
# sizes just below them; raw NV12 (sznv_W_H_1.yuv); odd sizes, which no 4:2:0
# encoder takes, written byte by byte (ffmpeg's 4:2:0 rounds odd sizes down).
for s in 176x144 720x576 854x480 72x40 66x34 98x66 64x64 62x64 16x16 14x14 2x2; do
  ff -f lavfi -i "testsrc2=size=$s:rate=${FPS}" -frames:v 3 -pix_fmt yuv420p "$out/sz_$s.y4m"
  ff -i "$out/sz_$s.y4m" -f rawvideo "$out/sz_${s/x/_}_0.yuv"
done
for s in 854x480 72x40; do
  ff -f lavfi -i "testsrc2=size=$s:rate=${FPS}" -frames:v 3 -pix_fmt nv12 -f rawvideo "$out/sznv_${s/x/_}_1.yuv"
done
/usr/bin/python3 - "$out" <<'PY'
import sys
for w, h in ((176, 145), (175, 144)):
    cw, ch = (w + 1) // 2, (h + 1) // 2
    pictures = [bytes((x + 2 * y + 9 * n) % 256 for y in range(h) for x in range(w)) + bytes([128]) * (2 * cw * ch)
                for n in range(3)]
    with open("%s/sz_%dx%d.y4m" % (sys.argv[1], w, h), "wb") as y4m:
        y4m.write(b"YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n" % (w, h))
        for p in pictures:
            y4m.write(b"FRAME\n" + p)
    with open("%s/sz_%d_%d_0.yuv" % (sys.argv[1], w, h), "wb") as raw:
        raw.write(b"".join(pictures))
PY
# ---- end of picture sizes ----

# ---- Stream shapes (sh_*): the table codecmill's and vidrig's tests walk
# (starts, containers, depths, loops, damage). 160x120 at 25 pictures a
# second, 24 pictures, a key picture every 8 (the AV1 and 10-bit H.264 ones
# are the clips above in other containers). Starts: an IDR picture, an
# open-GOP I picture with its leading pictures, an H.264 recovery point
# (intra refresh), an HEVC CRA, trims by stream copy (MP4 edit lists).
# Containers: MP4, MOV, fragmented MP4, MKV, WebM, MPEG-TS, raw streams.
# Damage: each container cut short, MPEG-TS packets lost, a reference and a
# non-reference picture dropped, bytes overwritten in a stream with picture
# hashes and in ones without.
sh_src=(-f lavfi -i "testsrc2=size=160x120:rate=25" -frames:v 24)
sh_x265=log-level=error:pools=1:frame-threads=1:keyint=8:min-keyint=8:scenecut=0:bframes=2
sh_x264=keyint=8:min-keyint=8:scenecut=0:bframes=2:b-pyramid=none
# IDR starts (their B pictures never references) in each container.
ff "${sh_src[@]}" -pix_fmt yuv420p -c:v libx264 -preset veryfast -threads 1 -x264-params "$sh_x264" "$out/sh_idr.mp4"
ff -i "$out/sh_idr.mp4" -c copy -f h264 "$out/sh_idr.h264" -c copy "$out/sh_idr.mov" -c copy "$out/sh_idr.mkv" \
  -c copy "$out/sh_idr.ts" -c copy -movflags frag_keyframe+empty_moov "$out/sh_idr_frag.mp4" \
  -c copy -movflags faststart "$out/sh_idr_fast.mp4" -c copy -movflags faststart "$out/sh_idr_fast.mov"
ff -ss 0.5 -i "$out/sh_idr.mp4" -c copy "$out/sh_idr_trim.mp4"  # an edit list that starts past a key picture
# A variable rate: three pictures of the source left out with their times
# (no packet missing), in MKV, whose reader may skip packets without a word.
ff "${sh_src[@]}" -vf "select='not(between(n\,9\,11))'" -fps_mode passthrough -pix_fmt yuv420p -c:v libx264 \
  -preset veryfast -threads 1 -x264-params "$sh_x264" "$out/sh_vfr.mkv"
# Open GOPs (H.264 I pictures with leading B pictures; HEVC CRA pictures with
# RASL pictures, 8- and 10-bit, the 8-bit one with MD5 picture hashes) and
# recovery points (H.264 intra refresh), their parameter sets before each key
# picture: each raw stream cut to begin at its second key picture, and the
# containers from ffmpeg's stream copy from a time (which begins at the key
# picture before it; MP4 with an edit list from that time).
ff "${sh_src[@]}" -pix_fmt yuv420p -c:v libx264 -preset veryfast -threads 1 \
  -x264-params "$sh_x264:open-gop=1:ref=1:repeat-headers=1" -f h264 "$out/sh_og_whole.h264"
ff "${sh_src[@]}" -pix_fmt yuv420p -c:v libx264 -preset veryfast -threads 1 -bf 0 \
  -x264-params intra-refresh=1:keyint=8:ref=1 -f h264 "$out/sh_ir_whole.h264"
ff "${sh_src[@]}" -pix_fmt yuv420p -c:v libx265 -preset veryfast -x265-params "$sh_x265:open-gop=1:repeat-headers=1:hash=1" \
  -f hevc "$out/sh_cra_whole.hevc"
ff "${sh_src[@]}" -pix_fmt yuv420p10le -c:v libx265 -preset veryfast -x265-params "$sh_x265:open-gop=1:repeat-headers=1" \
  -f hevc "$out/sh_cra10_whole.hevc"
/usr/bin/python3 - "$out" <<'PY'
import re, sys
out = sys.argv[1]
for name, ext, start in (("og", "h264", b"\x00\x00\x00\x01\x67"), ("ir", "h264", b"\x00\x00\x00\x01\x67"),
                         ("cra", "hevc", b"\x00\x00\x00\x01\x40\x01")):
    data = open(f"{out}/sh_{name}_whole.{ext}", "rb").read()
    at = [m.start() for m in re.finditer(re.escape(start), data)]
    open(f"{out}/sh_{name}.{ext}", "wb").write(data[at[1]:])
PY
for s in og.h264 ir.h264 cra.hevc cra10.hevc; do ff -r 25 -i "$out/sh_${s%.*}_whole.${s#*.}" -c copy "$out/sh_${s%.*}_whole.mp4"; done
# The open GOPs again with their parameter sets in the MP4's configuration
# record alone (none in the stream).
ff "${sh_src[@]}" -pix_fmt yuv420p -c:v libx264 -preset veryfast -threads 1 -x264-params "$sh_x264:open-gop=1:ref=1" \
  "$out/sh_ogx_whole.mp4"
ff -ss 0.4 -i "$out/sh_ogx_whole.mp4" -c copy "$out/sh_ogx.mkv" -c copy "$out/sh_ogx_trim.mov"
ff -ss 0.4 -i "$out/sh_og_whole.mp4" -c copy "$out/sh_og.mkv" -c copy "$out/sh_og.ts"
ff -ss 0.4 -i "$out/sh_cra_whole.mp4" -c copy "$out/sh_cra.mkv" -c copy "$out/sh_cra.ts"
ff -ss 0.4 -i "$out/sh_ir_whole.mp4" -c copy "$out/sh_ir.mkv"
ff -ss 0.4 -i "$out/sh_cra10_whole.mp4" -c copy "$out/sh_cra10.mkv"
for s in og ir cra; do ff -ss 0.5 -i "$out/sh_${s}_whole.mp4" -c copy "$out/sh_${s}_trim.mp4"; done
rm -f "$out"/sh_*_whole.*
# HEVC from an IDR picture without picture hashes; 10-bit H.264 and AV1 (8-
# and 10-bit) in other containers.
ff "${sh_src[@]}" -pix_fmt yuv420p -c:v libx265 -preset veryfast -x265-params "$sh_x265" -f hevc "$out/sh_hevc.hevc"
ff -i "$out/cm_h264_10.mp4" -c copy "$out/sh_idr10.mp4"
ff -i "$out/clip.ivf" -c copy "$out/sh_av1.ivf" -c copy "$out/sh_av1.webm" -c copy "$out/sh_av1.mkv" -c copy "$out/sh_av1.mp4"
ff -i "$out/cm_av1_10.ivf" -c copy "$out/sh_av1_10.webm"
# Cut short: each container at 70 % of its bytes (MP4 and MOV with their index
# first), the raw HEVC stream at 60 % (inside a picture before its last); an
# MPEG-TS stream with three of its 188-byte packets lost in the middle.
for f in sh_idr_fast.mp4 sh_idr_fast.mov sh_idr_frag.mp4 sh_idr.mkv sh_av1.webm sh_idr.ts sh_idr.h264 sh_av1.ivf; do
  head -c $(($(stat -c %s "$out/$f") * 7 / 10)) "$out/$f" > "$out/${f%%.*}_cut.${f#*.}"
done
head -c $(($(stat -c %s "$out/sh_cra.hevc") * 6 / 10)) "$out/sh_cra.hevc" > "$out/sh_cra_cut.hevc"
rm -f "$out/sh_idr_fast.mp4" "$out/sh_idr_fast.mov"
# Pictures dropped by stream copy: a P picture (a reference: the pictures
# after it up to the next IDR lose it) and a B picture (no reference), found
# by their slices' NAL headers; MPEG-TS packets lost; 16 bytes overwritten in
# the middle of the fifth picture's slice data (H.264; HEVC with picture
# hashes; HEVC without).
/usr/bin/python3 - "$out" > "$out/sh_drops" <<'PY'
import re, sys
out = sys.argv[1]
data = open(f"{out}/sh_idr.h264", "rb").read()
pictures, ref, nonref = -1, None, None
for m in re.finditer(b"\x00\x00\x01", data):
    h = data[m.start() + 3]
    if h & 0x1F not in (1, 5):
        continue
    pictures += 1  # one slice a picture
    if pictures >= 3 and h & 0x1F == 1:
        ref = pictures if ref is None and h & 0x60 else ref
        nonref = pictures if nonref is None and not h & 0x60 else nonref
print(ref, nonref)
ts = open(f"{out}/sh_idr.ts", "rb").read()
mid = len(ts) // 188 // 2
open(f"{out}/sh_idr_lost.ts", "wb").write(ts[:mid * 188] + ts[(mid + 3) * 188:])
for src, dst, hevc in (("sh_idr.h264", "sh_bytes.h264", False), ("sh_cra.hevc", "sh_bytes_hash.hevc", True),
                       ("sh_hevc.hevc", "sh_bytes.hevc", True)):
    data = bytearray(open(f"{out}/{src}", "rb").read())
    starts = [m.start() for m in re.finditer(b"\x00\x00\x01", data)] + [len(data)]
    slices = [(s, e) for s, e in zip(starts, starts[1:])
              if (((data[s + 3] >> 1) & 0x3F) < 32 if hevc else (data[s + 3] & 0x1F) in (1, 5))]
    s, e = slices[4]
    for k in range(16):
        data[s + (e - s) // 2 + k] ^= 0x5A
    open(f"{out}/{dst}", "wb").write(data)
PY
read -r sh_ref sh_nonref < "$out/sh_drops"
rm -f "$out/sh_drops"
ff -i "$out/sh_idr.mp4" -c copy -bsf:v "noise=drop=eq(n\,$sh_ref)" "$out/sh_drop_ref.mp4" \
  -c copy -bsf:v "noise=drop=eq(n\,$sh_ref)" -f h264 "$out/sh_drop_ref.h264" \
  -c copy -bsf:v "noise=drop=eq(n\,$sh_nonref)" "$out/sh_drop_nonref.mp4" \
  -c copy -bsf:v "noise=drop=eq(n\,$sh_nonref)" -f h264 "$out/sh_drop_nonref.h264"
# ---- end of the stream shapes

# ---- Packets the Annex B filter refuses (dm_*) ----
# sh_idr.mkv with the 4-byte length of its sixth packet's first NAL unit
# overwritten: FFmpeg's decoder refuses the packet, and the filter that turns
# it into the start codes the runtime engine reads cannot pass it on.
/usr/bin/python3 - "$out/sh_idr.mkv" "$out/dm_bad_nal.mkv" <<'PY'
import re, subprocess, sys
src, dst = sys.argv[1:]
shown = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_packets", "-show_data", src],
                       capture_output=True, text=True, check=True).stdout
sixth = shown.split("[PACKET]")[6]
data = bytes.fromhex("".join(l.replace(" ", "") for l in re.findall(r"^[0-9a-f]{8}: ((?:[0-9a-f]{4} ?)+)", sixth, re.M)))
f = bytearray(open(src, "rb").read())
at = f.find(data[:32])
assert at > 0 and f.find(data[:32], at + 1) < 0
f[at:at + 4] = b"\x7f\xff\xff\xff"
open(dst, "wb").write(f)
PY
# ---- end of packets the Annex B filter refuses (dm_*) ----

# ---- JPEG colour kinds (jpeg/shapes rgb440_*, rgb411_*; jpeg/colour) ----
# RGB-coded pictures at the samplings beside rgb420 (4:4:0, 4:1:1), in the
# shapes' sizes and modes, from the 4:4:4 shapes' decode; CMYK as Pillow
# writes it (an Adobe segment saying "no transform", 4:2:0: the first
# component 2x2, the others 1x1) and its YCCK twin (the segment's transform
# byte 2).
cshapes="$out/jpeg/shapes"
for kind in rgb440 rgb411; do
  case $kind in rgb440) sample=1x2,1x1,1x1 ;; rgb411) sample=4x1,1x1,1x1 ;; esac
  for size in 1x1 2x3 3x3 1x33 33x1 9x2 17x13 35x18 48x32; do
    djpeg -pnm "$cshapes/s444_base_$size.jpg" | cjpeg -rgb -sample $sample -outfile "$cshapes/${kind}_base_$size.jpg"
  done
  for mode in prog arith progarith rst; do
    case $mode in
      prog) opts="-progressive" ;; arith) opts="-arithmetic" ;;
      progarith) opts="-progressive -arithmetic" ;; rst) opts="-restart 1B" ;;
    esac
    for size in 17x13 35x18; do
      # shellcheck disable=SC2086
      djpeg -pnm "$cshapes/s444_base_$size.jpg" | cjpeg -rgb -sample $sample $opts -outfile "$cshapes/${kind}_${mode}_$size.jpg"
    done
  done
done
mkdir -p "$out/jpeg/colour"
/usr/bin/python3 - "$out/jpeg/colour" <<'PY'
import sys
from PIL import Image
im = Image.new("CMYK", (33, 17))
im.putdata([((x * 7) % 256, (y * 15) % 256, (x * y) % 256, (x + 3 * y) % 256) for y in range(17) for x in range(33)])
im.save(f"{sys.argv[1]}/cmyk420.jpg", quality=90, subsampling="4:2:0")
data = bytearray(open(f"{sys.argv[1]}/cmyk420.jpg", "rb").read())
at = data.find(b"\xff\xee\x00\x0eAdobe")
assert data[at + 4:at + 9] == b"Adobe" and data[at + 15] == 0
data[at + 15] = 2
open(f"{sys.argv[1]}/ycck420.jpg", "wb").write(bytes(data))
PY
# ---- end of JPEG colour kinds ----

echo "$sum" > "$stamp"
