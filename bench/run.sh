#!/usr/bin/env bash
# Runs every benchmark program with its default arguments and prints what each measured.
set -uo pipefail
build=${1:-build}
for b in "$build"/bin/velmora-bench-*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  if [ -f "bench/$(basename "$b" | sed 's/^velmora-bench-//').args" ]; then
    "$b" $(cat "bench/$(basename "$b" | sed 's/^velmora-bench-//').args")
  else
    "$b"
  fi
done
