#!/usr/bin/env bash
# Builds the Debian package orlith-launcher_<version>_amd64.deb from a release build (branch
# "release": the production services, no development switches, no test CA), with Debian's
# compiler hardening flags and without self-update (apt updates a packaged launcher), and
# prints its path.
#   bash scripts/package.sh [build dir]     (default: build/package)
# Extra CMake settings may follow the build dir (-DORLITH_VERSION=…). A compiler launcher such
# as ccache is taken from CMAKE_CXX_COMPILER_LAUNCHER / CMAKE_C_COMPILER_LAUNCHER if set.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/package}
shift || true

bash scripts/setup.sh

# Debian's flags (fortify, stack protector, relro, bind-now), without -g: the package is
# stripped. CMake takes CPPFLAGS from nowhere, so they join the compile flags.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g \
  dpkg-buildflags --export=sh)"
export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS" LDFLAGS

cmake -S . -B "$build" -G Ninja -DORLITH_BRANCH=release -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_C_FLAGS_RELEASE=-DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG" \
  -DORLITH_SELF_UPDATE=OFF -DORLITH_BUILD_TESTS=OFF -DORLITH_BUILD_BENCH=OFF "$@" >/dev/null
rm -f "$build"/deb/orlith-launcher_*.deb
cmake --build "$build" --target deb -j"$(nproc)"
ls "$build"/deb/orlith-launcher_*_amd64.deb
