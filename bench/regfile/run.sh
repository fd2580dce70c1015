#!/usr/bin/env bash
# bench/regfile/run.sh <build-dir>: CsrMap() construction against building the
# same number of Register objects in plain Python, agr / asr on the simulated
# board against a bare method call into that board, and load_csv beside
# csv.reader.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
export PYTHONPATH="$build/python:$here/../common${PYTHONPATH:+:$PYTHONPATH}"
/usr/bin/python3 "$here/access_bench.py"
/usr/bin/python3 "$here/files_bench.py"
