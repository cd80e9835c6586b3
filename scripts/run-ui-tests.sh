#!/usr/bin/env bash
# Runs the web UI's own checks (types, lint, Vitest) and the browser tests (Chromium against the bridge),
# printing each runner's summary. Exits non-zero when any of them fails.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

# One lane: takes the next suite from the queue until none is left.
if [ "${1:-}" = "--lane" ]; then
  work="$2" bridge="$3" build_dir="$4"
  while :; do
    n="$(flock "$work/next" bash -c 'n=$(($(wc -l <"$1") + 1)); echo x >>"$1"; echo $n' _ "$work/next")"
    suite="$(sed -n "${n}p" "$work/queue")"
    [ -n "$suite" ] || exit 0
    name="$(basename "$suite" .e2e.mjs)"
    started=$(date +%s)
    bash "$here/scripts/with-services.sh" node "$suite" "$bridge" "$build_dir/e2e-artifacts" >"$work/$name.log" 2>&1
    echo $? >"$work/$name.status"
    echo "$name $(($(date +%s) - started))" >"$work/$name.time"
    flock "$work/next" cat "$work/$name.log"
  done
fi
build_dir="$(cd "${1:-$here/build/test}" && pwd)"
status=0

# The browser suites run side by side in lanes: much of a suite's time is spent waiting on the page
# and the core.
# Each suite runs in a desktop of its own (display, keyring, sound server): a secret one suite left
# in the keyring, such as a signed-in device, must not meet the next.
# Lanes take the slowest suites of the last run first; each suite's output is printed whole once
# it ends. E2E_LANES sets the number of lanes.
run_browser_suites() {
  local bridge="$1" build_dir="$2"
  local lanes="${E2E_LANES:-$(( $(nproc) < 4 ? 2 : 4 ))}"
  local work times="$build_dir/e2e-times.txt"
  work="$(mktemp -d "${TMPDIR:-/tmp}/tolvarin-e2e-lanes.XXXXXX")"
  # Slowest first by the last run's seconds; suites not timed yet first of all.
  local suite name
  for suite in "$here"/tests/e2e/*.e2e.mjs; do
    name="$(basename "$suite" .e2e.mjs)"
    printf '%s %s\n' "$(awk -v n="$name" '$1 == n { print $2 }' "$times" 2>/dev/null | tail -n1 | grep . || echo 999999)" "$suite"
  done | sort -rn | awk '{ print $2 }' >"$work/queue"
  : >"$work/next"
  local lane
  for ((lane = 1; lane <= lanes; lane++)); do
    bash "$here/scripts/run-ui-tests.sh" --lane "$work" "$bridge" "$build_dir" &
  done
  wait
  cat "$work"/*.time >"$times.new" 2>/dev/null && mv "$times.new" "$times"
  local failed=0
  for suite in $(cat "$work/queue"); do
    name="$(basename "$suite" .e2e.mjs)"
    [ -f "$work/$name.status" ] && [ "$(cat "$work/$name.status")" = 0 ] && continue
    echo "e2e: suite $name failed or did not run"
    failed=1
  done
  rm -rf "$work"
  return $failed
}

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
  run_browser_suites "$bridge" "$build_dir" || status=1
fi
exit $status
