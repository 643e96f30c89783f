#!/bin/sh
# Launcher start-up under Xvfb: time from process start to the first "reload" (emitted by the
# back end, and received by the page), and the settled memory of the launcher together with
# its WebKit child processes.
# Usage: bench/startup.sh [path/to/orlith-launcher] [runs]   (targets: < 1 s, < 150 MB)
set -eu

if [ "${1:-}" = "--inner" ]; then
  exe=$2 runs=$3 work=$4
  ms_of() { date -d "$1" +%s%3N; }
  descendants() {
    for p in $(ps -o pid= --ppid "$1"); do
      echo "$p"
      descendants "$p"
    done
  }
  kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }

  i=1
  while [ "$i" -le "$runs" ]; do
    export XDG_DATA_HOME="$work/data"
    log=$XDG_DATA_HOME/Orlith/orlith-launcher.log
    rm -f "$log"
    start=$(date +%s%3N)
    "$exe" >/dev/null 2>&1 &
    pid=$!
    n=0
    until grep -q 'msg="frontend received reload"' "$log" 2>/dev/null; do
      n=$((n + 1))
      [ $n -le 3000 ] || { echo "run $i: no reload within 30 s" >&2; kill "$pid"; exit 1; }
      sleep 0.01
    done
    emitted=$(ms_of "$(sed -n 's/^time=\([^ ]*\) .*msg="emitting event" name=reload.*/\1/p' "$log" | head -1)")
    received=$(ms_of "$(sed -n 's/^time=\([^ ]*\) .*msg="frontend received reload".*/\1/p' "$log" | head -1)")
    # Let the page settle before measuring memory.
    sleep 3
    rss=0 pss=0 procs=""
    for p in $pid $(descendants "$pid"); do
      r=$(kb "$p" Rss) s=$(kb "$p" Pss)
      rss=$((rss + ${r:-0})) pss=$((pss + ${s:-0}))
      procs="$procs $(cat "/proc/$p/comm" 2>/dev/null):$((${s:-0} / 1024))MB"
    done
    echo "run $i: reload emitted $((emitted - start)) ms, received $((received - start)) ms;" \
      "RSS $((rss / 1024)) MB, PSS $((pss / 1024)) MB ($procs )"
    echo "$((emitted - start)) $((received - start)) $rss $pss" >>"$work/results"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    i=$((i + 1))
  done
  n=$(wc -l <"$work/results")
  mid=$(((n + 1) / 2))
  e=$(cut -d' ' -f1 "$work/results" | sort -n | sed -n "${mid}p")
  r=$(cut -d' ' -f2 "$work/results" | sort -n | sed -n "${mid}p")
  echo "median over $n runs: reload emitted $e ms, received $r ms after process start (target < 1000 ms)"
  awk '{ rss += $3; pss += $4 } END { printf "mean settled memory, launcher + WebKit processes: RSS %.1f MB, PSS %.1f MB (target < 150 MB)\n", rss / NR / 1024, pss / NR / 1024 }' "$work/results"
  exit 0
fi

root=$(cd "$(dirname "$0")/.." && pwd)
exe=$(realpath "${1:-$root/build/src/app/launcher/orlith-launcher}")
runs=${2:-10}
[ -x "$exe" ] || { echo "no launcher at $exe" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
xvfb-run -a -s "-screen 0 1026x640x24" dbus-run-session -- "$0" --inner "$exe" "$runs" "$work" 2>&1 |
  grep -v 'dbus-daemon\|SpiRegistry'
