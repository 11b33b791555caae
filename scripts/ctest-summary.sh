# Sourced by the test scripts: reads the output of a ctest run (with --output-on-failure) kept in a file and
# names what failed, so that it can be repeated where a reader of a long log looks first, at its end.

# Prints ctest's lines for the failed tests ("  12 - Name (Failed)"); fails when there are none.
failed_ctest_tests() {
  sed -n '/^The following tests FAILED:/,/^Errors while running/p' "$1" 2>/dev/null \
    | grep -E '^[[:space:]]+[0-9]+ - '
}

# The names of the tests with at least one failed or timed-out run (with --repeat, also those that passed
# on a later run); fails when there are none.
ctest_tests_that_failed_a_run() {
  grep -E 'Test +#[0-9]+: .*\*\*\*(Failed|Timeout)' "$1" 2>/dev/null \
    | sed -E 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/' | sort -u | grep .
}

# Prints the failed tests, each with the last 25 lines of its output; fails when there are none.
summarize_ctest_failures() {
  local log="$1" tests t
  tests="$(failed_ctest_tests "$log")" || return 1
  echo "$tests"
  while read -r _ _ t _; do
    echo "--- end of $t's output:"
    awk -v t="$t" '
      $0 ~ /Test +#[0-9]+: / && index($0, ": " t " ") { on = 1; n = 0; next }
      on && ($0 ~ /^ *Start +[0-9]+: / || $0 ~ /^ *[0-9]+\/[0-9]+ Test +#/) { on = 0 }
      on { buf[n++ % 25] = $0 }
      END { for (i = (n > 25 ? n - 25 : 0); i < n; i++) print buf[i % 25] }' "$log"
  done <<< "$tests"
}
