#!/usr/bin/env bash
# hxblasGemmEx against direct OpenBLAS calls; build directory as $1.
set -euo pipefail
exec "$1/bin/hxblas_bench"
