#!/bin/bash
# Idle cost of the launcher (its process and the WebKit processes under it) under Xvfb, with
# software rendering, beside the floor: the bare window (bench/bare_window --lean), idle for
# the same time. Each launcher given runs in turn in the same Xvfb (nobody signed in: the
# sign-in view, the scene in full), once start-up and its notice are over. Phases:
#   focused, moving   the focus and a pointer movement over the window, the scene moving
#   focused, left     the same window left alone past the time the scene settles (-s)
#   not focused       another window has the focus
#   minimised         unmapped, as a window manager does on minimising (Xvfb runs none)
# CPU in ticks of 10 ms over 5 s (the goal focused and idle: <= 10, 2 % of a core); wake-ups
# per second: voluntary context switches of every thread, summed over the processes, over 5 s,
# and over the wake-up window (-w, default 60 s) while not focused and minimised, where each
# process is listed with its threads that still wake (per second).
#   bench/idle_cpu.sh [-w seconds] [-s settle_seconds] [-b bare_window] [launcher...]
#   (defaults: build/bench's bare window and launcher, -s 35)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${INNER:-}" != 1 ]; then
  wake=60 settle=35
  bare=build/bench/bench/bare_window/bare_window
  while getopts w:s:b: opt; do
    case $opt in
      w) wake=$OPTARG ;;
      s) settle=$OPTARG ;;
      b) bare=$OPTARG ;;
      *) exit 2 ;;
    esac
  done
  shift $((OPTIND - 1))
  [ $# -gt 0 ] || set -- build/bench/src/app/launcher/orlith-launcher
  exes=("$(realpath "$bare")")
  for e in "$@"; do exes+=("$(realpath "$e")"); done
  for x in "${exes[@]}"; do [ -x "$x" ] || { echo "missing $x (build it in build/bench)" >&2; exit 1; }; done
  exec env INNER=1 WAKE="$wake" SETTLE="$settle" xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
    "$0" "${exes[@]}" 2>&1 | grep --line-buffered -v 'dbus-daemon\|SpiRegistry'
  exit
fi

bare=$1
shift
work=$(mktemp -d)
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

tree() {
  local p
  echo "$1"
  for p in $(pgrep -P "$1"); do tree "$p"; done
}
# CPU ticks so far of a process and everything below it.
ticks() {
  local t=0 p
  for p in $(tree "$1"); do
    t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$t"
}
# "pid comm thread switches" for every thread of the tree, voluntary context switches so far.
switches() {
  local p t
  for p in $(tree "$1"); do
    for t in /proc/"$p"/task/*; do
      awk -v p="$p" -v c="$(cat "/proc/$p/comm" 2>/dev/null)" -v t="$(cat "$t/comm" 2>/dev/null | tr ' ' _)" \
        '$1 == "voluntary_ctxt_switches:" { print p, c, t, $2 }' "$t/status" 2>/dev/null || true
    done
  done
}
# Measures the tree of $1 for $2 seconds: prints "ticks wakeups/s" and leaves the per-thread
# differences in $work/threads.
measure() {
  local a b s0 s1
  a=$(ticks "$1")
  switches "$1" >"$work/s0"
  sleep "$2"
  b=$(ticks "$1")
  switches "$1" >"$work/s1"
  # Threads that ended in between count nothing; new ones count from zero.
  awk 'NR == FNR { seen[$1 " " $2 " " $3] += $4; next } { k = $1 " " $2 " " $3; d[k] += $4 - seen[k]; delete seen[k] }
       END { for (k in d) if (d[k] > 0) print k, d[k] }' "$work/s0" "$work/s1" >"$work/threads"
  echo "$((b - a)) $(awk -v s="$2" '{ n += $4 } END { printf "%.1f", n / s }' "$work/threads")"
}
row() { printf '  %-34s %4d ticks in 5 s   %6.1f wake-ups/s\n' "$1" $2 $3; }
# Per process, then its busiest threads, from the last long measurement.
wakers() {
  awk -v s="$1" '{ proc[$1 " " $2] += $4; thr[$1 " " $2] = thr[$1 " " $2] sprintf(" %s:%.2f", $3, $4 / s) }
       END { for (p in proc) printf "      %-28s %6.2f/s  (%s )\n", p, proc[p] / s, thr[p] }' "$work/threads" |
    sort -k3 -rn | cut -c1-240
}
window_of() { xdotool search --sync --onlyvisible --pid "$1" | head -n 1; }

# The window that takes the focus away, and the bare window measured beside the launchers.
"$bare" --lean >/dev/null 2>&1 &
bp=$!
pids+=("$bp")
sleep 10
bw=$(window_of "$bp")
xdotool windowfocus "$bw"
sleep 1
echo "bare window (lean):"
read -r t w < <(measure "$bp" 5)
row "idle, focused" "$t" "$w"
xdotool windowunmap "$bw"
sleep 1
read -r t w < <(measure "$bp" 5)
row "idle, minimised" "$t" "$w"
xdotool windowmap "$bw"
sleep 1

for launcher in "$@"; do
  home=$work/home
  rm -rf "$home"
  mkdir -p "$home/data" "$home/config"
  XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config "$launcher" >/dev/null 2>&1 &
  lp=$!
  pids+=("$lp")
  sleep 20
  lw=$(window_of "$lp")
  echo "$(basename "$(dirname "$launcher")")/$(basename "$launcher"):"
  xdotool windowfocus "$lw"
  xdotool mousemove --window "$lw" 500 300
  sleep 1
  read -r t w < <(measure "$lp" 5)
  row "focused, moving" "$t" "$w"
  sleep "$SETTLE"
  read -r t w < <(measure "$lp" 5)
  row "focused, left alone ${SETTLE} s" "$t" "$w"
  xdotool windowfocus "$bw"
  sleep 1
  read -r t w < <(measure "$lp" "$WAKE")
  row "not focused (${WAKE} s)" $((t * 5 / WAKE)) "$w"
  wakers "$WAKE"
  xdotool windowunmap "$lw"
  sleep 1
  read -r t w < <(measure "$lp" "$WAKE")
  row "minimised (${WAKE} s)" $((t * 5 / WAKE)) "$w"
  wakers "$WAKE"
  kill "$lp" 2>/dev/null || true
  wait "$lp" 2>/dev/null || true
done
