#!/usr/bin/env bash
# bench/csrmap_files/run.sh <build-dir>: CsrMap.load_csv on generated CSV
# register definitions of 10,000 and 100,000 rows, beside the interpreter's
# csv module reading the same files.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 "$here/bench.py"
