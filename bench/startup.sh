#!/bin/bash
# Launcher start-up and settled memory against the floor: a bare WebKitGTK window of the same
# size showing one static page (bench/bare_window). All run side by side under one Xvfb, each
# round in a rotated order, so a busy machine slows them alike. The floor runs twice: with
# WebKit's defaults, and "lean", with the process environment the launcher gives itself (no
# GL in the UI process, no JIT); ratios are to the lean one, the tighter floor.
#
# Start-up: the launcher from process start to "frontend received reload" in its log; the
# bare window from process start to its page's load-finished. Memory: RSS and PSS of the
# process and all its descendants (the WebKit processes), summed, 3 s after start-up.
#
# Usage: bench/startup.sh [-n rounds] [-b bare_window] [launcher...]
#   Several launchers (e.g. a build before a change and one after) run in the same rounds.
#   Defaults: 7 rounds, build/bench's bare window and launcher.
#   Goals: start-up <= 1.3x the lean bare window, memory (PSS) <= 1.05x.
set -euo pipefail

settle=3

ms_of() { date -d "$1" +%s%3N; }
descendants() {
  local p
  for p in $(ps -o pid= --ppid "$1"); do
    echo "$p"
    descendants "$p"
  done
}
kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || true; }

# Sums RSS and PSS (kB) over a process tree: "rss pss"; each process's PSS goes to $procs.
tree_memory() {
  local rss=0 pss=0 p r s
  procs=""
  for p in $1 $(descendants "$1"); do
    r=$(kb "$p" Rss) s=$(kb "$p" Pss)
    rss=$((rss + ${r:-0})) pss=$((pss + ${s:-0}))
    [ "${s:-0}" -gt 1024 ] && procs="$procs $(cat "/proc/$p/comm" 2>/dev/null):$((s / 1024))"
  done
  echo "$rss $pss"
}

# Stops a process tree and waits until all of it is gone, so the next run starts on a quiet
# machine and finds no instance lock held.
stop_tree() {
  local pid=$1 tree n=0
  tree="$pid $(descendants "$pid")"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  while kill -0 $tree 2>/dev/null; do
    n=$((n + 1))
    if [ $n -gt 500 ]; then
      kill -9 $tree 2>/dev/null || true
      break
    fi
    sleep 0.01
  done
}

# One run of program $1 (index into progs; 0 and 1 are the floors): appends
# "start_ms rss_kb pss_kb" to its results.
run_one() {
  local i=$1 exe=${progs[$1]} dir=$work/p$1 start ready pid n=0 mem procs args=()
  [ "$i" -eq 1 ] && args=(--lean)
  mkdir -p "$dir/data" "$dir/cache"
  export XDG_DATA_HOME=$dir/data XDG_CACHE_HOME=$dir/cache
  local log=$XDG_DATA_HOME/Orlith/orlith-launcher.log out=$dir/out
  rm -f "$log" "$out"
  start=$(date +%s%3N)
  "$exe" "${args[@]}" >"$out" 2>&1 &
  pid=$!
  if [ "$i" -le 1 ]; then
    until grep -q '^loaded ' "$out" 2>/dev/null; do
      n=$((n + 1))
      [ $n -le 3000 ] || { echo "${names[$i]}: no page within 30 s" >&2; stop_tree "$pid"; exit 1; }
      sleep 0.01
    done
    ready=$(sed -n 's/^loaded \([0-9]*\)$/\1/p' "$out" | head -1)
  else
    until grep -q 'msg="frontend received reload"' "$log" 2>/dev/null; do
      n=$((n + 1))
      [ $n -le 3000 ] || { echo "${names[$i]}: no reload within 30 s" >&2; stop_tree "$pid"; exit 1; }
      sleep 0.01
    done
    ready=$(ms_of "$(sed -n 's/^time=\([^ ]*\) .*msg="frontend received reload".*/\1/p' "$log" | head -1)")
  fi
  sleep "$settle"
  tree_memory "$pid" >"$dir/mem"
  mem=$(cat "$dir/mem")
  stop_tree "$pid"
  echo "$((ready - start)) $mem" >>"$dir/results"
  printf '  %-28s start %5d ms   RSS %6.1f MB   PSS %6.1f MB  (PSS MB:%s)\n' "${names[$i]}" $((ready - start)) \
    "$(echo "$mem" | awk '{ print $1 / 1024 }')" "$(echo "$mem" | awk '{ print $2 / 1024 }')" "$procs"
}

# "median min max" of column $2 of file $1.
stats() {
  cut -d' ' -f"$2" "$1" | sort -n | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    print m, v[1], v[NR] }'
}

if [ "${1:-}" = "--inner" ]; then
  shift
  work=$1 rounds=$2
  shift 2
  progs=("$1" "$@")
  names=("bare window" "bare window, lean")
  for p in "${progs[@]:2}"; do names+=("$(basename "$(dirname "$p")")/$(basename "$p")"); done
  count=${#progs[@]}
  for r in $(seq 1 "$rounds"); do
    echo "round $r"
    for k in $(seq 0 $((count - 1))); do run_one $(((r + k) % count)); done
  done

  echo
  echo "medians over $rounds rounds (min-max); ratios are medians over the lean bare window's"
  read -r bs _ _ < <(stats "$work/p1/results" 1)
  read -r bp _ _ < <(stats "$work/p1/results" 3)
  for i in $(seq 0 $((count - 1))); do
    f=$work/p$i/results
    read -r s smin smax < <(stats "$f" 1)
    read -r rss rmin rmax < <(stats "$f" 2)
    read -r pss pmin pmax < <(stats "$f" 3)
    awk -v n="${names[$i]}" -v s="$s" -v smin="$smin" -v smax="$smax" -v rss="$rss" -v rmin="$rmin" \
      -v rmax="$rmax" -v pss="$pss" -v pmin="$pmin" -v pmax="$pmax" -v bs="$bs" -v bp="$bp" 'BEGIN {
      printf "%-28s start %6.0f ms (%d-%d) %5.2fx   PSS %6.1f MB (%.1f-%.1f) %5.2fx   RSS %6.1f MB (%.1f-%.1f)\n",
        n, s, smin, smax, s / bs, pss / 1024, pmin / 1024, pmax / 1024, pss / bp, rss / 1024, rmin / 1024, rmax / 1024
    }'
  done
  exit 0
fi

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=7
bare=$root/build/bench/bench/bare_window/bare_window
while getopts n:b: opt; do
  case $opt in
    n) rounds=$OPTARG ;;
    b) bare=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || set -- "$root/build/bench/src/app/launcher/orlith-launcher"
exes=("$(realpath "$bare")")
for e in "$@"; do exes+=("$(realpath "$e")"); done
for e in "${exes[@]}"; do [ -x "$e" ] || { echo "not an executable: $e" >&2; exit 1; }; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
xvfb-run -a -s "-screen 0 1026x640x24" dbus-run-session -- "$0" --inner "$work" "$rounds" "${exes[@]}" 2>&1 |
  grep -v 'dbus-daemon\|SpiRegistry'
