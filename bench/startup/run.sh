#!/usr/bin/env bash
# Builds the release program and measures its start-up to the overlay painted and the idle memory of its process tree
# under a throw-away desktop (Xvfb, D-Bus, temporary HOME).
#   bash bench/startup/run.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build_dir="${1:-$here/build/bench}"
cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVARIN_TESTS=OFF -DTOLVARIN_BENCH=ON >/dev/null
cmake --build "$build_dir" --target tolvarin_bench_startup
exec bash "$here/scripts/with-services.sh" "$build_dir/bench/startup/tolvarin_bench_startup"
