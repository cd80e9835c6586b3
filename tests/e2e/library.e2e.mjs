// The library and prompts pages in Chromium against the bridge: picked files (one too large),
// passages, the route's highlight, deletion, searches and drops injected as the window shell sends
// them; the prompts list, editor and follow-up buttons, checked through the core's own answers.
//   node tests/e2e/library.e2e.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof [ARTIFACTS_DIR]

import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { launchBrowser, startBridge } from "./harness.mjs";
import { Skip, command, commandOk, expectEqual, injectEvent, runUiChecks, suiteArguments, until } from "./ui-support.mjs";

const { executable, artifacts } = suiteArguments("library");
const DEADLINE = { timeout: 60000 };
const fixtureTool = join(dirname(executable), "..", "kb", "tolvarin-kb-fixture");

const bridge = await startBridge(executable);
const browser = await launchBrowser();
const { context } = browser;
const files = mkdtempSync(join(tmpdir(), "tolvarin-e2e-library-"));

const call = (name, args) => commandOk(bridge.url, name, args);

function fixture(kind, name, ...texts) {
  const path = join(files, name);
  execFileSync(fixtureTool, [kind, path, ...texts], { stdio: ["ignore", "pipe", "pipe"] });
  return path;
}

async function requireCore() {
  const { status, body } = await command(bridge.url, "kb_list");
  if (status !== 200) throw new Skip(`the bridge does not serve kb_list (${JSON.stringify(body)})`);
  await call("settings_patch", { patch: { onboardingDone: true } });
  await call("proof_permissions", { microphone: "granted", screenRecording: "granted", accessibility: "granted" });
  for (const doc of await call("kb_list")) await call("kb_delete", { id: doc.id });
}

async function dashboardAt(open, route, ready) {
  const page = await open("dashboard");
  await page.goto(`${bridge.url}${route}?window=dashboard`);
  await page.waitForSelector(ready, DEADLINE);
  return page;
}

const texts = (page, selector) => page.locator(selector).allTextContents();

const checks = [
  [
    "picked files: one too large gives one error line, the others are listed with their sizes",
    async ({ open }) => {
      await requireCore();
      const pdf = fixture("pdf", "pricing.pdf", "", "The enterprise plan includes SSO for every seat.");
      const notes = join(files, "notes.md");
      writeFileSync(notes, "# Notes\n\n" + "x".repeat(2000));
      const huge = join(files, "huge.pdf");
      writeFileSync(huge, "");
      truncateSync(huge, 52_428_801);
      const page = await dashboardAt(open, "/library", "[data-testid=library-page]");
      await page.waitForSelector("[data-testid=library-empty]", DEADLINE);
      await page.setInputFiles("[data-testid=library-picker]", [pdf, huge, notes]);
      await page.waitForSelector("[data-testid=library-errors]", DEADLINE);
      await page.waitForFunction(() => document.querySelectorAll("[data-testid=library-document]").length === 2, null, DEADLINE);
      expectEqual(await texts(page, "[data-testid=library-errors] p"), [
        "huge.pdf: invalid input: huge.pdf is larger than 50 MB",
      ], "error lines");
      expectEqual(await texts(page, "[data-testid=library-document-name]"), ["notes.md", "pricing.pdf"], "cards");
      const details = await texts(page, "[data-testid=library-document-details]");
      if (!/^2 passages · 2 KB · added /.test(details[0])) throw new Error(`markdown details: ${details[0]}`);
      if (!/^2 pages · 1 passage · \d+ KB · added /.test(details[1])) throw new Error(`pdf details: ${details[1]}`);
      expectEqual((await call("kb_list")).length, 2, "documents in the core");
    },
  ],
  [
    "passages open and close; the route's document is highlighted and opened; deleting it returns to /library",
    async ({ open }) => {
      const [doc] = (await call("kb_list")).filter((d) => d.name === "pricing.pdf");
      const page = await dashboardAt(open, `/library/${doc.id}`, "[data-testid=library-passages]");
      const card = page.locator(`[data-testid=library-document][data-doc-id="${doc.id}"]`);
      expectEqual(await card.getAttribute("data-highlighted"), "true", "highlight");
      expectEqual(await card.locator("[data-testid=library-passage]").allTextContents(), [
        "Page 2The enterprise plan includes SSO for every seat.",
      ], "passages");
      const other = page.locator("[data-testid=library-document][data-highlighted=false]");
      await other.locator("[data-testid=library-text]").click();
      await other.locator("[data-testid=library-passages]").waitFor(DEADLINE);
      await other.locator("[data-testid=library-text]").click();
      await other.locator("[data-testid=library-passages]").waitFor({ state: "detached", ...DEADLINE });

      await card.locator("[data-testid=library-delete]").click();
      await page.getByTestId("confirm-ok").click();
      await page.waitForFunction(() => location.pathname === "/library", null, DEADLINE);
      await page.waitForFunction(() => document.querySelectorAll("[data-testid=library-document]").length === 1, null, DEADLINE);
      expectEqual((await call("kb_list")).map((d) => d.name), ["notes.md"], "documents in the core");
    },
  ],
  [
    "try a question: a blank question clears, a miss says so, a hit names the passage",
    async ({ open }) => {
      await call("kb_add_paths", { paths: [fixture("pdf", "plan.pdf", "", "Single sign-on comes with the enterprise plan.")] });
      const page = await dashboardAt(open, "/library", "[data-testid=library-question]");
      await page.fill("[data-testid=library-question]", "single sign-on");
      await page.press("[data-testid=library-question]", "Enter");
      await page.waitForSelector("[data-testid=library-hit]", DEADLINE);
      expectEqual(await texts(page, "[data-testid=library-hit] div"), ["plan.pdf, page 2"], "hit");
      await page.fill("[data-testid=library-question]", "zebra");
      await page.click("[data-testid=library-search]");
      await page.waitForFunction(() => document.querySelector("[data-testid=library-hits]")?.textContent === "Nothing relevant found.", null, DEADLINE);
      await page.fill("[data-testid=library-question]", "   ");
      await page.click("[data-testid=library-search]");
      await page.waitForSelector("[data-testid=library-hits]", { state: "detached", ...DEADLINE });
    },
  ],
  [
    "files dropped on the window: enter and leave mark the zone, a drop imports every path",
    async ({ open }) => {
      const page = await dashboardAt(open, "/library", "[data-testid=library-dropzone]");
      const zone = page.locator("[data-testid=library-dropzone]");
      // the page subscribes on mount: repeat enter until the subscription is in place
      for (let i = 0; i < 50 && (await zone.getAttribute("data-dragging")) !== "true"; i++) {
        await injectEvent(bridge.url, "drag:enter", { x: 10, y: 10 }, "dashboard");
        await page.waitForTimeout(100);
      }
      expectEqual(await zone.getAttribute("data-dragging"), "true", "dragging after enter");
      await injectEvent(bridge.url, "drag:leave", null, "dashboard");
      await page.waitForSelector("[data-testid=library-dropzone][data-dragging=false]", DEADLINE);

      const deck = fixture("pptx", "deck.pptx", "First slide", "Second slide");
      const script = join(files, "tool.exe");
      writeFileSync(script, "MZ");
      await injectEvent(bridge.url, "drag:drop", { paths: [deck, script], x: 10, y: 10 }, "dashboard");
      await page.waitForSelector("[data-testid=library-errors]", DEADLINE);
      const errors = await texts(page, "[data-testid=library-errors] p");
      if (errors.length !== 1 || !errors[0].startsWith("tool.exe: invalid input: tool.exe: .exe files are not supported yet."))
        throw new Error(`drop errors: ${JSON.stringify(errors)}`);
      await page.waitForFunction(
        () => [...document.querySelectorAll("[data-testid=library-document-name]")].some((e) => e.textContent === "deck.pptx"),
        null,
        DEADLINE,
      );
    },
  ],
  [
    "prompts: General is the default, Interview stores only its documents, Save waits for instructions",
    async ({ open }) => {
      await call("settings_patch", { patch: { ai: { selectedPromptId: null } } });
      const page = await dashboardAt(open, "/prompts", "[data-testid=prompt-card]");
      const general = page.locator('[data-testid=prompt-card][data-prompt-id="builtin-general"]');
      expectEqual(await general.getAttribute("data-default"), "true", "General marked");

      const interview = page.locator('[data-testid=prompt-card][data-prompt-id="builtin-interview"]');
      const before = (await call("prompts_list")).find((p) => p.id === "builtin-interview");
      await interview.locator("[data-testid=prompt-open]").click();
      await page.waitForSelector("[data-testid=prompt-document]", DEADLINE);
      expectEqual(await page.locator("[data-testid=prompt-name]").getAttribute("readonly"), "", "name read-only");
      const [doc] = await call("kb_list");
      await page.locator(`[data-testid=prompt-document][data-doc-id="${doc.id}"]`).check();
      await page.click("[data-testid=prompt-save]");
      await page.waitForSelector("[data-testid=prompt-editor]", { state: "detached", ...DEADLINE });
      expectEqual(await call("prompt_documents_get", { promptId: "builtin-interview" }), [doc.id], "stored documents");
      expectEqual((await call("prompts_list")).find((p) => p.id === "builtin-interview"), before, "prompt unchanged");

      await page.click("[data-testid=prompt-new]");
      await page.fill("[data-testid=prompt-name]", "Sales");
      await page.fill("[data-testid=prompt-instructions]", "   \n ");
      expectEqual(await page.locator("[data-testid=prompt-save]").isDisabled(), true, "Save on blank instructions");
      await page.fill("[data-testid=prompt-instructions]", "Answer as a sales engineer.");
      await page.click("[data-testid=prompt-save]");
      await page.waitForFunction(() => [...document.querySelectorAll("[data-testid=prompt-card]")].length === 6, null, DEADLINE);
      const sales = (await call("prompts_list")).find((p) => p.name === "Sales");
      await page.locator(`[data-testid=prompt-card][data-prompt-id="${sales.id}"] [data-testid=prompt-use]`).click();
      await page.waitForSelector(`[data-testid=prompt-card][data-prompt-id="${sales.id}"][data-default=true]`, DEADLINE);
      expectEqual((await call("settings_get")).ai.selectedPromptId, sales.id, "selected prompt");
    },
  ],
  [
    "follow-up buttons: own buttons copy the shared list, a blank label is kept, Reset restores the profile's defaults",
    async ({ open }) => {
      const defaults = await call("settings_defaults");
      const page = await dashboardAt(open, "/prompts", "[data-testid=followup-editor]");
      await page.waitForFunction(() => document.querySelectorAll("[data-testid=followup-profile] option").length > 1, null, DEADLINE);
      const count = (n) =>
        page.waitForFunction((k) => document.querySelectorAll("[data-testid=followup-button]").length === k, n, DEADLINE);
      // The page draws a change before the core has saved it: wait for the stored value.
      const stored = async (what, read, expected) => {
        let last;
        try {
          await until(what, async () => JSON.stringify((last = read((await call("settings_get")).listen))) === JSON.stringify(expected), 30000);
        } catch {
          expectEqual(last, expected, what);
        }
      };

      // Meeting shares the common buttons until it gets its own copy.
      await page.selectOption("[data-testid=followup-profile]", "builtin-meeting");
      await page.click("[data-testid=followup-give-own]");
      await page.waitForSelector("[data-testid=followup-own]", DEADLINE);
      await stored("copied list", (l) => l.quickActionsByPrompt["builtin-meeting"], defaults.listen.quickActions);
      await page.click("[data-testid=followup-add]");
      await count(defaults.listen.quickActions.length + 1);
      await stored("own list grew", (l) => l.quickActionsByPrompt["builtin-meeting"]?.length, defaults.listen.quickActions.length + 1);
      let listen = (await call("settings_get")).listen;
      expectEqual(listen.quickActions, defaults.listen.quickActions, "shared list unchanged");
      expectEqual(listen.quickActionsByPrompt["builtin-coding"], defaults.listen.quickActionsByPrompt["builtin-coding"], "other profile unchanged");

      const firstLabel = page.locator("[data-testid=followup-label]").first();
      const oldLabel = listen.quickActionsByPrompt["builtin-meeting"][0].label;
      await firstLabel.fill("   ");
      await firstLabel.blur();
      expectEqual((await call("settings_get")).listen.quickActionsByPrompt["builtin-meeting"][0].label, oldLabel, "blank label kept");

      // Interview has its own defaults: Reset brings them back.
      await page.selectOption("[data-testid=followup-profile]", "builtin-interview");
      await count(defaults.listen.quickActionsByPrompt["builtin-interview"].length);
      // Delete and Reset ask first; Enter on the question keeps everything (Cancel has the focus).
      const interview = defaults.listen.quickActionsByPrompt["builtin-interview"].length;
      await page.locator("[data-testid=followup-delete]").first().click();
      await page.waitForSelector("[data-testid=confirm-dialog]", DEADLINE);
      await page.keyboard.press("Enter");
      await page.waitForSelector("[data-testid=confirm-dialog]", { state: "detached", ...DEADLINE });
      await count(interview);
      await page.locator("[data-testid=followup-delete]").first().click();
      await page.click("[data-testid=confirm-ok]");
      await count(interview - 1);
      await page.click("[data-testid=followup-reset]");
      await page.click("[data-testid=confirm-ok]");
      await count(interview);
      await stored("reset list", (l) => l.quickActionsByPrompt["builtin-interview"], defaults.listen.quickActionsByPrompt["builtin-interview"]);
    },
  ],
];

const failures = await runUiChecks("library", checks, { context, baseUrl: bridge.url, artifacts });
await browser.close();
await bridge.stop();
rmSync(files, { recursive: true, force: true });
process.exit(failures ? 1 : 0);
