#!/usr/bin/env bash
# Builds the launcher and the local publisher services, generates the demo content, starts the
# services on 127.0.0.1:18443 and the launcher against them (trusting the services' own CA),
# and stops the services when the launcher exits. Launcher storage lives in build/demo-data and
# the services' state in build/demo-services, so the demo never touches a real installation.
# With DEMO_OFFLINE=1 the services are not started and the launcher starts offline.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLITH_BUILD_TESTS=OFF -DORLITH_BUILD_BENCH=OFF >/dev/null
cmake --build build/demo -j"$(nproc)" --target orlith-launcher orlith-devservices quarn OrlithClient

services=build/demo/tools/devservices/orlith-devservices
data="$(pwd)/build/demo-services"
mkdir -p "$data"

echo "generating the demo content (game builds, patches, Java runtime; the first run takes a minute)"
"$services" --generate --data "$data" 2>"$data/generate.log" || { cat "$data/generate.log" >&2; exit 1; }

start_services() {
  "$services" --port 18443 --admin-port 18444 --data "$data" >"$data/ready" 2>"$data/services.log" &
  services_pid=$!
  trap stop_services EXIT
  for _ in $(seq 200); do
    grep -q '^ready ' "$data/ready" 2>/dev/null && break
    if ! kill -0 "$services_pid" 2>/dev/null; then
      echo "the services did not start (is port 18443 or 18444 busy?):" >&2
      cat "$data/services.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  grep -q '^ready ' "$data/ready" || { echo "the services did not get ready" >&2; exit 1; }
  export ORLITH_LAUNCHER_CA_BUNDLE="$(sed -n 's/^ready .* ca=//p' "$data/ready")"
}
stop_services() {
  kill "$services_pid" 2>/dev/null || true
  wait "$services_pid" 2>/dev/null || true
}
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -n "${DEMO_OFFLINE:-}" ]; then
  # Nothing answers on 18443: the launcher finds itself offline, and a player signed in during an
  # earlier run can still play an installed build within the offline grace period.
  echo "DEMO_OFFLINE is set: the services stay stopped, so the launcher starts offline"
else
  start_services
  cat <<INFO
services: https://<service>.localhost:18443 (log: $data/services.log, admin: http://127.0.0.1:18444)
demo accounts: demo (two profiles), tester (beta channel), empty (no profile);
               their passwords are in $data/accounts.json
INFO
fi

export XDG_DATA_HOME="$(pwd)/build/demo-data"
mkdir -p "$XDG_DATA_HOME"
launcher=build/demo/src/app/launcher/orlith-launcher
status=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "no display found; running under Xvfb (the window is invisible; use a desktop session to see it)"
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$launcher" "$@" || status=$?
else
  "$launcher" "$@" || status=$?
fi
exit "$status"
