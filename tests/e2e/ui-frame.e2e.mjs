// The web UI's frame in Chromium against the bridge: views by window label, the theme, the
// settings store across windows, the command client's failure sentences and core events.
//   node tests/e2e/ui-frame.e2e.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof [ARTIFACTS_DIR]

import { dirname, join, resolve } from "node:path";
import { launchBrowser, startBridge } from "./harness.mjs";
import { Skip, command, expectEqual, injectEvent, runUiChecks } from "./ui-support.mjs";

const executable = process.argv[2];
if (!executable) {
  console.error("usage: ui-frame.e2e.mjs BRIDGE_EXECUTABLE [ARTIFACTS_DIR]");
  process.exit(2);
}
const artifacts = resolve(process.argv[3] ?? join(dirname(executable), "..", "..", "e2e-artifacts"));

const bridge = await startBridge(executable);
const browser = await launchBrowser();
const { context } = browser;
const DEADLINE = { timeout: 60000 };

const isDark = (page) => page.evaluate(() => document.documentElement.classList.contains("dark"));
const scheme = (page, colorScheme) => page.emulateMedia({ colorScheme });

/** Switches the system scheme and waits until the page has been told of the change. */
async function switchScheme(page, colorScheme) {
  await page.evaluate(() => {
    const query = matchMedia("(prefers-color-scheme: dark)");
    window.__schemeChanged = new Promise((resolve) => query.addEventListener("change", resolve, { once: true }));
  });
  await scheme(page, colorScheme);
  await page.evaluate(() => window.__schemeChanged);
}

async function requireSettingsCommands() {
  const { status, body } = await command(bridge.url, "settings_get");
  if (status !== 200) throw new Skip(`the bridge has no settings commands yet (${JSON.stringify(body)})`);
}

const failures = await runUiChecks(
  "ui-frame",
  [
    [
      "each window label gets its view, its marker and its theme",
      async ({ open }) => {
        const views = {};
        for (const label of ["overlay", "dictation", "dashboard", "intruder"]) {
          const page = await open(label);
          await scheme(page, "light");
          // the overlay draws its card once its settings and translations are in
          if (label === "overlay") await page.waitForSelector(".overlay-card", DEADLINE);
          views[label] = await page.evaluate(() => ({
            window: document.body.dataset.window,
            dark: document.documentElement.classList.contains("dark"),
            card: document.querySelectorAll(".overlay-card").length,
            background: getComputedStyle(document.body).backgroundColor,
          }));
        }
        expectEqual(views.overlay, { window: "overlay", dark: true, card: 1, background: "rgba(0, 0, 0, 0)" }, "overlay");
        // The pill draws nothing before its first dictation state.
        expectEqual(views.dictation, { window: "dictation", dark: true, card: 0, background: "rgba(0, 0, 0, 0)" }, "dictation");
        expectEqual(views.dashboard, { window: "dashboard", dark: false, card: 0, background: "rgb(252, 252, 252)" }, "dashboard");
        expectEqual(views.intruder, { ...views.dashboard, window: "intruder" }, "unknown label");
        // Before its script has run a page does not know its window: it must draw nothing, or the
        // transparent overlay shows a light rectangle until the script arrives.
        const bare = await context.newPage();
        try {
          await scheme(bare, "light");
          await bare.route("**/assets/*.js", (route) => route.abort());
          await bare.goto(`${bridge.url}/?window=overlay`, { waitUntil: "load" });
          expectEqual(
            await bare.evaluate(() => {
              const style = getComputedStyle(document.body);
              // the margin shows that the stylesheet itself has applied
              return [document.body.dataset.window ?? null, style.margin, style.backgroundColor];
            }),
            [null, "0px", "rgba(0, 0, 0, 0)"],
            "page before its script",
          );
        } finally {
          await bare.close();
        }
        const proof = await open("overlay", "&proof");
        await proof.waitForFunction(() => document.getElementById("echo")?.textContent, null, DEADLINE);
        expectEqual(await proof.evaluate(() => document.querySelectorAll(".overlay-card").length), 0, "proof page");
      },
    ],
    [
      "the dashboard follows the system scheme and its setting; the overlay stays dark",
      async ({ open }) => {
        const dashboard = await open("dashboard");
        const overlay = await open("overlay");
        await scheme(dashboard, "light");
        await scheme(overlay, "light");
        const states = [];
        for (const colorScheme of ["dark", "light"]) {
          await switchScheme(dashboard, colorScheme);
          await switchScheme(overlay, colorScheme);
          states.push([colorScheme, await isDark(dashboard), await isDark(overlay)]);
        }
        expectEqual(states, [["dark", true, true], ["light", false, true]], "system choice");

        const setTheme = (page, theme) =>
          page.evaluate((theme) => {
            const store = window.__tolvarinUi.settings;
            const { settings } = store.getState();
            store.setState({ settings: { ...settings, appearance: { ...settings.appearance, theme } } });
          }, theme);
        await setTheme(dashboard, "light");
        await switchScheme(dashboard, "dark");
        const lightInDark = await isDark(dashboard);
        await setTheme(dashboard, "dark");
        await switchScheme(dashboard, "light");
        const darkInLight = await isDark(dashboard);
        await setTheme(dashboard, "system");
        const systemInLight = await isDark(dashboard);
        expectEqual([lightInDark, darkInLight, systemInLight], [false, true, false], "explicit themes over the system scheme");
      },
    ],
    [
      "the command client turns each failure shape into its sentence",
      async ({ open }) => {
        const page = await open("dashboard");
        const shown = await page.evaluate(async () => {
          const { errorMessage } = window.__tolvarinUi;
          const ipc = window.__tolvarinIpc;
          const fail = (promise) => promise.then(() => "resolved", (e) => errorMessage(e));
          return {
            appError: await fail(ipc.invoke("proof_fail")),
            unknown: await fail(ipc.invoke("nope")),
            badArgument: await fail(ipc.invoke("proof_count", { count: 1 })),
            inWebview: await fail(ipc.invoke("proof_echo", { value: 10n })),
            nothing: await fail(Promise.reject(undefined)),
            number: await fail(Promise.reject(42)),
          };
        });
        expectEqual(
          { ...shown, inWebview: shown.inWebview.includes("BigInt") },
          {
            appError: "invalid input: bad input",
            unknown: "Command nope not found",
            badArgument: "invalid args `onEvent` for command `proof_count`: not a channel",
            inWebview: true,
            nothing: "Something went wrong.",
            number: "Something went wrong.",
          },
          "sentences",
        );
      },
    ],
    [
      "core events reach subscribers of the target window until released",
      async ({ open }) => {
        const dashboard = await open("dashboard");
        await dashboard.evaluate(async () => {
          const { subscribe } = window.__tolvarinUi;
          window.__got = { early: [], kept: [], sentinel: [] };
          // Released before the shell confirmed it: must never fire.
          subscribe("meeting:page", (p) => window.__got.early.push(p))();
          window.__offKept = subscribe("meeting:page", (p) => window.__got.kept.push(p));
          await window.__offKept.ready;
          await window.__tolvarinIpc.listen("meeting:page", (e) => window.__got.sentinel.push(e.payload));
        });
        await injectEvent(bridge.url, "meeting:page", { conversationId: "first", status: "ready" });
        await dashboard.waitForFunction(() => window.__got.sentinel.length === 1, null, DEADLINE);
        expectEqual(await dashboard.evaluate(() => window.__got.kept), [{ conversationId: "first", status: "ready" }], "kept");
        await injectEvent(bridge.url, "meeting:page", { conversationId: "for the overlay", status: "ready" }, "overlay");
        await dashboard.evaluate(() => window.__offKept());
        await injectEvent(bridge.url, "meeting:page", { conversationId: "last", status: "failed" }, "dashboard");
        await dashboard.waitForFunction(
          () => window.__got.sentinel.some((p) => p.conversationId === "last"),
          null,
          DEADLINE,
        );
        const got = await dashboard.evaluate(() => window.__got);
        expectEqual(got.early, [], "released early");
        expectEqual(got.sentinel.map((p) => p.conversationId).includes("for the overlay"), false, "other window's event");
        expectEqual(got.kept.map((p) => p.conversationId).includes("last"), false, "after release");
      },
    ],
    [
      "a settings change in one window reaches the other; a refused patch changes nothing",
      async ({ open }) => {
        await requireSettingsCommands();
        const dashboard = await open("dashboard");
        const overlay = await open("overlay");
        await scheme(dashboard, "light");
        for (const page of [dashboard, overlay]) {
          await page.waitForFunction(() => window.__tolvarinUi.settings.getState().settings, null, DEADLINE);
          await page.evaluate(async () => {
            window.__changes = 0;
            await window.__tolvarinUi.subscribe("settings:changed", () => (window.__changes += 1)).ready;
            await window.__tolvarinUi.watchSettingsChanges();
          });
        }
        const patch = (page, value) =>
          page.evaluate(
            (value) =>
              window.__tolvarinUi.settings
                .getState()
                .patch(value)
                .then(() => "ok", (e) => window.__tolvarinUi.errorMessage(e)),
            value,
          );
        expectEqual(await patch(dashboard, { appearance: { language: "ru", theme: "dark" } }), "ok", "patch");
        // The window that patched has the answer at once; the other after its reload.
        expectEqual(await dashboard.evaluate(() => document.documentElement.lang), "ru", "dashboard language");
        expectEqual(await isDark(dashboard), true, "dashboard theme");
        await overlay.waitForFunction(() => document.documentElement.lang === "ru", null, DEADLINE);
        await overlay.waitForFunction(() => window.__changes === 1, null, DEADLINE);

        const refused = await patch(overlay, { appearance: { theme: "sepia" } });
        if (!refused.startsWith("invalid input: settings patch rejected: ")) throw new Error(`refused patch: ${refused}`);
        // One more accepted patch: its event must be the only one after the refused patch.
        expectEqual(await patch(overlay, { appearance: { language: "es" } }), "ok", "second patch");
        for (const page of [dashboard, overlay]) {
          await page.waitForFunction(() => document.documentElement.lang === "es", null, DEADLINE);
          await page.waitForFunction(() => window.__changes === 2, null, DEADLINE);
          expectEqual(
            await page.evaluate(() => window.__tolvarinUi.settings.getState().settings.appearance.theme),
            "dark",
            "theme after the refused patch",
          );
        }
        expectEqual(await patch(dashboard, { appearance: { language: "system", theme: "system" } }), "ok", "reset");
      },
    ],
  ],
  { context, baseUrl: bridge.url, artifacts },
);

await browser.close();
const exit = await bridge.stop();
if (exit.code !== 0) {
  console.log(`e2e ui-frame: the bridge exited with ${JSON.stringify(exit)} after SIGTERM`);
  process.exit(1);
}
process.exit(failures ? 1 : 0);
