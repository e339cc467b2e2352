#!/bin/sh
# Runs a command on a private D-Bus session bus that has a keyring daemon of its own, unlocked,
# so that tests use a real Secret Service without touching the person's keychain. The command
# sees VELMORA_PRIVATE_KEYRING set to the private bus's address.
# Usage: scripts/with-private-keyring.sh COMMAND [ARGS...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != "--on-private-bus" ]; then
  # The bus has no service folders, so nothing but the daemon below can own the store's name.
  exec dbus-run-session --config-file="$here/private-session-bus.conf" -- "$0" --on-private-bus "$@"
fi
shift

dir=$(mktemp -d)
daemon=""
cleanup() {
  if [ -n "$daemon" ]; then
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The keyring's files live in the temporary folder; the password only unlocks this test keyring.
printf 'velmora-test' | env HOME="$dir" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
  XDG_RUNTIME_DIR="$dir" gnome-keyring-daemon --unlock --components=secrets --foreground \
  > "$dir/daemon.log" 2>&1 &
daemon=$!

owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true
}
tries=0
until owned; do
  tries=$((tries + 1))
  if [ "$tries" -gt 1000 ] || ! kill -0 "$daemon" 2>/dev/null; then
    echo "with-private-keyring: the keyring daemon didn't start" >&2
    cat "$dir/daemon.log" >&2
    exit 1
  fi
  sleep 0.01
done

export VELMORA_PRIVATE_KEYRING="$DBUS_SESSION_BUS_ADDRESS"
status=0
"$@" || status=$?
exit "$status"
