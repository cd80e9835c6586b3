#!/usr/bin/env bash
# Runs every benchmark executable of a built benchmark tree, then the web UI's benchmarks.
# Benchmarks that open windows or record sound need a desktop: without a display the whole run
# goes inside scripts/with-services.sh (Xvfb, PulseAudio, D-Bus and the keyring).
# Exits non-zero when any benchmark fails.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$(cd "${1:-$here/build/bench}" && pwd)"
if [ -z "${DISPLAY:-}" ] && [ -z "${TOLVARIN_BENCH_SERVICES:-}" ]; then
  exec env TOLVARIN_BENCH_SERVICES=1 bash "$here/scripts/with-services.sh" bash "$here/scripts/run-bench.sh" "$build_dir"
fi
failed=()
for exe in "$build_dir"/bench/*/tolvarin_bench_*; do
  [ -x "$exe" ] || continue
  name="$(basename "$exe")"
  echo "== $name"
  out="$(mktemp)"
  "$exe" --benchmark_min_time=0.2 2>&1 | tee "$out"
  # A benchmark that skips with an error still exits 0: its "ERROR OCCURRED" line is the verdict.
  if [ "${PIPESTATUS[0]}" -ne 0 ] || grep -q "ERROR OCCURRED" "$out"; then failed+=("$name"); fi
  rm -f "$out"
done
# The web UI's rendering benchmarks (Vitest bench under jsdom).
if [ -d "$here/ui/node_modules" ]; then
  echo "== ui (vitest bench)"
  (cd "$here/ui" && npx vitest bench --run) || failed+=("ui")
fi
# The meeting notes editor in Chromium under the app's policy.
if [ -d "$here/ui/node_modules" ] && [ -x /usr/bin/chromium ]; then
  echo "== ui: notes editor (chromium)"
  (cd "$here" && node bench/ui/notes-export.mjs) || failed+=("ui: notes editor")
fi
# The Settings page's opacity drag through a test build's bridge (the proof bridge's page bundle).
proof="$here/build/test/tests/shell/tolvarin-bridge-proof"
if [ -d "$here/ui/node_modules" ] && [ -x /usr/bin/chromium ] && [ -x "$proof" ]; then
  echo "== ui: settings opacity drag (chromium)"
  (cd "$here" && bash scripts/with-services.sh node bench/ui/settings-drag.mjs "$proof") || failed+=("ui: settings drag")
fi
# The conversations and meeting pages over seeded data through the same bridge.
if [ -d "$here/ui/node_modules" ] && [ -x /usr/bin/chromium ] && [ -x "$proof" ]; then
  echo "== ui: conversations and meeting pages (chromium)"
  (cd "$here" && bash scripts/with-services.sh node bench/ui/conversations.bench.mjs "$proof") || failed+=("ui: conversations and meeting pages")
fi
# A long listening session in the overlay's Listen tab: the bridge capturing the test sound server and
# a loopback speech service sending 4,000 lines.
if [ -d "$here/ui/node_modules" ] && [ -x /usr/bin/chromium ] && [ -x "$proof" ]; then
  echo "== ui: listen tab with a long transcript (chromium)"
  (cd "$here" && bash scripts/with-services.sh node bench/ui/listen-transcript.mjs "$proof") || failed+=("ui: listen tab")
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "benchmarks failed: ${failed[*]}"
  exit 1
fi
echo "benchmarks: all ran"
