# Sourced by the download benchmarks: builds the launcher's downloader (download_tool) and
# orlith-devservices in $build, makes a file of $mib MiB of incompressible bytes and serves
# it over HTTPS on 127.0.0.1. Sets tool, work, port, aport (the admin port), ca, url and
# downloads (the downloader's folder), and exports what the downloader needs; the services
# stop and $work goes when the script exits.
. bench/lib.sh
bench_build "$build" download_tool orlith-devservices
tool=$build/bench/download/download_tool
svc=$build/tools/devservices/orlith-devservices

work=$(mktemp -d /var/tmp/download-bench.XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/content/static/bench" "$work/home"
head -c "$((mib * 1024 * 1024))" < <(openssl enc -aes-128-ctr -pass pass:bench -nosalt -pbkdf2 </dev/zero 2>/dev/null) \
  >"$work/content/static/bench/big.bin"
"$svc" --port 0 --admin-port 0 --data "$work/data" --content "$work/content" >"$work/ready" 2>/dev/null &
pid=$!
for _ in $(seq 100); do grep -q '^ready ' "$work/ready" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^ready port=\([0-9]*\) .*/\1/p' "$work/ready")
aport=$(sed -n 's/^ready .* admin=\([0-9]*\) .*/\1/p' "$work/ready")
ca=$(sed -n 's/^ready .* ca=//p' "$work/ready")
url="https://launcher.localhost:$port/static/bench/big.bin"
downloads=$work/home/Orlith/downloads
export XDG_DATA_HOME=$work/home ORLITH_LAUNCHER_CA_BUNDLE=$ca
