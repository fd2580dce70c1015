#!/usr/bin/env bash
# JPEG decode and encode testbench rates beside libjpeg-turbo; $1 is the build directory.
set -euo pipefail
"$1/bin/jpeg_bench"
