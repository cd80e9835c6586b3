// The opacity drag of the Settings page, whole process through the bridge: 40 one-percent steps
// a pointer frame apart, every patch saved by the core and every window told. Per round: how
// long after the last step each window holds the last value and has finished its last reload,
// the value stored, and how long a sync command sent mid-drag (settings_get, on the core's main
// thread like the patches) waits for its answer. Targets: every window within 1 s, the command
// within 50 ms.
//   node bench/ui/settings-drag.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof [ROUNDS]

import { launchBrowser, startBridge } from "../../tests/e2e/harness.mjs";
import { commandOk, openWindow, until } from "../../tests/e2e/ui-support.mjs";

const executable = process.argv[2];
if (!executable) {
  console.error("usage: settings-drag.mjs BRIDGE_EXECUTABLE [ROUNDS]");
  process.exit(2);
}
const ROUNDS = Number(process.argv[3] ?? 5);
const STEPS = 40;
const STEP_MS = 16; // one pointer event per frame at 60 Hz
const MID_STEPS = [10, 20, 30]; // a sync command goes out after these steps
const QUIET_MS = 1500; // no reload this long after every window holds the value: the round is over
const WINDOW_TARGET_MS = 1000;
const COMMAND_TARGET_MS = 50;

const bridge = await startBridge(executable);
const browser = await launchBrowser();
const call = (name, args) => commandOk(bridge.url, name, args);

await call("settings_patch", { patch: { onboardingDone: true, appearance: { language: "en", opacity: 0.97 } } });
const dashboard = await openWindow(browser.context, bridge.url, "dashboard");
await dashboard.goto(`${bridge.url}/settings?window=dashboard`);
await dashboard.waitForSelector("[data-testid=row-opacity] input", { timeout: 60000 });
const overlay = await openWindow(browser.context, bridge.url, "overlay");
const windows = [
  ["dashboard", dashboard],
  ["overlay", overlay],
];

// Each window's settings reloads, as the time their answer arrived.
const reloads = new Map(windows.map(([label]) => [label, []]));
for (const [label, page] of windows) {
  page.on("response", (r) => r.url().endsWith("/ipc/settings_get") && reloads.get(label).push(Date.now()));
}

/** Sends one sync command from outside the browser and answers how long its answer took. */
async function syncCommandMs() {
  const start = performance.now();
  await call("settings_get");
  return performance.now() - start;
}

// How long each command of the settings page took, request sent to answer read, by name.
const commandMs = new Map();
dashboard.on("requestfinished", (r) => {
  const m = /\/ipc\/([^?]+)$/.exec(r.url());
  if (!m) return;
  const name = decodeURIComponent(m[1]);
  if (!commandMs.has(name)) commandMs.set(name, []);
  commandMs.get(name).push(r.timing().responseEnd);
});

const pending = [];
await dashboard.exposeFunction("__benchMidDrag", () => void pending.push(syncCommandMs()));

/** Runs in each window: the moment its store first holds `target`. */
const watchFor = (page, target) =>
  page.evaluate((value) => {
    window.__benchReached = null;
    const store = window.__tolvarinUi.settings;
    const check = (s) => {
      if (window.__benchReached === null && s.settings?.appearance.opacity === value) window.__benchReached = Date.now();
    };
    window.__benchUnwatch?.();
    window.__benchUnwatch = store.subscribe(check);
  }, target);

/** The drag itself, in the settings page: answers the time of the last step. */
const drag = (from, to) =>
  dashboard.evaluate(
    async ({ from, to, stepMs, mid }) => {
      const input = document.querySelector("[data-testid=row-opacity] input");
      const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
      const direction = Math.sign(to - from);
      let last = 0;
      for (let step = 1, value = from + direction; step <= Math.abs(to - from); step++, value += direction) {
        setValue.call(input, String(value));
        input.dispatchEvent(new Event("input", { bubbles: true }));
        last = Date.now();
        if (mid.includes(step)) window.__benchMidDrag();
        if (value !== to) await new Promise((r) => setTimeout(r, stepMs));
      }
      return last;
    },
    { from, to, stepMs: STEP_MS, mid: MID_STEPS },
  );

// The same command with nothing else going on: what the machine and build give at rest.
const idle = [];
for (let i = 0; i < 20; i++) idle.push(await syncCommandMs());

const rounds = [];
let from = 97;
for (let round = 0; round < ROUNDS; round++) {
  const to = from === 97 ? from - STEPS : from + STEPS;
  const target = to / 100;
  for (const [, page] of windows) await watchFor(page, target);
  for (const list of reloads.values()) list.length = 0;
  pending.length = 0;

  const lastStep = await drag(from, to);
  const reached = {};
  for (const [label, page] of windows) {
    await until(`${label} holding ${target}`, () => page.evaluate(() => window.__benchReached !== null));
    reached[label] = (await page.evaluate(() => window.__benchReached)) - lastStep;
  }
  // The round ends once no window has reloaded for a while.
  await until("quiet windows", () => [...reloads.values()].every((l) => l.length > 0 && Date.now() - l.at(-1) > QUIET_MS));
  const settled = Object.fromEntries([...reloads].map(([label, list]) => [label, list.at(-1) - lastStep]));
  const stored = (await call("settings_get")).appearance.opacity;
  const midDrag = await Promise.all(pending);
  rounds.push({ round, from, to, stored, target, reached, settled, reloads: Object.fromEntries([...reloads].map(([l, v]) => [l, v.length])), midDrag });
  from = to;
}

await browser.close();
await bridge.stop();

const fmt = (ms) => `${ms.toFixed(1)} ms`;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
console.log(`settings drag: ${ROUNDS} rounds of ${STEPS} steps, ${STEP_MS} ms apart, windows ${windows.map(([l]) => l).join(", ")}`);
for (const r of rounds) {
  console.log(
    `  round ${r.round} ${r.from}->${r.to}: stored ${r.stored}` +
      ` | holds last value after last step: ${windows.map(([l]) => `${l} ${fmt(r.reached[l])}`).join(", ")}` +
      ` | last reload done: ${windows.map(([l]) => `${l} ${fmt(r.settled[l])} (${r.reloads[l]} reloads)`).join(", ")}` +
      ` | mid-drag settings_get: ${r.midDrag.map(fmt).join(", ")}`,
  );
}
const settledAll = rounds.flatMap((r) => Object.values(r.settled));
const midAll = rounds.flatMap((r) => r.midDrag);
const storedOk = rounds.every((r) => r.stored === r.target);
console.log(`  last value stored in every round: ${storedOk ? "yes" : "NO"}`);
console.log(
  `  every window reloaded after the last step: median ${fmt(median(settledAll))}, max ${fmt(Math.max(...settledAll))} (target ${WINDOW_TARGET_MS} ms)`,
);
for (const [name, list] of commandMs) {
  if (list.length >= STEPS) console.log(`  settings page's ${name}: ${list.length} calls, median ${fmt(median(list))}, max ${fmt(Math.max(...list))}`);
}
console.log(
  `  mid-drag sync command: median ${fmt(median(midAll))}, max ${fmt(Math.max(...midAll))} (target ${COMMAND_TARGET_MS} ms);` +
    ` at rest: median ${fmt(median(idle))}, max ${fmt(Math.max(...idle))}`,
);
