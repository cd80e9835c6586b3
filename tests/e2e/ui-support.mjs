// Helpers for the web UI's browser tests: pages opened per window label, core events injected
// through the proof bridge, skips, and screenshots of the open pages when a check fails.

import { mkdirSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

export class Skip extends Error {}

/** A suite's command line, `NAME.e2e.mjs BRIDGE_EXECUTABLE [ARTIFACTS_DIR]`: the executable (the
 *  usage line and exit 2 without it) and the artifacts folder, by default next to the build's. */
export function suiteArguments(name) {
  const executable = process.argv[2];
  if (!executable) {
    console.error(`usage: ${name}.e2e.mjs BRIDGE_EXECUTABLE [ARTIFACTS_DIR]`);
    process.exit(2);
  }
  const artifacts = resolve(process.argv[3] ?? join(dirname(executable), "..", "..", "e2e-artifacts"));
  return { executable, artifacts };
}

/** Opens the app's page as the window with this label and waits until its script has run. */
export async function openWindow(context, baseUrl, label, extraQuery = "") {
  const page = await context.newPage();
  await page.goto(`${baseUrl}/?window=${encodeURIComponent(label)}${extraQuery}`);
  await page.waitForFunction(() => window.__tolvarinUi && document.body.dataset.window, null, { timeout: 60000 });
  return page;
}

/** Sends an event from the core's side (the proof bridge's `proof_emit`), to one window label or to all. */
export async function injectEvent(baseUrl, event, payload, target = "") {
  const response = await fetch(`${baseUrl}/ipc/proof_emit`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Tolvarin-Window": "overlay" },
    body: JSON.stringify({ event, payload, target }),
  });
  if (response.status !== 200) throw new Error(`proof_emit answered ${response.status}: ${await response.text()}`);
}

/** Calls a command from outside any page; resolves with {status, body}. */
/** Sends the dashboard page to a route the way another window does (the `dashboard:navigate` event
 *  over the event socket), again until it has gone: the page subscribes shortly after it draws. */
export async function navigateDashboard(page, baseUrl, route, timeout = 60000) {
  const end = Date.now() + timeout;
  while (new URL(page.url()).pathname !== route) {
    if (Date.now() > end) throw new Error(`the dashboard did not go to ${route}`);
    await injectEvent(baseUrl, "dashboard:navigate", route, "dashboard");
    await page.waitForFunction((r) => location.pathname === r, route, { timeout: 500 }).catch(() => {});
  }
}

export async function command(baseUrl, name, args = {}) {
  const response = await fetch(`${baseUrl}/ipc/${encodeURIComponent(name)}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Tolvarin-Window": "dashboard" },
    body: JSON.stringify(args),
  });
  const text = await response.text();
  let body = text;
  try {
    body = JSON.parse(text);
  } catch {
    // a plain-text answer stays text
  }
  return { status: response.status, body };
}

/** Calls a command that must succeed; resolves with its answer, throws with the status otherwise. */
export async function commandOk(baseUrl, name, args = {}) {
  const { status, body } = await command(baseUrl, name, args);
  if (status !== 200) throw new Error(`${name} answered ${status}: ${JSON.stringify(body)}`);
  return body;
}

/** Requests a page sends to one command, as parsed bodies, collected from now on. */
export function watchCommand(page, name) {
  const seen = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === `/ipc/${name}`) seen.push(JSON.parse(r.postData() ?? "null"));
  });
  return seen;
}

/** Stops a page's installed clock a second past the page's own time: from here on its time moves
 *  only when a check moves it. The clock runs until then, and a busy machine can carry it past the
 *  second asked for: ask again from its new time. */
export async function pauseClock(page) {
  for (;;) {
    const at = (await page.evaluate(() => Date.now())) + 1000;
    try {
      await page.clock.pauseAt(at);
      return;
    } catch (e) {
      if (!/to the past/.test(String(e))) throw e;
    }
  }
}

/** Polls until the (possibly async) check holds: for effects seen outside the page, such as the
 *  requests it sends or what the core did with them. */
export async function until(what, check, timeout = 60000) {
  const end = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

/** Runs named checks in order. Each gets `open(label)`; pages it opens are screenshotted into
 *  `artifacts` when the check fails, and closed afterwards. Prints each result and the summary. */
export async function runUiChecks(suite, checks, { context, baseUrl, artifacts }) {
  let passed = 0;
  let failed = 0;
  let skipped = 0;
  for (const [name, check] of checks) {
    const pages = [];
    const open = async (label, extraQuery) => {
      const page = await openWindow(context, baseUrl, label, extraQuery);
      pages.push([label, page]);
      return page;
    };
    try {
      await check({ open });
      passed += 1;
      console.log(`  ok   ${name}`);
    } catch (e) {
      if (e instanceof Skip) {
        skipped += 1;
        console.log(`  skip ${name}: ${e.message}`);
      } else {
        failed += 1;
        console.log(`  FAIL ${name}\n       ${String(e?.stack ?? e).split("\n").join("\n       ")}`);
        mkdirSync(artifacts, { recursive: true });
        const slug = name.replace(/[^a-z0-9]+/gi, "-").toLowerCase();
        for (const [i, [label, page]] of pages.entries()) {
          const file = join(artifacts, `${suite}-${slug}-${i}-${label}.png`);
          await page.screenshot({ path: file, fullPage: true }).then(
            () => console.log(`       screenshot: ${file}`),
            () => {},
          );
        }
      }
    }
    for (const [, page] of pages) await page.close().catch(() => {});
  }
  console.log(`e2e ${suite}: ${passed} passed, ${failed} failed, ${skipped} skipped`);
  return failed;
}

export function expectEqual(actual, expected, what = "value") {
  const a = JSON.stringify(actual);
  const b = JSON.stringify(expected);
  if (a !== b) throw new Error(`${what}: expected ${b}, got ${a}`);
}

/** The sqlite3 tool holding the database's write lock, as another program would, until `release()`. */
export async function holdWriteLock(file) {
  const tool = spawn("sqlite3", [file], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: tool.stdout });
  const told = (word) => new Promise((resolve) => lines.on("line", (line) => line === word && resolve()));
  const locked = told("locked");
  tool.stdin.write(".timeout 10000\nBEGIN IMMEDIATE;\nSELECT 'locked';\n");
  await locked;
  return {
    async release() {
      const done = told("released");
      tool.stdin.write("ROLLBACK;\nSELECT 'released';\n");
      await done;
      tool.stdin.end();
    },
    kill: () => tool.kill(),
  };
}

const TRANSLATIONS = JSON.parse(readFileSync(new URL("../../ui/src/i18n/messages.json", import.meta.url), "utf8"));

/** The reader's text of an English key; throws when the table has none, or (unless `same` says the
 *  language writes it as English does) one left in English, so an untranslated text fails. */
export function said(language, key, values = {}, { same = false } = {}) {
  const text = TRANSLATIONS[language][key];
  if (text === undefined || (text === key && !same)) throw new Error(`no ${language} text for ${key}`);
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in values ? String(values[name]) : whole));
}

/** The dashboard's window opened at `route`, once `ready` (a selector) is on it. */
export async function dashboardAt(open, baseUrl, route, ready, timeout = 60000) {
  const page = await open("dashboard");
  await page.goto(`${baseUrl}${route}?window=dashboard`);
  await page.locator(ready).first().waitFor({ timeout });
  return page;
}

/** The failure an action shows: its sentence, and Retry named in the reader's language. */
export async function failureSays(scope, language, testId, text, timeout = 60000) {
  const failure = scope.getByTestId(testId);
  await failure.waitFor({ timeout });
  expectEqual(await failure.getByTestId(`${testId}-text`).innerText(), text, `${testId} in ${language}`);
  expectEqual((await failure.getByTestId(`${testId}-retry`).innerText()).trim(), said(language, "Retry"), `${testId}: Retry`);
  return failure;
}
