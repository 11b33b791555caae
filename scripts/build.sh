#!/usr/bin/env bash
# Configures and builds the bridge (and, with --tests, the test suite, fixture plug-ins and benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${VB_BUILD_DIR:-build}"
tests=OFF
[[ "${1:-}" == "--tests" ]] && tests=ON
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${VB_BUILD_TYPE:-RelWithDebInfo}" -DVB_BUILD_TESTS="$tests" ${VB_CMAKE_ARGS:-}
cmake --build "$build_dir" -j"$(nproc)"
