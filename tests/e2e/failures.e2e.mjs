// Every dashboard page when its data cannot be loaded, in Chromium against the bridge: a command
// answering the database's "locked", and the core gone (every call refused). A page shows what
// failed with Retry, never its empty state; a lost core is said once for the window, and the page
// loads by itself when the core is back. Also the meeting page while its data is on the way, and
// its failed notes in Russian.
//   node tests/e2e/failures.e2e.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof [ARTIFACTS_DIR]

import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { launchBrowser, startBridge } from "./harness.mjs";
import { commandOk, expectEqual, runUiChecks, suiteArguments, navigateDashboard } from "./ui-support.mjs";

const { executable, artifacts } = suiteArguments("failures");
const DEADLINE = { timeout: 60000 };
const LOCKED = { code: "db", message: "database is locked" };

const bridge = await startBridge(executable);
const browser = await launchBrowser();
const call = (name, args) => commandOk(bridge.url, name, args);

await call("settings_patch", { patch: { onboardingDone: true, appearance: { language: "en" } } });
await call("proof_permissions", { microphone: "granted", screenRecording: "granted", accessibility: "granted" });
await call("proof_conversations_seed", { count: 2 });
const CHAT = "00c0ffee-0000-4000-8000-000000000000";
const MEETING = "00c0ffee-0000-4000-8000-000000000001";
await call("proof_kb_seed", { id: "doc-1", name: "pricing.txt", text: "The plan includes SSO.", page: 1 });
await call("proof_dictation_seed", {
  rows: [{ id: "d1", raw: "hello", formatted: "Hello.", style: "clean", durationMs: 900, createdAt: Date.now() }],
});
const NOTED = await call("proof_meeting_seed", {
  title: "Budget review",
  createdAt: Date.now() - 3_600_000,
  lines: [{ source: "system", text: "we close the quarter", offsetMs: 0 }],
  page: { status: "ready", contentMd: "# Budget review\n\nWe agreed on the plan.", error: null, model: null, generatedAt: Date.now() },
  answers: ["An answer"],
});

// Each page: where it lives, the command its data comes from, what it shows when that fails, its
// empty state (never shown after a failure) and what it shows once loaded.
const PAGES = [
  { name: "library", route: "/library", command: "kb_list", failure: "library-failure", what: "The documents could not be loaded.", empty: "library-empty", loaded: "[data-testid=library-document]" },
  { name: "conversations", route: "/conversations", command: "conversations_list", failure: "list-error", what: "The conversations could not be loaded.", empty: "list-empty", loaded: "[data-testid=conversation-row]" },
  { name: "usage", route: "/usage", command: "usage_summary", failure: "usage-failure", what: "The usage could not be loaded.", loaded: "[data-testid=billed]" },
  { name: "check", route: "/check", command: "permissions_status", failure: "permission-failure", what: "Could not check what Tolvarin can use.", loaded: "[data-permission=microphone][data-state=granted]" },
  { name: "welcome", route: "/welcome", command: "permissions_status", failure: "permission-failure", what: "Could not check what Tolvarin can use.", loaded: "[data-permission=microphone][data-state=granted]" },
  { name: "chat", route: `/conversations/${CHAT}`, command: "conversation_messages", failure: "chat-failure", what: "The messages could not be loaded.", loaded: "[data-testid=chat-bubble]" },
  { name: "meeting", route: `/conversations/${MEETING}`, command: "transcript_lines", failure: "meeting-failure", what: "Part of this meeting could not be loaded.", loaded: "[data-tab=transcript]:has-text('Transcript (')" },
  { name: "prompts", route: "/prompts", command: "prompts_list", failure: "prompts-failure", what: "The prompts could not be loaded.", loaded: "[data-testid=prompt-card]" },
  { name: "shortcuts", route: "/shortcuts", command: "shortcuts_apply", failure: "shortcuts-failure", what: "Could not check which shortcuts are active.", loaded: "[data-testid=shortcuts-page]" },
  { name: "dictation", route: "/dictation", command: "dictation_history", failure: "dictation-failure", what: "The dictation history could not be loaded.", empty: "dictation-empty", loaded: "[data-testid=dictation-entry]" },
];

/** The dashboard loaded as usual on its home page: settings, language and events in place. */
async function dashboard(open, query = "") {
  const page = await open("dashboard", query);
  await page.locator("[data-testid=sidebar]").waitFor(DEADLINE);
  // Off the home page (the conversations), so going there loads it anew. Sent as the event the
  // checks navigate by: once it has moved the page, the page listens to it, and a check that cuts
  // the page off from the core cannot cut off its subscription too.
  await go(page, "/integrations");
  return page;
}

const go = (page, route) => navigateDashboard(page, bridge.url, route, DEADLINE.timeout);

async function noEmptyState(page, spec) {
  if (spec.empty) expectEqual(await page.getByTestId(spec.empty).count(), 0, `${spec.name}: empty state after a failure`);
  expectEqual(await page.locator("[data-testid=permission-state]").getByText(/^(Not found|Blocked)$/).count(), 0, `${spec.name}: a false permission state`);
}

const checks = [];
for (const spec of PAGES) {
  checks.push([
    `${spec.name}: ${spec.command} answering "database is locked" shows what failed with Retry, and Retry loads it`,
    async ({ open }) => {
      const page = await dashboard(open);
      const pattern = `${bridge.url}/ipc/${spec.command}`;
      await page.route(pattern, (route) =>
        route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify(LOCKED) }),
      );
      await go(page, spec.route);
      const failure = page.getByTestId(spec.failure);
      await failure.waitFor(DEADLINE);
      expectEqual(await failure.getByTestId("load-failure-what").innerText(), spec.what, "headline");
      expectEqual(
        await failure.getByTestId("load-failure-detail").innerText(),
        "Tolvarin could not read its database on this computer (database is locked).",
        "detail",
      );
      await noEmptyState(page, spec);
      // A database answer is not a lost core.
      expectEqual(await page.getByTestId("connection-banner").count(), 0, "connection banner");
      await page.unroute(pattern);
      await failure.getByTestId("load-retry").click();
      await failure.waitFor({ state: "detached", ...DEADLINE });
      await page.locator(spec.loaded).first().waitFor(DEADLINE);
    },
  ]);
  checks.push([
    `${spec.name}: with the core gone the window says so once, the page shows no empty state, and it loads by itself when the core is back`,
    async ({ open }) => {
      const page = await dashboard(open);
      const refuse = (route) => route.abort("connectionrefused");
      await page.route(`${bridge.url}/ipc/**`, refuse);
      await go(page, spec.route);
      await page.getByTestId("connection-banner").waitFor(DEADLINE);
      // A page's failure (an opened conversation fails on finding its kind, before its own data).
      const details = page.getByTestId("load-failure-detail");
      await details.first().waitFor(DEADLINE);
      expectEqual(await page.getByTestId("connection-banner").count(), 1, "said once");
      for (const text of await details.allInnerTexts()) {
        expectEqual(text, "It loads again by itself when the core is back.", "detail");
      }
      await noEmptyState(page, spec);
      await page.unroute(`${bridge.url}/ipc/**`, refuse);
      // No click: the window's probe finds the core and the failed load runs again.
      await page.getByTestId("connection-banner").waitFor({ state: "detached", ...DEADLINE });
      await page.locator(spec.loaded).first().waitFor(DEADLINE);
      await details.first().waitFor({ state: "detached", ...DEADLINE });
    },
  ]);
}

checks.push(
  [
    "conversations: a failed search keeps the rows already shown under the failure",
    async ({ open }) => {
      const page = await dashboard(open);
      await go(page, "/conversations");
      await page.getByTestId("conversation-row").first().waitFor(DEADLINE);
      const before = await page.getByTestId("conversation-row").count();
      await page.route(`${bridge.url}/ipc/conversations_list`, (route) =>
        route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify(LOCKED) }),
      );
      await page.getByTestId("conversation-search").fill("nothing like this");
      await page.getByTestId("list-error").waitFor(DEADLINE);
      expectEqual(await page.getByTestId("conversation-row").count(), before, "rows kept");
      expectEqual(await page.getByTestId("list-empty").count(), 0, "no empty state");
    },
  ],
  [
    "meeting: while its data is on the way the page shows loading, not 0 lines, Answers (0) or Write notes",
    async ({ open }) => {
      const page = await dashboard(open);
      const held = [];
      const hold = (route) => held.push(route);
      for (const name of ["meeting_page_get", "transcript_lines", "conversation_messages"]) {
        await page.route(`${bridge.url}/ipc/${name}`, hold);
      }
      await go(page, `/conversations/${NOTED}`);
      await page.getByTestId("notes-loading").waitFor(DEADLINE);
      expectEqual(await page.getByTestId("meeting-meta").innerText(), "Loading…", "meta line");
      expectEqual(await page.locator("[data-tab=answers]").innerText(), "Answers", "answers tab");
      expectEqual(await page.locator("[data-tab=transcript]").innerText(), "Transcript", "transcript tab");
      expectEqual(await page.getByRole("button", { name: "Write notes" }).count(), 0, "no Write notes");
      for (const route of held.splice(0)) await route.continue();
      for (const name of ["meeting_page_get", "transcript_lines", "conversation_messages"]) {
        await page.unroute(`${bridge.url}/ipc/${name}`, hold);
      }
      for (const route of held.splice(0)) await route.continue();
      await page.locator("[data-tab=answers]", { hasText: "Answers (1)" }).waitFor(DEADLINE);
      await page.locator("[data-tab=transcript]", { hasText: "Transcript (1)" }).waitFor(DEADLINE);
      await page.getByTestId("notes-loading").waitFor({ state: "detached", ...DEADLINE });
      expectEqual(await page.getByRole("button", { name: "Write notes" }).count(), 0, "a meeting with notes");
    },
  ],
  [
    "meeting: notes that failed on the provider's host say in Russian what to check, with the way to AI providers",
    async ({ open }) => {
      const failed = await call("proof_meeting_seed", {
        title: "Созвон",
        lines: [{ source: "system", text: "привет", offsetMs: 0 }],
        page: { status: "failed", contentMd: "", error: "request failed: Could not resolve host: llm.example.invalid", model: null, generatedAt: null },
      });
      await call("settings_patch", { patch: { appearance: { language: "ru" } } });
      try {
        const page = await dashboard(open);
        await go(page, `/conversations/${failed}`);
        const hint = page.getByTestId("notes-failure-hint");
        await hint.waitFor(DEADLINE);
        const text = await hint.innerText();
        if (!text.startsWith("Не удалось написать заметки.") || !text.includes("llm.example.invalid")) {
          throw new Error(`hint: ${text}`);
        }
        if (/could not be found|Check the address/.test(text)) throw new Error(`English in the hint: ${text}`);
        await page.getByTestId("notes-providers").click();
        await page.waitForFunction(() => location.pathname === "/providers", null, DEADLINE);
      } finally {
        await call("settings_patch", { patch: { appearance: { language: "en" } } });
      }
    },
  ],
);

/** A bridge of its own on a fixed port and HOME, so it can stop and start again as the same core. */
function ownBridge(home, port) {
  const child = spawn(executable, ["--port", String(port)], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, "data"), XDG_CONFIG_HOME: join(home, "config") },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const first = new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", resolve);
    child.once("exit", (code) => reject(new Error(`bridge exited with ${code} before listening`)));
  });
  return {
    url: first.then((line) => /^listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line)?.[1] ?? Promise.reject(new Error(line))),
    stop() {
      // Stopping one that already stopped (a check that failed between a stop and a start) ends at once.
      if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
      const exited = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      return exited;
    },
  };
}

checks.push([
  "the core really stopped and started again: the window says so once, and the page loads by itself",
  async () => {
    const home = mkdtempSync(join(tmpdir(), "tolvarin-e2e-restart-"));
    let core = ownBridge(home, 0);
    let page;
    try {
      const url = await core.url;
      const port = Number(new URL(url).port);
      const ok = (name, args) => commandOk(url, name, args);
      await ok("settings_patch", { patch: { onboardingDone: true, appearance: { language: "en" } } });
      await ok("proof_conversations_seed", { count: 1 });
      page = await browser.context.newPage();
      await page.goto(`${url}/library?window=dashboard`);
      await page.getByTestId("library-empty").waitFor(DEADLINE);

      await core.stop();
      // The user goes to the conversations while no core answers.
      await page.locator("[data-route='/conversations']").click();
      await page.getByTestId("list-error").waitFor(DEADLINE);
      await page.getByTestId("connection-banner").waitFor(DEADLINE);
      expectEqual(await page.getByTestId("connection-banner").count(), 1, "said once");
      expectEqual(await page.getByTestId("list-empty").count(), 0, "empty state");

      core = ownBridge(home, port);
      await core.url;
      await page.getByTestId("connection-banner").waitFor({ state: "detached", ...DEADLINE });
      await page.getByTestId("conversation-row").waitFor(DEADLINE);
      expectEqual(await page.getByTestId("list-error").count(), 0, "failure gone");
    } finally {
      await page?.close().catch(() => {});
      await core.stop();
      rmSync(home, { recursive: true, force: true });
    }
  },
]);

checks.push([
  "the overlay: a core that stopped is said once on the card, and it recovers by itself when the core is back",
  async () => {
    const home = mkdtempSync(join(tmpdir(), "tolvarin-e2e-overlay-restart-"));
    let core = ownBridge(home, 0);
    let page;
    try {
      const url = await core.url;
      const port = Number(new URL(url).port);
      await commandOk(url, "settings_patch", { patch: { onboardingDone: true, appearance: { language: "en" } } });
      page = await browser.context.newPage();
      await page.goto(`${url}/?window=overlay`);
      await page.getByRole("tab", { name: "Ask" }).click();
      await page.getByTestId("composer").waitFor(DEADLINE);
      expectEqual(await page.getByTestId("connection-banner").count(), 0, "banner while the core answers");

      await core.stop();
      // Two actions that need the core while it is away: one banner, no notice repeating it.
      for (let i = 0; i < 2; i += 1) {
        await page.getByRole("button", { name: "Screenshot" }).click();
        await page.getByTestId("connection-banner").waitFor(DEADLINE);
        // The capture has ended (its button is enabled again) and said what it had to say.
        await page.waitForFunction(() => document.querySelector("button[aria-label=Screenshot]")?.disabled === false, null, DEADLINE);
      }
      expectEqual(await page.getByTestId("connection-banner").count(), 1, "said once");
      expectEqual(await page.getByTestId("notice").count(), 0, "no notice besides the banner");
      expectEqual(
        await page.getByTestId("connection-banner").locator("p").innerText(),
        "Tolvarin's core is not answering. Pages load again by themselves when it is back; if it stays away, start Tolvarin again.",
        "banner text",
      );

      core = ownBridge(home, port);
      await core.url;
      // No click: the window's probe finds the core.
      await page.getByTestId("connection-banner").waitFor({ state: "detached", ...DEADLINE });
      await page.getByRole("button", { name: "Screenshot" }).click();
      await page.locator("[data-testid=attachments] span.truncate", { hasText: "Screenshot" }).waitFor(DEADLINE);
    } finally {
      await page?.close().catch(() => {});
      await core.stop();
      rmSync(home, { recursive: true, force: true });
    }
  },
]);

const failures = await runUiChecks("failures", checks, { context: browser.context, baseUrl: bridge.url, artifacts });
await browser.close();
await bridge.stop();
process.exit(failures ? 1 : 0);
