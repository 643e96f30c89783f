#!/usr/bin/env bash
# Builds the launcher and starts it with its storage in build/demo-data, so the demo never
# touches a real installation.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLITH_BUILD_TESTS=OFF -DORLITH_BUILD_BENCH=OFF >/dev/null
cmake --build build/demo -j"$(nproc)" --target orlith-launcher

export XDG_DATA_HOME="$(pwd)/build/demo-data"
mkdir -p "$XDG_DATA_HOME"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "no display found; running under Xvfb (the window is invisible; use a desktop session to see it)"
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" build/demo/src/launcher/orlith-launcher "$@"
fi
exec build/demo/src/launcher/orlith-launcher "$@"
