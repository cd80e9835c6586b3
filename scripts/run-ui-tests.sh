#!/usr/bin/env bash
# Runs the web UI's own checks (types, lint, Vitest) and the browser tests (Chromium against the bridge),
# printing each runner's summary. Exits non-zero when any of them fails.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$(cd "${1:-$here/build/test}" && pwd)"
status=0

# The packages, when missing or installed from a lock file older than the linter
if [ ! -x "$here/ui/node_modules/.bin/eslint" ]; then
  (cd "$here/ui" && npm ci --no-audit --no-fund --loglevel=error) || exit 1
fi

echo "== ui: typecheck"
if (cd "$here/ui" && npx --no -- tsc --noEmit -p .); then echo "typecheck: ok"; else echo "typecheck: failed"; status=1; fi

echo "== ui: lint"
if (cd "$here/ui" && npx --no -- eslint .); then echo "lint: ok"; else echo "lint: failed"; status=1; fi

echo "== ui: vitest"
(cd "$here/ui" && npx --no vitest run --reporter=dot) || status=1

echo "== e2e: chromium against tolvarin-bridge"
bridge="$build_dir/tests/shell/tolvarin-bridge-proof"
if [ ! -x "$bridge" ]; then
  echo "e2e: $bridge is missing (build the tests first)"
  status=1
elif [ ! -x /usr/bin/chromium ]; then
  echo "e2e: /usr/bin/chromium is missing (scripts/deps.sh installs it)"
  status=1
else
  # Every suite; failed checks leave screenshots in the build tree.
  for suite in "$here"/tests/e2e/*.e2e.mjs; do
    node "$suite" "$bridge" "$build_dir/e2e-artifacts" || status=1
  done
fi
exit $status
