#!/usr/bin/env bash
# Whole-process listening benchmark: the real application listening to speech on both sides,
# shown then hidden, against a floor (parec x 2 and a minimal WebSocket client sending the same
# audio) run beside it; CPU ratios and the web process's memory slope.
#   bash bench/listen/listen-cpu.sh [BUILD_DIR] [SECONDS_PER_PHASE]
# BUILD_DIR is a Release tree configured with -DTOLVARIN_BENCH=ON (default build/bench). For the
# memory target run long phases, e.g. 900 s each for 30 minutes.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build_dir="${1:-$here/build/bench}"
seconds="${2:-60}"
if [ -z "${TOLVARIN_LISTEN_CPU_INSIDE:-}" ]; then
  cmake --build "$build_dir" --target tolvarin-listen-bench-app tolvarin-listen-bench-peer tolvarin-listen-bench-render-floor
  TOLVARIN_LISTEN_CPU_INSIDE=1 exec bash "$here/scripts/with-services.sh" bash "$0" "$build_dir" "$seconds"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tolvarin-listen-cpu.XXXXXX")"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Speech for both sides, played without a break for the whole run.
espeak-ng -s 165 -w "$work/speech.wav" "Could you walk me through the release plan for Monday? \
We still have to check the notes, the migration and the rollback steps before the review."
sox "$work/speech.wav" -r 48000 -c 1 "$work/speech48.wav"
# TOLVARIN_LISTEN_CPU_SILENT=1 plays nothing: the level meter rests, the transcript still flows.
sinks="tolvarin_mic_feed tolvarin_speakers"
[ -n "${TOLVARIN_LISTEN_CPU_SILENT:-}" ] && sinks=""
for sink in $sinks; do
  ( while :; do paplay -d "$sink" "$work/speech48.wav" || exit 0; done ) &
  pids+=($!)
done

minutes=$(( (2 * seconds + 60) / 60 + 1 ))
mkfifo "$work/peer.in"
"$build_dir/bench/listen/tolvarin-listen-bench-peer" "$minutes" <"$work/peer.in" >"$work/peer.out" &
pids+=($!)
exec 9>"$work/peer.in"
for _ in $(seq 1 100); do
  [ -s "$work/peer.out" ] && break
  sleep 0.1
done
origin="$(head -n1 "$work/peer.out")"

settings_dir="$XDG_DATA_HOME/com.wendrak.tolvarin"
mkdir -p "$settings_dir"
printf '%s' '{"onboardingDone": true, "stt": {"captureMic": true, "micOptIn": true, "captureSystem": true}, "listen": {"autoResponses": "transcriptionOnly"}}' \
  >"$settings_dir/settings.json"

python3 "$here/bench/listen/listen_cpu.py" --app "$build_dir/bench/listen/tolvarin-listen-bench-app" \
  --origin "$origin" --seconds "$seconds" --peer-log "$work/peer.out" \
  --render-floor "$build_dir/bench/listen/tolvarin-listen-bench-render-floor"
