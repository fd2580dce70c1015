#!/usr/bin/env bash
# Installs, with apt-get, every Debian package named in a packages.apt file of
# the tree that is not installed yet. Nothing is done when all are present.
# With arguments, the packages of those list files instead (names may carry an
# architecture, e.g. libgtest-dev:arm64). The build folders at the top of the
# checkout (build, build-asan, ...) are not searched; a checkout that itself
# lies under a folder named build is searched all the same. No list found, or
# lists that name no package, is an error that says where it looked.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -gt 0 ]; then
  lists=("$@")
  for l in "${lists[@]}"; do
    [ -f "$l" ] && [ -r "$l" ] || { echo "deps: cannot read the package list $l" >&2; exit 1; }
  done
  where="${lists[*]}"
else
  # Paths relative to the checkout, so that only its own build folders are left out.
  mapfile -d '' -t found < <(cd "$top" && find . \( -path './build*' -o -path './.git' \) -prune -o \
    -name packages.apt -type f -print0)
  lists=()
  for l in ${found[@]+"${found[@]}"}; do lists+=("$top/${l#./}"); done
  where="the packages.apt files under $top (its build folders left out)"
  if [ ${#lists[@]} -eq 0 ]; then
    echo "deps: no package list found: looked for $where" >&2
    exit 1
  fi
fi
# The lists are named: nothing is read from standard input (a terminal).
mapfile -t wanted < <(cat -- "${lists[@]}" </dev/null | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
if [ ${#wanted[@]} -eq 0 ]; then
  echo "deps: the package lists name no package: looked in $where" >&2
  exit 1
fi
missing=()
for p in "${wanted[@]}"; do
  # One status line per installed architecture (a multiarch machine may hold several).
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all ${#wanted[@]} packages present"
  exit 0
fi
echo "deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq </dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
