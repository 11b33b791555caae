#!/usr/bin/env bash
# Builds the fuzz targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer, libFuzzer) and runs one
# of them for a given time, starting from its seed corpus in fuzz/corpus/<target>.
# Usage: scripts/fuzz.sh <target> <seconds> [libFuzzer options...]
#   targets: text_dispatch, binary_frame, wav_decode, catalogue_file (one folder each in fuzz/corpus)
# What a run finds (crash-*, leak-*, timeout-* inputs) is written to $VB_FUZZ_BUILD_DIR/findings/<target>/;
# the inputs it learns go to $VB_FUZZ_BUILD_DIR/corpus/<target>/, never into the repository.
# Replay one finding: scripts/fuzz.sh <target> 0 <file>
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
target="${1:?usage: scripts/fuzz.sh <target> <seconds> [libFuzzer options...]}"
seconds="${2:?usage: scripts/fuzz.sh <target> <seconds> [libFuzzer options...]}"
shift 2
build_dir="${VB_FUZZ_BUILD_DIR:-build-fuzz}"
[[ -d "fuzz/corpus/$target" ]] || { echo "no such fuzz target: $target"; exit 2; }

export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVB_BUILD_TESTS="${VB_FUZZ_WITH_TESTS:-OFF}" -DVB_SANITIZE=address,undefined -DVB_FUZZ=ON >/dev/null
fi
cmake --build "$build_dir" --target "fuzz_$target" -j"$(nproc)"

source "$root/tests/sanitizers/options.sh"
findings="$build_dir/findings/$target"
corpus="$build_dir/corpus/$target"
mkdir -p "$findings" "$corpus"
args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1
      -artifact_prefix="$findings/")
if [[ $# -gt 0 && -f "${1:-}" ]]; then
  exec "$build_dir/fuzz/fuzz_$target" "$@"   # replay the given inputs
fi
exec "$build_dir/fuzz/fuzz_$target" "${args[@]}" "$@" "$corpus" "fuzz/corpus/$target"
