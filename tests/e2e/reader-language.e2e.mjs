// What a Russian or Spanish reader sees when an action fails, in Chromium against the bridge: with
// another program holding the database's write lock, deleting a chat, a library document, a meeting
// and a shared meeting, keeping a meeting local and stopping a share each say the core's sentence in
// the reader's language with Retry, and Retry does it once the lock is let go. Also Notion's
// Disconnect asking first and saying a failure, the Speech page's refused switches and sliders, a
// long prompt name at 820 and 1280 px, and sizes and short lengths written in the reader's language.
//   node tests/e2e/reader-language.e2e.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof [ARTIFACTS_DIR]

import { join } from "node:path";
import { launchBrowser, startBridge } from "./harness.mjs";
import { startNotionFake } from "./integrations-fakes.mjs";
import { startTolvarinServer } from "./tolvarin-server-fake.mjs";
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

const { executable, artifacts } = suiteArguments("reader-language");
const DEADLINE = { timeout: 60000 };
const LOCKED = "Another program is using Tolvarin's database. Close it (or the other copy of Tolvarin), then try again.";
const FULL = "The disk is full. Free some space, then try again.";
const KEPT = "The shared page could not be removed, so the meeting was kept. {detail}";
const TOKEN = "ntn_e2e_token";
const DATABASE = "0123abcd-4567-89ef-0123-456789abcdef";

const tolvarin = await startTolvarinServer();
const notion = await startNotionFake(TOKEN);
notion.databases[DATABASE] = { title: "Meetings", properties: { Name: { type: "title" } } };
const browser = await launchBrowser();
const { context } = browser;

/** The checks of one language, against a bridge of its own. */
function checksFor(language, bridge) {
  const call = (name, args) => commandOk(bridge.url, name, args);
  const database = join(bridge.home, "data", "com.wendrak.tolvarin", "tolvarin.db");

  async function requireCore() {
    const { status, body } = await command(bridge.url, "proof_notion_base", { base: notion.base });
    if (status !== 200) throw new Skip(`the bridge does not serve proof_notion_base (${JSON.stringify(body)})`);
    await call("settings_patch", {
      patch: { onboardingDone: true, appearance: { language }, server: { url: tolvarin.url, autoUpload: false } },
    });
    await call("proof_permissions", { microphone: "granted", screenRecording: "granted", accessibility: "granted" });
  }

  const dashboardAt = (open, route, ready) => openDashboard(open, bridge.url, route, ready);
  const failureSays = (scope, testId, text) => failureShown(scope, language, testId, text);

  const ids = async () => (await call("conversations_list", {})).map((c) => c.id);

  return [
    [
      `${language}: with the database held by another program, failed deletes, keep-local and stop-sharing say why with Retry`,
      async ({ open }) => {
        await requireCore();
        await call("proof_conversations_seed", { count: 1 });
        const chat = (await call("conversations_list", { kind: "ask" }))[0].id;
        await call("proof_kb_seed", { id: "doc-1", name: "pricing.txt", text: "The plan includes SSO.", page: 1 });
        const meeting = await call("proof_transcript_seed", { title: "Budget review", lines: ["we close the quarter"] });
        const shared = await call("proof_transcript_seed", { title: "Launch plan", lines: ["we launch on Monday"] });
        await call("share_publish", { conversationId: shared, access: "link", includeTranscript: false });
        await call("set_keep_local", { conversationId: meeting, keep: true });

        const page = await dashboardAt(open, `/conversations/${chat}`, "[data-testid=chat-view]");
        const lock = await holdWriteLock(database);
        try {
          const locked = said(language, LOCKED);
          await page.getByTestId("chat-delete").click();
          await page.getByTestId("confirm-ok").click();
          await failureSays(page, "chat-error", locked);

          await page.goto(`${bridge.url}/library?window=dashboard`);
          await page.getByTestId("library-delete").click();
          await page.getByTestId("confirm-ok").click();
          await failureSays(page, "library-action-error", locked);

          await page.goto(`${bridge.url}/conversations/${meeting}?window=dashboard`);
          await page.locator("[data-testid=sync-line][data-state=local] button").click();
          await failureSays(page, "sync-error", locked);
          await page.getByTestId("meeting-delete").click();
          await page.getByTestId("confirm-ok").click();
          await failureSays(page, "meeting-error", locked);

          await page.goto(`${bridge.url}/conversations/${shared}?window=dashboard`);
          await page.getByTestId("share-button").click();
          await page.locator("[data-testid=share-panel] [data-access=off]").click();
          await page.getByTestId("share-stop").click();
          await failureSays(page, "share-error", locked);
          await page.keyboard.press("Escape");
          // The page is kept because of the database: said whole in the reader's language, no engine text.
          await page.getByTestId("meeting-delete").click();
          await page.getByTestId("confirm-ok").click();
          const failure = await failureSays(page, "meeting-error", said(language, KEPT, { detail: locked }));

          await lock.release();
          await failure.getByTestId("meeting-error-retry").click();
          await page.getByTestId("conversations-page").waitFor(DEADLINE);
        } finally {
          lock.kill();
        }
        await until("the shared meeting deleted", async () => !(await ids()).includes(shared));
        expectEqual((await ids()).sort(), [chat, meeting].sort(), "kept by the failed deletes");
        expectEqual((await call("kb_list")).length, 1, "the document kept");
      },
    ],
    [
      `${language}: Notion's Disconnect asks first; Cancel keeps the link, and a failed disconnect says why with Retry`,
      async ({ open }) => {
        await requireCore();
        await call("notion_connect", { token: TOKEN, database: DATABASE });
        const page = await dashboardAt(open, "/integrations", "[data-testid=notion-disconnect]");
        await page.getByTestId("notion-disconnect").click();
        const dialog = page.getByTestId("confirm-dialog");
        await dialog.waitFor(DEADLINE);
        expectEqual(await dialog.getByRole("heading").innerText(), said(language, "Disconnect Notion?"), "question");
        await page.getByTestId("confirm-cancel").click();
        await dialog.waitFor({ state: "detached", ...DEADLINE });
        expectEqual((await call("settings_get")).integrations.notion.databaseId !== null, true, "still linked after Cancel");
        expectEqual(await call("secret_exists", { key: "notion:token" }), true, "secret kept after Cancel");

        const refuse = (route) =>
          route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ code: "io", message: FULL }) });
        await page.route("**/ipc/notion_disconnect", refuse);
        await page.getByTestId("notion-disconnect").click();
        expectEqual(await page.getByTestId("confirm-ok").innerText(), said(language, "Disconnect"), "the destroying button");
        await page.getByTestId("confirm-ok").click();
        const failure = await failureSays(page, "notion-error", said(language, FULL));
        await page.unroute("**/ipc/notion_disconnect", refuse);
        await failure.getByTestId("notion-error-retry").click();
        await page.getByLabel(said(language, "Database link")).waitFor(DEADLINE);
        expectEqual(await call("secret_exists", { key: "notion:token" }), false, "secret removed");
      },
    ],
    [
      `${language}: the Speech page says a refused switch or slider in its card and keeps the stored value; Retry saves it`,
      async ({ open }) => {
        await requireCore();
        await call("settings_patch", { patch: { stt: { captureSystem: true, diarize: false }, listen: { autoSummary: false, prepareAhead: false } } });
        const before = await call("settings_get");
        const page = await dashboardAt(open, "/speech", "[data-testid=speech-page]");
        const refuse = (route) =>
          route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ code: "io", message: FULL }) });
        await page.route("**/ipc/settings_patch", refuse);
        const refused = () => page.waitForResponse((r) => r.url().endsWith("/ipc/settings_patch"), DEADLINE);
        for (const [row, card] of [["speech-diarize", "sources-save-error"], ["speech-notes", "answers-save-error"], ["speech-prepare", "answers-save-error"]]) {
          const control = page.locator(`[data-testid=${row}] [role=switch]`);
          const answered = refused();
          await control.click();
          await answered;
          await failureSays(page, card, said(language, FULL));
          expectEqual(await control.getAttribute("aria-checked"), "false", `${row} keeps the stored value`);
        }
        const slider = page.getByTestId("speech-gap-slider");
        const answered = refused();
        await slider.focus();
        await page.keyboard.press("ArrowRight");
        await answered;
        await until("the slider back", async () => Number(await slider.inputValue()) === Math.round(before.listen.minIntervalSecs));
        await page.unroute("**/ipc/settings_patch", refuse);
        // The last refusal in the answers card was the slider's: Retry sends it again.
        const failure = await failureSays(page, "answers-save-error", said(language, FULL));
        await failure.getByTestId("answers-save-error-retry").click();
        await failure.waitFor({ state: "detached", ...DEADLINE });
        expectEqual((await call("settings_get")).listen.minIntervalSecs, Math.round(before.listen.minIntervalSecs) + 1, "the slider saved");
        expectEqual((await call("settings_get")).stt.diarize, false, "a refused switch stored nothing");
      },
    ],
    [
      `${language}: a prompt named with one 300-character word wraps inside the card at 820 and 1280 px, with the editor open too`,
      async ({ open }) => {
        await requireCore();
        const name = "Ж".repeat(300);
        await call("prompt_create", { input: { name, content: "x".repeat(400), listenMode: false } });
        const page = await dashboardAt(open, "/prompts", "[data-testid=prompt-card]");
        const card = page.locator("[data-testid=prompt-card]", { hasText: name.slice(0, 20) });
        const fits = () =>
          card.evaluate((el, word) => {
            const main = document.querySelector("[data-testid=dashboard-content]");
            const box = el.getBoundingClientRect();
            // The smallest element holding the name, whatever wraps it.
            const holder = [...el.querySelectorAll("*")].filter((e) => e.textContent.includes(word)).at(-1);
            const nameBox = holder.getBoundingClientRect();
            const buttons = [...el.querySelectorAll("button")].map((b) => b.getBoundingClientRect().left);
            return {
              mainOverflow: main.scrollWidth - main.clientWidth,
              nameInCard: nameBox.right <= box.right,
              nameBeforeButtons: buttons.every((left) => nameBox.right <= left),
            };
          }, name);
        const good = { mainOverflow: 0, nameInCard: true, nameBeforeButtons: true };
        for (const width of [820, 1280]) {
          await page.setViewportSize({ width, height: 900 });
          expectEqual(await fits(), good, `at ${width} px`);
          await card.getByTestId("prompt-open").click();
          await page.getByTestId("prompt-editor").waitFor(DEADLINE);
          expectEqual(await fits(), good, `at ${width} px with the editor open`);
          await page.getByTestId("prompt-cancel").click();
          await page.getByTestId("prompt-editor").waitFor({ state: "detached", ...DEADLINE });
        }
      },
    ],
    [
      `${language}: a document's size and a dictation's length are written the reader's way`,
      async ({ open }) => {
        await requireCore();
        await call("proof_kb_seed", { id: "doc-784", name: "notes.txt", text: "n".repeat(784), page: 1 });
        await call("proof_dictation_seed", {
          rows: [{ id: "quick", raw: "ok", formatted: "Ok.", style: "clean", durationMs: 40, createdAt: Date.now() }],
        });
        const library = await dashboardAt(open, "/library", "[data-testid=library-document]");
        const details = await library.locator("[data-testid=library-document][data-doc-id=doc-784] [data-testid=library-document-details]").innerText();
        const size = said(language, "{n} B", { n: 784 }, { same: language === "es" });
        if (!details.includes(size)) throw new Error(`size: expected ${size} in ${details}`);
        const dictation = await dashboardAt(open, "/dictation", "[data-testid=dictation-entry]");
        const meta = await dictation.locator("[data-testid=dictation-entry][data-id=quick] [data-testid=dictation-entry-meta]").innerText();
        const length = said(language, "<{s} s", { s: "0,1" }, { same: language === "es" });
        if (!meta.includes(` · ${length} · `)) throw new Error(`length: expected ${length} in ${meta}`);
      },
    ],
  ];
}

let failures = 0;
for (const language of ["ru", "es"]) {
  const bridge = await startBridge(executable);
  try {
    failures += await runUiChecks(`reader-language-${language}`, checksFor(language, bridge), { context, baseUrl: bridge.url, artifacts });
  } finally {
    // The keyring outlives the bridge: a device token left behind would sign the next one in.
    await command(bridge.url, "secret_delete", { key: "server:device-token" }).catch(() => {});
    await bridge.stop();
  }
}
await browser.close();
await tolvarin.close();
await notion.close();
process.exit(failures ? 1 : 0);
