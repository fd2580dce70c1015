#!/usr/bin/env bash
# testmedia-cache.sh SCRIPT OUTDIR: the test media that SCRIPT
# (platform/testmedia/make_media.sh) makes, in OUTDIR.
#
# Without SUITE_TESTMEDIA_CACHE, SCRIPT makes them in OUTDIR (the families
# whose stamp no longer holds). With it (.ci/run sets it), they are made in a
# folder of the cache named after the ffmpeg tool and encoders as they are
# now, and copied into OUTDIR: CI's three build trees, and its next runs,
# take them from there. A change of the table remakes only the families it
# touches there; a change of an encoder package makes a new folder. One
# process makes or copies them at a time (a lock in the cache); a family
# whose making fails keeps no stamp, and is made again next time. Folders
# unused for 30 days are removed.
set -euo pipefail
script=${1:?usage: testmedia-cache.sh SCRIPT OUTDIR}
out=${2:?usage: testmedia-cache.sh SCRIPT OUTDIR}
cache=${SUITE_TESTMEDIA_CACHE:-}
if [ -z "$cache" ]; then
  exec bash "$script" "$out"
fi

tools=$({
  ffmpeg -hide_banner -version 2>&1 || true
  dpkg-query -W -f '${Package} ${Version}\n' ffmpeg 'libavcodec[0-9]*' 'libx264-[0-9]*' 'libx265-[0-9]*' \
    'libsvtav1enc[0-9]*' 2>/dev/null || true
} | sha256sum | cut -c1-24)
key="$tools $(bash "$script" --key)"
kept="$cache/$tools"
if [ -f "$out/.media-key" ] && [ "$(cat "$out/.media-key")" = "$key" ]; then
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock -w 1800 9 || { echo "testmedia-cache: $cache/.lock stays taken" >&2; exit 1; }
bash "$script" "$kept"
find "$cache" -mindepth 1 -maxdepth 1 -type d -not -name "$tools" -mtime +30 -exec rm -rf {} +
touch "$kept"
rm -rf "$out"
mkdir -p "$(dirname "$out")"
cp -R "$kept" "$out.copy.$$"
rm -rf "$out.copy.$$"/.scratch-*
echo "$key" >"$out.copy.$$/.media-key"
mv "$out.copy.$$" "$out"
