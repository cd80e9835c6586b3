#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz) with clang and runs each for a fixed time, starting
# from its committed seed corpus. New inputs go to a temporary folder, never into the repository.
#   scripts/run-fuzz.sh BUILD_DIR SECONDS_PER_TARGET
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${1:-build/fuzz}"
seconds="${2:-60}"
jobs="${JOBS:-2}"
export CCACHE_BASEDIR="$here"
cmake -S "$here/tests/fuzz/clang" -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null || exit 1
cmake --build "$build_dir" -j "$jobs" >/dev/null || { cmake --build "$build_dir" -j 1; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
for target in fuzz_json fuzz_json_stream fuzz_events fuzz_settings fuzz_ipc_args; do
  mkdir -p "$work/$target"
  if "$build_dir/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       "$work/$target" "$here/tests/fuzz/corpus/$target" >"$work/$target.log" 2>&1; then
    echo "fuzz $target: ok ($(ls "$work/$target" | wc -l) new inputs in ${seconds}s)"
  else
    echo "fuzz $target: FAILED"
    tail -n 40 "$work/$target.log"
    status=1
  fi
done
exit $status
