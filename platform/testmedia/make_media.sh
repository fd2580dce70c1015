#!/usr/bin/env bash
# make_media.sh OUTDIR [FAMILY...]: makes the clips and pictures the video,
# JPEG and codec tests read, with the ffmpeg tool from its own test pattern,
# so no media file is kept in the tree. What is made is a table,
# media.table beside this script: one row per clip (its family, its name,
# the clips of other families it is made from, its recipe); the edits the
# recipes make to a clip (a cut, a picture dropped, bytes overwritten, NAL
# units) are media_edit.py's commands.
#
# Each family is made whole or not at all, and keeps a stamp in OUTDIR
# (.made-FAMILY) holding the checksum of its rows, of this script and of
# media_edit.py, and of the families it is made from: a family whose stamp
# holds is not made again, so a clip added to the table makes only its
# family (and the families made from it) anew. With FAMILY names, only those
# (and what they are made from); without, every family but those the table
# makes on request (`on_request`: made only when named, or with the others
# when SUITE_STREAMS_WHOLE=1). `make_media.sh --key` prints the checksum of
# the families it would make, as the table is now, without making anything.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
key_only=false
if [ "${1:-}" = --key ]; then
  key_only=true
  out=/nonexistent
else
  out=${1:?usage: make_media.sh OUTDIR [FAMILY...] | make_media.sh --key}
  shift
fi

# What every recipe may use. $o is the clip being made, $d the media folder,
# $t the family's scratch folder (clips named ~NAME in the table, removed
# once the family is made).
W=320 H=240 FPS=25 N=30
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
# SVT-AV1 prints its configuration on standard error whatever the log level.
ff_quiet() { ff "$@" 2>/dev/null || { echo "make_media: ffmpeg $* failed" >&2; return 1; }; }
edit() { /usr/bin/python3 "$here/media_edit.py" "$@"; }
# The test pattern: size, rate and pictures (defaults W x H, FPS, N), and the
# pattern (testsrc2) as further words.
src() {
  local pattern=${4:-testsrc2}
  case $pattern in *=*) pattern+=: ;; *) pattern+== ;; esac
  echo -f lavfi -i "${pattern}size=${1:-${W}x${H}}:rate=${2:-$FPS}" -frames:v "${3:-$N}"
}
x264() { echo -c:v libx264 -preset veryfast -threads 1 "$@"; }
# libx265 in one thread pool and one frame thread, quiet; $1: more of its parameters.
x265() { echo -c:v libx265 -preset veryfast -x265-params "log-level=error:pools=1:frame-threads=1${1:+:$1}"; }
# drop_picture IN N OUT [OPTION...]: IN by stream copy without its N-th packet.
drop_picture() { ff -i "$1" -c copy -bsf:v "noise=drop=eq(n\,$2)" "${@:4}" "$3"; }

families=()
declare -A family_rows family_needs clip_family
# row FAMILY NAME NEEDS RECIPE: a row of the table (NEEDS: clips of other
# families the recipe reads, comma-separated, or -).
row() {
  local family=$1 name=$2 needs=$3 recipe=$4
  [ -n "${family_rows[$family]+x}" ] || { families+=("$family"); family_rows[$family]=""; family_needs[$family]=""; }
  family_rows[$family]+="$name"$'\t'"${recipe//$'\n'/ }"$'\n'
  [ "$name" = = ] || [ "${name:0:1}" = "~" ] || clip_family[$name]=$family
  if [ "$needs" != - ]; then
    local need
    for need in ${needs//,/ }; do family_needs[$family]+=" $need"; done
  fi
}
# define FAMILY TEXT: settings or functions of FAMILY's recipes (in its stamp).
define() {
  eval "$2"
  row "$1" = - "$2"
}
# on_request FAMILY...: families made only when named, or with every family
# when SUITE_STREAMS_WHOLE=1 (make test-streams, which reads them).
declare -A on_request_family
on_request() {
  local f
  for f in "$@"; do on_request_family[$f]=1; done
}
# shellcheck source=media.table
source "$here/media.table"

declare -A stamp_of
common=$(cat "$0" "$here/media_edit.py" | sha256sum | cut -c1-64)
stamp() {  # the checksum of family $1, its rows and what it is made from
  local f=$1 need deps="" from=" "
  [ -z "${stamp_of[$f]+x}" ] || { echo "${stamp_of[$f]}"; return; }
  for need in ${family_needs[$f]}; do
    [ -n "${clip_family[$need]+x}" ] || { echo "make_media: $f needs $need, which no row makes" >&2; exit 1; }
    # Each family it is made from once (a subshell each).
    case $from in *" ${clip_family[$need]} "*) continue ;; esac
    from+="${clip_family[$need]} "
    deps+=$(stamp "${clip_family[$need]}")
  done
  stamp_of[$f]=$(printf '%s\n%s\n%s\n' "$common" "${family_rows[$f]}" "$deps" | sha256sum | cut -c1-64)
  echo "${stamp_of[$f]}"
}
for f in "${families[@]}"; do stamp "$f" >/dev/null; done

# The families made when none is named: all but those made on request,
# unless SUITE_STREAMS_WHOLE=1.
defaults=()
for f in "${families[@]}"; do
  [ -n "${on_request_family[$f]+x}" ] && [ "${SUITE_STREAMS_WHOLE:-}" != 1 ] || defaults+=("$f")
done

if $key_only; then
  for f in "${defaults[@]}"; do echo "$f ${stamp_of[$f]}"; done | sha256sum | cut -c1-24
  exit 0
fi

mkdir -p "$out"
d=$(cd "$out" && pwd)
# make_family F: makes family F in its scratch folder and stamps it.
make_family() {
  local f=$1 name recipe o t="$d/.scratch-$1"
  rm -f "$d/.made-$f"
  rm -rf "$t"
  mkdir -p "$t"
  while IFS=$'\t' read -r name recipe; do
    [ -n "$name" ] && [ "$name" != = ] || continue
    if [ "${name:0:1}" = "~" ]; then o="$t/${name:1}"; else o="$d/$name"; fi
    mkdir -p "$(dirname "$o")"
    eval "$recipe" || { echo "make_media: family $f: $name could not be made" >&2; return 1; }
  done <<<"${family_rows[$f]}"
  rm -rf "$t"
  echo "${stamp_of[$f]}" >"$d/.made-$f"
}

# The families asked for and those they are made from, the stale ones made
# in waves: each wave every family whose own families are made, side by side.
declare -A wanted
want() {
  local need
  [ -z "${wanted[$1]+x}" ] || return 0
  [ -n "${family_rows[$1]+x}" ] || { echo "make_media: no family $1" >&2; exit 1; }
  wanted[$1]=1
  for need in ${family_needs[$1]}; do want "${clip_family[$need]}"; done
}
if [ $# -eq 0 ]; then set -- "${defaults[@]}"; fi
for f in "$@"; do want "$f"; done
pending=()
for f in "${families[@]}"; do
  [ -n "${wanted[$f]+x}" ] || continue
  if [ ! -f "$d/.made-$f" ] || [ "$(cat "$d/.made-$f")" != "${stamp_of[$f]}" ]; then pending+=("$f"); fi
done
while [ ${#pending[@]} -gt 0 ]; do
  wave=() later=()
  for f in "${pending[@]}"; do
    ready=true
    for need in ${family_needs[$f]}; do
      for g in "${pending[@]}"; do [ "$g" != "${clip_family[$need]}" ] || ready=false; done
    done
    if $ready; then wave+=("$f"); else later+=("$f"); fi
  done
  pids=()
  for f in "${wave[@]}"; do
    make_family "$f" &
    pids+=($!)
  done
  failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  [ $failed -eq 0 ] || exit 1
  pending=("${later[@]}")
done
