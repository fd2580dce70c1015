#!/usr/bin/env bash
# physpoke on a file-backed memory image: the image driver runs physpoke's
# options against a 4-page file instead of "/dev/mem".
set -euo pipefail
build=$1
poke="$build/bin/physpoke_image"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
img="$tmp/memory.img"
page=$(getconf PAGESIZE)
# Four pages of bytes 00 01 02 ... ff 00 01 ...
/usr/bin/python3 -c "import sys; sys.stdout.buffer.write(bytes(i & 0xff for i in range(4 * $page)))" > "$img"
last=$(printf '0x%x' $((page - 8)))

run() {
  echo "\$ physpoke $*"
  "$poke" "$img" "$@"
}

run -h | head -3
run -d -a 0x100 -n 0x8
run -d -a 0x100 -b 8 -n 4 -w 0x5a
run -a 0x100 -b 8 -n 0x10 -p 0x100
echo "# 0x20 words from 8 bytes before a page end: the second page starts a new line"
run -a "$last" -n 0x20 -p "$last"
run -d -a 0x41 -b 8 -c -n 0x1a; echo
echo "# the real program refuses before touching /dev/mem:"
echo "\$ physpoke -a 0x1002"
"$build/bin/physpoke" -a 0x1002 || echo "(exit status $?)"
