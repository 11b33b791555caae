# Sourced by the scripts that run sanitized builds: the run-time options of AddressSanitizer,
# LeakSanitizer, UndefinedBehaviorSanitizer and ThreadSanitizer, with the suppression lists next to this
# file. Every report ends the program that made it with an error; with VB_SANITIZER_LOG_DIR set, reports
# are also written there (report.<pid>), so that reports from the program the tests start as a child are
# seen even when the test itself passed. VB_LEAK_CHECK=0 turns LeakSanitizer's check at exit off.
vb_sanitizer_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
vb_sanitizer_log=""
if [[ -n "${VB_SANITIZER_LOG_DIR:-}" ]]; then
  mkdir -p "$VB_SANITIZER_LOG_DIR"
  vb_sanitizer_log=":log_path=$VB_SANITIZER_LOG_DIR/report"
fi
# Reports name functions (and the suppressions match them) only through llvm-symbolizer, which Debian
# installs under llvm-14's own folder.
vb_symbolizer=""
for candidate in /usr/lib/llvm-14/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
  if [[ -n "$candidate" && -x "$candidate" ]]; then
    vb_symbolizer=":external_symbolizer_path=$candidate"
    break
  fi
done
vb_sanitizer_log="$vb_symbolizer$vb_sanitizer_log"
export ASAN_OPTIONS="detect_leaks=${VB_LEAK_CHECK:-1}${vb_sanitizer_log}"
export LSAN_OPTIONS="suppressions=$vb_sanitizer_dir/lsan.supp:print_suppressions=0${vb_sanitizer_log}"
export UBSAN_OPTIONS="suppressions=$vb_sanitizer_dir/ubsan.supp:print_stacktrace=1:halt_on_error=1:print_suppressions=0${vb_sanitizer_log}"
export TSAN_OPTIONS="suppressions=$vb_sanitizer_dir/tsan.supp:halt_on_error=1:second_deadlock_stack=1:print_suppressions=0${vb_sanitizer_log}"
unset vb_sanitizer_log vb_symbolizer candidate
