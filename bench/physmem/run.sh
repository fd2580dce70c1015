#!/usr/bin/env bash
# physpoke hex-dump rate beside od on a 64 MiB file-backed region.
set -euo pipefail
build=$1
exec "$build/bin/physpoke_bench"
