#!/usr/bin/env bash
# eyescope/scan/demo.sh <build-dir>: the road of one eye scan on the simulated
# board with the PHY model, under a run journal: bring-up, the sweep with live
# column updates, the eye pictures, the exit. Prints the measured eye beside the
# planted one and where the pictures and the journal are.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work="$build/demo/eyescope_scan"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# The script, not the modules, chooses the matplotlib back end.
MPLBACKEND=Agg PYTHONPATH="$build/python" /usr/bin/python3 "$here/eye_scan.py" "$work"
echo "journal: $(ls "$work"/logs/*.log)"
