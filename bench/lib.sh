# Sourced by the benchmark scripts from the repository's root: the set-up they share.

# bench_build <build dir> <target>...: configures a Release tree with the benchmark tools when
# there is none, then builds the targets under /tmp/orlith-build.lock, so that a build never
# runs beside someone's timed run on a shared machine.
bench_build() {
  local build=$1
  shift
  if [ ! -f "$build/CMakeCache.txt" ]; then
    flock /tmp/orlith-build.lock cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DORLITH_BUILD_BENCH=ON -DORLITH_BUILD_TESTS=OFF >/dev/null
  fi
  flock /tmp/orlith-build.lock cmake --build "$build" --target "$@" -j2 >/dev/null
}

# bench_exe <build dir> <name>: the path of the executable `name` built in the tree.
bench_exe() {
  find "$1" -type f -name "$2" -perm -u+x | head -n 1
}

# bench_need <command>...: stops with a hint when a command the benchmark drives is missing.
bench_need() {
  local c
  for c in "$@"; do
    command -v "$c" >/dev/null || { echo "missing $c (scripts/setup.sh installs it)" >&2; exit 1; }
  done
}
