#!/usr/bin/env bash
# Packaging figures on a built Release tree (make dist-build, or make release once):
#   - the time `make release` adds on a built tree (archive, .debug, signature and feed),
#   - the sizes of the archive and the .deb and what dominates them,
#   - start-up to ready of the installed program against the build folder's, paired.
#   bench/packaging/run.sh [BUILD_DIR] [ROUNDS]
# Runs inside scripts/with-services.sh when there is no display.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$here/build/dist}" && pwd)"
rounds="${2:-9}"
if [ -z "${DISPLAY:-}" ]; then
  exec bash "$here/scripts/with-services.sh" bash "$0" "$build" "$rounds"
fi
work="$(mktemp -d)"
app=""
trap '[ -z "$app" ] || kill "$app" 2>/dev/null; rm -rf "$work"' EXIT
now_ms() { date +%s%3N; }

echo "== make release on a built tree"
minisign -G -W -p "$work/key.pub" -s "$work/key" >/dev/null
start="$(now_ms)"
MINISIGN_KEY="$work/key" RELEASE_URL=https://127.0.0.1/ bash "$here/scripts/release.sh" "$build" "$work/dist" >/dev/null
echo "release: $(( $(now_ms) - start )) ms (target: adds at most 60 s)"
start="$(now_ms)"
bash "$here/scripts/deb.sh" "$build" "$work/dist" >/dev/null
echo "deb: $(( $(now_ms) - start )) ms"

echo "== sizes (target: each at most 40 MB)"
archive="$(ls "$work/dist"/tolvarin-*.tar.gz)"
deb="$(ls "$work/dist"/tolvarin_*.deb)"
printf 'archive %s: %d bytes\n' "$(basename "$archive")" "$(stat -c %s "$archive")"
printf 'deb %s: %d bytes\n' "$(basename "$deb")" "$(stat -c %s "$deb")"
printf '.debug beside the archive: %d bytes\n' "$(stat -c %s "$(ls "$work/dist"/tolvarin-*.debug)")"
mkdir "$work/tree"
tar -xzf "$archive" -C "$work/tree"
program="$work/tree/bin/tolvarin"
printf 'program (stripped) %d bytes, gzip -9 alone %d bytes; the rest of the tree %d bytes\n' \
  "$(stat -c %s "$program")" "$(gzip -9 -c "$program" | wc -c)" \
  "$(( $(du -sb --exclude=tolvarin "$work/tree" | cut -f1) ))"
echo "largest sections of the program:"
size -A "$program" | sort -k2 -n -r | head -n 5

echo "== start-up to ready: installed program against the build folder's ($rounds rounds, paired)"
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
bash "$here/scripts/install.sh" install "$build" "$work/opt/tolvarin" >/dev/null
# Prints "wall_ms cpu_ms": from the spawn to the ready line, and the process's own CPU time then
# (less disturbed by a loaded machine than the wall time).
ready_ms() {
  local exe="$1" out="$work/out" t0 wall ticks
  : >"$out"
  t0="$(now_ms)"
  "$exe" >"$out" 2>&1 &
  app=$!
  until grep -q '\[tolvarin_lib\]\[INFO\] tolvarin ' "$out"; do
    kill -0 "$app" 2>/dev/null || { cat "$out" >&2; return 1; }
    sleep 0.005
  done
  wall=$(( $(now_ms) - t0 ))
  ticks="$(awk '{ print $14 + $15 }' "/proc/$app/stat")"
  echo "$wall $(( ticks * 1000 / $(getconf CLK_TCK) ))"
  kill "$app"
  wait "$app" 2>/dev/null || true
  app=""
}
ready_ms "$build/src/lib/tolvarin" >/dev/null  # first start makes the data folder
walls=()
cpus=()
bw=()
nw=()
for ((i = 0; i < rounds; i++)); do
  if ((i % 2)); then
    b="$(ready_ms "$build/src/lib/tolvarin")"; n="$(ready_ms "$work/opt/tolvarin/bin/tolvarin")"
  else
    n="$(ready_ms "$work/opt/tolvarin/bin/tolvarin")"; b="$(ready_ms "$build/src/lib/tolvarin")"
  fi
  walls+=("$(awk -v n="${n% *}" -v b="${b% *}" 'BEGIN { printf "%.3f", n / b }')")
  cpus+=("$(awk -v n="${n#* }" -v b="${b#* }" 'BEGIN { printf "%.3f", n / b }')")
  bw+=("${b% *}")
  nw+=("${n% *}")
  echo "round $i: build folder ${b% *} ms (CPU ${b#* } ms), installed ${n% *} ms (CPU ${n#* } ms)"
done
summary() { sort -n | awk '{ v[NR] = $1 } END { printf "min %s median %s max %s", v[1], v[int((NR + 1) / 2)], v[NR] }'; }
echo "build folder wall: $(printf '%s\n' "${bw[@]}" | summary) ms; installed wall: $(printf '%s\n' "${nw[@]}" | summary) ms"
echo "installed / build folder, wall per round: $(printf '%s\n' "${walls[@]}" | summary) (target: at most 1.05)"
echo "installed / build folder, CPU to ready per round: $(printf '%s\n' "${cpus[@]}" | summary)"
