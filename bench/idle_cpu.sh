#!/bin/bash
# Idle CPU of the launcher (its process and the WebKit processes under it) under Xvfb, beside
# the floor: the bare window (bench/bare_window), idle for the same time. The launcher is
# measured focused, after another window took the focus (its background scene pauses), and
# focused again; CPU time in ticks of 10 ms over each 5 s.
#   bench/idle_cpu.sh [launcher] [bare_window]     (defaults: build/bench's)
set -euo pipefail
cd "$(dirname "$0")/.."
launcher=$(realpath "${1:-build/bench/src/app/launcher/orlith-launcher}")
bare=$(realpath "${2:-build/bench/bench/bare_window/bare_window}")
for x in "$launcher" "$bare"; do [ -x "$x" ] || { echo "missing $x (build it in build/bench)" >&2; exit 1; }; done

if [ "${INNER:-}" != 1 ]; then
  exec env INNER=1 xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$0" "$launcher" "$bare"
fi

work=$(mktemp -d)
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# CPU ticks so far of a process and everything below it.
ticks() {
  local t=0 p
  for p in $1 $(pgrep -P "$1") $(for c in $(pgrep -P "$1"); do pgrep -P "$c"; done); do
    t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$t"
}
over5s() { local a b; a=$(ticks "$1"); sleep 5; b=$(ticks "$1"); echo $((b - a)); }
window_of() { xdotool search --sync --onlyvisible --pid "$1" | head -n 1; }

XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config "$launcher" >/dev/null 2>&1 &
lp=$!; pids+=("$lp")
"$bare" --lean >/dev/null 2>&1 &
bp=$!; pids+=("$bp")
sleep 8
lw=$(window_of "$lp")
bw=$(window_of "$bp")

xdotool windowfocus "$lw"; sleep 1
echo "launcher, focused:        $(over5s "$lp") ticks in 5 s"
echo "bare window (lean), idle: $(over5s "$bp") ticks in 5 s"
xdotool windowfocus "$bw"; sleep 1
echo "launcher, not focused:    $(over5s "$lp") ticks in 5 s"
xdotool windowfocus "$lw"; sleep 1
echo "launcher, focused again:  $(over5s "$lp") ticks in 5 s"
