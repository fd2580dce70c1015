#!/usr/bin/env bash
# bench/bringup/run.sh <build-dir>: whole bring-ups on the PHY model (best case
# and failed alignment): register accesses per bring-up and the cost of one
# access through the register road against a bare call into the board.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
PYTHONPATH="$build/python:$here/../common${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 "$here/bench.py"
