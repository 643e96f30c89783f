#!/usr/bin/env bash
# quarn apply against cp -r of the new tree, timed side by side.
#   bench/quarn_tool/apply_vs_cp.sh [build-dir]            (default: build/bench)
# Environment: SIZE_MB (default 256), RUNS (default 7), TREES (small: the patcher
# bench's update, 10% of thousands of files edited in a few places, a few added, removed
# and renamed; build: gen_trees.py's game-like builds, default small).
# Each round times, in this order, with a sync and no dirty pages before each:
#   quarn apply --out NEW          cp -r of the new tree, then the same followed by sync -f
#   quarn apply --in-place         cp -r of the new tree, then the same followed by sync -f
# so the peers see the same machine state; prints medians with min-max and the ratios of
# the medians. Both applies return only once their result is on disk (--out syncs the new
# tree, --in-place its staged files before it changes the tree), so the copy followed by
# sync -f is the like-for-like peer; plain cp -r is shown beside it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../.."
. bench/lib.sh
build=${1:-build/bench}
size_mb=${SIZE_MB:-256}
runs=${RUNS:-7}
trees=${TREES:-small}

bench_need python3
bench_build "$build" quarn quarn_patcher_tool
quarn=$(bench_exe "$build" quarn)
gen=$(bench_exe "$build" quarn_patcher_tool)

work=$(mktemp -d "${TMPDIR:-/var/tmp}/apply-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ "$trees" = build ]; then
  python3 "$here/gen_trees.py" build "$work/old" "$work/new" --mb "$size_mb"
else
  "$gen" gen "$work/old" "$work/new" "$size_mb"
fi
echo "old: $(find "$work/old" -type f | wc -l) files, $(find "$work/old" -type d | wc -l) dirs;" \
  "new: $(find "$work/new" -type f | wc -l) files, $(du -sm "$work/new" | cut -f1) MiB"
"$quarn" diff "$work/old" "$work/new" "$work/p.pwr" --sig "$work/s.pws" | head -n 1

python3 - "$quarn" "$work" "$runs" <<'PY'
import os, shutil, statistics, subprocess, sys, time
quarn, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
p = lambda *a: os.path.join(work, *a)

def clean(*paths):
    for x in paths:
        shutil.rmtree(x, ignore_errors=True)

def timed(cmd, prepare):
    prepare()
    subprocess.run(["sync"], check=True)
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t

def fresh_prep():
    clean(p("out"))

def inplace_prep():
    clean(p("ip"), p("stage"))
    subprocess.run(["cp", "-a", p("old"), p("ip")], check=True)

def cp_prep():
    clean(p("cp"))

cases = {
    "quarn apply --out": ([quarn, "apply", p("p.pwr"), p("old"), "--out", p("out")], fresh_prep),
    "quarn apply --in-place": ([quarn, "apply", p("p.pwr"), p("ip"), "--in-place", "--stage", p("stage")], inplace_prep),
    "cp -r new": (["cp", "-r", p("new"), p("cp")], cp_prep),
    "cp -r new; sync -f": (["sh", "-c", f"cp -r '{p('new')}' '{p('cp')}' && sync -f '{p('cp')}'"], cp_prep),
}
peers = ("cp -r new", "cp -r new; sync -f")
times = {k: [] for k in cases}
beside = {(ours, peer): [] for ours in ("quarn apply --out", "quarn apply --in-place") for peer in peers}
for _ in range(runs):
    for ours in ("quarn apply --out", "quarn apply --in-place"):
        times[ours].append(timed(*cases[ours]))
        for peer in peers:
            c = timed(*cases[peer])
            times[peer].append(c)
            beside[(ours, peer)].append(c)
# Both results must be the new tree.
for d in ("out", "ip"):
    if subprocess.run(["diff", "-r", "--no-dereference", p("new"), p(d)], stdout=subprocess.DEVNULL).returncode:
        sys.exit(f"{d} differs from the new tree")
    subprocess.run([quarn, "verify", p("s.pws"), p(d)], check=True, stdout=subprocess.DEVNULL)

def show(v):
    return f"{statistics.median(v):.3f} ({min(v):.3f}-{max(v):.3f})"
print(f"medians of {runs} runs, seconds (min-max); both copies timed right after each")
print(f"{'case':<24}{'quarn':>22}{'cp -r':>22}{'ratio':>8}{'cp -r; sync -f':>22}{'ratio':>8}")
for ours in ("quarn apply --out", "quarn apply --in-place"):
    q = times[ours]
    row = f"{ours:<24}{show(q):>22}"
    for peer in peers:
        c = beside[(ours, peer)]
        row += f"{show(c):>22}{statistics.median(q) / statistics.median(c):>7.2f}x"
    print(row)
PY
