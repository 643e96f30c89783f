#!/usr/bin/env bash
# Compares the engine's bsdiff with Debian's bsdiff/bspatch on one executable-like file
# pair: shared libraries concatenated as the old file, and an edited copy (scattered
# insertions, deletions, overwrites, shifted call displacements) as the new one.
#   bench/bsdiff_vs_bspatch.sh [build-dir]        (default: build/bench)
# Environment: SIZE_MB (default 100), RUNS (default 5), QUALITY (brotli, default 9).
# Prints: diff time and peak memory of both writers, patch sizes (ours as a raw series
# compressed with the brotli CLI, theirs bzip2 inside the BSDIFF40 file), and the apply
# time ratio (target: ours no slower than bspatch).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build=${1:-build/bench}
size_mb=${SIZE_MB:-100}
runs=${RUNS:-5}
quality=${QUALITY:-9}

bench_need bsdiff bspatch brotli hyperfine python3 /usr/bin/time
bench_build "$build" quarn_bsdiff_tool
tool=$(bench_exe "$build" quarn_bsdiff_tool)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
find /usr/lib -type f -name '*.so*' -size +64k 2>/dev/null | sort | xargs cat 2>/dev/null |
  head -c $((size_mb * 1024 * 1024)) >"$work/old" || true
"$tool" mutate "$work/old" "$work/new" 7
echo "old $(stat -c %s "$work/old") bytes, new $(stat -c %s "$work/new") bytes"

measure() {  # label, command...: wall seconds and peak RSS
  local label=$1
  shift
  /usr/bin/time -o "$work/time.txt" -f "$label: %e s wall, %U s user, %M KiB peak" "$@"
  cat "$work/time.txt"
}
measure "Debian bsdiff" bsdiff "$work/old" "$work/new" "$work/deb.patch"
measure "quarn diff" "$tool" diff "$work/old" "$work/new" "$work/ours.series"
brotli -q "$quality" -w 24 -c "$work/ours.series" >"$work/ours.series.br"

"$tool" apply "$work/old" "$work/ours.series.br" "$work/out.ours" 2>/dev/null
bspatch "$work/old" "$work/out.deb" "$work/deb.patch"
cmp "$work/out.ours" "$work/new" || { echo "engine apply output differs"; exit 1; }
cmp "$work/out.deb" "$work/new" || { echo "bspatch output differs"; exit 1; }

echo "patch sizes: Debian bsdiff $(stat -c %s "$work/deb.patch") bytes;" \
  "quarn raw $(stat -c %s "$work/ours.series"), brotli q$quality $(stat -c %s "$work/ours.series.br") bytes"

hyperfine --warmup 1 --runs "$runs" --export-json "$work/result.json" \
  -n "bspatch" "bspatch $work/old $work/out.deb $work/deb.patch" \
  -n "quarn apply" "$tool apply $work/old $work/ours.series.br $work/out.ours"

python3 - "$work/result.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
theirs, ours = r["bspatch"], r["quarn apply"]
wall = ours["mean"] / theirs["mean"]
cpu = (ours["user"] + ours["system"]) / (theirs["user"] + theirs["system"])
print(f"ratio quarn apply / bspatch: wall {wall:.3f}, cpu {cpu:.3f} "
      f"({'meets' if wall <= 1.0 else 'misses'} the target of at most 1.0)")
PY
