#!/usr/bin/env bash
# A whole meeting through the real application against speech services that act on what they hear:
# speaker labels at short turns, and how much of a long meeting the recording, the audio uploaded
# for speaker labels and the recognition streams kept (see listen_meeting.py).
#   bash bench/listen/listen-meeting.sh [BUILD_DIR] labels GAP [TURNS]
#   bash bench/listen/listen-meeting.sh [BUILD_DIR] meeting SECONDS [--stress]
# BUILD_DIR is a Release tree configured with -DTOLVARIN_BENCH=ON (default build/bench).
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build_dir="$here/build/bench"
if [ $# -gt 0 ] && [ -d "$1" ]; then build_dir="$1"; shift; fi
if [ -z "${TOLVARIN_LISTEN_MEETING_INSIDE:-}" ]; then
  cmake --build "$build_dir" --target tolvarin-listen-bench-app tolvarin-listen-bench-meeting-peer
  TOLVARIN_LISTEN_MEETING_INSIDE=1 exec bash "$here/scripts/with-services.sh" bash "$0" "$build_dir" "$@"
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/tolvarin-listen-meeting.XXXXXX")"
trap 'rm -rf "$work"' EXIT
TOLVARIN_MEETING_WORK="$work" python3 "$here/bench/listen/listen_meeting.py" \
  --app "$build_dir/bench/listen/tolvarin-listen-bench-app" \
  --peer "$build_dir/bench/listen/tolvarin-listen-bench-meeting-peer" "$@"
