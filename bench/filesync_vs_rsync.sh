#!/usr/bin/env bash
# Runs velmora-bench-filesync beside an rsync daemon on 127.0.0.1 over the same two trees (one
# file of 256 MiB; 10,000 files of 1 to 8 KiB), in both directions, and prints each side's median
# time and the ratio velmora / rsync (below 1 means faster than rsync). The "editor" rows download
# through the editor extension's own network side (velmora-bench-filesync --editor) rather than
# the benchmark's client.
# Usage: bench/filesync_vs_rsync.sh [BUILD_DIR] [RUNS]   (defaults: build, 3)
# The daemon is started and stopped here, on a port the system hands out; rsync itself is
# installed with apt when missing (it is needed by nothing else).
set -euo pipefail
build=${1:-build}
runs=${2:-3}
bench="$build/bin/velmora-bench-filesync"
[ -x "$bench" ] || { echo "no $bench; build the target velmora-bench-filesync first" >&2; exit 1; }
if ! command -v rsync > /dev/null; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends rsync
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-vs-rsync-XXXXXX")
daemon=""
cleanup() {
  [ -n "$daemon" ] && kill "$daemon" 2> /dev/null && wait "$daemon" 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$bench" --make-trees "$work/trees"
mkdir -p "$work/into"
cat > "$work/rsyncd.conf" << CONF
use chroot = no
uid = $(id -un)
gid = $(id -gn)
pid file = $work/rsyncd.pid
[trees]
path = $work/trees
read only = yes
[into]
path = $work/into
read only = no
CONF

# A free port from the system (bound to port 0, then let go), retried should another program
# take it before the daemon does.
port=""
for _ in 1 2 3 4 5; do
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  rsync --daemon --no-detach --config="$work/rsyncd.conf" --address=127.0.0.1 --port="$port" &
  daemon=$!
  for _ in $(seq 50); do
    if ss -ltn "sport = :$port" | grep -q LISTEN; then break 2; fi
    kill -0 "$daemon" 2> /dev/null || break
    sleep 0.05
  done
  kill "$daemon" 2> /dev/null || true
  wait "$daemon" 2> /dev/null || true
  daemon=""
done
[ -n "$daemon" ] || { echo "the rsync daemon didn't start" >&2; exit 1; }
url="rsync://127.0.0.1:$port"

now_ms() { date +%s%N | awk '{printf "%.1f", $1 / 1000000}'; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# One row: velmora's and rsync's runs of one tree in one direction.
row() {
  local tree=$1 direction=$2 velmora_times="" rsync_times="" line start
  for _ in $(seq "$runs"); do
    rm -rf "$work/copy" "$work/into/$tree"
    case "$direction" in
      download) line=$("$bench" --from "$work/trees/$tree" --into "$work/copy" | grep '^{') ;;
      editor) line=$("$bench" --editor --from "$work/trees/$tree" --into "$work/copy" | grep '^{') ;;
      upload) line=$("$bench" --upload --from "$work/trees/$tree" --into "$work/copy" | grep '^{') ;;
    esac
    echo "  velmora $line" >&2
    velmora_times+="$(sed -E 's/.*"first_sync_ms":([0-9.]+).*/\1/' <<< "$line")"$'\n'
    rm -rf "$work/copy"
    start=$(now_ms)
    if [ "$direction" != upload ]; then
      rsync -a "$url/trees/$tree/" "$work/copy/"
    else
      rsync -a "$work/trees/$tree/" "$url/into/$tree/"
    fi
    local took
    took=$(awk -v a="$(now_ms)" -v b="$start" 'BEGIN {printf "%.1f", a - b}')
    echo "  rsync   $took ms" >&2
    rsync_times+="$took"$'\n'
  done
  local v r
  v=$(printf '%s' "$velmora_times" | median)
  r=$(printf '%s' "$rsync_times" | median)
  awk -v t="$tree" -v d="$direction" -v v="$v" -v r="$r" \
    'BEGIN {printf "%-6s %-9s %12.1f %12.1f %7.2f\n", t, d, v, r, v / r}'
}

echo "median of $runs runs each; load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-9s %12s %12s %7s\n' tree direction "velmora ms" "rsync ms" ratio
row big download
row big editor
row big upload
row small download
row small editor
row small upload
