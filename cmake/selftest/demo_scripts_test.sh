#!/usr/bin/env bash
# demo_scripts_test.sh <source dir>: every folder's demo.sh cleans up after
# itself. A script that makes temporary files (mktemp) removes them from an
# EXIT trap, and never replaces its shell with `exec COMMAND` once that trap is
# set: the shell would be gone before the trap could run. (`make demo` runs the
# demos themselves and checks their temporary directories; this check costs
# no demo run.)
set -uo pipefail
top=$1
status=0
mapfile -t scripts < <(cd "$top" && find . \( -path './build*' -o -path ./.git \) -prune -o -name demo.sh -print | sort)
if [ "${#scripts[@]}" -eq 0 ]; then
  echo "no demo.sh found under $top"
  exit 1
fi
for s in "${scripts[@]}"; do
  # The script's lines without comments.
  code=$(sed -e 's/^[[:space:]]*#.*$//' -e 's/[[:space:]]#.*$//' "$top/$s")
  trap_line=$(grep -n -E '^[[:space:]]*trap[[:space:]].*[[:space:]]EXIT([[:space:]]|$)' <<<"$code" | head -n 1 | cut -d: -f1)
  if grep -q -E '(^|[^[:alnum:]_])mktemp([[:space:]]|$|\))' <<<"$code" && [ -z "$trap_line" ]; then
    echo "$s: makes temporary files (mktemp) but sets no EXIT trap to remove them"
    status=1
  fi
  if [ -n "$trap_line" ]; then
    # exec followed by a command (not only redirections such as `exec 3<>file`).
    while IFS= read -r hit; do
      line=${hit%%:*}
      if [ "$line" -gt "$trap_line" ]; then
        echo "$s:$line: 'exec' replaces the shell, so the EXIT trap of line $trap_line never runs"
        status=1
      fi
    done < <(grep -n -E '^[[:space:]]*exec[[:space:]]+[^[:space:]0-9<>&]' <<<"$code")
  fi
done
[ "$status" -eq 0 ] && echo "${#scripts[@]} demo scripts clean up after themselves"
exit $status
