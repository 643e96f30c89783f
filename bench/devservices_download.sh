#!/usr/bin/env bash
# Download throughput of orlith-devservices' static files against plain static file servers,
# in one hyperfine run: `curl -o` of the same 1 GiB file from
#   - orlith-devservices (HTTPS, its own CA),
#   - `openssl s_server -WWW` (HTTPS with the same certificate and key),
#   - `python3 -m http.server` (plain HTTP).
# Each run writes the file to disk; the page cache is flushed of dirty pages (sync) first.
# Usage: bench/devservices_download.sh [build dir] [runs] [size in MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/test}
runs=${2:-5}
mib=${3:-1024}
exe=$build/tools/devservices/orlith-devservices
[ -x "$exe" ] || { echo "build orlith-devservices first ($exe)" >&2; exit 1; }

work=$(mktemp -d /var/tmp/devservices-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/content/static/bench"
echo "making a ${mib} MiB file"
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/content/static/bench/big.bin"

"$exe" --port 0 --admin-port 0 --data "$work/data" --content "$work/content" >"$work/ready" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready ' "$work/ready" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^ready port=\([0-9]*\) .*/\1/p' "$work/ready")
ca=$(sed -n 's/^ready .* ca=//p' "$work/ready")

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
sport=$(free_port)
(cd "$work/content/static/bench" && exec openssl s_server -quiet -WWW -accept "127.0.0.1:$sport" \
  -cert "$work/data/tls/server.pem" -key "$work/data/tls/server-key.pem" </dev/null >/dev/null 2>&1) &
pids+=($!)
hport=$(free_port)
(cd "$work/content/static/bench" && exec python3 -m http.server --bind 127.0.0.1 "$hport" >/dev/null 2>&1) &
pids+=($!)
sleep 1

out=$work/out.bin
hyperfine --runs "$runs" --warmup 1 --prepare "rm -f $out; sync" --export-json "$work/result.json" \
  -n devservices "curl -sSf --cacert $ca -o $out https://launcher.localhost:$port/static/bench/big.bin" \
  -n "openssl s_server" "curl -sSf --cacert $ca -o $out https://localhost:$sport/big.bin" \
  -n "python http.server" "curl -sSf -o $out http://127.0.0.1:$hport/big.bin"

python3 - "$work/result.json" "$mib" <<'PY'
import json, sys
res = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
mib = int(sys.argv[2])
d = res["devservices"]["median"]
for name, r in res.items():
    print(f"{name:20s} median {r['median']:.3f} s  ({mib / r['median']:.0f} MiB/s)  min {r['min']:.3f}  max {r['max']:.3f}")
for name in ("openssl s_server", "python http.server"):
    print(f"devservices / {name}: {d / res[name]['median']:.2f}x the time")
PY
