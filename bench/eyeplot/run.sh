#!/usr/bin/env bash
# One live-plot refresh under Agg, module vs bare matplotlib. $1: build directory.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
MPLBACKEND=Agg PYTHONPATH="$build/python:$here/../common" /usr/bin/python3 "$here/refresh_bench.py"
