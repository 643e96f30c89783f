#!/usr/bin/env bash
# Runs a command against a real Secret Service: a private D-Bus session with its own
# gnome-keyring-daemon, whose login keyring is created and unlocked with a throw-away password.
# The keyring lives in a temporary home that is removed afterwards; the daemon leaves with the
# session bus.
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- bash -c '
  printf "orlith-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
  exec "$@"' bash "$@"
