#!/usr/bin/env bash
# Installs, with apt-get, every Debian package named in a packages.apt file of
# the tree that is not installed yet. Nothing is done when all are present.
# With arguments, the packages of those list files instead (names may carry an
# architecture, e.g. libgtest-dev:arm64).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -gt 0 ]; then
  lists=("$@")
else
  mapfile -d '' -t lists < <(find "$top" -name packages.apt -not -path '*/build*' -not -path '*/.git/*' -print0)
fi
mapfile -t wanted < <(cat "${lists[@]}" | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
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
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
