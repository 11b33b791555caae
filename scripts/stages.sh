# Sourced by the test scripts: runs the test command's stages, times them, and sums up at the end what
# failed, where a reader of a long CI log looks first.
#
#   stage [--junit FILE] [--reports DIR] [--quiet] <name> <command> [args...]
#     Runs the command as one stage. --junit: the JUnit file the stage's ctest writes (its failed tests are
#     named at the end with the end of their output). --reports: the command runs with the sanitizers'
#     options (tests/sanitizers/options.sh) and writes its reports there; any report fails the stage.
#     --quiet: only the stage's last lines are shown (its whole output stays in <name>.log under
#     $VB_STAGE_LOGS).
#     After it, $stage_log names the file that holds the stage's whole output.
#   stage_retried <why>   after a stage whose ctest runs with --repeat until-pass:2: names the tests whose
#     first run failed (the second decided), under the heading given, here and again in stages_report, so
#     that a test that only sometimes passes stays in sight.
#   stages_report   prints each stage's time and result, the retried tests, then what failed; fails when a
#     stage failed.
vb_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export VB_STAGE_LOGS="${VB_STAGE_LOGS:-$vb_root/build-logs}"
mkdir -p "$VB_STAGE_LOGS"
vb_stage_lines=() vb_stage_failures=() vb_stage_retried=()

stage() {
  local junit="" reports="" quiet=0
  while [[ "$1" == --* ]]; do
    case "$1" in
      --junit) junit="$2"; shift 2 ;;
      --reports) reports="$2"; shift 2 ;;
      --quiet) quiet=1; shift ;;
    esac
  done
  local name="$1"; shift
  local log="$VB_STAGE_LOGS/${name//[^A-Za-z0-9+]/-}.log" status=0 start=$SECONDS
  [[ -n "$junit" ]] && rm -f "$junit"
  [[ -n "$reports" ]] && { rm -rf "$reports"; mkdir -p "$reports"; }
  echo "=== $name"
  if ((quiet)); then
    vb_stage_run "$reports" "$@" > "$log" 2>&1 || status=$?
    tail -n 6 "$log"
  else
    vb_stage_run "$reports" "$@" > >(tee "$log") 2>&1 || status=$?
  fi
  if [[ -n "$reports" ]] && compgen -G "$reports/report*" >/dev/null; then
    echo "=== $name: sanitizer reports in $reports:"; cat "$reports"/report*
    status=1
  fi
  stage_log="$log"
  local seconds=$((SECONDS - start)) result=ok
  ((status == 0)) || { result=FAILED; vb_stage_failures+=("$name|$log|$junit|$reports"); }
  vb_stage_lines+=("$(printf '%-58s %5d s  %s' "$name" "$seconds" "$result")")
}

vb_stage_run() {
  local reports="$1"; shift
  if [[ -n "$reports" ]]; then
    (export VB_SANITIZER_LOG_DIR="$reports"; source "$vb_root/tests/sanitizers/options.sh"; "$@")
  else
    "$@"
  fi
}

stage_retried() {
  local retried
  if retried="$(grep -E 'Test +#[0-9]+: .*\*\*\*(Failed|Timeout)' "$stage_log")"; then
    echo "=== $1 (the second run decided):"; echo "$retried"
    vb_stage_retried+=("=== $1 (the second run decided):" "$retried")
  fi
  return 0
}

stages_report() {
  echo "=== stage times"
  printf '%s\n' "${vb_stage_lines[@]}"
  ((${#vb_stage_retried[@]} == 0)) || printf '%s\n' "${vb_stage_retried[@]}"
  ((${#vb_stage_failures[@]} == 0)) && { echo "=== all stages passed"; return 0; }
  local failure name log junit reports
  for failure in "${vb_stage_failures[@]}"; do
    IFS='|' read -r name log junit reports <<< "$failure"
    echo "=== FAILED: $name (whole output: $log)"
    if [[ -n "$junit" && -f "$junit" ]] && node "$vb_root/scripts/junit-failures.mjs" "$junit"; then :
    elif [[ -n "$reports" ]] && compgen -G "$reports/report*" >/dev/null; then
      grep -h -E '^SUMMARY:|runtime error' "$reports"/report* | sort | uniq -c | head -20
    else
      tail -n 25 "$log"
    fi
  done
  return 1
}
