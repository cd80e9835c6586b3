#!/usr/bin/env bash
# Runs every benchmark executable of a built benchmark tree.
set -euo pipefail
build_dir="${1:-build/bench}"
for exe in "$build_dir"/bench/*/tolvarin_bench_*; do
  [ -x "$exe" ] || continue
  echo "== $(basename "$exe")"
  "$exe" --benchmark_min_time=0.2
done
# The web UI's rendering benchmarks (Vitest bench under jsdom).
if [ -d ui/node_modules ]; then
  echo "== ui (vitest bench)"
  (cd ui && npx vitest bench --run)
fi
# The meeting notes editor in Chromium under the app's policy.
if [ -d ui/node_modules ] && [ -x /usr/bin/chromium ]; then
  echo "== ui: notes editor (chromium)"
  node bench/ui/notes-export.mjs
fi
# The Settings page's opacity drag through a test build's bridge (the proof bridge's page bundle).
proof=build/test/tests/shell/tolvarin-bridge-proof
if [ -d ui/node_modules ] && [ -x /usr/bin/chromium ] && [ -x "$proof" ]; then
  echo "== ui: settings opacity drag (chromium)"
  bash scripts/with-services.sh node bench/ui/settings-drag.mjs "$proof"
fi
# The conversations and meeting pages over seeded data through the same bridge.
if [ -d ui/node_modules ] && [ -x /usr/bin/chromium ] && [ -x "$proof" ]; then
  echo "== ui: conversations and meeting pages (chromium)"
  bash scripts/with-services.sh node bench/ui/conversations.bench.mjs "$proof"
fi
