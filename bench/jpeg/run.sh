#!/usr/bin/env bash
# JPEG decode and encode testbench rates beside libjpeg-turbo; $1 is the build directory.
set -euo pipefail
if [ ! -x "$1/bin/jpeg_bench" ]; then
  echo "jpeg_bench not built (the runtime's JPEG engine is missing)"
  exit 0
fi
"$1/bin/jpeg_bench"
