// Every action that destroys the user's data asks first, in Chromium against the bridge: the
// question names what will be lost; Escape and Cancel destroy nothing and give focus back to the
// control that asked; Tab stays inside the question; only its confirm button sends the command.
// Also the meeting's question in Russian inside an 1100 px window.
//   node tests/e2e/confirmations.e2e.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof [ARTIFACTS_DIR]

import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, startBridge } from "./harness.mjs";
import { openAiProvider } from "./peers.mjs";
import { Skip, command, commandOk, expectEqual, runUiChecks, suiteArguments, until, watchCommand, navigateDashboard } from "./ui-support.mjs";

const { executable, artifacts } = suiteArguments("confirmations");
const DEADLINE = { timeout: 60000 };

const bridge = await startBridge(executable);
const browser = await launchBrowser();
const call = (name, args) => commandOk(bridge.url, name, args);

const scratch = mkdtempSync(join(tmpdir(), "tolvarin-e2e-confirm-"));
const recordingFile = join(scratch, "rec.m4a");
execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a", "aac", "-b:a", "32k", recordingFile]);

await call("settings_patch", { patch: { onboardingDone: true, appearance: { language: "en" } } });
await call("proof_permissions", { microphone: "granted", screenRecording: "granted", accessibility: "granted" });

const meeting = (title, recording = null) =>
  call("proof_meeting_seed", {
    title,
    lines: [{ source: "system", text: "we close the quarter", offsetMs: 0 }],
    page: { status: "ready", contentMd: `# ${title}\n\nNotes.`, error: null, model: null, generatedAt: Date.now() },
    answers: ["An answer"],
    recording,
  });

const go = (page, route) => navigateDashboard(page, bridge.url, route, DEADLINE.timeout);

const focusedTestId = (page) => page.evaluate(() => document.activeElement?.getAttribute("data-testid") ?? null);
const focusInDialog = (page) =>
  page.evaluate(() => !!document.activeElement?.closest("[data-testid=confirm-dialog]"));

// Each destroying action: what to seed, where it is, how to reach its control, the words its
// question must hold, and the command that destroys.
const ACTIONS = [
  {
    name: "one dictation",
    seed: () => call("proof_dictation_seed", { rows: [{ id: "d1", raw: "hello there", formatted: "Hello there.", style: "clean", durationMs: 900, createdAt: Date.now() }] }),
    route: "/dictation",
    opener: "[data-testid=dictation-entry][data-id=d1] [data-testid=dictation-delete]",
    names: "“Hello there.”",
    command: "dictation_delete",
  },
  {
    name: "the dictation history",
    seed: () => call("proof_dictation_seed", { rows: [{ id: "d2", raw: "again", formatted: "Again.", style: "clean", durationMs: 900, createdAt: Date.now() }] }),
    route: "/dictation",
    opener: "[data-testid=dictation-clear]",
    names: "Every dictation in the history",
    command: "dictation_clear",
  },
  {
    name: "a chat",
    seed: async () => {
      await call("proof_conversations_seed", { count: 1 });
      return { route: "/conversations/00c0ffee-0000-4000-8000-000000000000" };
    },
    opener: "[data-testid=chat-delete]",
    names: "all its messages",
    command: "conversation_delete",
  },
  {
    name: "a meeting's recording",
    seed: async () => ({ route: `/conversations/${await meeting("Recorded call", { file: recordingFile, durationMs: 60_000, uploadedAt: null })}` }),
    opener: "[data-testid=recording-delete]",
    names: "The meeting's audio (1 min)",
    command: "recording_delete",
  },
  {
    name: "a meeting",
    seed: async () => ({ route: `/conversations/${await meeting("Budget review")}` }),
    // The question names the meeting once its title has loaded; until then it says "Meeting".
    reach: (page) => page.locator("[data-testid=meeting-title]", { hasText: "Budget review" }).waitFor(DEADLINE),
    opener: "[data-testid=meeting-delete]",
    names: "“Budget review”",
    command: "conversation_delete",
  },
  {
    name: "a document",
    seed: () => call("proof_kb_seed", { id: "doc-1", name: "pricing.txt", text: "The plan includes SSO.", page: 1 }),
    route: "/library",
    opener: "[data-doc-id=doc-1] [data-testid=library-delete]",
    names: "“pricing.txt”",
    command: "kb_delete",
  },
  {
    name: "a prompt",
    seed: async () => {
      const created = await call("prompt_create", { input: { name: "Sales voice", content: "Be brief.", listenMode: false } });
      return { id: created.id };
    },
    route: "/prompts",
    reach: (page, seeded) => page.locator(`[data-prompt-id="${seeded.id}"] [data-testid=prompt-open]`).click(),
    opener: "[data-testid=prompt-delete]",
    names: "“Sales voice”",
    command: "prompt_delete",
  },
  {
    name: "a provider",
    seed: () => call("settings_patch", { patch: { ai: { providers: [openAiProvider({ id: "gone", name: "Office model", baseUrl: "http://127.0.0.1:9/v1" })] } } }),
    route: "/providers",
    opener: "[data-provider-id=gone] [data-testid=provider-remove]",
    names: "Remove Office model?",
    command: "secret_delete",
  },
  {
    name: "the stored speech key",
    seed: async () => {
      await call("settings_patch", { patch: { stt: { provider: "elevenlabs" } } });
      const stored = await command(bridge.url, "secret_set", { key: "stt:elevenlabs", value: "sk_e2e_key" });
      if (stored.status !== 200) throw new Skip(`no keyring here (${JSON.stringify(stored.body)})`);
    },
    route: "/speech",
    opener: "[data-testid=speech-key-remove]",
    names: "ElevenLabs key",
    command: "secret_delete",
  },
  {
    name: "a webhook",
    seed: () =>
      call("settings_patch", {
        patch: { integrations: { webhooks: [{ id: "hook-1", name: "Team feed", url: "http://127.0.0.1:9/hook", enabled: true, auto: false, includeTranscript: false }] } },
      }),
    route: "/integrations",
    opener: "[data-testid=webhook-delete]",
    names: "“Team feed” and its signing secret",
    command: "webhook_set_secret",
  },
  {
    name: "all conversations",
    seed: () => meeting("Kept until the end"),
    route: "/settings",
    opener: "[data-testid=delete-all]",
    names: "Every chat and meeting",
    command: "conversations_delete_all",
  },
];

const checks = ACTIONS.map((action) => [
  `${action.name}: the question names what is lost; Escape and Cancel keep it and give focus back; only confirming destroys`,
  async ({ open }) => {
    const seeded = (await action.seed()) ?? {};
    const page = await open("dashboard");
    await page.locator("[data-testid=sidebar]").waitFor(DEADLINE);
    await go(page, seeded.route ?? action.route);
    if (action.reach) await action.reach(page, seeded);
    const opener = page.locator(action.opener);
    await opener.waitFor(DEADLINE);
    const sent = watchCommand(page, action.command);
    const dialog = page.getByTestId("confirm-dialog");

    // By keyboard: Enter on the control asks, Cancel has the focus, Tab stays inside, Escape cancels.
    await opener.focus();
    const openerId = await focusedTestId(page);
    await page.keyboard.press("Enter");
    await dialog.waitFor(DEADLINE);
    const text = await dialog.innerText();
    if (!text.includes(action.names)) throw new Error(`the question does not name ${action.names}: ${JSON.stringify(text)}`);
    expectEqual(await focusedTestId(page), "confirm-cancel", "focus on open");
    for (let i = 0; i < 3; i += 1) {
      await page.keyboard.press("Tab");
      expectEqual(await focusInDialog(page), true, `focus inside after ${i + 1} Tab`);
    }
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", ...DEADLINE });
    await until("focus back on the opener", async () => (await focusedTestId(page)) === openerId);

    // Cancel by click.
    await opener.click();
    await page.getByTestId("confirm-cancel").click();
    await dialog.waitFor({ state: "detached", ...DEADLINE });
    expectEqual(sent.length, 0, "commands sent before confirming");

    // Confirm, then wait for the core's answer: the next check's seed must not land before what
    // this one destroys is gone.
    await opener.click();
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === `/ipc/${action.command}`, DEADLINE);
    await page.getByTestId("confirm-ok").click();
    await dialog.waitFor({ state: "detached", ...DEADLINE });
    await until(`${action.command} sent`, () => sent.length === 1);
    await answered;
  },
]);

checks.push([
  "the meeting's question in Russian fits an 1100 px window with both buttons visible",
  async ({ open }) => {
    const id = await meeting("Еженедельная планёрка отдела продаж и маркетинга");
    await call("settings_patch", { patch: { appearance: { language: "ru" } } });
    try {
      const page = await open("dashboard");
      await page.setViewportSize({ width: 1100, height: 700 });
      await page.locator("[data-testid=sidebar]").waitFor(DEADLINE);
      await go(page, `/conversations/${id}`);
      await page.getByTestId("meeting-delete").click();
      await page.getByTestId("confirm-dialog").waitFor(DEADLINE);
      for (const button of ["confirm-cancel", "confirm-ok"]) {
        const box = await page.getByTestId(button).boundingBox();
        if (!box || box.x < 0 || box.x + box.width > 1100) throw new Error(`${button} outside the window: ${JSON.stringify(box)}`);
      }
      expectEqual(await page.getByTestId("confirm-ok").innerText(), "Удалить встречу", "confirm label");
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      expectEqual(overflow, 0, "horizontal overflow");
    } finally {
      await call("settings_patch", { patch: { appearance: { language: "en" } } });
    }
  },
]);

const failures = await runUiChecks("confirmations", checks, { context: browser.context, baseUrl: bridge.url, artifacts });
await browser.close();
await bridge.stop();
rmSync(scratch, { recursive: true, force: true });
process.exit(failures ? 1 : 0);
