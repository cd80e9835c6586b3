#!/usr/bin/env bash
# The word error of the microphone's audio as the speech service gets it, against the same words as
# they were said: the real listening session (PulseAudio capture of a sound server of its own,
# the echo canceller, loopback speech service) with recorded speech of real people, the other side
# speaking over the user from a device of its own (no way from the speakers into the microphone)
# or silent. Each round's audio is recognised by pocketsphinx; ROUNDS per shape, optionally beside
# `stress-ng --cpu $(nproc)` (started here and stopped when the runs end).
#
#   bash bench/listen/mic-wer.sh [TEST_BUILD_DIR] [ROUNDS] [--stress]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/test}"
rounds="${2:-3}"
stress="${3:-}"
bin="$(find "$build" -name tolvarin_listen_tests -type f -perm -u+x | head -1)"
[ -n "$bin" ] || { echo "mic-wer: no tolvarin_listen_tests under $build (make test-build)" >&2; exit 1; }
command -v pocketsphinx_continuous >/dev/null || { echo "mic-wer: needs pocketsphinx (scripts/deps.sh)" >&2; exit 1; }
dir="$(mktemp -d)"
source "$root/bench/listen/stress.sh"
cleanup() {
  stress_stop
  rm -rf "$dir"
}
trap cleanup EXIT
stress_beside "$stress"
echo "== $rounds rounds${stress:+, beside stress-ng --cpu $(nproc)}; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
TOLVARIN_MIC_AUDIO_DIR="$dir" bash "$root/scripts/with-services.sh" "$bin" \
  --gtest_filter='Meeting/ListenMicrophoneScenarioTest.*' --gtest_repeat="$rounds" >"$dir/log" 2>&1 || true
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
grep -E '^\[  (FAILED|     OK) \]' "$dir/log" | sort | uniq -c || true
python3 - "$dir" <<'PY'
import glob, os, subprocess, sys
d = sys.argv[1]
ref = ("and mister john dashwood had then leisure to consider how much there might be prudently in his power "
       "to do for them he might even have been made amiable himself").split()
def hyp(path):
    out = subprocess.run(["pocketsphinx_continuous", "-infile", path, "-logfn", "/dev/null"],
                         capture_output=True, text=True).stdout
    return out.lower().split()
def wer(h):
    r = ref
    prev = list(range(len(h) + 1))
    for i in range(1, len(r) + 1):
        cur = [i] + [0] * len(h)
        for j in range(1, len(h) + 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r[i - 1] != h[j - 1]))
        prev = cur
    return 100.0 * prev[len(h)] / len(r)
for shape in ("alone", "double-talk"):
    said = os.path.join(d, f"said-{shape}.wav")
    if not os.path.exists(said):
        print(f"{shape}: no audio"); continue
    raw = wer(hyp(said))
    sent = [wer(hyp(p)) for p in sorted(glob.glob(os.path.join(d, f"sent-{shape}-*.wav")))]
    mean = sum(sent) / len(sent) if sent else float("nan")
    print(f"{shape}: word error said {raw:.1f} %, sent {mean:.1f} % over {len(sent)} rounds "
          f"({', '.join(f'{w:.1f}' for w in sent)}): {mean - raw:+.1f} points")
PY
