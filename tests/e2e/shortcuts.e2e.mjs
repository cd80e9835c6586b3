// The Shortcuts page in Chromium against the bridge: bindings recorded from real key presses, the
// presses that store nothing, a binding the "desktop" refuses, and the reset.
//   node tests/e2e/shortcuts.e2e.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof [ARTIFACTS_DIR]

import { launchBrowser, startBridge } from "./harness.mjs";
import { Skip, command, commandOk, expectEqual, runUiChecks, suiteArguments } from "./ui-support.mjs";

const { executable, artifacts } = suiteArguments("shortcuts");
const DEADLINE = { timeout: 60000 };

const DEFAULTS = {
  toggleOverlay: "CmdOrCtrl+\\",
  toggleDashboard: "CmdOrCtrl+Shift+D",
  focusInput: "CmdOrCtrl+Shift+I",
  screenshot: "CmdOrCtrl+Shift+S",
  toggleListen: "CmdOrCtrl+Shift+M",
  pushToTalk: "CmdOrCtrl+Shift+A",
  answerNow: "CmdOrCtrl+Shift+Enter",
  moveOverlayModifier: "CmdOrCtrl",
};
const REFUSED = "another program already uses this key combination";

const bridge = await startBridge(executable);
const browser = await launchBrowser();
const { context } = browser;
const ok = (name, args) => commandOk(bridge.url, name, args);

/** Stored bindings for a check (on top of the defaults), onboarding behind us, nothing refused. */
async function given(shortcuts = {}) {
  const refused = await command(bridge.url, "proof_shortcuts", { refuse: null });
  if (refused.status !== 200) throw new Skip(`the bridge has no switchable shortcut facility (${JSON.stringify(refused.body)})`);
  await ok("settings_patch", { patch: { onboardingDone: true, shortcuts: { ...DEFAULTS, ...shortcuts } } });
}

async function shortcutsPage(open) {
  const page = await open("dashboard");
  await page.goto(`${bridge.url}/shortcuts?window=dashboard`);
  await page.waitForSelector("[data-testid=shortcuts-page]", DEADLINE);
  return page;
}

const binding = (page, key) => page.locator(`[data-testid=shortcut-${key}] [data-testid=binding]`);
const stored = async (key) => (await ok("settings_get")).shortcuts[key];

/** Records `keys` (Playwright's names) into the row and waits for the label. */
async function record(page, key, keys, label) {
  await binding(page, key).click();
  await page.waitForSelector(`[data-testid=shortcut-${key}] [data-recording=true]`, DEADLINE);
  await page.keyboard.press(keys);
  await page.waitForFunction(
    ([k, l]) => document.querySelector(`[data-testid=shortcut-${k}] [data-testid=binding]`)?.textContent === l,
    [key, label],
    DEADLINE,
  );
}

const failures = await runUiChecks(
  "shortcuts",
  [
    [
      "Control, Shift and D record CmdOrCtrl+Shift+D, shown as Ctrl+Shift+D",
      async ({ open }) => {
        await given({ toggleDashboard: "Alt+Shift+9" });
        const page = await shortcutsPage(open);
        await record(page, "toggleDashboard", "Control+Shift+KeyD", "Ctrl+Shift+D");
        expectEqual(await stored("toggleDashboard"), "CmdOrCtrl+Shift+D", "stored binding");
        const registered = await ok("proof_shortcuts", {});
        if (!registered.includes("Ctrl+Shift+D")) throw new Error(`not registered again: ${JSON.stringify(registered)}`);
      },
    ],
    [
      "the Meta key is Super, Alt+Shift+1 keeps the digit, Control+Backslash is CmdOrCtrl+\\",
      async ({ open }) => {
        await given({ toggleOverlay: "Alt+F7" });
        const page = await shortcutsPage(open);
        await record(page, "focusInput", "Meta+KeyK", "Super+K");
        await record(page, "screenshot", "Alt+Shift+Digit1", "Alt+Shift+1");
        await record(page, "toggleOverlay", "Control+Backslash", "Ctrl+\\");
        const { shortcuts } = await ok("settings_get");
        expectEqual([shortcuts.focusInput, shortcuts.screenshot, shortcuts.toggleOverlay], ["Super+K", "Alt+Shift+1", "CmdOrCtrl+\\"], "stored");
      },
    ],
    [
      "a letter alone or a media key stores nothing, and Escape keeps the binding",
      async ({ open }) => {
        await given();
        const page = await shortcutsPage(open);
        await binding(page, "answerNow").click();
        await page.keyboard.press("KeyA");
        await page.keyboard.press("Control+MediaPlayPause");
        await page.keyboard.press("Shift");
        expectEqual(await binding(page, "answerNow").textContent(), "Press keys…", "still recording");
        await page.keyboard.press("Escape");
        await page.waitForFunction(
          () => document.querySelector("[data-testid=shortcut-answerNow] [data-testid=binding]")?.textContent === "Ctrl+Shift+Enter",
          null,
          DEADLINE,
        );
        expectEqual(await stored("answerNow"), DEFAULTS.answerNow, "stored binding");
      },
    ],
    [
      "a binding the desktop refuses shows Not active with the reason",
      async ({ open }) => {
        await given();
        await ok("proof_shortcuts", { refuse: "CmdOrCtrl+Shift+M" });
        const page = await shortcutsPage(open);
        const note = page.locator("[data-testid=shortcut-toggleListen] [data-testid=not-active]");
        await note.waitFor(DEADLINE);
        expectEqual(await note.textContent(), `Not active: ${REFUSED}`, "note");
        expectEqual(await page.locator("[data-testid=not-active]").count(), 1, "rows not active");
        await ok("proof_shortcuts", { refuse: null });
      },
    ],
    [
      "Reset to defaults restores all eight values and the notes",
      async ({ open }) => {
        await given({ toggleDashboard: "Alt+Shift+9", answerNow: "Super+F5", moveOverlayModifier: "Alt", toggleListen: "Alt+M" });
        await ok("proof_shortcuts", { refuse: "Alt+M" });
        const page = await shortcutsPage(open);
        await page.locator("[data-testid=not-active]").waitFor(DEADLINE);
        expectEqual(await page.locator("[data-testid=move-binding]").textContent(), "Alt + arrow keys", "move row");
        await page.locator("[data-testid=shortcuts-reset]").click();
        await page.locator("[data-testid=confirm-ok]").click();
        await page.waitForFunction(() => document.querySelectorAll("[data-testid=not-active]").length === 0, null, DEADLINE);
        expectEqual((await ok("settings_get")).shortcuts, DEFAULTS, "shortcuts");
        expectEqual(await page.locator("[data-testid=move-binding]").textContent(), "Ctrl + arrow keys", "move row");
        await ok("proof_shortcuts", { refuse: null });
      },
    ],
  ],
  { context, baseUrl: bridge.url, artifacts },
);

await ok("settings_patch", { patch: { shortcuts: DEFAULTS } }).catch(() => {});
await browser.close();
await bridge.stop();
process.exit(failures ? 1 : 0);
