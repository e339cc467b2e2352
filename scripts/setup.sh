#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need on Debian 12.
# Safe to run again: packages already present are skipped, npm packages come from the lock file.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format
  libboost1.81-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 python3 openssl
  libimgui-dev libglfw3-dev libgl-dev libgl1-mesa-dri libsecret-1-dev
  gnome-keyring dbus-daemon dbus-bin xvfb xauth xdotool xclip xdg-utils
  # The window's fonts (Droid Sans Fallback has the CJK characters DejaVu lacks), found through
  # fontconfig; Xlib for the window (urgency hint, clipboard keeper) and its tests, gio for the
  # link tests.
  fonts-dejavu-core fonts-droid-fallback libfontconfig-dev libx11-dev libglib2.0-bin
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js ships npm with it on some machines; Debian's npm package conflicts with that build.
command -v node > /dev/null || missing+=(nodejs)
command -v npm > /dev/null || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  echo "installing: ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node packages used only by tests (the reference CRDT), pinned by the lock file.
if [ -f package-lock.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
