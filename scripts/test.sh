#!/usr/bin/env bash
# The whole test suite against real parts (real plug-ins, real clients, the real program under an X
# server with a tray, a JACK server for live sound), in stages that are timed and summed up at the end:
#   install            scripts/install-deps.sh --tests
#   build              scripts/build.sh --tests (in $VB_BUILD_DIR, default build/)
#   plain tests        every test: unit, WebSocket layer, the real program and the browser; the tests
#                      that start the program run two at a time, each in a test stack of its own
#                      (scripts/with-stack.sh --slots 2); a test that fails is run once more and the
#                      second run decides (the tests that needed it are listed at the end: the windows,
#                      JACK and timing tests share two cores with the other test stack)
#   sanitizer stages   scripts/test-sanitizers.sh: ThreadSanitizer, AddressSanitizer+UBSan, fuzz passes
# Extra arguments go to the plain run's ctest (for example -R Render) and leave out the sanitizer stages,
# as does VB_SANITIZERS=0.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh
build="$PWD/${VB_BUILD_DIR:-build}"

stage install bash scripts/install-deps.sh --tests
stage build bash scripts/build.sh --tests
stage --junit "$build/plain.junit.xml" "plain tests" scripts/with-stack.sh --slots 2 \
  ctest --test-dir "$build" --output-on-failure --timeout 600 -j3 --repeat until-pass:2 \
    --output-junit "$build/plain.junit.xml" "$@"
stage_retried "failed once in the plain run"
if [[ $# -eq 0 && "${VB_SANITIZERS:-1}" != 0 ]]; then
  source scripts/test-sanitizers.sh
fi
stages_report
