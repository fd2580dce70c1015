#!/usr/bin/env bash
# testmedia-cache.sh SCRIPT OUTDIR: the test media that SCRIPT
# (platform/testmedia/make_media.sh) makes, in OUTDIR.
#
# Without SUITE_TESTMEDIA_CACHE, SCRIPT makes them in OUTDIR. With it (.ci/run
# sets it), they are made once for SCRIPT's text and the ffmpeg tool and
# encoders as they are now, kept in a folder of the cache named after those,
# and copied into OUTDIR: CI's three build trees, and its next runs, take
# them from there. A change of the script or of an encoder package makes
# them anew. One process makes them at a time (a lock in the cache); a
# making that fails leaves nothing in the cache. Folders unused for 30 days
# are removed.
set -euo pipefail
script=${1:?usage: testmedia-cache.sh SCRIPT OUTDIR}
out=${2:?usage: testmedia-cache.sh SCRIPT OUTDIR}
cache=${SUITE_TESTMEDIA_CACHE:-}
if [ -z "$cache" ]; then
  exec bash "$script" "$out"
fi

key=$({
  sha256sum <"$script"
  ffmpeg -hide_banner -version 2>&1 || true
  dpkg-query -W -f '${Package} ${Version}\n' ffmpeg 'libavcodec[0-9]*' 'libx264-[0-9]*' 'libx265-[0-9]*' \
    'libsvtav1enc[0-9]*' 2>/dev/null || true
} | sha256sum | cut -c1-24)
kept="$cache/$key"
if [ -f "$out/.media-key" ] && [ "$(cat "$out/.media-key")" = "$key" ]; then
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock -w 1800 9 || { echo "testmedia-cache: $cache/.lock stays taken" >&2; exit 1; }
if [ ! -f "$kept/.media-key" ]; then
  making=$(mktemp -d "$cache/.making.XXXXXX")
  trap 'rm -rf "$making"' EXIT
  bash "$script" "$making"
  echo "$key" >"$making/.media-key"
  rm -rf "$kept"
  mv "$making" "$kept"
  trap - EXIT
  find "$cache" -mindepth 1 -maxdepth 1 -type d -not -name "$key" -mtime +30 -exec rm -rf {} +
fi
touch "$kept"
rm -rf "$out"
mkdir -p "$(dirname "$out")"
cp -R "$kept" "$out.copy.$$"
mv "$out.copy.$$" "$out"
