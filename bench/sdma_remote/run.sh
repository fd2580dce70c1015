#!/usr/bin/env bash
# Copy server against loopback TCP, remote copy rate against memcpy, server throughput for 1, 4 and 16 clients.
set -euo pipefail
exec "$1/bin/sdma_remote_bench" "$1/bin/sdmap2p_server"
