// A long listening session in the overlay's Listen tab, whole process: tolvarin-bridge-proof capturing
// the test PulseAudio server and streaming to a loopback realtime speech service, which sends
// committed lines (with a partial between them) on both recognition streams; Chromium shows the
// overlay through playwright-core. Figures:
//   - delay from a line's event reaching the page to its row in the page, at 0–400 and 3,600–4,000
//     lines, lines arriving at 20 per second (p50, p99, max): target p99 ≤ 100 ms at 4,000 lines;
//     beside it the delay from the line leaving the service (the core's part included);
//   - the longest frame while those lines arrive: target ≤ 50 ms;
//   - the page's JS heap after a collection at 4,000 lines ÷ at 400: target ≤ 1.5;
//   - transcript rows in the page at 4,000 lines;
//   - CPU while listening to a tone without lines (capture and level meters), the overlay shown and hidden, and
//     while lines arrive: the bridge process (the core), Chromium's whole tree and the renderer's
//     main thread; the renderer's private memory.
// With `--before DIR` the same run is made first with the page served from DIR (an earlier build's
// ui/dist), for a paired comparison.
//   scripts/with-services.sh node bench/ui/listen-transcript.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof [--before DIR]

import { spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { extname, join, normalize } from "node:path";
import { loadavg, tmpdir } from "node:os";
import { launchBrowser, startBridge, toneWav } from "../../tests/e2e/harness.mjs";
import { startRealtimeSttFake } from "../../tests/e2e/realtime-stt-fake.mjs";
import { commandOk, injectEvent, openWindow } from "../../tests/e2e/ui-support.mjs";

const args = process.argv.slice(2);
const executable = args.find((a) => !a.startsWith("--") && args[args.indexOf(a) - 1] !== "--before");
const beforeDir = args.includes("--before") ? args[args.indexOf("--before") + 1] : null;
if (!executable) {
  console.error("usage: listen-transcript.mjs BRIDGE_EXECUTABLE [--before UI_DIST_DIR]");
  process.exit(2);
}

const SPEECH_KEY = "sk-loopback-speech-key";
const DEADLINE = { timeout: 120000 };
const SLOW_RATE = 20; // lines per second while measured
const FILL_RATE = 80; // lines per second between the two measured stretches
const FIRST = 400;
const FILL_TO = 3600;
const LAST = 4000;
const QUIET_SECS = 10; // listening without speech, for the CPU of the meters
const CLK_TCK = 100;

const SENTENCES = [
  "we went through the plan for the release and the open questions",
  "could you walk me through the design of the payment service",
  "the budget for the next quarter stays where it was",
  "the array is sorted first so the complexity stays linear",
  "what was the hardest part of your previous role",
  "let us move the deadline of the migration by a week",
  "the dashboard shows the numbers of every region",
  "who owns the follow up with the legal team",
  "the tests run on every pull request before it merges",
  "I think the customer will ask about the pricing again",
  "the latency went down after the cache was added",
  "send me the notes after the call please",
];
const text = (seq) => `#${seq} ${SENTENCES[seq % SENTENCES.length]} item ${seq * 7919 % 10007}`;
const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((r) => setTimeout(r, Math.max(0, ms)));
const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(q * s.length))] : NaN;
};

// ---- processes, from /proc

function procStat(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return { ppid: Number(fields[1]), cpu: (Number(fields[11]) + Number(fields[12])) / CLK_TCK };
  } catch {
    return null;
  }
}
function cmdline(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " ");
  } catch {
    return "";
  }
}
/** Private memory in MB (Private_Clean + Private_Dirty). */
function privateMb(pid) {
  try {
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(rollup)?.[1] ?? 0);
    return (kb("Private_Clean") + kb("Private_Dirty")) / 1024;
  } catch {
    return NaN;
  }
}
/** Chromium's processes: those naming the profile and their descendants; the renderers marked. */
function chromiumTree(profile) {
  const all = readdirSync("/proc").filter((d) => /^\d+$/.test(d)).map(Number);
  const stats = new Map(all.map((pid) => [pid, procStat(pid)]).filter(([, s]) => s));
  const inTree = new Set(all.filter((pid) => cmdline(pid).includes(profile)));
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, s] of stats) if (!inTree.has(pid) && inTree.has(s.ppid)) (inTree.add(pid), (grew = true));
  }
  const renderers = [...inTree].filter((pid) => cmdline(pid).includes("--type=renderer"));
  return { pids: [...inTree], renderers };
}
const cpuOf = (pids) => pids.reduce((sum, pid) => sum + (procStat(pid)?.cpu ?? 0), 0);

// ---- sound: the recognition streams stay open only while they carry voice-loud audio


/** Plays the tone into the test sound server's speakers and microphone feed until stopped. */
function playTone() {
  const dir = mkdtempSync(join(tmpdir(), "tolvarin-bench-tone-"));
  const file = toneWav(dir);
  const loops = ["tolvarin_speakers", "tolvarin_mic_feed"].map((sink) =>
    spawn("sh", ["-c", 'while :; do paplay -d "$1" "$2" || exit 1; done', "sh", sink, file], { stdio: "ignore", detached: true }),
  );
  return () => {
    for (const loop of loops) {
      try {
        process.kill(-loop.pid, "SIGTERM");
      } catch {
        // already gone
      }
    }
    rmSync(dir, { recursive: true, force: true });
  };
}

// ---- one run

/** Serves the page's files from `dir` instead of the bridge's own; commands and events still go to the bridge. */
async function servePageFrom(context, url, dir) {
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".json": "application/json", ".svg": "image/svg+xml", ".woff2": "font/woff2", ".png": "image/png" };
  await context.route(`${url}/**`, async (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path.startsWith("/ipc/") || path.startsWith("/events")) return route.continue();
    const file = normalize(join(dir, path === "/" || !extname(path) ? "index.html" : path));
    if (!file.startsWith(normalize(dir))) return route.abort();
    try {
      return route.fulfill({ status: 200, body: readFileSync(file), headers: { "Content-Type": types[extname(file)] ?? "application/octet-stream" } });
    } catch {
      return route.fulfill({ status: 404, body: "" });
    }
  });
}

async function run(label, pageDir) {
  const fake = await startRealtimeSttFake({ key: SPEECH_KEY });
  const bridge = await startBridge(executable, ["--speech-base", fake.origin]);
  // A page fulfilled by the benchmark has no address of its own: let it reach the loopback bridge.
  const browser = await launchBrowser({ args: ["--disable-features=LocalNetworkAccessChecks"] });
  const call = (name, a) => commandOk(bridge.url, name, a);
  const stopTone = playTone();
  try {
    if (pageDir) await servePageFrom(browser.context, bridge.url, pageDir);
    await call("settings_patch", {
      patch: {
        onboardingDone: true,
        listen: { autoResponses: "transcriptionOnly", autoSummary: false, recordAudio: false },
        stt: { diarize: false, captureMic: true, captureSystem: true, mergeSources: false },
      },
    });
    await call("secret_set", { key: "stt:elevenlabs", value: SPEECH_KEY });
    const page = await openWindow(browser.context, bridge.url, "overlay");
    await page.waitForSelector("[data-testid=overlay-root]", DEADLINE);
    await page.getByRole("tab", { name: "Listen" }).click();
    await page.waitForFunction(() => document.querySelector("[data-testid=listen-controls]")?.dataset.phase === "idle", null, DEADLINE);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    const metric = async (name) => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === name).value;
    const heapMb = async () => {
      await cdp.send("HeapProfiler.collectGarbage");
      return (await cdp.send("Runtime.getHeapUsage")).usedSize / 1048576;
    };
    const tree = () => chromiumTree(browser.profile);

    await page.getByRole("button", { name: "Start listening" }).click();
    const streams = await fake.until("two recognition streams with audio", () => {
      const open = [...fake.connections.keys()].filter((n) => !fake.connections[n].ended && fake.connections[n].audio > 0);
      return open.length === 2 && open;
    });
    await page.waitForFunction(() => document.querySelector("[data-testid=listen-controls]")?.dataset.phase === "listening", null, DEADLINE);

    // Rows as they reach the page, and frames.
    await page.evaluate(() => {
      const bench = { seen: new Map(), arrived: new Map(), longest: 0, last: performance.now(), lastSeen: performance.now() };
      window.__bench = bench;
      // When each line's event reaches the page, before the page does anything with it.
      window.__tolvarinUi.subscribe("listen:event", (e) => {
        const m = e.type === "line" ? /^#(\d+) /.exec(e.text) : null;
        if (m) bench.arrived.set(Number(m[1]), performance.timeOrigin + performance.now());
      });
      const section = document.querySelector("[data-testid=transcript]");
      new MutationObserver((records) => {
        const at = performance.timeOrigin + performance.now();
        for (const record of records) {
          for (const node of record.addedNodes) {
            if (node.nodeType !== 1) continue;
            const rows = node.matches("[data-line]") ? [node] : node.querySelectorAll("[data-line]");
            for (const row of rows) {
              const m = /^#(\d+) /.exec(row.querySelector("[data-part=text]")?.textContent ?? "");
              if (m && !bench.seen.has(Number(m[1]))) {
                bench.seen.set(Number(m[1]), at);
                bench.lastSeen = performance.now();
              }
            }
          }
        }
      }).observe(section, { childList: true, subtree: true });
      const frame = () => {
        const t = performance.now();
        bench.longest = Math.max(bench.longest, t - bench.last);
        bench.last = t;
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });

    /** CPU seconds of the core, Chromium and the renderer's main thread over `work`, per wall second. */
    const cpuDuring = async (work) => {
      const pids = tree();
      const before = { wall: now(), core: procStat(bridge.pid).cpu, chromium: cpuOf(pids.pids), main: await metric("TaskDuration") };
      await work();
      const wall = (now() - before.wall) / 1000;
      return {
        core: (procStat(bridge.pid).cpu - before.core) / wall,
        chromium: (cpuOf(pids.pids) - before.chromium) / wall,
        main: ((await metric("TaskDuration")) - before.main) / wall,
      };
    };

    const step = (what) => console.error(`  ${label}: ${what} (${new Date().toISOString().slice(11, 19)})`);
    step("listening");
    const quietShown = await cpuDuring(() => sleep(QUIET_SECS * 1000));
    await injectEvent(bridge.url, "overlay:visibility", false, "overlay");
    const quietHidden = await cpuDuring(() => sleep(QUIET_SECS * 1000));
    await injectEvent(bridge.url, "overlay:visibility", true, "overlay");

    const sent = new Map();
    let seq = 0;
    // The core may open a stream anew (a session's time limit, a reconnect): lines go to the open ones.
    const open = () => {
      const live = [...fake.connections.keys()].filter((n) => !fake.connections[n].ended);
      return live.length >= 2 ? live.slice(-2) : streams;
    };
    /** Sends lines up to `upTo` at `rate` per second, a partial of the next one halfway between. */
    const send = async (upTo, rate) => {
      const interval = 1000 / rate;
      const start = now();
      for (let k = 0; seq < upTo; k += 1) {
        await sleep(start + k * interval - now());
        seq += 1;
        sent.set(seq, now());
        try {
          fake.committed(open()[seq % 2], text(seq));
        } catch {
          sent.delete(seq);
        }
        await sleep(start + (k + 0.5) * interval - now());
        try {
          fake.partial(open()[(seq + 1) % 2], text(seq + 1).split(" ").slice(0, 5).join(" "));
        } catch {
          // a stream closing just now: the next line goes to its successor
        }
      }
    };
    /** Waits until every line sent has reached the page (or the deadline passes); the delays of a stretch. */
    const delays = async (from, to) => {
      const lastSent = Math.max(...[...sent.keys()].filter((n) => n <= to));
      // Until the last line is in, or no row has come for 5 s (a line lost on a stream that closed).
      await page
        .waitForFunction((n) => window.__bench.seen.has(n) || performance.now() - window.__bench.lastSeen > 5000, lastSent, { timeout: 600000, polling: 250 })
        .catch(() => undefined);
      const seen = new Map(await page.evaluate(() => [...window.__bench.seen]));
      const arrived = new Map(await page.evaluate(() => [...window.__bench.arrived]));
      const out = [];
      const page_ = [];
      let missing = 0;
      for (let n = from; n <= to; n += 1) {
        if (!sent.has(n)) continue;
        if (seen.has(n)) out.push(seen.get(n) - sent.get(n));
        else missing += 1;
        if (seen.has(n) && arrived.has(n)) page_.push(seen.get(n) - arrived.get(n));
      }
      return {
        p50: quantile(out, 0.5),
        p99: quantile(out, 0.99),
        max: Math.max(...out),
        missing,
        event: { p50: quantile(page_, 0.5), p99: quantile(page_, 0.99), max: Math.max(...page_) },
      };
    };
    const longest = async (work) => {
      await page.evaluate(() => ((window.__bench.longest = 0), (window.__bench.last = performance.now())));
      await work();
      return page.evaluate(() => window.__bench.longest);
    };

    let first;
    let cpuFirst;
    const frameFirst = await longest(async () => {
      cpuFirst = await cpuDuring(() => send(FIRST, SLOW_RATE));
      first = await delays(1, FIRST);
    });
    step(`first stretch: event → row p99 ${first.event.p99.toFixed(1)} ms`);
    const heap400 = await heapMb();
    const private400 = tree().renderers.map(privateMb).reduce((a, b) => Math.max(a, b), 0);
    await send(FILL_TO, FILL_RATE);
    await delays(FIRST + 1, FILL_TO);
    step("filled");
    let last;
    let cpuLast;
    const frameLast = await longest(async () => {
      cpuLast = await cpuDuring(() => send(LAST, SLOW_RATE));
      last = await delays(FILL_TO + 1, LAST);
    });
    const heap4000 = await heapMb();
    const private4000 = tree().renderers.map(privateMb).reduce((a, b) => Math.max(a, b), 0);
    const rows = await page.evaluate(() => document.querySelectorAll("[data-testid=transcript-body] [data-line]").length);
    const lastVisible = await page.evaluate((n) => {
      const body = document.querySelector("[data-testid=transcript-body]").getBoundingClientRect();
      const row = [...document.querySelectorAll("[data-line]")].find((r) => r.textContent.includes(`#${n} `));
      const box = row?.getBoundingClientRect();
      return !!box && box.top >= body.top - 1 && box.bottom <= body.bottom + 1;
    }, LAST);

    await page.getByTestId("listen-stop").click();
    await page.waitForFunction(() => document.querySelector("[data-testid=listen-controls]")?.dataset.phase === "idle", null, DEADLINE);
    return { label, first, last, frameFirst, frameLast, heap400, heap4000, private400, private4000, rows, lastVisible, quietShown, quietHidden, cpuFirst, cpuLast };
  } finally {
    stopTone();
    await command(bridge, "listen_stop");
    await command(bridge, "secret_delete", { key: "stt:elevenlabs" });
    await browser.close();
    await bridge.stop();
    await fake.close();
  }
}

async function command(bridge, name, a = {}) {
  await fetch(`${bridge.url}/ipc/${name}`, { method: "POST", headers: { "Content-Type": "application/json", "X-Tolvarin-Window": "overlay" }, body: JSON.stringify(a) }).catch(() => undefined);
}

// ---- report

const f = (x, digits = 1) => (Number.isFinite(x) ? x.toFixed(digits) : "—");
const cpu = (c) => `core ${f(c.core * 100)} %, chromium ${f(c.chromium * 100)} %, renderer main thread ${f(c.main * 100)} %`;
function report(r) {
  console.log(`-- ${r.label}`);
  const ok = (good) => (good ? "ok" : "OVER");
  console.log(`line event → its row, lines 1–400 at 20/s (ms)    p50 ${f(r.first.event.p50)}  p99 ${f(r.first.event.p99)}  max ${f(r.first.event.max)}`);
  console.log(`line event → its row, lines 3,601–4,000 (ms)      p50 ${f(r.last.event.p50)}  p99 ${f(r.last.event.p99)}  max ${f(r.last.event.max)}  target p99 ≤ 100  ${ok(r.last.event.p99 <= 100)}`);
  console.log(`service → row (core included), lines 1–400 (ms)   p50 ${f(r.first.p50)}  p99 ${f(r.first.p99)}  max ${f(r.first.max)}  missing ${r.first.missing}`);
  console.log(`service → row (core included), 3,601–4,000 (ms)   p50 ${f(r.last.p50)}  p99 ${f(r.last.p99)}  max ${f(r.last.max)}  missing ${r.last.missing}`);
  console.log(`longest frame while lines arrive (ms)             at 400 ${f(r.frameFirst)}  at 4,000 ${f(r.frameLast)}  target ≤ 50  ${ok(r.frameLast <= 50)}`);
  console.log(`JS heap after a collection (MB)                   at 400 ${f(r.heap400, 2)}  at 4,000 ${f(r.heap4000, 2)}  ratio ${f(r.heap4000 / r.heap400, 2)}  target ≤ 1.5  ${ok(r.heap4000 / r.heap400 <= 1.5)}`);
  console.log(`renderer private memory (MB)                      at 400 ${f(r.private400)}  at 4,000 ${f(r.private4000)}`);
  console.log(`transcript rows in the page at 4,000 lines        ${r.rows}; the last line visible: ${r.lastVisible}`);
  console.log(`CPU, listening to a tone, no lines, shown         ${cpu(r.quietShown)}`);
  console.log(`CPU, listening to a tone, no lines, hidden        ${cpu(r.quietHidden)}`);
  console.log(`CPU, lines 1–400 at 20/s                          ${cpu(r.cpuFirst)}`);
  console.log(`CPU, lines 3,601–4,000 at 20/s                    ${cpu(r.cpuLast)}`);
}

console.log(`load average ${loadavg().map((x) => x.toFixed(1)).join(" ")}`);
if (beforeDir) report(await run(`before (page from ${beforeDir})`, beforeDir));
report(await run("this build", null));
console.log(`load average ${loadavg().map((x) => x.toFixed(1)).join(" ")}`);
