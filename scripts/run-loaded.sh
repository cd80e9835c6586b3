#!/usr/bin/env bash
# Runs `make test` on a busy machine: one CPU-bound worker per core at the same priority, so every
# suite meets the scheduling delays a loaded desktop or CI runner gives it.
#
#   scripts/run-loaded.sh [--runs N] [--two-cores] [-- MAKE ARGS...]
#
# --runs N      run `make test` N times in a row (default 1); stops at the first failure
# --two-cores   pin the whole run (and its load) to CPUs 0 and 1, as on a 2-core machine
# Each run's output goes to build/loaded/run-N.log; the script exits with the first failing status.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

runs=1
two_cores=0
make_args=()
while (($#)); do
  case "$1" in
    --runs) runs="${2:?--runs needs a number}"; shift 2 ;;
    --runs=*) runs="${1#--runs=}"; shift ;;
    --two-cores) two_cores=1; shift ;;
    --) shift; make_args=("$@"); break ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "run-loaded: unknown option $1" >&2; exit 2 ;;
  esac
done
case "$runs" in ''|*[!0-9]*|0) echo "run-loaded: --runs wants a positive number" >&2; exit 2 ;; esac

# stress-ng is in the test packages (scripts/deps.sh installs it with the rest).
bash scripts/deps.sh || exit 1
command -v stress-ng >/dev/null || { echo "run-loaded: stress-ng is missing" >&2; exit 1; }

pin=()
cores="$(nproc)"
if ((two_cores)); then
  pin=(taskset -c 0,1)
  cores=2
  # make test sizes its jobs by nproc, which the pinned affinity answers with 2
fi

log_dir="$here/build/loaded"
mkdir -p "$log_dir"

load_pid=""
stop_load() {
  if [ -n "$load_pid" ]; then
    kill "$load_pid" 2>/dev/null
    wait "$load_pid" 2>/dev/null
    load_pid=""
  fi
}
trap stop_load EXIT
trap 'exit 130' INT TERM

# Same priority as the tests (no nice): the scheduler shares every core between the load and them.
"${pin[@]}" stress-ng --cpu "$cores" --cpu-method matrixprod --quiet &
load_pid=$!

status=0
for ((run = 1; run <= runs; run++)); do
  log="$log_dir/run-$run.log"
  started=$(date +%s)
  echo "run-loaded: run $run of $runs, $cores busy workers beside it, log $log"
  "${pin[@]}" make test "${make_args[@]}" >"$log" 2>&1
  status=$?
  took=$(($(date +%s) - started))
  printf 'run-loaded: run %d ended with status %d after %dm%02ds\n' "$run" "$status" $((took / 60)) $((took % 60))
  grep -E "tests passed|tests failed|^(typecheck|lint): |Tests +[0-9]+|e2e:|[0-9]+ passed, [0-9]+ failed" "$log" | tail -n 40
  ((status == 0)) || break
done
stop_load
exit "$status"
