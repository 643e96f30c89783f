#!/usr/bin/env bash
# A game update of a 1 GiB build through one step with a tenth of its bytes changed, by the
# launcher's own update code (bench/game_update/game_update_tool: GameUpdate::Apply with its
# download, fresh apply next to the installed build with each file validated against the
# signature as soon as it is written, the new tree synced, demotion, hand-over, signature and
# state records, clean-up), against a durable copy of the build (`cp -r`, then `sync -f`)
# followed by `md5sum` of the copy.
#   bench/game_update.sh [build-dir]          (default: build/bench)
# Environment: BUILD_MIB (default 1024), FILE_MIB (default 4), RUNS (default 5), CHANGE
# (spread or files, below; default spread), DATA (a directory that keeps the builds and the
# patch for the next run; default: a temporary one; at 1 GiB `quarn diff` takes about ten
# minutes on a 2-core machine, so keep it when repeating).
#
# The builds: BUILD_MIB/FILE_MIB files (Assets.zip among them) of random bytes, every fourth
# 64 KiB block drawn from a small alphabet (so the patch compresses a little); the next build
# changes a tenth of all bytes: CHANGE=spread rewrites four stretches of every other file,
# CHANGE=files rewrites every tenth file throughout. `quarn diff --sig` makes
# the step's patch and the new build's signature, as the publisher services' --generate does;
# orlith-devservices serves them over HTTPS on 127.0.0.1.
#
# Timed: the update from the end of its download phase (the second "updating_game" event)
# to the return of Apply, so loopback download speed is not part of it; the peer is a
# durable copy, as the update makes its new tree durable before the swap: `cp -r` of the
# old build, `sync -f` of the copy, then `md5sum` of every copied file, back to back. Both from a warm
# page cache, alternating which goes first, with a `sync` before each. The script prints
# medians with min-max, the ratio (target: at most 0.5), where the update's time goes
# (apply, the validation left once every file is written, hand-over and clean-up) and the update process's peak RSS from
# /usr/bin/time (target: below 150 MB). Beside the time, from the same runs: the bytes the
# update process wrote (write_bytes of /proc/PID/io, with and without the download; target:
# at most 0.15 of the build) and the peak extra disk the storage directory took (each inode
# counted once, sampled every 20 ms; target: at most the changed bytes plus the patch).
# Unchanged files cost no writing, as they are links to (or reflinks of) the old build's; a
# changed file is written whole, unless the file system can reflink its unchanged blocks.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build=${1:-build/bench}
build_mib=${BUILD_MIB:-1024}
file_mib=${FILE_MIB:-4}
runs=${RUNS:-5}
change=${CHANGE:-spread}
case $change in spread | files) ;; *) echo "CHANGE is spread or files" >&2; exit 1 ;; esac

bench_need md5sum python3 /usr/bin/time
bench_build "$build" game_update_tool quarn orlith-devservices
tool=$(bench_exe "$build" game_update_tool)
quarn=$(bench_exe "$build" quarn)
services=$(bench_exe "$build" orlith-devservices)

work=$(mktemp -d "${TMPDIR:-/var/tmp}/game-update-bench-XXXXXX")
data=${DATA:-$work/gen}
svc_pid=
cleanup() {
  if [ -n "$svc_pid" ]; then kill "$svc_pid" 2>/dev/null; wait "$svc_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

generate() {  # the two builds, the step's patch and the new build's signature, into $data
  echo "generating two builds of $build_mib MiB in $data"
  python3 - "$data/v1" "$data/v2" "$build_mib" "$file_mib" "$change" "$data/changed" <<'PY'
import os, random, shutil, sys
old, new, total, each, shape, record = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
rng = random.Random(1)
block = 64 << 10
small = bytes((x & 15) * 16 for x in range(256))  # 16 symbols: about 4 bits a byte
def content(n):
    out = bytearray()
    for b in range(0, n, block):
        if (b // block) % 4 == 3:
            out += rng.randbytes(min(block, n - b)).translate(small)
        else:
            out += rng.randbytes(min(block, n - b))
    return out
count = total // each
names = ["Assets.zip"] + [f"data/pack{i:03d}.bin" for i in range(1, count)]
for name in names:
    path = os.path.join(old, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content(each << 20))
shutil.copytree(old, new)
changed = 0
touched = names[::2] if shape == "spread" else names[::10]
stretch = (each << 20) // 20  # four stretches: a fifth of the file, in every other file
for name in touched:
    with open(os.path.join(new, name), "r+b") as f:
        if shape == "files":
            f.write(content(each << 20))
            changed += each << 20
            continue
        for k in range(4):
            lo = k * (each << 20) // 4
            f.seek(lo + rng.randrange((each << 20) // 4 - stretch))
            f.write(rng.randbytes(stretch))
            changed += stretch
with open(record, "w") as f:
    print(changed, len(touched) * (each << 20), file=f)
print(f"  {len(names)} files of {each} MiB; {changed / (total << 20):.1%} of the bytes changed in {len(touched)} files")
PY
  mkdir -p "$data/content/static/bench"
  /usr/bin/time -f "%e s, peak %M KiB" -o "$data/diff.time" "$quarn" diff "$data/v1" "$data/v2" \
    "$data/content/static/bench/1-2.pwr" --sig "$data/content/static/bench/2.sig" >/dev/null
  echo "$build_mib/$file_mib/$change" >"$data/size"
}
mkdir -p "$data"
if [ "$(cat "$data/size" 2>/dev/null)" != "$build_mib/$file_mib/$change" ]; then
  rm -rf "${data:?}"/*
  generate
fi
echo "builds of $build_mib MiB in $(find "$data/v1" -type f | wc -l) files; quarn diff took $(cat "$data/diff.time");" \
  "patch $(stat -c %s "$data/content/static/bench/1-2.pwr") bytes"

"$services" --port 0 --admin-port 0 --data "$work/svc" --content "$data/content" >"$work/ready" 2>"$work/svc.log" &
svc_pid=$!
for _ in $(seq 200); do grep -q '^ready' "$work/ready" && break; sleep 0.1; done
ready=$(head -n 1 "$work/ready")
[[ $ready =~ ^ready\ port=([0-9]+)\ admin=[0-9]+\ ca=(.+)$ ]] || { echo "services: $ready"; exit 1; }
port=${BASH_REMATCH[1]}
export ORLITH_LAUNCHER_CA_BUNDLE=${BASH_REMATCH[2]}
export XDG_DATA_HOME=$work/data
base="https://launcher.localhost:$port/static/bench"

python3 - "$tool" "$work" "$data" "$base" "$runs" "$build_mib" <<'PY'
import json, os, statistics, subprocess, sys, time
tool, work, data, base, runs, build_mib = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
def sync():
    subprocess.run(["sync"], check=True)
def ours():
    subprocess.run([tool, "prepare", f"{data}/v1"], check=True, stderr=subprocess.DEVNULL)
    sync()
    out = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", f"{work}/rss", tool, "apply",
                          f"{base}/1-2.pwr", f"{base}/2.sig"],
                         check=True, stdout=subprocess.PIPE, stderr=open(f"{work}/apply.log", "w"), text=True)
    r = json.loads(out.stdout)
    r["rss_kib"] = int(open(f"{work}/rss").read().split()[-1])
    return r
def peer():
    subprocess.run(["rm", "-rf", f"{work}/copy"], check=True)
    sync()
    t0 = time.perf_counter()
    subprocess.run(["cp", "-r", f"{data}/v1", f"{work}/copy"], check=True)
    subprocess.run(["sync", "-f", f"{work}/copy"], check=True)
    t1 = time.perf_counter()
    subprocess.run(["sh", "-c", f"find '{work}/copy' -type f -print0 | xargs -0 md5sum >/dev/null"], check=True)
    t2 = time.perf_counter()
    return {"cp": t1 - t0, "md5sum": t2 - t1, "sum": t2 - t0}
ours(), peer()  # warm the page cache
mine, theirs, ratios = [], [], []
for i in range(runs):
    if i % 2:
        b = peer(); a = ours()
    else:
        a = ours(); b = peer()
    mine.append(a); theirs.append(b); ratios.append(a["update"] / b["sum"])
def row(name, xs):
    print(f"  {name:34s} median {statistics.median(xs):7.3f}  (min {min(xs):.3f}, max {max(xs):.3f}, n={len(xs)})")
print("seconds; the machine may be shared, compare the spreads")
row("update (download excluded)", [r["update"] for r in mine])
row("  apply into the work directory", [r["apply"] for r in mine])
row("  validation left after the apply", [r["validate"] for r in mine])
row("  hand-over, records, clean-up", [r["handover"] for r in mine])
row("  (download on loopback, not counted)", [r["download"] for r in mine])
row("cp -r + sync -f + md5sum", [r["sum"] for r in theirs])
row("  cp -r + sync -f", [r["cp"] for r in theirs])
row("  md5sum", [r["md5sum"] for r in theirs])
um, pm = statistics.median(r["update"] for r in mine), statistics.median(r["sum"] for r in theirs)
print(f"ratio update / (cp -r + sync -f + md5sum): {um / pm:.3f} of medians; per pair median {statistics.median(ratios):.3f} "
      f"(min {min(ratios):.3f}, max {max(ratios):.3f}) (target <= 0.5)")
build_bytes = build_mib << 20
changed, changed_files = (int(x) for x in open(f"{data}/changed").read().split())
patch = os.path.getsize(f"{data}/content/static/bench/1-2.pwr")
def mib(x):
    return f"{x / (1 << 20):8.1f} MiB"
print(f"build {mib(build_bytes)}; changed bytes {mib(changed)} in files of {mib(changed_files)}; patch {mib(patch)}")
for key, name in (("written", "bytes written, whole update"), ("written_update", "bytes written after the download")):
    xs = [r[key] for r in mine]
    print(f"  {name:34s} median {mib(statistics.median(xs))} = {statistics.median(xs) / build_bytes:.3f} of the build "
          f"(min {min(xs) / build_bytes:.3f}, max {max(xs) / build_bytes:.3f}) (target <= 0.15)")
xs = [r["peak_extra_disk"] for r in mine]
print(f"  {'peak extra disk':34s} median {mib(statistics.median(xs))} = {statistics.median(xs) / (changed + patch):.3f} "
      f"of changed bytes + patch (min {min(xs) / (changed + patch):.3f}, max {max(xs) / (changed + patch):.3f}) (target <= 1.0)")
rss = [r["rss_kib"] for r in mine]
print(f"peak RSS of the update process: median {statistics.median(rss) / 1024:.1f} MiB "
      f"(min {min(rss) / 1024:.1f}, max {max(rss) / 1024:.1f}; {max(rss) * 1024 / 1e6:.1f} MB at most) (target < 150 MB)")
PY
