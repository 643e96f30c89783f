#!/usr/bin/env bash
# The launcher's downloader on a 1 GiB file cut five times (at 1/6 … 5/6 of its length, the
# connection closed mid-body) against the same download uncut, in one loop taking turns, a
# sync before each timed run. Both go through a link paced by orlith-devservices (a player's
# line, 100 Mbit/s by default) so that the comparison shows what a cut costs a player: the
# wait before the retry and a new connection, not the bytes already received. Prints medians,
# spread, the ratio, the retries and the bytes the services sent per run.
#   bench/download_resume.sh [bench build dir] [runs] [MiB] [link Mbit/s, 0 for unpaced]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
runs=${2:-3}
mib=${3:-1024}
mbit=${4:-100}

. bench/download_setup.sh
size=$((mib * 1024 * 1024))
admin="http://127.0.0.1:$aport"
rate=$((mbit * 1000 * 1000 / 8))

fault() { curl -sSf -X POST -H 'Content-Type: application/json' -d "$1" "$admin/faults" >/dev/null; }
pace() { if [ "$rate" -gt 0 ]; then echo ", \"rate_bps\": $rate"; fi; }
link() {
  curl -sSf -X DELETE "$admin/faults" >/dev/null
  curl -sSf -X DELETE "$admin/requests" >/dev/null
  # The first matching fault that has uses left serves each request, in the order added.
  if [ "$1" = cut ]; then
    for k in 1 2 3 4 5; do
      fault "{\"host\": \"launcher\", \"path\": \"/static/bench/*\", \"truncate\": $((size * k / 6)), \"times\": 1$(pace)}"
    done
  fi
  if [ "$rate" -gt 0 ]; then fault "{\"host\": \"launcher\", \"path\": \"/static/bench/*\"$(pace)}"; fi
}
sent() {
  curl -sSf "$admin/requests" | python3 -c '
import json, sys
r = [q for q in json.load(sys.stdin)["requests"] if q["path"].startswith("/static/bench/")]
key = "bytes_sent"
print(f"requests={len(r)} bytes_sent={sum(q.get(key, 0) for q in r)}")'
}

now() { date +%s.%N; }
: >"$work/times"
run() {
  link "$1"
  rm -rf "$downloads"; sync
  t0=$(now); "$tool" "$url" >"$work/out" 2>>"$work/log"; t1=$(now)
  echo "$1 $(echo "$t1 - $t0" | bc) $(sed -n 's/.*\(retries=[0-9]*\).*/\1/p' "$work/out") $(sent)" >>"$work/times"
  tail -1 "$work/times"
}
for i in $(seq "$runs"); do
  if [ $((i % 2)) = 1 ]; then run uncut; run cut; else run cut; run uncut; fi
done

python3 - "$work/times" "$mib" "$mbit" <<'PY'
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    k, v = line.split()[:2]
    times.setdefault(k, []).append(float(v))
mib, mbit = int(sys.argv[2]), int(sys.argv[3])
print(f"{mib} MiB over a {'unpaced' if mbit == 0 else f'{mbit} Mbit/s'} link")
med = {k: statistics.median(v) for k, v in times.items()}
for k, v in times.items():
    print(f"{k:6s} median {med[k]:.3f} s  min {min(v):.3f}  max {max(v):.3f}  runs {len(v)}")
print(f"cut five times / uncut = {med['cut'] / med['uncut']:.3f}")
PY
