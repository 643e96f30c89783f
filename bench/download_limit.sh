#!/usr/bin/env bash
# The download speed limit at 1, 5 and 20 MB/s (or the limits given) over loopback, a link far
# faster than all of them: orlith-fetch (the launcher's downloader with its limit) beside
# `curl --limit-rate`, each fetching 14 s worth of bytes at its limit. A sampler reads the size
# of the file being written every 50 ms and prints, for each, the average of the whole run, the
# 10 s window averages furthest below and above the limit (windows from the first byte on, in
# 0.5 s steps), and the worst 1 s burst, as multiples of the limit.
#   bench/download_limit.sh [bench build dir] [limits in bytes/s, comma separated]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
limits=${2:-1000000,5000000,20000000}

# The largest file any limit needs; each run stops at its own length with a range.
seconds=14
max=$(echo "$limits" | tr ',' '\n' | sort -n | tail -1)
mib=$(((max * seconds + 1048575) / 1048576))
. bench/download_setup.sh
bench_build "$build" orlith-fetch
bench_need curl python3
fetch=$(bench_exe "$build" orlith-fetch)

python3 - "$fetch" "$ca" "$url" "$downloads" "$work" "$limits" "$seconds" <<'PY'
import glob, os, subprocess, sys, time

fetch, ca, url, downloads, work, limits, seconds = sys.argv[1:]
seconds = int(seconds)

def sample(cmd, path_of, length):
    """Runs cmd, reading the size of the file it writes every 50 ms until it exits."""
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    samples = []
    while True:
        path = path_of()
        size = os.path.getsize(path) if path and os.path.exists(path) else 0
        samples.append((time.monotonic(), size))
        if p.poll() is not None:
            break
        time.sleep(0.05)
    if p.returncode != 0:
        raise SystemExit(f"{cmd[0]} failed with {p.returncode}")
    return samples

def size_at(samples, t):
    # The size at time t, linear between samples.
    for (t0, s0), (t1, s1) in zip(samples, samples[1:]):
        if t0 <= t <= t1:
            return s0 + (s1 - s0) * (t - t0) / (t1 - t0) if t1 > t0 else s1
    return samples[-1][1]

def figures(samples, limit):
    start = next(t for t, s in samples if s > 0)
    end = samples[-1][0]
    total = samples[-1][1]
    avg = total / (end - start)
    windows = []
    t = start
    while t + 10 <= end:
        windows.append((size_at(samples, t + 10) - size_at(samples, t)) / 10)
        t += 0.5
    bursts = []
    t = start
    while t + 1 <= end:
        bursts.append(size_at(samples, t + 1) - size_at(samples, t))
        t += 0.05
    return avg / limit, min(windows) / limit, max(windows) / limit, max(bursts) / limit

rows = []
for limit in map(int, limits.split(",")):
    length = limit * seconds
    # The file is as long as the largest limit needs; each run asks for its own share.
    part = f"{work}/curl.out"
    for name in ("orlith-fetch", "curl --limit-rate"):
        subprocess.run(["rm", "-rf", downloads, part])
        subprocess.run(["sync"])
        if name == "orlith-fetch":
            # A file of exactly `length` bytes: a copy per limit under its own name.
            src = f"{work}/content/static/bench/big.bin"
            dst = f"{work}/content/static/bench/limit-{limit}.bin"
            if not os.path.exists(dst):
                with open(src, "rb") as i, open(dst, "wb") as o:
                    o.write(i.read(length))
            u = url.replace("big.bin", f"limit-{limit}.bin")
            cmd = [fetch, "--ca", ca, "--limit", str(limit), u]
            path_of = lambda: next((p for p in glob.glob(downloads + "/kept-*") if not p.endswith(".json")), None)
        else:
            u = url.replace("big.bin", f"limit-{limit}.bin")
            cmd = ["curl", "-sS", "--cacert", ca, "--limit-rate", str(limit), "-o", part, u]
            path_of = lambda: part
        s = sample(cmd, path_of, length)
        avg, lo, hi, burst = figures(s, limit)
        rows.append((limit, name, avg, lo, hi, burst))
        print(f"{limit / 1e6:5.1f} MB/s  {name:18s} average {avg:.3f}  10 s windows {lo:.3f}..{hi:.3f}  worst 1 s burst {burst:.2f}", flush=True)
PY
