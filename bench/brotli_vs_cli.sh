#!/usr/bin/env bash
# Compares the engine's brotli source (quarn_brotli_cat) with `brotli -d` on the same file
# and prints the ratio of their times (target: within 10%).
#   bench/brotli_vs_cli.sh [build-dir]      (default: build/bench)
# Environment: SIZE_MB (default 128), QUALITY (default 9), RUNS (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build=${1:-build/bench}
size_mb=${SIZE_MB:-128}
quality=${QUALITY:-9}
runs=${RUNS:-10}

bench_need brotli hyperfine python3
bench_build "$build" quarn_brotli_cat
cat_bin=$(bench_exe "$build" quarn_brotli_cat)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Shared libraries make realistic game-build-like input: code, tables and strings.
find /usr/lib -type f -name '*.so*' -size +64k 2>/dev/null | sort | xargs cat 2>/dev/null |
  head -c $((size_mb * 1024 * 1024)) >"$work/data" || true
brotli -q "$quality" -c "$work/data" >"$work/data.br"
cmp <("$cat_bin" "$work/data.br") "$work/data" || { echo "quarn_brotli_cat output differs"; exit 1; }
echo "input: $(du -h "$work/data" | cut -f1) -> $(du -h "$work/data.br" | cut -f1) compressed (quality $quality)"

hyperfine --warmup 2 --runs "$runs" --export-json "$work/result.json" \
  -n "brotli -d" "brotli -d -c $work/data.br >/dev/null" \
  -n "quarn_brotli_cat" "$cat_bin $work/data.br >/dev/null"

python3 - "$work/result.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
cli, ours = r["brotli -d"], r["quarn_brotli_cat"]
wall = ours["mean"] / cli["mean"]
cpu = (ours["user"] + ours["system"]) / (cli["user"] + cli["system"])
print(f"ratio quarn_brotli_cat / brotli -d: wall {wall:.3f}, cpu {cpu:.3f} "
      f"({'within' if wall <= 1.10 else 'outside'} the 10% target)")
PY
