// The overlay's Listen tab over a long meeting, in Chromium against tolvarin-bridge-proof: the events
// of a two-hour listening session (status, levels, partials of both sides, committed lines, doubts,
// a reconnect notice now and then) sent through the bridge's event socket as the core sends them,
// faster than real time. Figures, at every 10 minutes of meeting time:
//   - the page's JS heap after a collection: target flat within 4 MB from 10 minutes to 2 hours;
//   - the page's DOM nodes and the renderer's anonymous memory (reported).
// With --snapshots the heap is written at 10 minutes and at the end and the kinds of object that
// grew most between them are listed.
//   scripts/with-services.sh node bench/ui/listen-memory.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof [--minutes 120] [--snapshots] [--page UI_DIST_DIR]

import { readFileSync, readdirSync } from "node:fs";
import { extname, join, normalize } from "node:path";
import { launchBrowser, startBridge } from "../../tests/e2e/harness.mjs";
import { commandOk } from "../../tests/e2e/ui-support.mjs";
import { listeningStatus, meetingSecond } from "./listen-session.mjs";

const args = process.argv.slice(2);
const option = (name) => (args.includes(name) ? args[args.indexOf(name) + 1] : null);
const executable = args.find((a, i) => !a.startsWith("--") && !["--minutes", "--page"].includes(args[i - 1]));
if (!executable) {
  console.error("usage: listen-memory.mjs BRIDGE_EXECUTABLE [--minutes N] [--snapshots] [--page UI_DIST_DIR]");
  process.exit(2);
}
const MINUTES = Number(option("--minutes") ?? 120);
const SNAPSHOTS = args.includes("--snapshots");
const PAGE_DIR = option("--page");
const DEADLINE = { timeout: 120000 };

let CONVERSATION = null; // a listening conversation made in the bridge at the start
const eventsOf = (sec) => meetingSecond(sec, CONVERSATION);
const statusEvent = (sec) => listeningStatus(sec, CONVERSATION);

// ---- processes

function rssAnonMb(pid) {
  try {
    return Number(/^RssAnon:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024;
  } catch {
    return NaN;
  }
}
function cmdline(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " ");
  } catch {
    return "";
  }
}
/** The renderers of the browser whose profile is `profile`. */
function renderers(profile) {
  return readdirSync("/proc")
    .filter((d) => /^\d+$/.test(d))
    .filter((pid) => {
      const line = cmdline(pid);
      return line.includes("--type=renderer") && line.includes(profile);
    });
}

// ---- heap snapshots

async function snapshot(cdp) {
  const chunks = [];
  const take = (e) => chunks.push(e.chunk);
  cdp.on("HeapProfiler.addHeapSnapshotChunk", take);
  await cdp.send("HeapProfiler.collectGarbage");
  await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false });
  cdp.off("HeapProfiler.addHeapSnapshotChunk", take);
  return summarize(JSON.parse(chunks.join("")));
}

/** Count and self size per kind of object ("type:name"). */
function summarize(heap) {
  const { node_fields: fields, node_types: types } = heap.snapshot.meta;
  const width = fields.length;
  const typeAt = fields.indexOf("type");
  const nameAt = fields.indexOf("name");
  const sizeAt = fields.indexOf("self_size");
  const typeNames = types[0];
  const kinds = new Map();
  for (let i = 0; i < heap.nodes.length; i += width) {
    const type = typeNames[heap.nodes[i + typeAt]];
    let name = type === "object" || type === "closure" || type === "native" ? heap.strings[heap.nodes[i + nameAt]] : "";
    if (name.length > 60) name = `${name.slice(0, 57)}…`;
    const key = `${type}:${name}`;
    const kind = kinds.get(key) ?? { count: 0, size: 0 };
    kind.count += 1;
    kind.size += heap.nodes[i + sizeAt];
    kinds.set(key, kind);
  }
  return kinds;
}

function growth(before, after, top = 20) {
  const rows = [];
  for (const [key, a] of after) {
    const b = before.get(key) ?? { count: 0, size: 0 };
    rows.push({ key, count: a.count - b.count, size: a.size - b.size });
  }
  return rows.sort((x, y) => y.size - x.size).slice(0, top);
}

// ---- the page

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

const bridge = await startBridge(executable);
const browser = await launchBrowser({ args: ["--disable-features=LocalNetworkAccessChecks"] });
let failed = false;
try {
  if (PAGE_DIR) await servePageFrom(browser.context, bridge.url, PAGE_DIR);
  await commandOk(bridge.url, "settings_patch", {
    patch: { onboardingDone: true, listen: { autoResponses: "transcriptionOnly", autoSummary: false, recordAudio: false } },
  });
  CONVERSATION = await commandOk(bridge.url, "proof_transcript_seed", { title: "Meeting", lines: [] });
  const page = await browser.context.newPage();
  await page.goto(`${bridge.url}/?window=overlay`);
  await page.waitForSelector("[data-testid=overlay-root]", DEADLINE);
  await page.getByRole("tab", { name: "Listen" }).click();
  await page.waitForSelector("[data-testid=listen-controls]", DEADLINE);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const metric = async (name) => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === name).value;
  const heapMb = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    return (await cdp.send("Runtime.getHeapUsage")).usedSize / 1048576;
  };
  const renderer = () => renderers(browser.profile).reduce((sum, pid) => sum + rssAnonMb(pid), 0);

  // The events go out one second of meeting time per request, in order, through the bridge's
  // event socket to the page.
  await page.evaluate(() => {
    window.__seconds = 0;
    window.__tolvarinUi.subscribe("bench:second", (sec) => {
      window.__seconds = sec;
    });
  });
  const emitSecond = async (sec) => {
    const events = [...(sec === 0 ? [statusEvent(0)] : []), ...eventsOf(sec)];
    // Within a second the order does not matter to what the page keeps.
    await Promise.all(events.map((payload) => commandOk(bridge.url, "proof_emit", { event: "listen:event", payload, target: "overlay" })));
    await commandOk(bridge.url, "proof_emit", { event: "bench:second", payload: sec + 1, target: "overlay" });
  };
  const rows = [];
  let base = null;
  const started = Date.now();
  for (let sec = 0; sec < MINUTES * 60; sec += 1) {
    await emitSecond(sec);
    if ((sec + 1) % 600 !== 0) continue;
    await page.waitForFunction((n) => window.__seconds >= n, sec + 1, DEADLINE);
    const minute = (sec + 1) / 60;
    const row = { minute, heap: await heapMb(), nodes: await metric("Nodes"), renderer: renderer(), wall: (Date.now() - started) / 1000 };
    rows.push(row);
    console.log(`${String(minute).padStart(4)} min  heap ${row.heap.toFixed(2)} MB  DOM nodes ${row.nodes}  renderer anon ${row.renderer.toFixed(1)} MB  (${row.wall.toFixed(0)} s)`);
    if (minute === 10 && SNAPSHOTS) base = await snapshot(cdp);
  }
  const after10 = rows.filter((r) => r.minute >= 10);
  const spread = Math.max(...after10.map((r) => r.heap)) - Math.min(...after10.map((r) => r.heap));
  const held = await page.evaluate(() => document.querySelectorAll("[data-line]").length);
  console.log(`transcript rows in the page at the end: ${held}`);
  console.log(
    `JS heap from 10 to ${MINUTES} min: ${after10[0].heap.toFixed(2)} → ${after10.at(-1).heap.toFixed(2)} MB, spread ${spread.toFixed(2)} MB  target ≤ 4  ${spread <= 4 ? "met" : "NOT MET"}`,
  );
  console.log(`renderer anonymous memory from 10 to ${MINUTES} min: ${after10[0].renderer.toFixed(1)} → ${after10.at(-1).renderer.toFixed(1)} MB (reported)`);
  if (SNAPSHOTS && base) {
    const end = await snapshot(cdp);
    console.log("kinds of object that grew most from 10 minutes to the end (self size, count):");
    for (const row of growth(base, end)) console.log(`  ${(row.size / 1024).toFixed(1).padStart(9)} KB ${String(row.count).padStart(8)}  ${row.key}`);
  }
  failed = spread > 4;
} finally {
  await browser.close();
  await bridge.stop();
}
process.exit(failed ? 1 : 0);
