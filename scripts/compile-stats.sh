#!/usr/bin/env bash
# A compiler (or linker) launcher that records each step's peak memory and time:
#   cmake ... -DCMAKE_CXX_COMPILER_LAUNCHER=scripts/compile-stats.sh \
#             -DCMAKE_CXX_LINKER_LAUNCHER=scripts/compile-stats.sh
# appends "peak_kb elapsed_s user_s sys_s output" to $VELMORA_STEP_LOG (default
# /tmp/velmora-steps.log) for every step. Measure with CCACHE_DISABLE=1 or without ccache.
# `scripts/compile-stats.sh --summary LOG` prints the totals and the heaviest and slowest steps.
set -uo pipefail

if [ "${1:-}" = "--summary" ]; then
  log=${2:-/tmp/velmora-steps.log}
  awk '{ cpu += $3 + $4; if ($1 > peak) peak = $1; if ($2 > slow) slow = $2 }
       END { printf "%d steps, %.1f CPU-minutes, max peak %.2f GB, slowest %.1f s\n",
             NR, cpu / 60, peak / 1048576, slow }' "$log"
  echo "heaviest steps (peak GB, seconds, output):"
  sort -k1,1nr "$log" | head -${TOP:-10} | awk '{ printf "  %.2f  %6.1f  %s\n", $1 / 1048576, $2, $5 }'
  echo "slowest steps (seconds, peak GB, output):"
  sort -k2,2nr "$log" | head -${TOP:-10} | awk '{ printf "  %6.1f  %.2f  %s\n", $2, $1 / 1048576, $5 }'
  exit 0
fi

log=${VELMORA_STEP_LOG:-/tmp/velmora-steps.log}
out=?
prev=
for arg in "$@"; do
  [ "$prev" = "-o" ] && out=$arg
  prev=$arg
done
stats=$(mktemp)
/usr/bin/time -f '%M %e %U %S' -o "$stats" "$@"
status=$?
# A step killed by a signal leaves /usr/bin/time's note first; the figures are on the last line.
echo "$(tail -n 1 "$stats") $out" >> "$log"
rm -f "$stats"
exit $status
