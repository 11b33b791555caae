#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole test suite against real parts:
# an X server (Xvfb with a window manager) for the program's windows, real plug-ins, real clients.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
source scripts/ctest-summary.sh
build_dir="${VB_BUILD_DIR:-build}"

bash scripts/install-deps.sh --tests
bash scripts/build.sh --tests

cd "$build_dir"
status=0
bash "$root/scripts/with-stack.sh" ctest --output-on-failure --timeout 600 -j2 "$@" \
  > >(tee ctest-plain.log) 2>&1 || status=$?
cd "$root"

# The whole suite again under sanitizers, and a short pass of every fuzz target (scripts/test-sanitizers.sh);
# VB_SANITIZERS=0 leaves it out, and so do extra arguments that pick a subset of the tests.
if [[ $# -eq 0 && "${VB_SANITIZERS:-1}" != 0 ]]; then
  bash scripts/test-sanitizers.sh || status=1
fi
if failed_ctest_tests "$build_dir/ctest-plain.log" >/dev/null; then
  echo "=== FAILED in the plain run:"
  summarize_ctest_failures "$build_dir/ctest-plain.log"
fi
exit $status
