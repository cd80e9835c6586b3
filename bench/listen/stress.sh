# Sourced by the listening run scripts: `stress_beside ARG` starts `stress-ng --cpu $(nproc)` when
# ARG is --stress; `stress_stop` (from the caller's EXIT trap) stops it.
stress_pid=""
stress_beside() {
  if [ "${1:-}" = "--stress" ]; then
    stress-ng --cpu "$(nproc)" --quiet &
    stress_pid=$!
  fi
}
stress_stop() {
  if [ -n "$stress_pid" ]; then kill "$stress_pid" 2>/dev/null || true; wait "$stress_pid" 2>/dev/null || true; fi
  stress_pid=""
}
