#!/usr/bin/env bash
# run-fuzz.sh <build-dir> [target...]: runs every fuzz target listed in
# <build-dir>/fuzz-targets.txt (or the ones named) for FUZZ_SECONDS each
# (default 60), FUZZ_JOBS at a time (default 1), one core each.
#
# Each target starts from its seed corpus in the tree (read only) and from
# what earlier runs found (<build-dir>/fuzz/work/<target>, kept between runs).
# A crash, leak, time-out (FUZZ_TIMEOUT seconds for one input, default 10) or
# memory blow-up (FUZZ_RSS_MB, default 2048) fails the target; the input that
# did it lands in <build-dir>/fuzz/findings/<target>/ and the log in
# <build-dir>/fuzz/logs/<target>.log. Exits non-zero when any target failed.
set -uo pipefail
build=$(cd "$1" && pwd)
shift
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}
list=$build/fuzz-targets.txt
[ -f "$list" ] || { echo "fuzz: no $list (configure with -DSUITE_FUZZ=ON)"; exit 2; }

declare -A wanted=()
for t in "$@"; do wanted[$t]=1; done
mkdir -p "$build/fuzz/logs"

run_one() {
  local name=$1 bin=$2 seeds=$3
  local work=$build/fuzz/work/$name findings=$build/fuzz/findings/$name log=$build/fuzz/logs/$name.log
  mkdir -p "$work" "$findings"
  # Standard output of the code under test is closed (-close_fd_mask=1): the
  # parsers print their complaints there. libFuzzer reports on standard error.
  (cd "$findings" && ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$bin" -max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-10}" -rss_limit_mb="${FUZZ_RSS_MB:-2048}" \
    -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$findings/" "$work" "$seeds") >"$log" 2>&1
  local rc=$?
  local execs cov ft
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  local corpus
  corpus=$(grep -o 'corp: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  if [ $rc -eq 0 ]; then
    printf 'fuzz: %-24s ok    execs %-10s cov %-6s ft %-6s corpus %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corpus:-?}"
  else
    printf 'fuzz: %-24s FAIL  (exit %d) see %s, input in %s\n' "$name" "$rc" "$log" "$findings"
    grep -m3 -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | sed 's/^/      /'
  fi
  return $rc
}
export -f run_one
export build seconds

lines=()
while read -r name bin seeds; do
  [ -n "$name" ] || continue
  if [ ${#wanted[@]} -gt 0 ] && [ -z "${wanted[$name]:-}" ]; then continue; fi
  lines+=("$name $bin $seeds")
done <"$list"
[ ${#lines[@]} -gt 0 ] || { echo "fuzz: no target to run"; exit 2; }

echo "fuzz: ${#lines[@]} targets, ${seconds} s each, ${jobs} at a time"
printf '%s\n' "${lines[@]}" | xargs -P "$jobs" -L 1 bash -c 'run_one "$@"' _
status=$?
[ $status -eq 0 ] && echo "fuzz: no finding" || echo "fuzz: FINDINGS (see above)"
exit $status
