#!/bin/sh
# Stands in for cloudflared in the tunnel tests. Each start acts out the next line of "plan"
# beside it (the last line repeats) and appends "<pid> <arguments>" to "runs".
#   online HOST                 print the tunnel address on standard error, then keep running
#   online-stdout HOST          the same on standard output
#   ratelimit                   print cloudflared's rate-limit error, then keep running
#   silent                      print nothing useful and keep running
#   exit CODE                   exit at once with CODE, without an address
#   online-then-exit HOST CODE  print the address, exit with CODE a moment later
dir=$(dirname "$0")
count=$(( $(cat "$dir/count" 2>/dev/null || echo 0) + 1 ))
echo "$count" > "$dir/count"
step=$(sed -n "${count}p" "$dir/plan")
[ -n "$step" ] || step=$(tail -n 1 "$dir/plan")
echo "$$ $*" >> "$dir/runs"

say() { echo "2026-01-01T00:00:00Z INF $*" >&2; }
say "Thank you for trying Cloudflare Tunnel. Doing so, without a Cloudflare account, is a quick way"
say "Requesting new quick Tunnel on https://api.trycloudflare.test..."
set -- $step
case "$1" in
  online)
    say "+--------------------------------------------------------------------------------------------+"
    say "|  Your quick Tunnel has been created! Visit it at (it may take some time to be reachable):  |"
    say "|  https://$2                                          |"
    exec sleep 600 ;;
  online-stdout)
    echo "https://$2"
    exec sleep 600 ;;
  ratelimit)
    echo '2026-01-01T00:00:00Z ERR Error unmarshaling QuickTunnel response: error code: 1015 error="invalid character" status_code="429 Too Many Requests"' >&2
    exec sleep 600 ;;
  silent)
    exec sleep 600 ;;
  exit)
    say "failed to start"
    exit "$2" ;;
  online-then-exit)
    say "|  https://$2  |"
    sleep 0.2
    exit "$3" ;;
esac
