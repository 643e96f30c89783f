#!/usr/bin/env bash
# The launcher's downloader against `curl -o` on the same 1 GiB file from the local publisher
# services (HTTPS on 127.0.0.1), alternately in one loop with a sync before each timed run.
# The downloader flushes its file to disk before it renames it, so curl is timed both alone
# and followed by `sync FILE` (the same durability); the three take turns in a rotating
# order. Prints medians, spread, the ratios, and the progress events the page would get
# (total, per second, busiest second).
#   bench/download_vs_curl.sh [bench build dir] [runs] [MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
runs=${2:-5}
mib=${3:-1024}

. bench/download_setup.sh
out=$work/curl.bin

now() { date +%s.%N; }
: >"$work/times"
run_curl() {
  t0=$(now); curl -sSf --cacert "$ca" -o "$out" "$url"; t1=$(now)
  echo "curl $(echo "$t1 - $t0" | bc)" >>"$work/times"
}
run_curl_sync() {
  t0=$(now); curl -sSf --cacert "$ca" -o "$out" "$url"; sync "$out"; t1=$(now)
  echo "curl+sync $(echo "$t1 - $t0" | bc)" >>"$work/times"
}
run_download() {
  t0=$(now); "$tool" "$url" >>"$work/events"; t1=$(now)
  echo "download $(echo "$t1 - $t0" | bc)" >>"$work/times"
}
# The order rotates every round so that none of the three always follows the same one.
order=(run_curl run_curl_sync run_download)
for i in $(seq "$runs"); do
  for j in 0 1 2; do
    rm -f "$out"; rm -rf "$downloads"; sync
    ${order[$(((i + j) % 3))]}
  done
  rm -f "$out"; rm -rf "$downloads"
done

python3 - "$work/times" "$work/events" "$mib" <<'PY'
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    k, v = line.split()
    times.setdefault(k, []).append(float(v))
mib = int(sys.argv[3])
med = {k: statistics.median(v) for k, v in times.items()}
for k, v in times.items():
    print(f"{k:10s} median {med[k]:.3f} s ({mib / med[k]:.0f} MiB/s)  min {min(v):.3f}  max {max(v):.3f}  runs {len(v)}")
print(f"download / curl      = {med['download'] / med['curl']:.3f}")
print(f"download / curl+sync = {med['download'] / med['curl+sync']:.3f}")
ev = [dict(kv.split("=") for kv in l.split()) for l in open(sys.argv[2])]
tr = sorted(float(e["transfer_seconds"]) for e in ev)
print(f"download, last byte received (before the flush): median {statistics.median(tr):.3f} s  min {tr[0]:.3f}  max {tr[-1]:.3f}")
print("events per run:", [int(e["events"]) for e in ev],
      " per second:", [float(e["events_per_second"]) for e in ev],
      " busiest second:", [int(e["peak_events_in_one_second"]) for e in ev])
PY
