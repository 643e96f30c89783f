#!/usr/bin/env bash
# Installs everything the build, the demo and the tests need on Debian 12. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config clang-16 libclang-rt-16-dev llvm-16 file
  clang-format clang-tidy-16
  libwebkit2gtk-4.1-dev libgtk-3-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libbrotli-dev libzip-dev libarchive-dev libdivsufsort-dev
  libsecret-1-dev libcpp-httplib-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus dbus-x11 webkit2gtk-driver gnome-keyring imagemagick xdotool
  openssl ca-certificates locales
  brotli bsdiff xdelta3 zstd hyperfine time
  openjdk-17-jre-headless
  desktop-file-utils appstream x11-utils xdg-utils iproute2
  chromium
)

missing=()
# The machine may carry its own Node.js; only fall back to Debian's when there is none.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm ci again whenever the lockfile is newer than what is installed.
if [ -f frontend/package-lock.json ] && ! [ frontend/node_modules/.package-lock.json -nt frontend/package-lock.json ]; then
  (cd frontend && npm ci --no-audit --no-fund)
fi
