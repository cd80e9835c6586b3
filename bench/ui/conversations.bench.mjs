// The conversations page and the meeting page, whole process: tolvarin-bridge-proof over seeded
// databases, Chromium through playwright-core. Prints each figure for the small and the large data
// side by side with their ratio, against the targets.
//   node bench/ui/conversations.bench.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof

import { launchBrowser, startBridge } from "../../tests/e2e/harness.mjs";
import { commandOk } from "../../tests/e2e/ui-support.mjs";

const executable = process.argv[2];
if (!executable) {
  console.error("usage: conversations.bench.mjs BRIDGE_EXECUTABLE");
  process.exit(2);
}
const RUNS = 5;
const DEADLINE = { timeout: 120000 };

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/** A bridge with onboarding done and `seed` run against it. */
async function seededBridge(seed) {
  const bridge = await startBridge(executable);
  const call = (name, args) => commandOk(bridge.url, name, args);
  await call("settings_patch", { patch: { onboardingDone: true } });
  await call("proof_permissions", { microphone: "granted", screenRecording: "granted", accessibility: "granted" });
  const seeded = await seed(call);
  return { bridge, seeded };
}

/** The dashboard loaded once, on a page of its own; the measured pages are then routed to inside
 *  it, as the sidebar and the overlay do, so the app's own start is not counted. */
async function dashboard(bridge) {
  const page = await context.newPage();
  await page.goto(`${bridge.url}/usage?window=dashboard`);
  await page.waitForFunction(() => window.__tolvarinUi && document.body.dataset.window === "dashboard", null, DEADLINE);
  return page;
}

/** Routes away to a page without `selector` and waits until it is gone. */
function leave(page, selector) {
  return page.evaluate(async (selector) => {
    history.pushState(null, "", "/usage");
    dispatchEvent(new PopStateEvent("popstate"));
    while (document.querySelector(selector)) await new Promise((r) => requestAnimationFrame(r));
  }, selector);
}

/** The page's main-thread task time so far, in ms (the renderer's main thread busy). */
async function taskMs(page) {
  const cdp = (sessions.get(page) ?? sessions.set(page, await page.context().newCDPSession(page)).get(page));
  await cdp.send("Performance.enable");
  const { metrics } = await cdp.send("Performance.getMetrics");
  return metrics.find((m) => m.name === "TaskDuration").value * 1000;
}
const sessions = new Map();

/** Wall and main-thread ms of `measure` (run in the page). */
async function timed(page, measure) {
  const before = await taskMs(page);
  const wall = await measure();
  return { wall, cpu: (await taskMs(page)) - before };
}

/** Milliseconds from routing to `route` until `selector` is in the page and a frame has been drawn. */
async function timeTo(page, route, selector) {
  await leave(page, selector);
  return timed(page, () =>
    page.evaluate(
      async ([route, selector]) => {
        const start = performance.now();
        history.pushState(null, "", route);
        dispatchEvent(new PopStateEvent("popstate"));
        await new Promise((resolve) => {
          const look = () => (document.querySelector(selector) ? resolve() : requestAnimationFrame(look));
          const observer = new MutationObserver(() => document.querySelector(selector) && (observer.disconnect(), resolve()));
          observer.observe(document, { childList: true, subtree: true, attributes: true });
          look();
        });
        await new Promise((r) => requestAnimationFrame(r));
        return performance.now() - start;
      },
      [route, selector],
    ),
  );
}

/** Scrolls the dashboard's content to its end a step per frame; the longest frame in ms. */
function scrollFrames(page) {
  return page.evaluate(async () => {
    const box = document.querySelector("[data-testid=dashboard-content]");
    const frames = [];
    let last = performance.now();
    for (let i = 0; i < 2000; i++) {
      box.scrollTop += 400;
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      frames.push(now - last);
      last = now;
      if (box.scrollTop + box.clientHeight >= box.scrollHeight - 2) {
        // rows drawn as the end comes near may extend the page: one more frame to see it
        await new Promise((r) => requestAnimationFrame(r));
        if (box.scrollTop + box.clientHeight >= box.scrollHeight - 2) break;
      }
    }
    return { max: Math.max(...frames), frames: frames.length };
  });
}

const med = (xs, key) => median(xs.map((x) => x[key]));

function report(name, small, large, limit, ratioLimit) {
  const ratio = large / small;
  const ok = (limit === null || large <= limit) && (ratioLimit === null || ratio <= ratioLimit);
  const target = [limit !== null ? `≤ ${limit} ms` : null, ratioLimit !== null ? `ratio ≤ ${ratioLimit}` : null].filter(Boolean).join(", ");
  console.log(`${name.padEnd(44)} ${small.toFixed(1).padStart(8)} ${large.toFixed(1).padStart(8)} ${ratio.toFixed(2).padStart(6)}  ${target}  ${ok ? "ok" : "OVER"}`);
}

/** Main-thread task time (the renderer's busy time) beside a wall figure. */
function reportCpu(name, small, large) {
  console.log(`${`  main-thread task time of ${name}`.padEnd(44)} ${small.toFixed(1).padStart(8)} ${large.toFixed(1).padStart(8)} ${(large / small).toFixed(2).padStart(6)}`);
}

const browser = await launchBrowser();
const { context } = browser;
console.log(`load average ${(await import("node:os")).loadavg().map((x) => x.toFixed(1)).join(" ")}`);
console.log(`${"figure".padEnd(44)} ${"small".padStart(8)} ${"large".padStart(8)} ${"ratio".padStart(6)}  target`);

// ---- conversations page: 1,000 vs 10,000 stored ----
const list = {};
for (const count of [1000, 10000]) {
  const { bridge } = await seededBridge((call) => call("proof_conversations_seed", { count, linesPerMeeting: 3 }));
  const page = await dashboard(bridge);
  const url = "/conversations";
  await timeTo(page, url, "[data-testid=conversation-row]"); // warm-up: caches and the database's pages
  const times = [];
  for (let i = 0; i < RUNS; i++) times.push(await timeTo(page, url, "[data-testid=conversation-row]"));
  const scroll = await scrollFrames(page);
  list[count] = { rows: med(times, "wall"), rowsCpu: med(times, "cpu"), frame: scroll.max };
  await page.close();
  await bridge.stop();
}
report("conversations: rows drawn (ms)", list[1000].rows, list[10000].rows, 300, 1.2);
reportCpu("rows drawn", list[1000].rowsCpu, list[10000].rowsCpu);
report("conversations: longest scroll frame (ms)", list[1000].frame, list[10000].frame, 50, null);

// ---- meeting page: 300 vs 3,000 lines over three hours ----
function meetingLines(n) {
  const step = Math.floor((3 * 3600 * 1000) / n);
  return Array.from({ length: n }, (_, i) => ({
    source: i % 3 ? "system" : "mic",
    text: `Line ${i}: we went through the plan for the release and the open questions about it`,
    offsetMs: i * step,
    cleanText: i % 2 ? `Line ${i}: we went through the plan for the release.` : null,
    fixes: i % 10 === 1 ? [{ from: "plant", to: "plan" }] : [],
    doubtful: i % 7 === 0 ? ["release"] : [],
    speakerN: i % 3 ? 1 + (i % 2) : null,
  }));
}
const notes = "# Release review\n\n" + Array.from({ length: 60 }, (_, i) => `- [ ] Task ${i}: check the numbers of the quarter`).join("\n");
const meeting = {};
for (const n of [300, 3000]) {
  const { bridge, seeded: id } = await seededBridge((call) =>
    call("proof_meeting_seed", { title: "Release review", lines: meetingLines(n), page: { status: "ready", contentMd: notes } }),
  );
  const page = await dashboard(bridge);
  const url = `/conversations/${id}`;
  await timeTo(page, url, "[data-notes-ready=true]");
  const open = [];
  const tab = [];
  for (let i = 0; i < RUNS; i++) {
    open.push(await timeTo(page, url, "[data-notes-ready=true]"));
    // The notes are editable before a long transcript has arrived: the tab is timed once its
    // lines are in (the count in its label), as switching tabs, not as loading.
    await page.waitForFunction((n) => document.querySelector("[data-tab=transcript]")?.textContent.includes(`(${n})`), n, DEADLINE);
    tab.push(
      await timed(page, () => page.evaluate(async () => {
        const start = performance.now();
        document.querySelector("[data-tab=transcript]").click();
        const visible = () => document.querySelector("[data-testid=transcript-line]")?.offsetParent;
        while (!visible()) await new Promise((r) => requestAnimationFrame(r));
        await new Promise((r) => requestAnimationFrame(r));
        return performance.now() - start;
      })),
    );
  }
  const scroll = await scrollFrames(page);
  meeting[n] = { open: med(open, "wall"), openCpu: med(open, "cpu"), tab: med(tab, "wall"), tabCpu: med(tab, "cpu"), frame: scroll.max };
  await page.close();
  await bridge.stop();
}
report("meeting: open to editable notes (ms)", meeting[300].open, meeting[3000].open, 500, 1.3);
reportCpu("open", meeting[300].openCpu, meeting[3000].openCpu);
report("meeting: Transcript tab to first rows (ms)", meeting[300].tab, meeting[3000].tab, 100, null);
reportCpu("Transcript tab", meeting[300].tabCpu, meeting[3000].tabCpu);
report("meeting: longest transcript scroll frame (ms)", meeting[300].frame, meeting[3000].frame, 50, null);

await browser.close();
