#!/usr/bin/env bash
# The SDMA driver layer on the simulated driver: device table, a timed copy
# between two GPUs with a data check, and three poll queues released at once.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
QUILLSIM_CONFIG="$here/demo/quillsim.conf" exec "$1/bin/sdmap2p_demo"
