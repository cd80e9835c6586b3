#!/usr/bin/env bash
# How often a call's echo that the recognizer hears as other words is dropped, and how often the
# user's own lines are kept: the real listening session (PulseAudio capture of a sound server of its
# own, echo canceller, loopback speech service, SQLite) with the speakers coupled into the
# microphone by a loopback on that server, run ROUNDS times per shape, optionally beside
# `stress-ng --cpu $(nproc)` (started here and stopped when the runs end).
#
#   bash bench/listen/echo-runs.sh echo|reply [TEST_BUILD_DIR] [ROUNDS] [--stress]
#
# echo:  the speakers' sentence heard again 0.25 s later at -6 dB and 0.5 s later at -10 dB; the
#        recognizer commits other words for the microphone; dropped when no You line is stored
#        (the user's answer after it must be stored in the same run).
# reply: the user's answer over the other side's speech, and the user's line the far end plays
#        back 0.6 s later (coupled 0.3 s, -8 dB): kept when the You line is stored.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
shape="${1:?echo or reply}"
build="${2:-$root/build/test}"
rounds="${3:-10}"
stress="${4:-}"
bin="$(find "$build" -name tolvarin_listen_tests -type f -perm -u+x | head -1)"
[ -n "$bin" ] || { echo "echo-runs: no tolvarin_listen_tests under $build (make test-build)" >&2; exit 1; }
case "$shape" in
  echo) tests=("Laptop/ListenEchoScenarioTest.TheFarEndsEchoHeardAsOtherWordsIsDropped/Delay250Loss6dB"
               "Laptop/ListenEchoScenarioTest.TheFarEndsEchoHeardAsOtherWordsIsDropped/Delay500Loss10dB") ;;
  reply) tests=("ListenScenarioTest.AReplyOverTheFarEndsSpeechIsKeptWhileItsEchoComesBack"
                "ListenScenarioTest.TheUsersLineReturnedByTheFarEndIsKept") ;;
  *) echo "echo-runs: shape is echo or reply" >&2; exit 2 ;;
esac
filter="$(IFS=:; echo "${tests[*]}")"
log="$(mktemp)"
source "$root/bench/listen/stress.sh"
cleanup() {
  stress_stop
  rm -f "$log"
}
trap cleanup EXIT
stress_beside "$stress"
echo "== $shape, $rounds rounds${stress:+, beside stress-ng --cpu $(nproc)}; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
bash "$root/scripts/with-services.sh" "$bin" --gtest_filter="$filter" --gtest_repeat="$rounds" >"$log" 2>&1 || true
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
for name in "${tests[@]}"; do
  ok=$(grep -cF "[       OK ] $name (" "$log" || true)
  failed=$(grep -cF "[  FAILED  ] $name (" "$log" || true)
  skipped=$(grep -cF "[  SKIPPED ] $name (" "$log" || true)
  extra=""
  if [ "$skipped" -gt 0 ]; then extra=" ($skipped skipped)"; fi
  echo "$name: $ok of $((ok + failed + skipped)) as wanted$extra"
done
grep -F "Failure" -A4 "$log" | head -40 || true
