#!/usr/bin/env bash
# The audio benchmarks under a throw-away PulseAudio (scripts/with-services.sh):
#   1. resample_to_16k and audio_input_devices with 20 sources (Google Benchmark);
#   2. tolvarin-audio-probe capture --mic --system for SECONDS (default 60) with speech looping into
#      the microphone and a tone on the speakers: CPU share of one core, chunk gaps, memory growth.
#   bash bench/audio/run.sh [seconds] [build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-60}"
build_dir="${2:-$here/build/bench}"
cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVARIN_TESTS=OFF -DTOLVARIN_BENCH=ON >/dev/null
cmake --build "$build_dir" --target tolvarin_bench_audio tolvarin-audio-probe
exec bash "$here/scripts/with-services.sh" bash "$here/bench/audio/measure.sh" "$build_dir/bench/audio" "$seconds"
