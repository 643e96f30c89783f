#!/usr/bin/env bash
# Single-file binary edits: quarn diff/apply against Debian's bsdiff/bspatch, xdelta3 and
# zstd --patch-from on two builds of an executable-like file.
#   bench/quarn_tool/single_file.sh [build-dir]            (default: build/bench)
# Environment: SIZE_MB (default 50), WORKLOAD (edits: scattered insertions, deletions and
# overwrites; relink: the same plus regions where every call displacement moved),
# RUNS (hyperfine runs, default 5), QUALITY (quarn brotli quality, default: the tool's).
# Prints patch sizes, diff and apply times and peak memory, and the ratios against
# bsdiff (targets: size at most 1.1x, diff and apply faster).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../.."
. bench/lib.sh
build=${1:-build/bench}
size_mb=${SIZE_MB:-50}
workload=${WORKLOAD:-edits}
runs=${RUNS:-5}

bench_need bsdiff bspatch xdelta3 zstd hyperfine python3 /usr/bin/time
bench_build "$build" quarn
quarn=$(bench_exe "$build" quarn)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
reloc=0.0
[ "$workload" = relink ] && reloc=0.1
python3 "$here/gen_trees.py" single "$work/old" "$work/new" --mb "$size_mb" --reloc "$reloc"
old=$work/old/app.bin
new=$work/new/app.bin
echo "workload $workload: old $(stat -c %s "$old") bytes, new $(stat -c %s "$new") bytes"
qargs=()
[ -n "${QUALITY:-}" ] && qargs=(--quality "$QUALITY")

# One run of each writer under /usr/bin/time -v: wall seconds and peak KiB.
declare -A dwall dmem
timed() {  # name, command...
  local name=$1
  shift
  /usr/bin/time -v "$@" >/dev/null 2>"$work/time.$name" || { cat "$work/time.$name"; exit 1; }
  dwall[$name]=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,t,":"); s=0; for(i=1;i<=n;i++) s=s*60+t[i]; print s}' "$work/time.$name")
  dmem[$name]=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.$name")
}
timed quarn "$quarn" diff "$work/old" "$work/new" "$work/q.pwr" "${qargs[@]}"
timed bsdiff bsdiff "$old" "$new" "$work/b.patch"
timed xdelta3 xdelta3 -e -9 -f -s "$old" "$new" "$work/x.vcdiff"
timed zstd zstd -q -f -19 --long=27 --patch-from="$old" "$new" -o "$work/z.zst"

# Apply once each and check the outputs before timing them.
"$quarn" apply "$work/q.pwr" "$work/old" --out "$work/out.q" >/dev/null
bspatch "$old" "$work/out.b" "$work/b.patch"
xdelta3 -d -f -s "$old" "$work/x.vcdiff" "$work/out.x"
zstd -q -d -f --long=27 --patch-from="$old" "$work/z.zst" -o "$work/out.z"
for o in "$work/out.q/app.bin" "$work/out.b" "$work/out.x" "$work/out.z"; do
  cmp -s "$o" "$new" || { echo "$o differs from the new file"; exit 1; }
done
declare -A amem
for name in quarn bsdiff xdelta3 zstd; do
  case $name in
    quarn) rm -rf "$work/out.q"; cmd=("$quarn" apply "$work/q.pwr" "$work/old" --out "$work/out.q") ;;
    bsdiff) cmd=(bspatch "$old" "$work/out.b" "$work/b.patch") ;;
    xdelta3) cmd=(xdelta3 -d -f -s "$old" "$work/x.vcdiff" "$work/out.x") ;;
    zstd) cmd=(zstd -q -d -f --long=27 --patch-from="$old" "$work/z.zst" -o "$work/out.z") ;;
  esac
  /usr/bin/time -v "${cmd[@]}" >/dev/null 2>"$work/atime.$name"
  amem[$name]=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/atime.$name")
done

hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/apply.json" \
  --prepare "rm -rf $work/out.q" -n quarn "$quarn apply $work/q.pwr $work/old --out $work/out.q" \
  -n bsdiff "bspatch $old $work/out.b $work/b.patch" \
  -n xdelta3 "xdelta3 -d -f -s $old $work/x.vcdiff $work/out.x" \
  -n zstd "zstd -q -d -f --long=27 --patch-from=$old $work/z.zst -o $work/out.z" >/dev/null

python3 - "$work/apply.json" <<PY
import json, os, sys
apply = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
size = {"quarn": os.path.getsize("$work/q.pwr"), "bsdiff": os.path.getsize("$work/b.patch"),
        "xdelta3": os.path.getsize("$work/x.vcdiff"), "zstd": os.path.getsize("$work/z.zst")}
dwall = {"quarn": ${dwall[quarn]}, "bsdiff": ${dwall[bsdiff]}, "xdelta3": ${dwall[xdelta3]}, "zstd": ${dwall[zstd]}}
dmem = {"quarn": ${dmem[quarn]}, "bsdiff": ${dmem[bsdiff]}, "xdelta3": ${dmem[xdelta3]}, "zstd": ${dmem[zstd]}}
amem = {"quarn": ${amem[quarn]}, "bsdiff": ${amem[bsdiff]}, "xdelta3": ${amem[xdelta3]}, "zstd": ${amem[zstd]}}
print(f"{'tool':8} {'patch bytes':>12} {'diff s':>8} {'diff MiB':>9} {'apply s':>8} {'apply MiB':>9}")
for t in ("quarn", "bsdiff", "xdelta3", "zstd"):
    print(f"{t:8} {size[t]:12d} {dwall[t]:8.2f} {dmem[t]/1024:9.0f} {apply[t]:8.3f} {amem[t]/1024:9.0f}")
b = "bsdiff"
r_size = size["quarn"] / size[b]
r_diff = dwall["quarn"] / dwall[b]
r_apply = apply["quarn"] / apply[b]
print(f"quarn/bsdiff: size {r_size:.3f} (target <= 1.1: {'met' if r_size <= 1.1 else 'missed'}), "
      f"diff time {r_diff:.3f} (target < 1: {'met' if r_diff < 1 else 'missed'}), "
      f"apply time {r_apply:.3f} (target < 1: {'met' if r_apply < 1 else 'missed'})")
for t in ("xdelta3", "zstd"):
    print(f"quarn/{t}: size {size['quarn']/size[t]:.3f}, diff time {dwall['quarn']/dwall[t]:.3f}, apply time {apply['quarn']/apply[t]:.3f}")
PY
