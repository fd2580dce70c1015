#!/usr/bin/env bash
# Runs the video engine stand-in benchmark; $1 is the build directory. Makes the
# test media first when no test run has made it yet.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
media="$1/testmedia"
bash "$top/platform/testmedia/make_media.sh" "$media"
"$1/bin/vpu_standin_bench" "$media"
