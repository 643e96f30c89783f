#!/usr/bin/env bash
# Whole builds: quarn on two builds of a game-like tree (about BUILD_MB MiB each).
#   bench/quarn_tool/whole_build.sh [build-dir]            (default: build/bench)
# Environment: BUILD_MB (default 1024), RUNS (hyperfine runs, default 3), ZSTD_LEVEL
# (default 19), QUALITY (quarn brotli quality, default: the tool's).
# Prints: diff time and patch size against zstd --patch-from on a tar of each tree,
# apply time (fresh and in place) against cp -r, verify time against md5sum.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../.."
. bench/lib.sh
build=${1:-build/bench}
build_mb=${BUILD_MB:-1024}
runs=${RUNS:-3}
zlevel=${ZSTD_LEVEL:-19}

bench_need zstd tar hyperfine python3 md5sum /usr/bin/time
bench_build "$build" quarn
quarn=$(bench_exe "$build" quarn)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/gen_trees.py" build "$work/old" "$work/new" --mb "$build_mb"
echo "old tree $(du -sb "$work/old" | cut -f1) bytes in $(find "$work/old" -type f | wc -l) files;" \
  "new tree $(du -sb --count-links "$work/new" | cut -f1) bytes in $(find "$work/new" -type f | wc -l) files"
qargs=()
[ -n "${QUALITY:-}" ] && qargs=(--quality "$QUALITY")

seconds() {  # the wall time of a /usr/bin/time -v report
  awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,t,":"); s=0; for(i=1;i<=n;i++) s=s*60+t[i]; print s}' "$1"
}
peak() { awk -F': ' '/Maximum resident set size/ {print $2}' "$1"; }

/usr/bin/time -v "$quarn" diff "$work/old" "$work/new" "$work/p.pwr" --sig "$work/s.pws" "${qargs[@]}" \
  >"$work/diff.out" 2>"$work/time.diff"
cat "$work/diff.out"
(cd "$work/old" && tar -cf "$work/old.tar" .)
(cd "$work/new" && tar -cf "$work/new.tar" .)
/usr/bin/time -v zstd -q -f -T2 "-$zlevel" --long=31 --patch-from="$work/old.tar" "$work/new.tar" -o "$work/z.zst" \
  2>"$work/time.zstd"

# Check both applies once, then time them.
"$quarn" apply "$work/p.pwr" "$work/old" --out "$work/out" >/dev/null
"$quarn" verify "$work/s.pws" "$work/out" >/dev/null
diff -r "$work/new" "$work/out" >/dev/null || { echo "applied tree differs"; exit 1; }
hyperfine -N --runs "$runs" --export-json "$work/apply.json" \
  --prepare "rm -rf $work/out $work/cp" \
  -n "quarn apply --out" "$quarn apply $work/p.pwr $work/old --out $work/out" \
  -n "cp -r" "cp -r $work/old $work/cp" >/dev/null
hyperfine --runs "$runs" --export-json "$work/inplace.json" \
  --prepare "rm -rf $work/ip $work/stage && cp -r $work/old $work/ip" \
  -n "quarn apply --in-place" "$quarn apply $work/p.pwr $work/ip --in-place --stage $work/stage" >/dev/null
"$quarn" verify "$work/s.pws" "$work/ip" >/dev/null
hyperfine --runs "$runs" --export-json "$work/verify.json" \
  -n "quarn verify" "$quarn verify $work/s.pws $work/new" \
  -n "md5sum" "cd $work/new && find . -type f -print0 | xargs -0 md5sum >/dev/null" >/dev/null

python3 - "$work" "$(seconds "$work/time.diff")" "$(peak "$work/time.diff")" "$(seconds "$work/time.zstd")" \
  "$(peak "$work/time.zstd")" "$zlevel" <<'PY'
import json, os, sys
work, qd, qm, zd, zm, zl = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
def means(f): return {r["command"]: r["mean"] for r in json.load(open(os.path.join(work, f)))["results"]}
a, ip, v = means("apply.json"), means("inplace.json"), means("verify.json")
qs, zs = os.path.getsize(os.path.join(work, "p.pwr")), os.path.getsize(os.path.join(work, "z.zst"))
print(f"diff:   quarn {qd:.1f} s ({qm/1024:.0f} MiB peak), zstd -{zl} --patch-from on tars {zd:.1f} s ({zm/1024:.0f} MiB peak)")
print(f"patch:  quarn {qs} bytes, zstd {zs} bytes, ratio quarn/zstd {qs/zs:.3f}")
print(f"apply:  quarn --out {a['quarn apply --out']:.2f} s, in place {ip['quarn apply --in-place']:.2f} s, "
      f"cp -r of the old tree {a['cp -r']:.2f} s; ratios --out/cp {a['quarn apply --out']/a['cp -r']:.2f}, "
      f"in place/cp {ip['quarn apply --in-place']/a['cp -r']:.2f}")
print(f"verify: quarn {v['quarn verify']:.2f} s, md5sum {v['md5sum']:.2f} s, ratio {v['quarn verify']/v['md5sum']:.2f}")
PY
