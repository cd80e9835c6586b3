// The overlay's Listen tab over a long meeting in WebKitGTK, against a bare WebKitGTK window: the
// overlay's page from tolvarin-bridge-proof in a window set up as the overlay's is, fed the events
// of a two-hour listening session (listen-session.mjs: levels, partials, lines, doubts, reconnect
// notices) through the bridge's event socket with the meeting's clock compressed to fit a short
// run; beside it the render floor's bare page making the same changes at the same compressed rates.
// The page's own timers (the elapsed clock, the answer loop) keep the wall clock: they run for the
// run's length, not two hours.
//
// Figures, sampled every minute of meeting time: each web process's own memory (/proc/PID/smaps_rollup
// Anonymous and Private_Dirty), the page's DOM nodes and transcript rows. Target: the growth of the
// overlay's web process's own memory, once settled, to the end ≤ 1.5× the bare window's over the
// same stretch. Exits non-zero when it is missed.
//
//   scripts/with-services.sh node bench/ui/listen-memory-webkit.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof \
//     BUILD_DIR/bench/listen/tolvarin-listen-bench-render-floor [--minutes 120] [--wall 480] [--size 720x400] [--every 60] [--settle 180]
// --wall is the run's length in seconds (2 hours of meeting in 8 minutes by default, 15× the real
// pace); --every is the sampling interval in seconds of meeting time; --settle the seconds of the
// run before growth counts (below).

import { spawn } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { createInterface } from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";
import { startBridge } from "../../tests/e2e/harness.mjs";
import { commandOk } from "../../tests/e2e/ui-support.mjs";
import { LEVELS_PER_SEC, LINE_EVERY_SECS, PARTIALS_PER_SEC, listeningStatus, meetingSecond } from "./listen-session.mjs";

const args = process.argv.slice(2);
const valued = ["--minutes", "--wall", "--size", "--every", "--settle"];
const option = (name) => (args.includes(name) ? args[args.indexOf(name) + 1] : null);
const [bridgeExe, windowExe] = args.filter((a, i) => !a.startsWith("--") && !valued.includes(args[i - 1]));
if (!bridgeExe || !windowExe) {
  console.error("usage: listen-memory-webkit.mjs BRIDGE RENDER_FLOOR [--minutes N] [--wall SECONDS] [--size WxH] [--every SECONDS] [--settle SECONDS]");
  process.exit(2);
}
const MEETING_SECS = Number(option("--minutes") ?? 120) * 60;
const WALL_SECS = Number(option("--wall") ?? 480);
const [WIDTH, HEIGHT] = (option("--size") ?? "720x400").split("x").map(Number);
const EVERY = Number(option("--every") ?? 60);
const PACE = MEETING_SECS / WALL_SECS; // meeting seconds per wall second
const SETTLED_SECS = 600; // growth is counted from 10 minutes of meeting time…
const SETTLE_WALL = Number(option("--settle") ?? 180); // …and this many seconds of the run
const TARGET = 1.5;

// ---- processes

function statOf(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, "utf8");
  return text.slice(text.lastIndexOf(")") + 2).split(" ");
}
function comm(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
}
/** The WebKit web processes under `root` (through bubblewrap's processes when sandboxed). */
function webProcesses(root) {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const parent = Number(statOf(entry)[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const found = [];
  const frontier = [root];
  while (frontier.length) {
    const pid = frontier.pop();
    for (const kid of children.get(pid) ?? []) {
      if (comm(kid).startsWith("WebKitWebProces")) found.push(kid);
      frontier.push(kid);
    }
  }
  return found;
}
/** Anonymous and Private_Dirty of the processes, in KiB. */
function ownMemory(pids) {
  const sum = { anonymous: 0, privateDirty: 0 };
  for (const pid of pids) {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    sum.anonymous += Number(/^Anonymous:\s+(\d+)/m.exec(text)[1]);
    sum.privateDirty += Number(/^Private_Dirty:\s+(\d+)/m.exec(text)[1]);
  }
  return sum;
}

/** A window of the render floor program: "ready" once loaded, scripts answered in order. */
function openWindow(argv) {
  const child = spawn(windowExe, [String(WIDTH), String(HEIGHT), ...argv], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  let onReady = null;
  const exited = new Promise((resolve) => child.once("exit", resolve));
  lines.on("line", (line) => {
    if (line === "ready") {
      onReady?.();
      onReady = null;
    } else if (line.startsWith("= ") || line.startsWith("! ")) {
      const { resolve, reject } = waiting.shift();
      if (line.startsWith("= ")) resolve(JSON.parse(line.slice(2)));
      else reject(new Error(line.slice(2)));
    }
  });
  child.once("exit", (code) => {
    for (const { reject } of waiting.splice(0)) reject(new Error(`the window ended (${code})`));
  });
  return {
    pid: child.pid,
    ready: new Promise((resolve, reject) => {
      onReady = resolve;
      child.once("exit", (code) => reject(new Error(`the window ended (${code}) before its page loaded`)));
    }),
    /** Runs the body of an async function in the page; resolves with its answer. */
    run(body) {
      if (body.includes("\n")) throw new Error("one line per script");
      return new Promise((resolve, reject) => {
        waiting.push({ resolve, reject });
        child.stdin.write(`${body}\n`);
      });
    },
    async close() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 20000);
      await exited;
      clearTimeout(timer);
    },
  };
}

async function until(what, check, seconds = 120) {
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    if (await check()) return;
    await sleep(100); // a benchmark's poll of another process's page
  }
  throw new Error(`no ${what} within ${seconds} s`);
}

function slope(points) {
  const n = points.length;
  if (n < 2) return 0;
  const mx = points.reduce((s, [x]) => s + x, 0) / n;
  const my = points.reduce((s, [, y]) => s + y, 0) / n;
  const den = points.reduce((s, [x]) => s + (x - mx) ** 2, 0);
  return den ? points.reduce((s, [x, y]) => s + (x - mx) * (y - my), 0) / den : 0;
}

const mib = (kib) => kib / 1024;
const fmt = (v, digits = 2) => (v >= 0 ? "+" : "") + v.toFixed(digits);

const bridge = await startBridge(bridgeExe);
let page = null;
let floor = null;
let failed = true;
try {
  await commandOk(bridge.url, "settings_patch", {
    patch: { onboardingDone: true, listen: { autoResponses: "transcriptionOnly", autoSummary: false, recordAudio: false } },
  });
  const conversation = await commandOk(bridge.url, "proof_transcript_seed", { title: "Meeting", lines: [] });

  page = openWindow(["--url", `${bridge.url}/?window=overlay`]);
  await page.ready;
  await until("overlay", () => page.run("return !!document.querySelector('[data-testid=overlay-root]')"));
  await page.run("document.getElementById('overlay-tab-listen').click(); return true");
  await until("Listen tab", () => page.run("return !!document.querySelector('[data-testid=listen-controls]')"));
  await page.run("window.__seconds = 0; await window.__tolvarinUi.subscribe('bench:second', (s) => { window.__seconds = s; }); return true");

  // The bare window makes the page's changes at the same compressed rates: a meter redraw per level
  // event, a partial per partial event (the floor rewrites each side's in turn), a row per line.
  const rates = [1000 / LEVELS_PER_SEC / PACE, (2 * 1000) / PARTIALS_PER_SEC / PACE, (LINE_EVERY_SECS * 1000) / PACE].map((ms) => ms.toFixed(2));
  floor = openWindow(rates);
  await floor.ready;
  const pageWeb = webProcesses(page.pid);
  const floorWeb = webProcesses(floor.pid);
  if (pageWeb.length !== 1 || floorWeb.length !== 1) throw new Error(`web processes: page ${pageWeb}, floor ${floorWeb}`);
  console.log(
    `${MEETING_SECS / 60} min of meeting in ${WALL_SECS} s (${PACE.toFixed(1)}× the real pace), window ${WIDTH} × ${HEIGHT};` +
      ` floor intervals ${rates.join(" / ")} ms (level, partial, line); web processes ${pageWeb[0]} (page), ${floorWeb[0]} (floor)`,
  );

  const emitSecond = async (sec) => {
    const events = [...(sec === 0 ? [listeningStatus(0, conversation)] : []), ...meetingSecond(sec, conversation)];
    await Promise.all(events.map((payload) => commandOk(bridge.url, "proof_emit", { event: "listen:event", payload, target: "overlay" })));
    await commandOk(bridge.url, "proof_emit", { event: "bench:second", payload: sec + 1, target: "overlay" });
  };

  const samples = [];
  const started = Date.now();
  let lagMax = 0;
  for (let sec = 0; sec < MEETING_SECS; sec += 1) {
    const due = started + (sec / PACE) * 1000;
    if (Date.now() < due) await sleep(due - Date.now());
    await emitSecond(sec);
    if ((sec + 1) % EVERY !== 0) continue;
    const caughtUp = Date.now();
    await until("page catching up", () => page.run(`return window.__seconds >= ${sec + 1}`));
    lagMax = Math.max(lagMax, Date.now() - caughtUp);
    const dom = await page.run("return [document.getElementsByTagName('*').length, document.querySelectorAll('[data-line]').length]");
    const row = { minute: (sec + 1) / 60, wall: (Date.now() - started) / 1000, page: ownMemory(pageWeb), floor: ownMemory(floorWeb), nodes: dom[0], rows: dom[1] };
    samples.push(row);
    console.log(
      `${row.minute.toFixed(1).padStart(5)} min (${row.wall.toFixed(0).padStart(3)} s)  page anon ${mib(row.page.anonymous).toFixed(1)} MiB,` +
        ` private dirty ${mib(row.page.privateDirty).toFixed(1)} MiB  |  floor anon ${mib(row.floor.anonymous).toFixed(1)} MiB,` +
        ` private dirty ${mib(row.floor.privateDirty).toFixed(1)} MiB  |  DOM elements ${row.nodes}, transcript rows ${row.rows}`,
    );
  }
  const wall = (Date.now() - started) / 1000;
  // The page's own start (compiling its code, sizing its heap) runs on the wall clock, so the growth
  // is counted from 10 minutes of meeting time or SETTLE_WALL seconds of the run, whichever is later.
  // Its own memory swings by 10 MiB and more with its garbage between collections, which the page
  // cannot ask for: what it keeps is the lowest sample of each 10 minutes of meeting time (after a
  // collection), and the growth is the least-squares line through those over the stretch; the line
  // through every sample is given beside it.
  const last = samples.at(-1);
  const growthFrom = (settledAt) => {
    const after = samples.filter((s) => s.minute * 60 >= settledAt.minute * 60);
    const span = last.minute - after[0].minute;
    const windows = new Map();
    for (const s of after) {
      const key = Math.floor((s.minute - after[0].minute) / 10);
      if (!windows.has(key)) windows.set(key, []);
      windows.get(key).push(s);
    }
    const of = (who, field) => {
      const lows = [...windows.values()].map((rows) => rows.reduce((a, b) => (b[who][field] < a[who][field] ? b : a)));
      return {
        kept: slope(lows.map((s) => [s.minute, mib(s[who][field])])) * span,
        all: slope(after.map((s) => [s.minute, mib(s[who][field])])) * span,
      };
    };
    return { from: after[0], span, of };
  };
  const settled = samples.find((s) => s.minute * 60 >= SETTLED_SECS && s.wall >= SETTLE_WALL) ?? last;
  const early = samples.find((s) => s.minute * 60 >= SETTLED_SECS);
  console.log(`run: ${wall.toFixed(0)} s (${(MEETING_SECS / wall).toFixed(1)}× the real pace); the page lagged at most ${lagMax} ms at a sample`);
  let verdict = null;
  for (const [at, label] of [[settled, "settled"], [early, "from 10 minutes of meeting"]]) {
    const g = growthFrom(at);
    for (const [field, name] of [["anonymous", "Anonymous"], ["privateDirty", "Private_Dirty"]]) {
      const page = g.of("page", field);
      const bare = g.of("floor", field);
      const ratio = page.kept <= 0 ? 0 : bare.kept > 0 ? page.kept / bare.kept : Infinity;
      console.log(
        `${name}, ${label} (${g.from.minute} to ${last.minute} min of meeting, from ${g.from.wall.toFixed(0)} s of the run):` +
          ` kept page ${fmt(page.kept)} MiB, bare window ${fmt(bare.kept)} MiB, ${page.kept <= 0 ? "the page did not grow" : `ratio ${Number.isFinite(ratio) ? ratio.toFixed(2) : "∞"}`};` +
          ` every sample page ${fmt(page.all)} MiB, bare window ${fmt(bare.all)} MiB`,
      );
      // A bare window that did not grow leaves no ratio to take: the page must stay within a MiB.
      if (verdict === null && field === "anonymous") verdict = page.kept <= 0 || (bare.kept > 0 ? ratio <= TARGET : page.kept <= 1);
    }
  }
  const met = verdict;
  console.log(`web process's own memory growth (settled, kept) ≤ ${TARGET}× the bare window's: ${met ? "met" : "NOT MET"}`);
  console.log(`page at the end: ${last.nodes} DOM elements, ${last.rows} transcript rows drawn`);
  failed = !met;
} finally {
  await page?.close();
  await floor?.close();
  await bridge.stop();
}
process.exit(failed ? 1 : 0);
