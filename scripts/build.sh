#!/usr/bin/env bash
# Configures and builds the bridge (and, with --tests, the test suite, fixture plug-ins and benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${VB_BUILD_DIR:-build}"
# Let ccache share compiled objects between checkouts in different folders (CI clones afresh).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
tests=OFF
[[ "${1:-}" == "--tests" ]] && tests=ON
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${VB_BUILD_TYPE:-RelWithDebInfo}" -DVB_BUILD_TESTS="$tests" ${VB_CMAKE_ARGS:-}
cmake --build "$build_dir" -j"$(nproc)"
