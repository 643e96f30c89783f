#!/usr/bin/env bash
# Validation of generated trees against their signatures, compared with md5sum over the
# same files, both from a warm page cache. The two commands run alternately in one loop,
# with a sync before each timed run; the script prints medians, the spread and the ratio
# validate / md5sum (target: at most 1.15), then the validator's peak memory.
#   bench/validate_vs_md5sum.sh [build-dir]          (default: build/bench)
# Environment: TREES (MiB sizes, default "256 1024"), FILE_MIB (default 4), RUNS
# (default 7).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build=${1:-build/bench}
trees=${TREES:-256 1024}
file_mib=${FILE_MIB:-4}
runs=${RUNS:-7}

bench_need md5sum python3 openssl /usr/bin/time
bench_build "$build" quarn_validate_tool
tool=$(bench_exe "$build" quarn_validate_tool)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_tree() {  # dir, total MiB, file MiB: incompressible files from a fast keystream
  local dir=$1 total=$2 each=$3 i=0
  mkdir -p "$dir/data"
  while [ $((i * each)) -lt "$total" ]; do
    head -c $((each * 1024 * 1024)) < <(openssl enc -aes-128-ctr -pass pass:"$i" -nosalt -pbkdf2 </dev/zero 2>/dev/null) \
      >"$dir/data/f$i.bin"
    i=$((i + 1))
  done
}

for mib in $trees; do
  tree="$work/tree$mib"
  make_tree "$tree" "$mib" "$file_mib"
  "$tool" sign "$tree" "$tree.sig"
  echo "tree: $mib MiB in files of $file_mib MiB"
  python3 - "$tool" "$tree" "$tree.sig" "$runs" <<'PY'
import statistics, subprocess, sys, time
tool, tree, sig, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
commands = {
    "validate": [tool, "validate", tree, sig],
    "md5sum": ["sh", "-c", f"find '{tree}' -type f -print0 | xargs -0 md5sum >/dev/null"],
}
def timed(cmd):
    subprocess.run(["sync"], check=True)
    t = time.perf_counter()
    subprocess.run(cmd, check=True)
    return time.perf_counter() - t
for cmd in commands.values():  # warm the page cache
    timed(cmd)
times = {name: [] for name in commands}
ratios = []
for _ in range(runs):
    pair = {name: timed(cmd) for name, cmd in commands.items()}
    for name, t in pair.items():
        times[name].append(t)
    ratios.append(pair["validate"] / pair["md5sum"])
for name, ts in times.items():
    print(f"  {name:8s} median {statistics.median(ts):.3f} s  (min {min(ts):.3f}, max {max(ts):.3f}, n={len(ts)})")
print(f"  ratio validate/md5sum: {statistics.median(times['validate']) / statistics.median(times['md5sum']):.3f} "
      f"of medians; per pair median {statistics.median(ratios):.3f} (min {min(ratios):.3f}, max {max(ratios):.3f}) "
      f"(target <= 1.15)")
PY
  /usr/bin/time -f "%M" -o "$work/rss.txt" "$tool" validate "$tree" "$tree.sig"
  echo "  peak RSS of validate: $(cat "$work/rss.txt") KiB"
  rm -rf "$tree" "$tree.sig"
done
