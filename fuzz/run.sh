#!/usr/bin/env bash
# Builds every fuzz target with clang (only the library sources they list, no Asio) and runs each
# for SECONDS (default 60), all at once, failing when any of them finds a crash.
# Usage: [FUZZ_TARGETS="NAME ..."] fuzz/run.sh [SECONDS]      (build tree: ${BUILD_DIR:-build}/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
fuzz_dir=$(mkdir -p "${BUILD_DIR:-build}/fuzz" && cd "${BUILD_DIR:-build}/fuzz" && pwd)

cc=$(command -v clang || command -v clang-14 || true)
cxx=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$cc" ] || [ -z "$cxx" ]; then
  echo "clang not found: run scripts/setup.sh" >&2
  exit 1
fi

# Same configuration as the main build's external project, so both share this tree.
cmake -S fuzz -B "$fuzz_dir/clang" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
# The targets, and the CRDT program of the differential check below.
cmake --build "$fuzz_dir/clang" --target all ycrdt_texts

# FUZZ_TARGETS="NAME ..." runs only those targets (default: all).
names=()
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" _fuzz.cpp)
  if [ -z "${FUZZ_TARGETS:-}" ] || [[ " $FUZZ_TARGETS " == *" $name "* ]]; then
    names+=("$name")
  fi
done
[ ${#names[@]} -gt 0 ] || { echo "no fuzz targets"; exit 0; }

pids=()
for name in "${names[@]}"; do
  # Each target writes its libFuzzer output to $fuzz_dir/NAME.log.
  bash fuzz/run_target.sh "$fuzz_dir" "$name" "$seconds" > /dev/null 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!names[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  summary=$(grep -E '^(Done|stat::number_of_executed_units)' "$fuzz_dir/${names[$i]}.log" | head -1)
  if [ "$status" -eq 0 ]; then
    echo "fuzz ${names[$i]}: ok ${summary}"
  elif [ "$status" -eq 77 ]; then
    echo "fuzz ${names[$i]}: not built (clang without libFuzzer?)"
    failed=1
  else
    echo "fuzz ${names[$i]}: FAILED (exit $status), log: $fuzz_dir/${names[$i]}.log"
    tail -n 30 "$fuzz_dir/${names[$i]}.log"
    failed=1
  fi
done
# Every update the CRDT fuzzer's corpus holds, applied by ours and by the reference.
if [ -x "$fuzz_dir/clang/ycrdt_texts" ]; then
  if ! node fuzz/ycrdt_differential.js "$(pwd)" "$fuzz_dir/clang/ycrdt_texts" \
      "$fuzz_dir/corpus/ycrdt_update" fuzz/seeds/ycrdt_update; then
    failed=1
  fi
fi
exit "$failed"
