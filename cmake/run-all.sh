#!/usr/bin/env bash
# run-all.sh demo|bench <build-dir>: runs every folder's demo.sh (or every
# bench/*/run.sh) with the build directory as its one argument.
set -uo pipefail
kind=$1
build=$(cd "$2" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "$kind" = demo ]; then
  mapfile -t scripts < <(cd "$top" && find . -name demo.sh -not -path './build*' -not -path './.git/*' | sort)
else
  mapfile -t scripts < <(cd "$top" && find bench -mindepth 2 -maxdepth 2 -name run.sh | sort)
fi
status=0
for s in "${scripts[@]}"; do
  printf '\n==== %s %s ====\n' "$kind" "$(dirname "$s")"
  # A demo gets a temporary directory of its own and leaves it empty.
  tmp=
  [ "$kind" = demo ] && tmp=$(mktemp -d "${TMPDIR:-/tmp}/demo-XXXXXX")
  if ! (cd "$top" && if [ -n "$tmp" ]; then export TMPDIR=$tmp; fi && bash "$s" "$build"); then
    echo "!!!! $s failed"
    status=1
  fi
  if [ -n "$tmp" ]; then
    if [ -n "$(ls -A "$tmp")" ]; then
      echo "!!!! $s left files in its temporary directory:" $(ls -A "$tmp")
      status=1
    fi
    rm -rf "$tmp"
  fi
done
exit $status
