// Failures a Russian or Spanish reader meets halfway through an action, in Chromium against the
// bridge: with a folder where settings.json should be, Notion's Disconnect changes nothing and a
// Speech switch stores nothing, each saying why in the reader's language with the file only as a
// detail, and Retry does it once the folder is gone; with another program holding the database's
// write lock, a prompt's and a dictation's delete say why with Retry and keep what they could not
// delete, and Retry deletes it once the lock is let go.
//   node tests/e2e/half-states.e2e.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof [ARTIFACTS_DIR]

import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser, startBridge } from "./harness.mjs";
import { startNotionFake } from "./integrations-fakes.mjs";
import {
  Skip,
  command,
  commandOk,
  dashboardAt as openDashboard,
  expectEqual,
  failureSays as failureShown,
  holdWriteLock,
  runUiChecks,
  said,
  suiteArguments,
  until,
} from "./ui-support.mjs";

const { executable, artifacts } = suiteArguments("half-states");
const DEADLINE = { timeout: 60000 };
const LOCKED = "Another program is using Tolvarin's database. Close it (or the other copy of Tolvarin), then try again.";
const FOLDER = "Tolvarin's settings cannot be saved: a folder has the settings file's name. Move it aside, then try again.";
const ABOUT_FILE = "{detail} (file: {file})";
const TOKEN = "ntn_e2e_token";
const DATABASE = "0123abcd-4567-89ef-0123-456789abcdef";

const notion = await startNotionFake(TOKEN);
notion.databases[DATABASE] = { title: "Meetings", properties: { Name: { type: "title" } } };
const browser = await launchBrowser();
const { context } = browser;

function checksFor(language, bridge) {
  const call = (name, args) => commandOk(bridge.url, name, args);
  const data = join(bridge.home, "data", "com.wendrak.tolvarin");
  const database = join(data, "tolvarin.db");
  const settingsFile = join(data, "settings.json");
  // A folder where the settings file should be: every save is refused, even for root.
  const blockSettings = () => {
    rmSync(settingsFile, { recursive: true, force: true });
    mkdirSync(join(settingsFile, "inside"), { recursive: true });
  };
  const unblockSettings = () => rmSync(settingsFile, { recursive: true, force: true });
  const folderSays = () => said(language, ABOUT_FILE, { detail: said(language, FOLDER), file: settingsFile });

  async function requireCore() {
    const { status, body } = await command(bridge.url, "proof_notion_base", { base: notion.base });
    if (status !== 200) throw new Skip(`the bridge does not serve proof_notion_base (${JSON.stringify(body)})`);
    await call("settings_patch", { patch: { onboardingDone: true, appearance: { language } } });
    await call("proof_permissions", { microphone: "granted", screenRecording: "granted", accessibility: "granted" });
  }

  const dashboardAt = (open, route, ready) => openDashboard(open, bridge.url, route, ready);
  const failureSays = (scope, testId, text) => failureShown(scope, language, testId, text);

  return [
    [
      `${language}: a Disconnect whose settings cannot be saved leaves Notion connected and says why; Retry disconnects`,
      async ({ open }) => {
        await requireCore();
        await call("notion_connect", { token: TOKEN, database: DATABASE });
        const page = await dashboardAt(open, "/integrations", "[data-testid=notion-disconnect]");
        blockSettings();
        try {
          await page.getByTestId("notion-disconnect").click();
          await page.getByTestId("confirm-ok").click();
          const failure = await failureSays(page, "notion-error", folderSays());
          expectEqual(await call("secret_exists", { key: "notion:token" }), true, "the secret kept");
          expectEqual((await call("settings_get")).integrations.notion.enabled, true, "still connected");
          await page.getByTestId("notion-disconnect").waitFor(DEADLINE);
          unblockSettings();
          await failure.getByTestId("notion-error-retry").click();
        } finally {
          unblockSettings();
        }
        await page.getByLabel(said(language, "Database link")).waitFor(DEADLINE);
        expectEqual(await call("secret_exists", { key: "notion:token" }), false, "secret removed");
        expectEqual((await call("settings_get")).integrations.notion.enabled, false, "disconnected");
      },
    ],
    [
      `${language}: a Speech switch whose settings cannot be saved says why with the file as a detail; Retry saves it`,
      async ({ open }) => {
        await requireCore();
        await call("settings_patch", { patch: { stt: { diarize: false } } });
        const page = await dashboardAt(open, "/speech", "[data-testid=speech-page]");
        blockSettings();
        try {
          const control = page.locator("[data-testid=speech-diarize] [role=switch]");
          await control.click();
          const failure = await failureSays(page, "sources-save-error", folderSays());
          expectEqual(await control.getAttribute("aria-checked"), "false", "the stored value kept");
          unblockSettings();
          await failure.getByTestId("sources-save-error-retry").click();
          await failure.waitFor({ state: "detached", ...DEADLINE });
        } finally {
          unblockSettings();
        }
        expectEqual((await call("settings_get")).stt.diarize, true, "saved by Retry");
      },
    ],
    [
      `${language}: with the database held by another program, a prompt's and a dictation's delete say why with Retry`,
      async ({ open }) => {
        await requireCore();
        const prompt = await call("prompt_create", { input: { name: "Sales engineer", content: "Answer as one.", listenMode: false } });
        await call("proof_dictation_seed", {
          rows: [{ id: "kept", raw: "send it", formatted: "Send it.", style: "clean", durationMs: 1500, createdAt: Date.now() }],
        });
        const lock = await holdWriteLock(database);
        const locked = said(language, LOCKED);
        try {
          const page = await dashboardAt(open, "/prompts", "[data-testid=prompt-card]");
          await page.locator(`[data-testid=prompt-card][data-prompt-id="${prompt.id}"] [data-testid=prompt-open]`).click();
          await page.getByTestId("prompt-delete").click();
          await page.getByTestId("confirm-ok").click();
          const promptFailure = await failureSays(page, "prompt-delete-error", locked);

          const dictation = await dashboardAt(open, "/dictation", "[data-testid=dictation-entry]");
          const entry = dictation.locator("[data-testid=dictation-entry][data-id=kept]");
          await entry.getByTestId("dictation-delete").click();
          await dictation.getByTestId("confirm-ok").click();
          const dictationFailure = await failureSays(entry, "dictation-delete-error", locked);

          await lock.release();
          await promptFailure.getByTestId("prompt-delete-error-retry").click();
          await page.getByTestId("prompt-editor").waitFor({ state: "detached", ...DEADLINE });
          await dictationFailure.getByTestId("dictation-delete-error-retry").click();
          await entry.waitFor({ state: "detached", ...DEADLINE });
        } finally {
          lock.kill();
        }
        await until("the prompt deleted", async () => !(await call("prompts_list")).some((p) => p.id === prompt.id));
        expectEqual((await call("dictation_history", { limit: 10 })).length, 0, "the dictation deleted");
      },
    ],
  ];
}

let failures = 0;
for (const language of ["ru", "es"]) {
  const bridge = await startBridge(executable);
  try {
    failures += await runUiChecks(`half-states-${language}`, checksFor(language, bridge), { context, baseUrl: bridge.url, artifacts });
  } finally {
    await bridge.stop();
  }
}
await browser.close();
await notion.close();
process.exit(failures ? 1 : 0);
