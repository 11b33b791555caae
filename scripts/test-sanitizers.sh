#!/usr/bin/env bash
# The sanitizer stages of the test command (scripts/test.sh sources this after the plain run; it also runs
# on its own). Any sanitizer report fails its stage, also one from the program a test started.
#   1. ThreadSanitizer: the WebSocket layer's tests (build-tsan; that layer has no JUCE, so only it is built).
#   2. AddressSanitizer+UBSan (build-asan, clang): the unit tests with the leak check; the tests against
#      the real program two at a time in test stacks as in the plain run, without the leak check at the
#      program's exit (clang 14's LeakSanitizer now and then crashes stopping the threads that end at
#      quit), each failed one run once more (a sanitized program is several times slower; this stage is
#      for memory and undefined-behaviour faults, which fail it through their reports whatever the
#      outcome). The fixture plug-ins are the plain build's.
#   3. A pass of every fuzz target (fuzz/corpus/<target>), VB_FUZZ_SECONDS each (default 30).
# Suppressions, only for code that is not ours, each with its reason: tests/sanitizers/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
[[ "$(type -t stage)" == function ]] || source scripts/stages.sh
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
plain="$PWD/${VB_BUILD_DIR:-build}"
tsan="$PWD/${VB_TSAN_BUILD_DIR:-build-tsan}"
asan="$PWD/${VB_ASAN_BUILD_DIR:-build-asan}"
fuzz_targets=($(ls fuzz/corpus))

stage "ThreadSanitizer: build" bash -c '
  cmake -S . -B "$1" -DVB_BUILD_TESTS=ON -DVB_SANITIZE=thread >/dev/null &&
  cmake --build "$1" --target websocket_tests -j"$(nproc)"' tsan "$tsan"
stage --reports "$tsan/reports" "ThreadSanitizer: WebSocket layer" "$tsan/tests/websocket/websocket_tests"

stage "AddressSanitizer+UBSan: build" bash -c '
  VB_BUILD_DIR="$1" bash scripts/build.sh --tests >/dev/null &&
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$2" -DVB_BUILD_TESTS=ON -DVB_SANITIZE=address,undefined -DVB_FUZZ=ON \
    -DVB_FIXTURE_BUNDLES="$1/tests/fixtures/bundles" >/dev/null &&
  cmake --build "$2" --target unit_tests app_tests "${@:3}" -j"$(nproc)"' asan "$plain" "$asan" "${fuzz_targets[@]/#/fuzz_}"
stage --reports "$asan/reports-unit" --junit "$asan/unit.junit.xml" "AddressSanitizer+UBSan: unit tests" \
  ctest --test-dir "$asan" -L unit --output-on-failure --timeout 900 -j2 --output-junit "$asan/unit.junit.xml"
VB_LEAK_CHECK=0 stage --reports "$asan/reports-program" --junit "$asan/program.junit.xml" \
  "AddressSanitizer+UBSan: the real program" scripts/with-stack.sh --slots 2 \
  ctest --test-dir "$asan" -L program --output-on-failure --timeout 900 -j2 --repeat until-pass:2 \
    --output-junit "$asan/program.junit.xml"
stage_retried "failed once under the sanitizers"

for target in "${fuzz_targets[@]}"; do
  stage --quiet --reports "$asan/reports-fuzz-$target" "fuzz $target (${VB_FUZZ_SECONDS:-30} s)" \
    env VB_FUZZ_BUILD_DIR="$asan" bash scripts/fuzz.sh "$target" "${VB_FUZZ_SECONDS:-30}"
done

[[ "${BASH_SOURCE[0]}" != "$0" ]] || stages_report
