#!/usr/bin/env bash
# The sanitizer part of the test command (scripts/test.sh runs it after the plain test run):
#  1. the WebSocket layer's tests under ThreadSanitizer (build-tsan: only that layer is built);
#  2. the unit tests and the tests against the real program under AddressSanitizer and
#     UndefinedBehaviorSanitizer (build-asan, clang), inside the same test stack as the plain run;
#  3. a short pass of every fuzz target (the same build-asan build; scripts/fuzz.sh runs them longer).
# Any sanitizer report fails the run, also one from the program that the tests start as a child: those
# are collected in $build/sanitizer-reports and listed. Suppressions (only for code that is not ours)
# are in tests/sanitizers/. Set VB_FUZZ_SECONDS (default 30) for the length of each fuzz pass.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
source scripts/ctest-summary.sh
plain_dir="${VB_BUILD_DIR:-build}"
tsan_dir="${VB_TSAN_BUILD_DIR:-build-tsan}"
asan_dir="${VB_ASAN_BUILD_DIR:-build-asan}"
fuzz_seconds="${VB_FUZZ_SECONDS:-30}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
jobs="$(nproc)"
failed=()

# Runs a stage with sanitizer reports collected in $2; a failing command or any report fails the stage.
# The stage's output is kept in $2.log; what failed in it is summed up again at the very end, where a
# reader of a long CI log looks first. With --quiet first, only the stage's last lines are shown as it ends.
run_stage() {
  local quiet=0
  [[ "$1" == --quiet ]] && { quiet=1; shift; }
  local name="$1" reports="$2"; shift 2
  rm -rf "$reports" "$reports.log"; mkdir -p "$reports"
  echo "=== sanitizers: $name"
  local status=0
  if ((quiet)); then
    stage_command "$reports" "$@" > "$reports.log" || status=$?
    tail -n 6 "$reports.log"
  else
    stage_command "$reports" "$@" > >(tee "$reports.log") || status=$?
  fi
  if compgen -G "$reports/report*" >/dev/null; then
    echo "=== sanitizers: $name: reports in $reports:"
    cat "$reports"/report*
    status=1
  fi
  ((status == 0)) || failed+=("$name|$reports")
}

# A stage's command, with the sanitizer options and its reports written to $1.
stage_command() {
  local reports="$1"; shift
  (export VB_SANITIZER_LOG_DIR="$reports"; source "$root/tests/sanitizers/options.sh"; "$@") 2>&1
}

# What failed in a stage, in a few lines: the failed tests with the end of each one's output, the
# sanitizers' one-line summaries, or the end of the output when neither is there.
summarize_stage() {
  local name="$1" reports="$2" shown=0
  echo "=== sanitizers: FAILED: $name"
  summarize_ctest_failures "$reports.log" && shown=1
  if compgen -G "$reports/report*" >/dev/null; then
    grep -h -E '^SUMMARY:|runtime error' "$reports"/report* | sort | uniq -c | head -20
    shown=1
  fi
  ((shown)) || tail -n 25 "$reports.log"
}

# 1. ThreadSanitizer: the WebSocket layer (no JUCE in it, so only that layer and its tests are built).
cmake -S . -B "$tsan_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVB_BUILD_TESTS=ON -DVB_SANITIZE=thread >/dev/null
cmake --build "$tsan_dir" --target websocket_tests -j"$jobs"
run_stage "ThreadSanitizer: WebSocket layer" "$root/$tsan_dir/sanitizer-reports" \
  "$tsan_dir/tests/websocket/websocket_tests"

# 2. AddressSanitizer + UndefinedBehaviorSanitizer: unit tests and tests against the real program. The
#    fixture plug-ins the tests load are the plain build's (a no-op build when scripts/test.sh ran first).
VB_BUILD_DIR="$plain_dir" bash scripts/build.sh --tests >/dev/null
fixture_bundles="$(cd "$plain_dir" && pwd)/tests/fixtures/bundles"
CC=clang-14 CXX=clang++-14 cmake -S . -B "$asan_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVB_BUILD_TESTS=ON \
  -DVB_SANITIZE=address,undefined -DVB_FUZZ=ON -DVB_FIXTURE_BUNDLES="$fixture_bundles" >/dev/null
targets=(unit_tests app_tests)
for target in $(ls fuzz/corpus); do targets+=("fuzz_$target"); done
cmake --build "$asan_dir" --target "${targets[@]}" -j"$jobs"
# The WebSocket layer ran under ThreadSanitizer above (so it is not built here), and the browser test adds
# nothing here.
# The tests against the real program run it without the leak check at exit: clang 14's LeakSanitizer
# now and then crashes ("Tracer caught signal 11") stopping threads that are ending at that very moment,
# which a program with JACK, JUCE and plug-in threads does at every quit. The unit tests and the fuzz
# targets keep it. (At exit the program also still holds what JUCE, X11, JACK and the plug-ins never free.)
# The status window's pixel and OCR tests run in the plain stage only: they time what a person sees, which
# a sanitized program paints too late for; its code runs under the sanitizers in every other program test.
# A program test that fails here is run once more: the sanitized program is several times slower, and this
# stage is for memory and undefined-behaviour faults, which fail it through their reports whatever a test's
# outcome (the plain stage runs every test once, without this).
run_stage "AddressSanitizer+UBSan: unit tests and the real program" "$root/$asan_dir/sanitizer-reports" \
  bash "$root/scripts/with-stack.sh" bash -c '
    ctest --test-dir "$1" --output-on-failure --timeout 900 -L unit; unit=$?
    ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" ctest --test-dir "$1" --output-on-failure --timeout 900 -L program \
      -E "^StatusWindow" --repeat until-pass:2
    program=$?
    exit $(( unit || program ))' tests "$asan_dir"

# 3. A short pass of each fuzz target.
for target in $(ls fuzz/corpus); do
  run_stage --quiet "fuzz $target (${fuzz_seconds}s)" "$root/$asan_dir/fuzz-reports-$target" \
    env VB_FUZZ_BUILD_DIR="$asan_dir" bash scripts/fuzz.sh "$target" "$fuzz_seconds"
done

# Program tests that passed only when run again, named so that a growing flake is seen.
if retried="$(ctest_tests_that_failed_a_run "$root/$asan_dir/sanitizer-reports.log")"; then
  echo "=== sanitizers: failed once under the sanitizers (passed or failed when run again):"
  echo "$retried"
fi

if ((${#failed[@]})); then
  for stage in "${failed[@]}"; do summarize_stage "${stage%%|*}" "${stage#*|}"; done
  exit 1
fi
echo "=== sanitizers: all passed"
