#!/usr/bin/env bash
# orlith-fetch (the launcher's downloader, as a kept download) killed with SIGKILL at ten random
# points of one download and started again each time, then once more to the end, over a link
# paced by orlith-devservices (a player's line, 40 Mbit/s by default). Prints each kill point,
# whether the file came out whole (SHA-256), and the body bytes the services sent in all
# against the file's size; the goal is at most 1.02 times.
#   bench/download_kill.sh [bench build dir] [MiB] [link Mbit/s] [kills]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
mib=${2:-256}
mbit=${3:-40}
kills=${4:-10}

. bench/download_setup.sh
bench_build "$build" orlith-fetch
bench_need curl python3
fetch=$(bench_exe "$build" orlith-fetch)
admin="http://127.0.0.1:$aport"
curl -sSf -X POST -H 'Content-Type: application/json' \
  -d "{\"host\": \"launcher\", \"path\": \"/static/bench/*\", \"rate_bps\": $((mbit * 1000 * 1000 / 8))}" "$admin/faults" >/dev/null
curl -sSf -X DELETE "$admin/requests" >/dev/null
sha=$(sha256sum "$work/content/static/bench/big.bin" | cut -d' ' -f1)

python3 - "$fetch" "$ca" "$url" "$sha" "$admin" "$kills" "$((mib * 1024 * 1024))" <<'PY'
import json, random, signal, subprocess, sys, urllib.request

fetch, ca, url, sha, admin, kills, size = sys.argv[1:]
kills, size = int(kills), int(size)
points = sorted(random.randint(size // 20, size * 19 // 20) for _ in range(kills))
cmd = [fetch, "--ca", ca, "--sha256", sha, "--progress", url]
for at in points:
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in p.stdout:
        f = line.split()
        if len(f) == 3 and f[0] == "at" and int(f[1]) >= at:
            p.send_signal(signal.SIGKILL)
            break
    p.wait()
    print(f"killed at {at} bytes: {'SIGKILL' if p.returncode == -signal.SIGKILL else f'ended first ({p.returncode})'}", flush=True)
done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
print(f"last run: exit {done.returncode}, file {'whole' if done.returncode == 0 else 'NOT whole'} (SHA-256 checked)")
log = json.load(urllib.request.urlopen(admin + "/requests"))["requests"]
sent = sum(r.get("bytes_sent", 0) for r in log if r["path"].startswith("/static/bench/"))
print(f"requests {len(log)}  bytes sent {sent}  file {size}  ratio {sent / size:.4f}  (goal <= 1.02)")
PY
