#!/usr/bin/env bash
# Draws a synthetic eye with Vistra_plotter under a runjournal journal and
# prints where the pictures and the log are. $1: the build directory.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work="$build/demo/eyeplot"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# The script, not the module, chooses the matplotlib back end.
MPLBACKEND=Agg PYTHONPATH="$build/python" /usr/bin/python3 "$here/eye_demo.py"
log=$(ls "$work"/logs/*.log)
echo "--- journal ($log) ---"
cat "$log"
