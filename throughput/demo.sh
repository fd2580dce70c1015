#!/usr/bin/env bash
# Runs gemmgauge and the five libtensorrate builds on the stand-in platform,
# loading them the way the outside harness does (dlopen by path), through
# Debian's Python and ctypes. Build directory as $1.
set -euo pipefail
build=$1
topology=$(mktemp)
trap 'rm -f "$topology"' EXIT
# One device per architecture, so that each build runs on its own kind.
cat > "$topology" <<'TOPO'
cards 5
memory 4G
arch 0 kv210
arch 1 kv215
arch 2 kv320
arch 3 kv325
arch 4 kv430
TOPO
export HX_TOPOLOGY=$topology
# Not exec'd: the shell stays to run the trap that removes the topology.
/usr/bin/python3 - "$build/lib" <<'PY'
import ctypes, sys
lib = sys.argv[1]
rt = ctypes.CDLL(f"{lib}/libhxruntime.so", mode=ctypes.RTLD_GLOBAL)

print("== gemmgauge: run(dtype, random_mode=1, iterations=20, m=n=k=256)", flush=True)
gg = ctypes.CDLL(f"{lib}/libgemmgauge.so")
gg.run.restype = ctypes.c_double
gg.run.argtypes = [ctypes.c_int] * 9
for dtype in range(6):
    rate = gg.run(dtype, 1, 20, 256, 256, 256, 0, 0, 0)
    sys.stdout.flush()
    print(f"   -> returned {rate:.1f} GFLOP/s", flush=True)
print(f"   dtype 6 -> {gg.run(6, 1, 20, 256, 256, 256, 0, 0, 0)} (not a data type)", flush=True)

fma = ["FMA_PERF_bf16_vector", "FMA_PERF_fp16_vector", "FMA_PERF_fp32_vector", "FMA_PERF_fp64_vector"]
mma = ["MMA_PERF_int8", "MMA_PERF_bfloat16", "MMA_PERF_fp16_matrix", "MMA_PERF_tf32",
       "MMA_PERF_fp32_matrix", "MMA_PERF_fp64_matrix"]
print("\n== libtensorrate_<arch>: FMA grid (8,1,1) in sgpu mode; matrix tiles M=N=128, K=64, 50 iterations")
print("   GFLOP/s; 0 = not built for this architecture")
short = lambda n: n.split("_PERF_")[1].replace("_vector", "").replace("_matrix", "").replace("bfloat16", "bf16")
print(f"   {'':<20}{'FMA_PERF_*_vector':^36}{'MMA_PERF_*':^54}")
print(f"   {'build':<20}" + "".join(f"{short(n):>9}" for n in fma + mma))
for dev, arch in enumerate(["kv210", "kv215", "kv320", "kv325", "kv430"]):
    rt.hxSetDevice(dev)
    t = ctypes.CDLL(f"{lib}/libtensorrate_{arch}.so")
    t.SetSgpuMode(ctypes.c_bool(True))
    row = []
    for name in fma:
        f = getattr(t, name)
        f.restype = ctypes.c_long
        f.argtypes = [ctypes.c_int, ctypes.c_long, ctypes.c_int, ctypes.c_int, ctypes.c_int]
        row.append(f(0, 0, 8, 1, 1))
    for name in mma:
        f = getattr(t, name)
        f.restype = ctypes.c_long
        f.argtypes = [ctypes.c_int, ctypes.c_long, ctypes.c_int, ctypes.c_int, ctypes.c_int]
        row.append(f(1, 50, 128, 128, 64))
    print(f"   libtensorrate_{arch:<6}" + "".join(f"{r / 1e9:>9.1f}" for r in row), flush=True)
    if any(r < 0 for r in row):
        sys.exit(1)
PY
