#!/usr/bin/env bash
# Demo of libbandcheck, linkstorm and netstorm on the runtime stand-in.
# Usage: demo.sh <build dir>
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
topo=$here/../platform/testkit/topologies

echo "== libbandcheck called as a harness calls it (ring of four cards, 1 MiB buffers)"
HX_TOPOLOGY=$topo/ring4_narrow.topo /usr/bin/python3 - "$build/lib/libbandcheck.so" <<'PY'
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
f = ctypes.c_float
u, b, i = ctypes.c_uint32, ctypes.c_bool, ctypes.c_int
tests = [
    ("host to device, checked", "BandcheckHostToDevice", [u, u, b, b, b], (0, 1024, False, False, True)),
    ("device to host, checked", "BandcheckDeviceToHost", [u, u, b, b, b], (0, 1024, False, False, True)),
    ("device 0 -> 1 DMA copy, checked", "BandcheckDeviceToDeviceSdma", [u, u, u, b, i, b], (0, 1, 1024, False, 1, True)),
    ("device 0 <-> 1 DMA copies", "BandcheckDeviceBidirectionSdma", [u, u, u, b, i, b], (0, 1, 1024, False, 1, True)),
    ("device 0 -> 1 kernel copy, checked", "BandcheckDeviceToDeviceKernel", [u, u, u, b, i, b], (0, 1, 1024, False, 1, True)),
    ("device 0 memory read sweep", "BandcheckDeviceHbm", [u, u, b, u], (0, 1024, False, 10)),
    ("device 0 memory write sweep", "_Z20BandcheckDeviceHbmWOjjb", [u, u, b], (0, 1024, False)),
    ("device 0 memory kernel copy", "BandcheckDeviceHbmKernelCopy", [u, u, b, u], (0, 1024, False, 10)),
    ("device 0 memory DMA copy", "BandcheckDeviceHbmDma", [u, u, b], (0, 1024, False)),
    ("device 0 memory, 40% DMA + 60% kernel", "BandcheckDeviceHbmBoth", [u, u, u, b], (0, 1024, 40, False)),
]
for label, name, args, values in tests:
    fn = getattr(lib, name)
    fn.argtypes, fn.restype = args, f
    print(f"  {label:40s} {fn(*values):8.2f} GB/s")
dsts = (u * 2)(1, 3)
fn = lib.BandcheckSingleDeviceToMultiDeviceKernel
fn.argtypes, fn.restype = [u, ctypes.POINTER(u), u, u, b, i], f
print(f"  {'device 0 -> 1 and 3 kernel copy':40s} {fn(0, dsts, 2, 1024, False, 1):8.2f} GB/s")
PY

# The stress programs run until they are stopped from outside (timeout: 124).
run_for() {
  local seconds=$1; shift
  local status=0
  timeout -s INT "$seconds" "$@" || status=$?
  if [ "$status" -ne 124 ]; then
    echo "!! $* ended with status $status before it was stopped"
    return 1
  fi
  echo "   (stopped after ${seconds}s)"
}

echo
echo "== linkstorm 1: ring of four cards, the link between cards 1 and 2 is x8"
HX_TOPOLOGY=$topo/ring4_narrow.topo run_for 1 "$build/bin/linkstorm" 1
echo
echo "== linkstorm 1: two cards of two dies, die 1 links are x8"
HX_TOPOLOGY=$topo/two_die.topo run_for 1 "$build/bin/linkstorm" 1
echo
echo "== netstorm 1: two cards joined by an Ethernet-type link"
HX_TOPOLOGY=$topo/eth_pair.topo run_for 1 "$build/bin/netstorm" 1
echo
echo "== netstorm 0 on cards without Ethernet-type links"
HX_TOPOLOGY=$topo/no_links.topo "$build/bin/netstorm" 0 && echo "   (exit status 0)"
echo
echo "== linkstorm 3 (no such mode)"
status=0
HX_TOPOLOGY=$topo/ring4_narrow.topo "$build/bin/linkstorm" 3 || status=$?
echo "   (exit status $status)"
[ "$status" -eq 255 ]
