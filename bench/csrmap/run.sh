#!/usr/bin/env bash
# bench/csrmap/run.sh <build-dir>: CsrMap() construction against building the
# same number of Register objects in plain Python, and one agr / asr on the
# simulated board against a bare method call into that board.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 "$here/bench.py"
