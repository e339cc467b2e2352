#!/usr/bin/env bash
# Runs one built fuzz target for a number of seconds.
# Usage: run_target.sh FUZZ_BUILD_DIR NAME SECONDS [SEED]
# A fixed SEED (ctest passes one) makes a run repeat the same search on the same machine.
# Exits 77 (skipped) when the target wasn't built (no clang or libFuzzer), non-zero on a crash.
set -euo pipefail
fuzz_dir=$1
name=$2
seconds=$3
seed_args=()
[ -n "${4:-}" ] && seed_args=(-seed="$4")
source_dir=$(cd "$(dirname "$0")" && pwd)
binary=$fuzz_dir/clang/${name}_fuzz

if [ ! -x "$binary" ]; then
  echo "skipped: $binary not built (needs clang with libFuzzer)"
  exit 77
fi

corpus=$fuzz_dir/corpus/$name
artifacts=$fuzz_dir/artifacts
mkdir -p "$corpus" "$artifacts"
# The checked-in seeds are read but never written; new inputs go to the build's corpus.
seed_dirs=()
[ -d "$source_dir/seeds/$name" ] && seed_dirs+=("$source_dir/seeds/$name")

log=$fuzz_dir/$name.log
status=0
# libFuzzer reports a crash with 77 by default, which ctest would take for "skipped".
"$binary" "${seed_args[@]}" -error_exitcode=1 -timeout_exitcode=2 -max_total_time="$seconds" -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$artifacts/$name-" "$corpus" "${seed_dirs[@]}" > "$log" 2>&1 || status=$?
tail -n 40 "$log"
if [ "$status" -ne 0 ]; then
  echo "fuzz target $name failed (exit $status); crashing input under $artifacts/$name-*"
fi
exit "$status"
