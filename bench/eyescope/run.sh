#!/usr/bin/env bash
# bench/eyescope/run.sh <build-dir>: one DAC-code search and one IQ-correction
# search on the PHY model, per-access cost of the whole register road against a
# bare call into the board.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
PYTHONPATH="$build/python:$here/../common${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 "$here/bench.py"
