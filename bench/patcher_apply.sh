#!/usr/bin/env bash
# Applying a game update with the engine against copying the new build with cp.
#   bench/patcher_apply.sh [build-dir]        (default: build/bench)
# Environment: SIZE_MB (build size, default 256; 1024 for the report), RUNS (default 5),
# PATCHER_TOOL (an already built quarn_patcher_tool to time instead, e.g. an older one).
# Generates a build of SIZE_MB (thousands of files, four large ones) and its update
# (10% of the files edited in small places, some added, removed and renamed), writes the
# patch (block ranges for unchanged blocks, literals for changed ones, brotli q1), then
# times with hyperfine:
#   fresh apply (new build written next to the old one)   vs  cp -r of the new build
#   in-place apply (overlay bowl, staged, then commit)    vs  cp -r of the new build
# and reports medians with their spread (min-max) and the peak RSS of the applying
# process (target: below 100 MiB). Every run starts with no dirty pages (sync in the
# preparation), so one run's writeback does not land in the next one's time; hyperfine
# runs each command's runs in a row, so on a shared machine compare the spreads too. The
# in-place apply syncs its staged files to disk once, before it changes the tree (one
# round of syncs); cp -r syncs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build=${1:-build/bench}
size_mb=${SIZE_MB:-256}
runs=${RUNS:-5}

bench_need hyperfine python3
tool=${PATCHER_TOOL:-}
if [ -z "$tool" ]; then
  bench_build "$build" quarn_patcher_tool
  tool=$(bench_exe "$build" quarn_patcher_tool)
fi

work=$(mktemp -d "${TMPDIR:-/var/tmp}/patcher-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "generating a ${size_mb} MiB build and its update in $work"
"$tool" gen "$work/old" "$work/new" "$size_mb"
echo "old: $(find "$work/old" -type f | wc -l) files, $(du -sm "$work/old" | cut -f1) MiB;" \
  "new: $(find "$work/new" -type f | wc -l) files"
"$tool" diff "$work/old" "$work/new" "$work/update.patch"

export PATCHER_RSS_FILE="$work/rss"
: >"$PATCHER_RSS_FILE"
hyperfine -N -r "$runs" --export-json "$work/fresh.json" \
  --prepare "bash -c 'rm -rf $work/out && sync'" -n "fresh apply" \
  "$tool apply-fresh $work/update.patch $work/old $work/out" \
  --prepare "bash -c 'rm -rf $work/out && sync'" -n "cp -r" "cp -r $work/new $work/out" >/dev/null
fresh_rss=$(sort -n "$PATCHER_RSS_FILE" | tail -n 1)
: >"$PATCHER_RSS_FILE"
hyperfine -N -r "$runs" --export-json "$work/inplace.json" \
  --prepare "bash -c 'rm -rf $work/work $work/stage && cp -a $work/old $work/work && sync'" -n "in-place apply" \
  "$tool apply-inplace $work/update.patch $work/work $work/stage" \
  --prepare "bash -c 'rm -rf $work/out && sync'" -n "cp -r" "cp -r $work/new $work/out" >/dev/null
inplace_rss=$(sort -n "$PATCHER_RSS_FILE" | tail -n 1)

# The in-place result must be the new build.
diff -r --no-dereference "$work/new" "$work/work" >/dev/null && echo "in-place result matches the new build"

python3 - "$work" "$fresh_rss" "$inplace_rss" <<'PY'
import json, sys
work, fresh_rss, inplace_rss = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def load(name):
    return {r["command"]: r for r in json.load(open(f"{work}/{name}.json"))["results"]}
fresh, inplace = load("fresh"), load("inplace")
def spread(r):
    return f"{r['median']:.3f} ({min(r['times']):.3f}-{max(r['times']):.3f})"
print(f"medians of {len(fresh['cp -r']['times'])} runs, seconds (min-max)")
print(f"{'case':<16}{'engine':>22}{'cp -r':>22}{'ratio':>9}{'peak RSS':>12}")
for name, runs, rss in (("fresh apply", fresh, fresh_rss), ("in-place apply", inplace, inplace_rss)):
    ours, cp = runs[name], runs["cp -r"]
    print(f"{name:<16}{spread(ours):>22}{spread(cp):>22}{ours['median'] / cp['median']:>8.2f}x{rss / 1024:>9.1f} MiB")
PY
