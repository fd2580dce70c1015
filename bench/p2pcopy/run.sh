#!/usr/bin/env bash
# Simulated SDMA copy rate vs memcpy, and doorbell-to-event latency vs a condition-variable round trip.
set -euo pipefail
exec "$1/bin/sdma_bench"
