#!/usr/bin/env python3
"""The edits the media table makes to clips, each written once.

media_edit.py COMMAND ARGS...; every command reads IN and writes OUT whole.

  cut IN OUT (--fraction A/B | --bytes N | --less N)
      the first bytes of IN: A/B of its size (rounded down), N bytes, or all
      but the last N.
  cut-scan IN OUT
      a JPEG cut in the middle of its scan (from its first SOS marker on).
  from-unit IN OUT HEX K
      IN from the K-th (0-based) place the bytes HEX stand, e.g. the second
      parameter set of a raw stream: a stream joined at its second key picture.
  drop-unit IN OUT TYPE
      a raw H.264 stream without its first NAL unit of TYPE (5: an IDR slice).
  slice-bytes IN OUT --codec h264|hevc (--slice N | --largest-after UNIT)
              (--xor BYTE | --set BYTE) --count C
      C bytes in the middle of a slice's data, xored with BYTE or set to it:
      the N-th slice (0-based), or the largest slice from the UNIT-th NAL unit on.
  pictures IN REF|NONREF
      the index of the first P picture at or after the fourth that is a
      reference (REF) or not (NONREF), in a raw H.264 stream of one slice a
      picture: a picture whose loss the stream does or does not show.
  ts-lose IN OUT N
      an MPEG-TS file with N of its 188-byte packets lost in its middle.
  ivf-flip IN OUT
      an IVF file with three bits of its first picture flipped in the middle
      of its data.
  elst-shift IN OUT
      an MP4 whose (version 0) edit list starts one second and one picture
      (at 30 a second) later.
  av1-split-hidden IN OUT
      an IVF AV1 stream whose hidden frames travel in temporal units of their
      own (units that show no picture).
  nal-length IN OUT PACKET
      a Matroska file whose PACKET-th packet (1-based) has the 4-byte length
      of its first NAL unit overwritten with 0x7fffffff.
  pattern W H N Y4M RAW
      N 4:2:0 pictures of any size (odd ones too), byte by byte, as Y4M and raw.
  ppm DIR WxH...
      the JPEG shapes' source pictures, DIR/src_WxH.ppm.
  poke IN OUT MARKER OFFSET (--hex BYTES | --xor BYTE)
      bytes at OFFSET after the first JPEG marker FF MARKER (hex): BYTES
      written, or the one byte there xored with BYTE; OFFSET may be a list
      (100,2000).
  bogus-huffman IN OUT
      a JPEG whose first Huffman table claims all its codes 1 bit long.
  cmyk OUT
      a 33x17 CMYK JPEG as Pillow writes it: an Adobe segment saying "no
      transform", 4:2:0 (the first component 2x2, the others 1x1).
"""
import re
import struct
import subprocess
import sys


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(bytes(data))


def units(data):
    """(start code position, header position, end) of each Annex B NAL unit;
    a unit ends where the next start code (00 00 01) begins."""
    starts = [m.start() for m in re.finditer(b"\x00\x00\x01", data)]
    return [(s, s + 3, e) for s, e in zip(starts, starts[1:] + [len(data)])]


def is_slice(data, header, hevc):
    return ((data[header] >> 1) & 0x3F) < 32 if hevc else (data[header] & 0x1F) in (1, 5)


def cut(args):
    src, dst, how, value = args[0], args[1], args[2], args[3]
    data = read(src)
    if how == "--fraction":
        a, b = (int(x) for x in value.split("/"))
        n = len(data) * a // b
    elif how == "--bytes":
        n = int(value)
    elif how == "--less":
        n = len(data) - int(value)
    else:
        sys.exit("cut: --fraction, --bytes or --less")
    write(dst, data[:n])


def jpeg_marker(data, code):
    at = data.find(b"\xff" + bytes([code]))
    assert at >= 0, "no marker ff%02x" % code
    return at


def cut_scan(args):
    data = read(args[0])
    sos = jpeg_marker(data, 0xDA)
    write(args[1], data[:sos + (len(data) - sos) // 2])


def from_unit(args):
    data = read(args[0])
    at = [m.start() for m in re.finditer(re.escape(bytes.fromhex(args[2])), data)]
    write(args[1], data[at[int(args[3])]:])


def drop_unit(args):
    data, kind = read(args[0]), int(args[2])
    us = units(data)
    first = next(i for i, (_, h, _) in enumerate(us) if data[h] & 0x1F == kind)
    write(args[1], b"".join(data[s:e] for i, (s, _, e) in enumerate(us) if i != first))


def slice_bytes(args):
    src, dst, opts = args[0], args[1], dict(zip(args[2::2], args[3::2]))
    hevc = opts["--codec"] == "hevc"
    data = bytearray(read(src))
    us = units(data)
    slices = [(h, e) for _, h, e in us if is_slice(data, h, hevc)]
    if "--slice" in opts:
        h, e = slices[int(opts["--slice"])]
    else:
        after = us[int(opts["--largest-after"])][1]
        h, e = max((s for s in slices if s[0] >= after), key=lambda s: (s[1] - s[0], s[0]))
    mid = h + (e - h) // 2
    for k in range(int(opts["--count"])):
        if "--xor" in opts:
            data[mid + k] ^= int(opts["--xor"], 16)
        else:
            data[mid + k] = int(opts["--set"], 16)
    write(dst, data)


def pictures(args):
    data, want_ref = read(args[0]), args[1] == "REF"
    count = -1
    for _, h, _ in units(data):
        if data[h] & 0x1F not in (1, 5):
            continue
        count += 1  # one slice a picture
        if count >= 3 and data[h] & 0x1F == 1 and bool(data[h] & 0x60) == want_ref:
            print(count)
            return
    sys.exit("pictures: none found")


def ts_lose(args):
    data, n = read(args[0]), int(args[2])
    mid = len(data) // 188 // 2
    write(args[1], data[:mid * 188] + data[(mid + n) * 188:])


def ivf_flip(args):
    data = bytearray(read(args[0]))
    start = 32 + 12  # IVF file header, then the first frame's header
    size = struct.unpack("<I", data[32:36])[0]
    for k in (size // 2, size // 2 + 7, size // 2 + 13):
        data[start + k] ^= 0x10
    write(args[1], data)


def elst_shift(args):
    data = bytearray(read(args[0]))
    elst, mdhd = data.find(b"elst"), data.find(b"mdhd")
    scale = struct.unpack(">I", data[mdhd + 16:mdhd + 20])[0]
    # one entry (version 0): segment duration, then the media time
    time = struct.unpack(">i", data[elst + 16:elst + 20])[0]
    struct.pack_into(">i", data, elst + 16, time + scale + scale // 30)
    write(args[1], data)


def leb128(d, i):
    v = 0
    for k in range(8):
        b = d[i]
        i += 1
        v |= (b & 0x7F) << (7 * k)
        if not b & 0x80:
            break
    return v, i


def obus(tu):
    """(type, start, payload start, payload size) of each OBU of a temporal unit."""
    i, out = 0, []
    while i < len(tu):
        h, start = tu[i], i
        i += 1 + ((h >> 2) & 1)
        n, i = leb128(tu, i) if h & 2 else (len(tu) - i, i)
        out.append(((h >> 3) & 15, start, i, n))
        i += n
    return out


def av1_split_hidden(args):
    data = read(args[0])
    at = struct.unpack("<H", data[6:8])[0]
    out, frames, split = bytearray(data[:at]), 0, 0
    while at + 12 <= len(data):
        size = struct.unpack("<I", data[at:at + 4])[0]
        pts, tu = data[at + 4:at + 12], data[at + 12:at + 12 + size]
        at += 12 + size
        pics = [o for o in obus(tu) if o[0] in (3, 6)]
        parts = [tu]
        if len(pics) > 1 and not tu[pics[0][2]] & 0x90:  # a hidden frame first, more after it
            end = pics[0][2] + pics[0][3]
            parts = [tu[:end], tu[:pics[0][1]] + tu[end:]]  # the second keeps the temporal delimiter
            split += 1
        for part in parts:
            out += struct.pack("<I", len(part)) + pts + part
            frames += 1
    assert split > 0, "no hidden frame to move"
    out[24:28] = struct.pack("<I", frames)
    write(args[1], out)


def nal_length(args):
    src, dst, packet = args[0], args[1], int(args[2])
    shown = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_packets", "-show_data", src],
                           capture_output=True, text=True, check=True).stdout
    dump = shown.split("[PACKET]")[packet]
    data = bytes.fromhex("".join(
        line.replace(" ", "") for line in re.findall(r"^[0-9a-f]{8}: ((?:[0-9a-f]{4} ?)+)", dump, re.M)))
    f = bytearray(read(src))
    at = f.find(data[:32])
    assert at > 0 and f.find(data[:32], at + 1) < 0
    f[at:at + 4] = b"\x7f\xff\xff\xff"
    write(dst, f)


def pattern(args):
    w, h, n = int(args[0]), int(args[1]), int(args[2])
    cw, ch = (w + 1) // 2, (h + 1) // 2
    pics = [bytes((x + 2 * y + 9 * k) % 256 for y in range(h) for x in range(w)) + bytes([128]) * (2 * cw * ch)
            for k in range(n)]
    write(args[3], b"YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n" % (w, h) + b"".join(b"FRAME\n" + p for p in pics))
    write(args[4], b"".join(pics))


def ppm(args):
    # A smooth scene with some texture, different in each colour, so every
    # component and every chroma sample carries its own values.
    for size in args[1:]:
        w, h = (int(x) for x in size.split("x"))
        px = bytearray()
        for y in range(h):
            for x in range(w):
                px += bytes(((x * 255 // max(w - 1, 1) + (x * y * 7) % 23) % 256,
                             (y * 255 // max(h - 1, 1) + (x * 13) % 31) % 256,
                             (128 + 60 * ((x // 2 + y // 3) % 3) - (x * 5 + y * 3) % 37) % 256))
        write(f"{args[0]}/src_{w}x{h}.ppm", b"P6\n%d %d\n255\n" % (w, h) + px)


def poke(args):
    data = bytearray(read(args[0]))
    at = jpeg_marker(data, int(args[2], 16))
    for off in (int(x) for x in args[3].split(",")):
        if args[4] == "--hex":
            value = bytes.fromhex(args[5])
            data[at + off:at + off + len(value)] = value
        else:
            data[at + off] ^= int(args[5], 16)
    write(args[1], data)


def bogus_huffman(args):
    data = bytearray(read(args[0]))
    at = jpeg_marker(data, 0xC4) + 5
    data[at:at + 16] = bytes([sum(data[at:at + 16]) % 256]) + bytes(15)
    write(args[1], data)


def cmyk(args):
    from PIL import Image
    im = Image.new("CMYK", (33, 17))
    im.putdata([((x * 7) % 256, (y * 15) % 256, (x * y) % 256, (x + 3 * y) % 256) for y in range(17) for x in range(33)])
    im.save(args[0], format="JPEG", quality=90, subsampling="4:2:0")


COMMANDS = {
    "cut": cut, "cut-scan": cut_scan, "from-unit": from_unit, "drop-unit": drop_unit, "slice-bytes": slice_bytes,
    "pictures": pictures, "ts-lose": ts_lose, "ivf-flip": ivf_flip, "elst-shift": elst_shift,
    "av1-split-hidden": av1_split_hidden, "nal-length": nal_length, "pattern": pattern, "ppm": ppm, "poke": poke,
    "bogus-huffman": bogus_huffman, "cmyk": cmyk,
}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        sys.exit(__doc__)
    COMMANDS[sys.argv[1]](sys.argv[2:])
