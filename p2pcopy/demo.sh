#!/usr/bin/env bash
# The SDMA driver layer on the simulated driver: device table, a timed copy
# between two GPUs with a data check, and three poll queues released at once.
# Then the copy test: a local run, and remote runs against a copy server in
# a second process on a second simulated host (one shared directory). The
# driver layer's log lines go to build/demo/p2pcopy-driver.log; its results
# (the lines starting "--") are printed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
bin="$build/bin"
mkdir -p "$build/demo"
log="$build/demo/p2pcopy-driver.log"
echo "== driver layer (its log: $log)"
status=0
QUILLSIM_CONFIG="$here/demo/quillsim.conf" "$bin/sdmap2p_demo" > "$log" 2>&1 || status=$?
grep '^--' "$log" || true
if [ "$status" -ne 0 ]; then
  echo "sdmap2p_demo failed with status $status; the end of its log:"
  tail -n 20 "$log"
  exit "$status"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/sdmap2p-demo-XXXXXX")
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/report/tessel_om" "$work/mem"
for h in 0 1; do
  { cat "$here/demo/quillsim.conf"; echo "shared_dir $work/mem"; echo "host $h"; } > "$work/host$h.conf"
done
export QUILLSIM_CONFIG="$work/host0.conf" TESSEL_REPORT_DIR="$work/report"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

echo "== local run, 1 MiB x 8, checked"
"$bin/sdmap2p_client" -l 0 -p 1 -s 1048576 -t 8 -c
QUILLSIM_CONFIG="$work/host1.conf" "$bin/sdmap2p_server" -a 127.0.0.1 -P "$port" -m 48 &
server=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done
echo "== remote run to GPU 1 of the server's host, checked, then reversed"
"$bin/sdmap2p_client" -l 0 -p 1 -S 127.0.0.1 -P "$port" -s 1048576 -t 8 -c
"$bin/sdmap2p_client" -l 0 -p 1 -S 127.0.0.1 -P "$port" -s 1048576 -t 8 -c -r
echo "== full-address sweep against a 48 MiB server budget (ends with code 6 by design)"
"$bin/sdmap2p_client" -l 0 -p 1 -S 127.0.0.1 -P "$port" -f || true
kill -TERM "$server"
wait "$server"
server=
echo "== server log tail"
tail -n 3 "$work/report/tessel_om/tessel_om_server.log"
