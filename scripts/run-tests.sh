#!/usr/bin/env bash
# Runs every suite of a built test tree; CTest's summary line is the verdict.
#   run-tests.sh [BUILD_DIR] [LABELS]
# LABELS (a CTest label regex): a tree where only some suites were built; runs the built suites of
# those labels, not the UI suites.
set -uo pipefail
build_dir="${1:-build/test}"
labels="${2:-}"
here="$(cd "$(dirname "$0")/.." && pwd)"
status=0
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$here/tests/ubsan.supp"
export LSAN_OPTIONS="suppressions=$here/tests/lsan.supp"
if [ -n "$labels" ]; then
  echo "== ctest: $build_dir, labels $labels"
  # A suite whose executable was not built stands in CTest as NAME_NOT_BUILT.
  ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 300 -L "$labels" -E '_NOT_BUILT$' || status=1
  exit $status
fi
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 300 || status=1
# UI suites join here once the web UI exists
if [ -x "$here/scripts/run-ui-tests.sh" ]; then
  bash "$here/scripts/run-ui-tests.sh" "$build_dir" || status=1
fi
exit $status
