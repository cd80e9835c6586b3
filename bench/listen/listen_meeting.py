#!/usr/bin/env python3
"""A whole meeting through the real application, and what it kept of it.

Run by listen-meeting.sh inside scripts/with-services.sh. The real application listens to both
sides (PulseAudio capture, echo canceller, recognition streams, the meeting audio, the recording)
against tolvarin-listen-bench-meeting-peer, whose realtime service commits each utterance by its own
voice detection and whose batch service times words and tells voices apart from the uploaded audio.

  labels GAP [TURNS]   TURNS turns (40) of two espeak-ng voices (en+m3, en+f4) taking turns, GAP
                       seconds of silence between them, played into the call audio; the microphone
                       silent. Counts the other side's lines that got the right speaker label.
  meeting SECONDS      a meeting of that length with speech on both sides (the two voices on the
                       call audio with 1.5 s between turns, a third voice on the microphone), recorded.
                       Reports the meeting's length, the recording's, the audio uploaded for speaker
                       labels, what each recognition stream got, and every loss the log tells of.
                       --stress runs `stress-ng --cpu N` beside it (N: the CPUs this process may use).
"""

import argparse
import glob
import os
import re
import sqlite3
import subprocess
import sys
import time
import wave
import struct
import math

VOICES = ("en+m3", "en+f4")
MIC_VOICE = "en+m1"
SENTENCES = [
    "Could you walk me through the release plan for Monday?",
    "Sure, we freeze the branch on Friday afternoon.",
    "Who checks the migration before it goes out?",
    "Nadia does, and she writes the rollback steps.",
    "What about the customers on the old plan?",
    "They move next month, after the billing change.",
    "Do we have numbers on the trial sign ups?",
    "About four hundred last week, a little up.",
    "Good. And the support queue?",
    "Shorter since the new help pages went live.",
    "Let's keep an eye on that over the weekend.",
    "I will send a summary on Sunday evening.",
    "Can the design team join the review?",
    "Yes, I invited Marco and his two colleagues.",
    "Then we need the bigger room on Tuesday.",
    "I booked it already, from ten to twelve.",
    "Is the mobile build ready for testing?",
    "Almost, two crashes are still open.",
    "Which devices do they happen on?",
    "Older tablets with little memory, mostly.",
    "Could we drop support for those?",
    "Not this quarter, too many schools use them.",
    "Fine, then we fix the crashes first.",
    "I put both tickets at the top of the list.",
    "How long will the fixes take, roughly?",
    "Three days for one, the other is unclear.",
    "Let's talk again on Wednesday about it.",
    "Agreed, I will bring the crash reports.",
    "One more thing: the pricing page copy.",
    "Marketing sent a new draft this morning.",
    "Does it mention the annual discount?",
    "It does, twenty percent, in the first line.",
    "Great, then I am happy to approve it.",
    "I will tell them to publish it tomorrow.",
    "Anything else before we wrap up?",
    "No, I think we covered everything today.",
    "Thanks for the clear update, really helpful.",
    "Thank you, talk to you on Wednesday.",
    "Have a good weekend in the mountains.",
    "You too, and say hello to the team.",
]
MIC_SENTENCES = [
    "I agree with that, let's go ahead.",
    "Can you repeat the last number please?",
    "That sounds reasonable to me.",
    "I will write it down in the notes.",
    "Let me check my calendar for that day.",
]
RATE = 16000
FRAME = 160
VOICE_RMS = 655.0


def run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def speak(work, name, voice, text):
    raw = os.path.join(work, name + ".raw.wav")
    out = os.path.join(work, name + ".wav")
    run(["espeak-ng", "-v", voice, "-s", "165", "-w", raw, text])
    run(["sox", raw, "-r", "48000", "-c", "1", "-b", "16", out])
    return out, duration(out)


def duration(path):
    with wave.open(path) as w:
        return w.getnframes() / w.getframerate()


def silence(work, name, seconds):
    out = os.path.join(work, name + ".wav")
    run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", out, "trim", "0", f"{seconds:.3f}"])
    return out


def concat(work, name, parts):
    out = os.path.join(work, name + ".wav")
    run(["sox"] + parts + [out])
    return out


def loud_seconds(path):
    """Seconds of 10 ms frames at or above the voice level, at 16 kHz (as the peers count)."""
    resampled = path + ".16k.raw"
    run(["sox", path, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed", resampled])
    data = open(resampled, "rb").read()
    n = len(data) // 2
    samples = struct.unpack(f"<{n}h", data[: n * 2])
    loud = 0
    for at in range(0, n - FRAME + 1, FRAME):
        frame = samples[at : at + FRAME]
        if math.sqrt(sum(v * v for v in frame) / FRAME) >= VOICE_RMS:
            loud += FRAME
    return loud / RATE


def two_voice_call(work, gap, turns, lead=1.0, tail=3.0):
    """The call audio: turns of the two voices, `gap` s apart; the turn's start times in the file."""
    pause = silence(work, "gap", gap)
    parts, schedule, at = [silence(work, "lead", lead)], [], lead
    for k in range(turns):
        path, length = speak(work, f"turn{k}", VOICES[k % 2], SENTENCES[k % len(SENTENCES)])
        schedule.append((at, at + length, k % 2))
        parts.append(path)
        at += length
        if k + 1 < turns:
            parts.append(pause)
            at += gap
    parts.append(silence(work, "tail", tail))
    return concat(work, "call", parts), schedule


def fitted(work, name, path, seconds):
    """The file repeated and cut to exactly `seconds`."""
    repeats = int(seconds / max(duration(path), 0.1)) + 1
    out = os.path.join(work, name + ".wav")
    run(["sox"] + [path] * repeats + [out, "trim", "0", f"{seconds:.3f}"])
    return out


def mic_side(work, seconds):
    pause = silence(work, "mic-gap", 6.0)
    parts = []
    for k, text in enumerate(MIC_SENTENCES):
        parts += [pause, speak(work, f"mic{k}", MIC_VOICE, text)[0]]
    return fitted(work, "mic-side", concat(work, "mic-once", parts), seconds)


class App:
    def __init__(self, path, realtime_origin, batch_origin):
        self.proc = subprocess.Popen(
            [path, realtime_origin, batch_origin], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1
        )
        self.read_until("ready", 120)

    def read_until(self, want, deadline_s):
        """The lines up to `want` (an "answer" line's JSON is kept)."""
        end = time.monotonic() + deadline_s
        answer = None
        while time.monotonic() < end:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError(f"the application ended before '{want}'")
            line = line.strip()
            if line.startswith("answer "):
                answer = line[len("answer ") :]
            if line == want:
                return answer
            if line.startswith("failed"):
                raise RuntimeError(line)
        raise RuntimeError(f"no '{want}' within {deadline_s} s")

    def command(self, line, deadline_s=60):
        self.proc.stdin.write(line + "\n")
        return self.read_until("done", deadline_s)

    def quit(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
            self.proc.wait(timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


class Peer:
    def __init__(self, path, latency_ms):
        self.proc = subprocess.Popen([path, str(latency_ms)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        realtime = self.proc.stdout.readline().split()
        batch = self.proc.stdout.readline().split()
        self.realtime_origin = "http://" + realtime[1].split("//", 1)[1].split("/", 1)[0]
        self.batch_origin = batch[1]

    def report(self):
        self.proc.stdin.write("report\n")
        self.proc.stdin.flush()
        streams, uploads, said = [], [], []
        for line in iter(self.proc.stdout.readline, ""):
            words = line.split()
            if words[0] == "end":
                break
            if words[0] == "stream":
                streams.append((float(words[2]), float(words[3]), int(words[4])))
            if words[0] == "said":
                said.append((int(words[1]), line.split(" ", 2)[2].strip()))
            if words[0] == "upload":
                uploads.append((float(words[1]), int(words[2]), int(words[3])))
        self.said = said
        return streams, uploads

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=20)


def log_lines(data_dir):
    out = []
    for path in sorted(glob.glob(os.path.join(data_dir, "logs", "*"))):
        with open(path, errors="replace") as f:
            out += f.read().splitlines()
    return out


def wait_for_log(data_dir, pattern, deadline_s):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        found = [l for l in log_lines(data_dir) if re.search(pattern, l)]
        if found:
            return found
        time.sleep(0.5)
    return []


TAG = re.compile(r"\bs(\d+)t(\d+)\b")


def words_kept(said, stored):
    """What the microphone's streams committed against what its stored lines hold. Every committed
    text ends in a tag naming its stream and turn; a stream any of whose turns became a line of the
    other side is the other side's. Returns (committed lines, committed words, stored lines, words
    of the committed lines found in the stored ones, the turns not stored)."""
    other = {int(m.group(1)) for source, text in stored if source != "mic" for m in TAG.finditer(text)}
    mic_said = [(s, text) for s, text in said if s not in other]
    stored_words = []
    for source, text in stored:
        if source == "mic":
            stored_words += normalised(text)
    pool = {}
    for w in stored_words:
        pool[w] = pool.get(w, 0) + 1
    committed = kept = 0
    missing = []
    for _, text in mic_said:
        words = normalised(text)
        committed += len(words)
        tag = TAG.search(text).group(0)
        if tag not in stored_words:
            missing.append(text)
        for w in words:
            if pool.get(w, 0) > 0:
                pool[w] -= 1
                kept += 1
    stored_lines = sum(1 for source, _ in stored if source == "mic")
    return len(mic_said), committed, stored_lines, kept, missing


def normalised(text):
    return [w.lower() for w in re.findall(r"[\w']+", text)]


def labels_right(lines, schedule):
    """Each line's turn by time (the first line tied to the first turn), and how many lines carry the
    label of their turn's voice under the better of the two ways to name the voices."""
    if not lines:
        return 0, []
    shift = lines[0][0] / 1000 - schedule[0][0]
    truth = []
    for offset, _, number in lines:
        at = offset / 1000 - shift
        turn = min(range(len(schedule)), key=lambda k: abs(schedule[k][0] - at))
        truth.append((turn, schedule[turn][2], number))
    numbers = sorted({n for _, _, n in truth if n is not None})
    best = 0
    for first in (0, 1):
        named = {n: (first + i) % 2 for i, n in enumerate(numbers[:2])}
        best = max(best, sum(1 for _, voice, n in truth if n in named and named[n] == voice))
    return best, truth


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("mode", choices=("labels", "meeting"))
    ap.add_argument("value", type=float, help="labels: the gap between turns (s); meeting: its length (s)")
    ap.add_argument("turns", type=int, nargs="?", default=40)
    ap.add_argument("--stress", action="store_true")
    ap.add_argument("--latency-ms", type=int, default=0, help="the realtime service answers this much audio later")
    args = ap.parse_args()

    work = os.environ.get("TOLVARIN_MEETING_WORK") or "."
    data_dir = os.path.join(os.environ["XDG_DATA_HOME"], "com.wendrak.tolvarin")
    os.makedirs(data_dir, exist_ok=True)
    recording = args.mode == "meeting"
    with open(os.path.join(data_dir, "settings.json"), "w") as f:
        f.write(
            '{"onboardingDone": true, "stt": {"captureMic": true, "micOptIn": true, "captureSystem": true,'
            ' "mergeSources": false, "diarize": true}, "listen": {"autoResponses": "transcriptionOnly",'
            f' "autoSummary": false, "recordAudio": {"true" if recording else "false"}}}}}'
        )

    if args.mode == "labels":
        call, schedule = two_voice_call(work, args.value, args.turns)
        mic = None
        print(
            f"call audio: {args.turns} turns, {args.value:g} s apart, {duration(call):.1f} s;"
            f" the service answers {args.latency_ms} ms of audio late",
            flush=True,
        )
    else:
        once, _ = two_voice_call(work, 1.5, len(SENTENCES), lead=0.5, tail=0.5)
        call = fitted(work, "call-side", once, args.value)
        mic = mic_side(work, args.value)
        schedule = None
        print(
            f"meeting audio: {args.value:g} s each side; voice in it {loud_seconds(call):.1f} s (call),"
            f" {loud_seconds(mic):.1f} s (microphone)",
            flush=True,
        )

    peer = Peer(args.peer, args.latency_ms)
    app = App(args.app, peer.realtime_origin, peer.batch_origin)
    stress = None
    try:
        started = app.command("listen")
        conversation = re.search(r'"conversationId":"([^"]+)"', started).group(1)
        if args.stress:
            cpus = len(os.sched_getaffinity(0))
            stress = subprocess.Popen(["stress-ng", "--cpu", str(cpus), "--quiet"], stdout=subprocess.DEVNULL)
            print(f"stress-ng --cpu {cpus} beside it", flush=True)
        t_listening = time.monotonic()
        players = [subprocess.Popen(["paplay", "-d", "tolvarin_speakers", call])]
        if mic:
            players.append(subprocess.Popen(["paplay", "-d", "tolvarin_mic_feed", mic]))
        for p in players:
            p.wait()
        t_stop = time.monotonic()
        app.command("stop", 120)
        meeting_s = t_stop - t_listening
        if stress:
            stress.terminate()
            stress.wait()
            stress = None
        app.command("call listen_decide_short " + f'{{"conversationId": "{conversation}", "keep": true}}')
        outcome = wait_for_log(data_dir, r"speaker labels: \d+ of|speaker labels for", 900)
        if recording:
            wait_for_log(data_dir, r"recording: \d+ s|recording not", 300)
        streams, uploads = peer.report()

        db = sqlite3.connect(os.path.join(data_dir, "tolvarin.db"))
        lines = db.execute(
            "SELECT offset_ms, text, speaker_n FROM transcript_lines WHERE conversation_id = ? AND source != 'mic'"
            " ORDER BY offset_ms",
            (conversation,),
        ).fetchall()
        every_line = db.execute(
            "SELECT source, text FROM transcript_lines WHERE conversation_id = ? ORDER BY offset_ms", (conversation,)
        ).fetchall()
        mic_lines = sum(1 for source, _ in every_line if source == "mic")
        print(f"speaker step: {outcome[-1] if outcome else 'no outcome logged'}")
        for s, (seconds, loud, commits) in enumerate(streams):
            print(f"stream {s}: {seconds:.2f} s of audio, {loud:.2f} s of it voice, {commits} lines committed")
        for seconds, stretches, speakers in uploads:
            print(f"upload: {seconds:.2f} s of audio, {stretches} voiced stretches, {speakers} voices")
        print(f"lines: {len(lines)} of the other side, {mic_lines} of the microphone")
        said_lines, said_words, _, kept, missing = words_kept(peer.said, every_line)
        print(
            f"microphone words kept: {kept} of {said_words} committed"
            f" ({said_lines} lines committed, {mic_lines} stored)"
        )
        for text in missing:
            print(f"  not stored: {text}")

        if args.mode == "labels":
            right, truth = labels_right(lines, schedule)
            turns_hit = len({t for t, _, _ in truth})
            print(f"labels right: {right} of {args.turns} (lines {len(lines)}, turns with a line {turns_hit})")
            for (offset, text, number), (turn, voice, _) in zip(lines, truth):
                print(f"  {offset / 1000:8.2f} s  turn {turn:2d} voice {VOICES[voice]}  speaker {number}  {text}")
        else:
            row = db.execute("SELECT duration_ms, bytes FROM recordings WHERE conversation_id = ?", (conversation,)).fetchone()
            m4a = os.path.join(data_dir, "recordings", conversation + ".m4a")
            probed = None
            if os.path.exists(m4a):
                out = subprocess.run(
                    ["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", m4a],
                    capture_output=True, text=True,
                ).stdout.strip()
                probed = float(out) if out else None
            print(f"meeting: {meeting_s:.2f} s from listening to stop (the played audio {args.value:g} s)")
            print(
                f"recording: {row[0] / 1000 if row else float('nan'):.2f} s by its row,"
                f" {probed if probed is not None else float('nan'):.2f} s decoded"
            )
            for line in log_lines(data_dir):
                if re.search(r"lost|fell behind|behind|dropped|skipped", line):
                    print("  log: " + line)
        db.close()
    finally:
        if stress:
            stress.terminate()
            stress.wait()
        app.quit()
        peer.stop()


if __name__ == "__main__":
    sys.exit(main())
