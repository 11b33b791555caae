#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole test suite against real parts:
# an X server (Xvfb with a window manager) for the program's windows, real plug-ins, real clients.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build_dir="${VB_BUILD_DIR:-build}"

bash scripts/install-deps.sh --tests
bash scripts/build.sh --tests

cd "$build_dir"
exec bash "$root/scripts/with-stack.sh" ctest --output-on-failure --timeout 600 -j2 "$@"
