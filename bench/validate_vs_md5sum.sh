#!/usr/bin/env bash
# Validation of a generated tree against its signature, compared with md5sum over the same
# files, both from a warm page cache, in one hyperfine run; then the validator's peak
# memory for two trees of different sizes and file sizes.
#   bench/validate_vs_md5sum.sh [build-dir]          (default: build/bench)
# Environment: TREE_MIB (default 1024), FILE_MIB (default 16), BIG_TREE_MIB (default 4096),
# BIG_FILE_MIB (default 1024; the second tree, for the memory figure), RUNS (default 5).
# Prints the time ratio validator / md5sum (target: at most 1.15) and peak RSS of both trees.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
tree_mib=${TREE_MIB:-1024}
file_mib=${FILE_MIB:-16}
big_tree_mib=${BIG_TREE_MIB:-4096}
big_file_mib=${BIG_FILE_MIB:-1024}
runs=${RUNS:-5}

for tool in hyperfine md5sum python3 openssl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)"; exit 1; }
done
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORLITH_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target quarn_validate_tool -j2 >/dev/null
tool=$(find "$build" -type f -name quarn_validate_tool -perm -u+x | head -n 1)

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

make_tree "$work/tree" "$tree_mib" "$file_mib"
"$tool" sign "$work/tree" "$work/tree.sig"
echo "tree: $tree_mib MiB in files of $file_mib MiB"

hyperfine --warmup 1 --runs "$runs" --export-json "$work/h.json" \
  -n validate "$tool validate $work/tree $work/tree.sig" \
  -n md5sum "find $work/tree -type f -print0 | xargs -0 md5sum >/dev/null"
python3 - "$work/h.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
v, m = r["validate"]["mean"], r["md5sum"]["mean"]
print(f"validate {v:.3f} s, md5sum {m:.3f} s, ratio validate/md5sum {v / m:.3f} (target <= 1.15)")
PY

peak() {  # dir sig
  /usr/bin/time -f "%M" -o "$work/rss.txt" "$tool" validate "$1" "$2"
  cat "$work/rss.txt"
}
small_rss=$(peak "$work/tree" "$work/tree.sig")
rm -rf "$work/tree"
make_tree "$work/big" "$big_tree_mib" "$big_file_mib"
"$tool" sign "$work/big" "$work/big.sig"
big_rss=$(peak "$work/big" "$work/big.sig")
echo "peak RSS: $small_rss KiB for $tree_mib MiB in $file_mib MiB files," \
  "$big_rss KiB for $big_tree_mib MiB in $big_file_mib MiB files"
