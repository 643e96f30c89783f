#!/usr/bin/env bash
# Builds everything and runs every test: the format and lint checks, front-end tests, the
# build with warnings as errors, fuzzers for a bounded time and the unit and integration tests
# under ASan+UBSan (one clang build for both), the threaded parts under TSan, then the GUI and
# package tests of the GCC build; the wall time of each stage closes the output.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Each stage's wall time, printed as a table at the end (and on failure).
stage_names=() stage_secs=() stage_name="" stage_start=$SECONDS
stage() {
  if [ -n "$stage_name" ]; then stage_names+=("$stage_name"); stage_secs+=($((SECONDS - stage_start))); fi
  stage_name=$1 stage_start=$SECONDS
  [ -n "$stage_name" ] && echo "== $stage_name"
  return 0
}
timings() {
  stage ""
  echo "== stage timings (wall clock)"
  for i in "${!stage_names[@]}"; do
    printf '%-12s %4dm%02ds\n' "${stage_names[$i]}" $((stage_secs[i] / 60)) $((stage_secs[i] % 60))
  done
  printf '%-12s %4dm%02ds\n' total $((SECONDS / 60)) $((SECONDS % 60))
}
trap timings EXIT

stage setup
bash scripts/setup.sh

stage format  # the whole tree as .clang-format has it
git ls-files -z '*.h' '*.hpp' '*.cpp' '*.cc' | xargs -0 clang-format --dry-run -Werror

stage "front end"
(cd frontend && npm test)
stage pages  # the built interface in headless Chromium
(cd frontend && npm run test:pages)

stage build
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLITH_BUILD_BENCH=OFF -DORLITH_WERROR=ON >/dev/null
cmake --build build/test -j"$(nproc)"

# One clang build serves the lint, the fuzzers and the sanitized tests: every library is built
# once with ASan+UBSan and the fuzzers' coverage; a broken lock relation is an error (the GCC
# build holds every other warning as one).
stage lint  # clang-tidy over src/, from the clang build's compile commands
CC=clang-16 CXX=clang++-16 cmake -S . -B build/clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORLITH_BUILD_BENCH=OFF -DORLITH_FUZZ=ON -DORLITH_SANITIZE=ON -DCMAKE_CXX_FLAGS=-Werror=thread-safety >/dev/null
run-clang-tidy-16 -p build/clang -j"$(nproc)" -quiet "^$root/src/" >build/clang/tidy.log 2>&1 ||
  { grep -E 'warning:|error:' build/clang/tidy.log | sort -u; echo "clang-tidy found the above"; exit 1; }

fuzz_seconds=${FUZZ_SECONDS:-15}
stage fuzz
echo "(${fuzz_seconds}s each)"
# Every fuzz target is built and run; a build without one is a broken build, not a skip.
cmake --build build/clang --target fuzzers -j"$(nproc)"
[ -s build/clang/fuzzers.txt ] || { echo "no fuzz targets in build/clang/fuzzers.txt"; exit 1; }
while read -r name bin; do
  corpus="$root/build/clang/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds+=("$root/fuzz/corpus/$name")
  echo "-- $name"
  # Crashes found earlier live in the seed corpus and are replayed first.
  log="$root/build/clang/$name.log"
  if ! "$bin" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$root/build/clang/$name-" "$corpus" "${seeds[@]}" </dev/null >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzzer $name failed; the input is in build/clang/"
    exit 1
  fi
  grep -E '^Done [0-9]+ runs' "$log" || tail -n 1 "$log"
done < build/clang/fuzzers.txt

stage asan  # the unit and integration tests under ASan+UBSan
cmake --build build/clang -j"$(nproc)"
# The fatal-stop delivery test hangs under ASan (its process ends while the reporter delivers);
# it runs in the plain build's ctest below.
asan_excluded='SentryDelivery\.CaptureRightBeforeAFatalStop'
(cd build/clang && UBSAN_OPTIONS=print_stacktrace=1 ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-16 \
  LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp" \
  ctest --output-on-failure -j"$(nproc)" -L '^(unit|integration)$' -E "$asan_excluded")

stage tsan  # sign-in (auth controller, watch client, loopback listener); the engine's threads
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DORLITH_BUILD_BENCH=OFF >/dev/null
cmake --build build/tsan --target oauth_test auth_controller_test quarn_api_test quarn_brotli_test -j"$(nproc)"
for t in services/oauth/oauth_test services/auth/auth_controller_test engine/quarn/api/quarn_api_test \
  engine/quarn/brotli/quarn_brotli_test; do
  TSAN_OPTIONS=halt_on_error=1 "build/tsan/tests/$t" --gtest_brief=1
done

stage ctest  # what the sanitized run left: GUI, package and whatever else carries no unit/integration label
cd build/test
ctest --output-on-failure -j"$(nproc)" -LE '^(unit|integration)$'
ctest --output-on-failure -R "$asan_excluded"
