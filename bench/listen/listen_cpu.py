#!/usr/bin/env python3
"""Whole-process CPU and memory of listening, against a floor run beside it.

Run by listen-cpu.sh inside scripts/with-services.sh (Xvfb, PulseAudio with its virtual
microphone and null sink, D-Bus and the keyring). Speech plays into both the microphone and the
speakers all along. The real application listens to both sides and streams them to a loopback
speech service; the floor is `parec` x 2 capturing the same two sources plus a minimal WebSocket
client sending the same audio, as 100 ms chunks of the same JSON, to the same service.

Each phase (overlay shown, then hidden, then hidden with listening stopped) is measured over the
same window for both: CPU share of a core (user + system from /proc) of the floor, the
application's whole tree (core and every WebKit process), the core alone and the web process,
and the web process's context switches a second (its wake-ups). The web process's resident
memory is sampled while listening and its slope reported. Exits non-zero when a target is missed only with
--strict.

With --render-floor, a second floor runs beside the shown phase: a bare WebKitGTK window the
overlay's size, set up as the overlay's window is, whose fixed page makes the Listen tab's changes
at the rates the page gets while both sides speak (levels, partials, lines). It shows what WebKitGTK
costs to draw those changes at all; the shown tree is also given against both floors together.
"""

import argparse
import base64
import os
import socket
import subprocess
import sys
import threading
import time

TICKS = os.sysconf("SC_CLK_TCK")
CHUNK_BYTES = 3200  # 100 ms of 16 kHz s16le mono


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return text[text.rindex(")") + 2:].split()


def cpu_seconds(pid):
    try:
        fields = stat_fields(pid)
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / TICKS


def descendants(root):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                parents[int(entry)] = int(stat_fields(entry)[1])
            except (OSError, IndexError, ValueError):
                pass
    found, frontier = [root], [root]
    while frontier:
        pid = frontier.pop()
        kids = [p for p, parent in parents.items() if parent == pid]
        found += kids
        frontier += kids
    return found


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def rss_kib(pid, field="VmRSS"):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


# What the resident memory is made of: the process's own memory, mapped files (libraries, fonts)
# and shared memory (the painted pages it hands to the core).
RSS_PARTS = (("RssAnon", "own"), ("RssFile", "files"), ("RssShmem", "shared memory"))


def rss_parts(pids):
    return {name: sum(rss_kib(p, field) for p in pids) for field, name in RSS_PARTS}


def switches(pids):
    """Context switches of the processes' main threads (where a page runs its scripts): each one a
    wake-up or a preemption. Other threads come and go, so they are not counted."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def thread_switches(pids):
    """Context switches of every thread of the processes, summed by thread name: which threads wake
    (WebKit's VBlankMonitor, its ReceiveQueue, the sound server loop, our workers)."""
    by_name = {}
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            name = comm(f"{pid}/task/{tid}")
            total = switches([f"{pid}/task/{tid}"])
            key = f"{'web' if pid != pids[0] else 'core'}:{name}"
            by_name[key] = by_name.get(key, 0) + total
    return by_name


def tree_cpu(pids):
    return sum(cpu_seconds(p) for p in pids)


class FloorStream:
    """parec of one source, its audio sent to the speech service as the application sends it."""

    def __init__(self, device, origin):
        self.parec = subprocess.Popen(
            ["parec", "-d", device, "--raw", "--format=s16le", "--rate=16000", "--channels=1", "--latency-msec=10"],
            stdout=subprocess.PIPE,
        )
        host, port = origin.rsplit("//", 1)[1].split(":")
        self.sock = socket.create_connection((host, int(port)), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            (
                "GET /v1/speech-to-text/realtime?model_id=scribe_v2_realtime&audio_format=pcm_16000 HTTP/1.1\r\n"
                f"Host: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\nxi-api-key: sk_floor\r\n\r\n"
            ).encode()
        )
        answer = b""
        while b"\r\n\r\n" not in answer:
            piece = self.sock.recv(4096)
            if not piece:
                raise RuntimeError("the speech service closed the upgrade")
            answer += piece
        status = answer.split(b"\r\n", 1)[0]
        if b" 101 " not in status:
            raise RuntimeError(f"upgrade refused: {status!r}")
        self.sock.settimeout(None)
        threading.Thread(target=self._drain, daemon=True).start()
        threading.Thread(target=self._send, daemon=True).start()

    def _drain(self):
        try:
            while self.sock.recv(65536):
                pass
        except OSError:
            pass

    def _frame(self, payload):
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            head = bytes([0x81, 0x80 | n])
        elif n < 65536:
            head = bytes([0x81, 0xFE]) + n.to_bytes(2, "big")
        else:
            head = bytes([0x81, 0xFF]) + n.to_bytes(8, "big")
        key = int.from_bytes((mask * (n // 4 + 1))[:n], "big")
        masked = (int.from_bytes(payload, "big") ^ key).to_bytes(n, "big")
        return head + mask + masked

    def _send(self):
        out = self.parec.stdout
        try:
            while True:
                pcm = out.read(CHUNK_BYTES)
                if not pcm:
                    return
                message = (
                    '{"audio_base_64":"' + base64.b64encode(pcm).decode()
                    + '","commit":false,"message_type":"input_audio_chunk","sample_rate":16000}'
                )
                self.sock.sendall(self._frame(message.encode()))
        except OSError:
            pass

    def pids(self):
        return [self.parec.pid]

    def stop(self):
        self.parec.kill()
        self.parec.wait()
        self.sock.close()


def read_line(stream, want, deadline_s):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        line = stream.readline()
        if not line:
            raise RuntimeError(f"the application ended before '{want}'")
        line = line.strip()
        if line == want:
            return
        if line.startswith("failed"):
            raise RuntimeError(line)
    raise RuntimeError(f"no '{want}' within {deadline_s} s")


def wait_for_connections(peer_log, want, deadline_s):
    """The application's two streams and the floor's two reach the speech service, or the run is
    refused: a run whose application never connected measures listening with no transcript."""
    end = time.monotonic() + deadline_s
    seen = 0
    while time.monotonic() < end:
        with open(peer_log) as f:
            for line in f:
                if line.startswith("connections "):
                    seen = int(line.split()[1])
        if seen >= want:
            return
        time.sleep(0.2)
    raise RuntimeError(f"{seen} of {want} streams reached the speech service within {deadline_s} s")


def overlay_size():
    """The overlay window's size as the X server has it (the largest window by its title), or None."""
    try:
        out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, timeout=10).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    sizes = []
    for line in out.splitlines():
        if '"Tolvarin"' not in line:
            continue
        for word in line.split():
            width, _, rest = word.partition("x")
            height = rest.split("+", 1)[0].split("-", 1)[0]
            if width.isdigit() and height.isdigit():
                sizes.append((int(width), int(height)))
                break
    return max(sizes, key=lambda s: s[0] * s[1]) if sizes else None


class RenderFloor:
    def __init__(self, path, size, rates):
        self.proc = subprocess.Popen(
            [path, str(size[0]), str(size[1])] + [str(r) for r in rates],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
        )
        read_line(self.proc.stdout, "ready", 60)

    def pids(self):
        return descendants(self.proc.pid)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def slope_per_min(samples):
    """Least-squares slope of (seconds, KiB) in MiB per minute."""
    if len(samples) < 2:
        return 0.0
    n = len(samples)
    mx = sum(t for t, _ in samples) / n
    my = sum(v for _, v in samples) / n
    den = sum((t - mx) ** 2 for t, _ in samples)
    if den == 0:
        return 0.0
    return sum((t - mx) * (v - my) for t, v in samples) / den * 60 / 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--origin", required=True, help="the loopback speech service")
    ap.add_argument("--seconds", type=float, default=60, help="each phase (shown, hidden)")
    ap.add_argument("--warmup", type=float, default=10)
    ap.add_argument("--memory-every", type=float, default=10)
    ap.add_argument("--strict", action="store_true")
    ap.add_argument("--peer-log", help="the speech service's output, to check that every stream reached it")
    ap.add_argument("--render-floor", help="the bare WebKitGTK window run beside the shown phase")
    ap.add_argument(
        "--render-rates", default="166,500,3000",
        help="the render floor's level, partial (each side) and line intervals in ms: the page's rates while both sides speak",
    )
    args = ap.parse_args()

    app = subprocess.Popen([args.app, args.origin], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    render = None
    try:
        read_line(app.stdout, "ready", 120)
        app.stdin.write("listen\n")
        read_line(app.stdout, "done", 60)
        floor = [FloorStream("tolvarin_mic", args.origin), FloorStream("tolvarin_speakers.monitor", args.origin)]
        if args.peer_log:
            wait_for_connections(args.peer_log, 4, 30)
        floor_pids = [os.getpid()] + [p for s in floor for p in s.pids()]
        time.sleep(args.warmup)  # a benchmark's settling time, not a test's wait
        if args.render_floor:
            # Sized as the overlay is once listening has settled (the card grows with the transcript).
            size = overlay_size() or (720, 400)
            print(f"render floor: {size[0]} x {size[1]}, intervals {args.render_rates} ms", flush=True)
            render = RenderFloor(args.render_floor, size, args.render_rates.split(","))
            time.sleep(3)  # past the floor page's first layout

        memory = []
        parts = []
        t0 = time.monotonic()
        results = {}
        for phase in ("shown", "hidden", "hidden, not listening"):
            if phase == "hidden":
                if render:
                    render.stop()
                    render = None
                app.stdin.write("hide\n")
                time.sleep(2)
            if phase == "hidden, not listening":
                app.stdin.write("stop\n")
                read_line(app.stdout, "done", 60)
                time.sleep(2)
            pids = descendants(app.pid)
            web = [p for p in pids if comm(p).startswith("WebKitWebProces")]
            start = time.monotonic()
            render_pids = render.pids() if render else []
            before = {
                "render": tree_cpu(render_pids),
                "render window": tree_cpu(render_pids[:1]),
                "floor": tree_cpu(floor_pids),
                "tree": tree_cpu(pids),
                "core": cpu_seconds(app.pid),
                "web": tree_cpu(web),
            }
            web_switches = switches(web)
            threads_before = thread_switches([app.pid] + web)
            next_memory = start
            # At rest there is little to see: a minute says it, whatever the listening phases' length.
            length = min(args.seconds, 60) if phase == "hidden, not listening" else args.seconds
            while time.monotonic() - start < length:
                if web and phase != "hidden, not listening" and time.monotonic() >= next_memory:
                    memory.append((time.monotonic() - t0, sum(rss_kib(p) for p in web)))
                    parts.append(rss_parts(web))
                    next_memory += args.memory_every
                time.sleep(0.5)
            wall = time.monotonic() - start
            wakeups = (switches(web) - web_switches) / wall
            threads_after = thread_switches([app.pid] + web)
            busiest = sorted(
                ((name, (count - threads_before.get(name, 0)) / wall) for name, count in threads_after.items()),
                key=lambda item: -item[1],
            )[:6]
            after = {
                "render": tree_cpu(render_pids),
                "render window": tree_cpu(render_pids[:1]),
                "floor": tree_cpu(floor_pids),
                "tree": tree_cpu(descendants(app.pid)),
                "core": cpu_seconds(app.pid),
                "web": tree_cpu(web),
            }
            share = {k: 100 * (after[k] - before[k]) / wall for k in before}
            share["floor"] = max(share["floor"], 1e-6)
            results[phase] = share
            print(
                f"{phase}: floor {share['floor']:.2f} % | tree {share['tree']:.2f} % ({share['tree'] / share['floor']:.2f}x)"
                f" | core {share['core']:.2f} % ({share['core'] / share['floor']:.2f}x) | web {share['web']:.2f} %,"
                f" {wakeups:.1f} main-thread switches/s"
                f" | {wall:.0f} s, {len(pids)} processes",
                flush=True,
            )
            if render_pids:
                both = share["floor"] + share["render"]
                print(
                    f"  render floor {share['render']:.2f} % (its window's process {share['render window']:.2f} %,"
                    f" its web process {share['render'] - share['render window']:.2f} %)"
                    f" | tree against both floors {share['tree'] / both:.2f}x"
                    f" | core and web against both {(share['core'] + share['web']) / both:.2f}x",
                    flush=True,
                )
            print("  switches/s by thread: " + ", ".join(f"{name} {rate:.0f}" for name, rate in busiest), flush=True)
        if memory:
            grow = (memory[-1][1] - memory[0][1]) / 1024
            print(
                f"web process RSS: {memory[0][1] / 1024:.1f} -> {memory[-1][1] / 1024:.1f} MiB over"
                f" {(memory[-1][0] - memory[0][0]) / 60:.1f} min (growth {grow:+.2f} MiB, slope {slope_per_min(memory):+.3f} MiB/min,"
                f" {len(memory)} samples)",
                flush=True,
            )
            print(
                "  of which "
                + ", ".join(f"{name} {parts[0][name] / 1024:.1f} -> {parts[-1][name] / 1024:.1f} MiB" for _, name in RSS_PARTS)
                + f"; own memory slope {slope_per_min([(t, p['own']) for (t, _), p in zip(memory, parts)]):+.3f} MiB/min",
                flush=True,
            )
            # A page's first minutes fill its caches and compiled code; what follows shows a leak.
            settled = next((i for i, (t, _) in enumerate(memory) if t - memory[0][0] >= 300), None)
            if settled is not None and memory[-1][0] - memory[settled][0] >= 300:
                print(
                    f"  after the first 5 minutes: {(memory[-1][1] - memory[settled][1]) / 1024:+.2f} MiB in all,"
                    f" own {(parts[-1]['own'] - parts[settled]['own']) / 1024:+.2f} MiB"
                    f" over {(memory[-1][0] - memory[settled][0]) / 60:.1f} min",
                    flush=True,
                )
        for s in floor:
            s.stop()
        missed = [
            f"{phase} {what}"
            for phase, share in results.items()
            if phase in ("shown", "hidden")
            for what, limit in (("tree", 1.6), ("core", 1.2))
            if share[what] > limit * share["floor"]
        ]
        print("targets (tree <= 1.6x, core <= 1.2x the floor): " + ("met" if not missed else "missed: " + ", ".join(missed)))
        return 1 if missed and args.strict else 0
    finally:
        if render:
            render.stop()
        try:
            app.stdin.write("quit\n")
            app.stdin.close()
        except OSError:
            pass
        try:
            app.wait(timeout=20)
        except subprocess.TimeoutExpired:
            app.kill()


if __name__ == "__main__":
    sys.exit(main())
