#!/usr/bin/env bash
# bench/sweep/run.sh <build-dir>: a full default eye sweep on the zero-latency
# PHY model, per access and per point, beside a bare replay of the same
# register-file calls; with and without the Agg plotter.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
MPLBACKEND=Agg PYTHONPATH="$build/python:$here/../common${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 "$here/bench.py"
