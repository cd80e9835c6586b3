// The dictation pill, the Dictation page and the Speech page in Chromium against the bridge: core
// events injected with proof_emit, past dictations seeded into the real database, the switchable
// permission and mouse-hook fakes, the real keyring and a loopback Tolvarin server.
//   node tests/e2e/dictation.e2e.mjs BUILD_DIR/tests/shell/tolvarin-bridge-proof [ARTIFACTS_DIR]

import { launchBrowser, startBridge } from "./harness.mjs";
import { Skip, command, commandOk, expectEqual, injectEvent, runUiChecks, suiteArguments } from "./ui-support.mjs";
import { startTolvarinServer, usageBody } from "./tolvarin-server-fake.mjs";

const { executable, artifacts } = suiteArguments("dictation");
const DEADLINE = { timeout: 60000 };
// The page polls the status every 2 s: a change shows well within this.
const POLL_DEADLINE = { timeout: 10000 };

const bridge = await startBridge(executable);
const tolvarin = await startTolvarinServer();
const browser = await launchBrowser();
const { context } = browser;
const ok = (name, args) => commandOk(bridge.url, name, args);

async function requireCore() {
  const seeded = await command(bridge.url, "proof_dictation_seed", { rows: [] });
  if (seeded.status !== 200) throw new Skip(`the bridge cannot seed dictations (${JSON.stringify(seeded.body)})`);
  await ok("proof_mouse_hook", { refusal: null });
  await ok("proof_permissions", { microphone: "granted", screenRecording: "granted", accessibility: "granted" });
  await ok("settings_patch", { patch: { onboardingDone: true, appearance: { language: "en" } } });
}

/** Request paths the page sends, in order. */
function watchCommands(page) {
  const seen = [];
  page.on("request", (r) => {
    const path = decodeURIComponent(new URL(r.url()).pathname);
    if (path.startsWith("/ipc/")) seen.push({ name: path.slice(5), body: JSON.parse(r.postData() ?? "null") });
  });
  return seen;
}

/** Settles once the page has subscribed to `dictation:state`: events sent before would be lost. */
function listensToDictation(page) {
  return page.waitForResponse(
    (r) => decodeURIComponent(r.url()).endsWith("/ipc/plugin:event|listen") && JSON.parse(r.request().postData() ?? "{}").event === "dictation:state",
    DEADLINE,
  );
}

/** Settles with the next answer to a command. */
const answered = (page, name) => page.waitForResponse((r) => decodeURIComponent(r.url()).endsWith(`/ipc/${name}`), DEADLINE);

// ---- pill ----

/** The pill's own page as the "dictation" window, once it listens. */
async function pillPage(ctx) {
  const page = await ctx.newPage();
  const listening = listensToDictation(page);
  await page.goto(`${bridge.url}/pill.html?window=dictation`);
  await listening;
  return page;
}

const emitState = (payload) => injectEvent(bridge.url, "dictation:state", payload, "dictation");
const recording = (level, elapsedMs) => emitState({ phase: "recording", level, elapsedMs });

async function pillShows(page, phase) {
  await page.waitForSelector(`[data-testid=dictation-pill][data-phase=${phase}]`, DEADLINE);
}
const bars = (page) => page.$$eval("[data-testid=pill-meter] > span", (els) => els.map((el) => parseFloat(el.style.height)));
const pillText = (page) => page.locator("[data-testid=pill-text]").innerText();
const pillColours = (page) =>
  page.$eval("[data-testid=pill-body]", (el) => {
    const style = getComputedStyle(el);
    return { background: style.backgroundColor, border: style.borderTopColor };
  });

/** Waits until the time reads `label` (the messages arrive in order, so the last one is in). */
async function timeReads(page, label) {
  await page.waitForFunction((l) => document.querySelector("[data-testid=pill-time]")?.textContent === l, label, DEADLINE);
}

const pillChecks = [
  [
    "pill: nothing before the first message, then 20 silent bars at 0:00, levels to the right, 20 kept",
    async () => {
      await requireCore();
      const page = await pillPage(context);
      try {
        expectEqual(await page.locator("[data-testid=dictation-pill]").count(), 0, "pill before any message");
        await recording(0.9, 0);
        await pillShows(page, "recording");
        await timeReads(page, "0:00");
        expectEqual(await bars(page), new Array(20).fill(12), "silent meter");

        await recording(0.25, 80);
        await recording(0.0001, 160);
        await timeReads(page, "0:00");
        await page.waitForFunction(() => document.querySelectorAll("[data-testid=pill-meter] > span")[18]?.style.height === "100%", null, DEADLINE);
        expectEqual((await bars(page)).slice(17), [12, 100, 12], "newest rightmost");

        // 25 more: only the newest 20 stay, the 25th on the right.
        for (let i = 1; i <= 25; i++) await recording(0.0004 * i, 1000 + i);
        await recording(0.0004 * 25, 65_000);
        await timeReads(page, "1:05");
        const heights = await bars(page);
        expectEqual(heights.length, 20, "bar count");
        expectEqual(heights.map((h) => h.toFixed(1)), [...Array.from({ length: 19 }, (_, i) => Math.max(12, 5.2 * Math.sqrt(i + 7)).toFixed(1)), "26.0"], "the newest 20");
        await recording(0.1, 4_500_000);
        await timeReads(page, "75:00");
        expectEqual(await page.$eval("[data-testid=pill-time]", (el) => getComputedStyle(el).fontVariantNumeric), "tabular-nums", "digits");
        // A new dictation empties the meter again.
        await recording(0.5, 0);
        await timeReads(page, "0:00");
        expectEqual(await bars(page), new Array(20).fill(12), "meter of a new dictation");
      } finally {
        await page.close();
      }
    },
  ],
  [
    "pill: each phase's text, the red pill only for errors, a null reason, a long error cut to 27 characters",
    async () => {
      await requireCore();
      const page = await pillPage(context);
      try {
        const cases = [
          [{ phase: "processing" }, "processing", "Formatting…"],
          [{ phase: "done", text: "Hi", pasted: true }, "done", "Pasted"],
          [{ phase: "done", text: "Hi", pasted: false }, "done", "Copied to clipboard"],
          [{ phase: "cancelled", reason: null }, "cancelled", "Cancelled"],
          [{ phase: "cancelled" }, "cancelled", "Cancelled"],
          [{ phase: "cancelled", reason: "Nothing was heard." }, "cancelled", "Nothing was heard"],
          [{ phase: "error", message: "Pasting needs the Accessibility permission." }, "error", "Copied, pasting not allowed"],
          [{ phase: "error", message: "Q".repeat(40) }, "error", `${"Q".repeat(27)}…`],
        ];
        const colours = {};
        for (const [payload, phase, text] of cases) {
          await emitState(payload);
          await pillShows(page, phase);
          await page.waitForFunction((t) => document.querySelector("[data-testid=pill-text]")?.textContent === t, text, DEADLINE);
          colours[phase] = await pillColours(page);
        }
        for (const phase of ["processing", "done", "cancelled"]) {
          expectEqual(colours[phase], colours.processing, `${phase} colours`);
        }
        if (JSON.stringify(colours.error) === JSON.stringify(colours.done)) throw new Error(`the error pill looks like the others: ${JSON.stringify(colours)}`);
        // The pill is 32 px high inside the 4 px margin and never wraps its text.
        await page.setViewportSize({ width: 232, height: 40 });
        const box = await page.locator("[data-testid=pill-body]").boundingBox();
        expectEqual([box.x, box.y, box.width, box.height], [4, 4, 224, 32], "pill box");
      } finally {
        await page.close();
      }
    },
  ],
  [
    "pill: a browser in Russian shows Russian whatever the language setting says",
    async () => {
      await requireCore();
      await ok("settings_patch", { patch: { appearance: { language: "es" } } });
      const russian = await launchBrowser({ locale: "ru-RU" });
      try {
        const page = await pillPage(russian.context);
        await emitState({ phase: "done", text: "Hi", pasted: true });
        await pillShows(page, "done");
        expectEqual(await pillText(page), "Вставлено", "done text");
        await emitState({ phase: "processing" });
        await page.waitForFunction(() => document.querySelector("[data-testid=pill-text]")?.textContent === "Форматирование…", null, DEADLINE);
      } finally {
        await russian.close();
        await ok("settings_patch", { patch: { appearance: { language: "en" } } });
      }
    },
  ],
];

// ---- dictation page ----

async function dictationPage(open) {
  const page = await open("dashboard");
  const seen = watchCommands(page);
  const listening = listensToDictation(page);
  await page.goto(`${bridge.url}/dictation?window=dashboard`);
  await page.waitForSelector("[data-testid=dictation-page]", DEADLINE);
  await listening;
  return { page, seen };
}

/** Whether `second` was asked after `first` among the commands seen from index `from`. */
function askedInOrder(seen, first, second, from = 0) {
  const names = seen.slice(from).map((c) => c.name);
  const at = names.indexOf(first);
  return at >= 0 && names.indexOf(second, at + 1) > at;
}

const entries = (page) =>
  page.$$eval("[data-testid=dictation-entry]", (els) =>
    els.map((el) => ({
      id: el.dataset.id,
      text: el.querySelector("[data-testid=dictation-entry-text]").textContent,
      meta: el.querySelector("[data-testid=dictation-entry-meta]").textContent,
      toggle: el.querySelector("[data-testid=dictation-toggle]")?.textContent ?? null,
    })),
  );
const historyIds = async () => (await ok("dictation_history", { limit: 100 })).map((e) => e.id);
const lastLine = (page, text) =>
  page.waitForFunction((t) => document.querySelector("[data-testid=dictation-last]")?.textContent === t, text, DEADLINE);

const dictationChecks = [
  [
    "dictation page: with the mouse hook refused, Start the mouse trigger runs setup and the link goes",
    async ({ open }) => {
      await requireCore();
      await ok("proof_mouse_hook", { refusal: "another program holds the middle button" });
      await ok("settings_patch", { patch: { dictation: { enabled: true, trigger: "middleMouse" } } });
      expectEqual((await ok("dictation_setup")).mouseHook, false, "hook refused");
      const { page, seen } = await dictationPage(open);
      const link = page.locator("[data-testid=dictation-start-mouse]");
      await link.waitFor(DEADLINE);
      await ok("proof_mouse_hook", { refusal: null });
      await link.click();
      await link.waitFor({ state: "detached", ...DEADLINE });
      if (!seen.some((c) => c.name === "dictation_setup")) throw new Error("setup was not called");
      expectEqual((await ok("dictation_status")).mouseHook, true, "hook installed");
    },
  ],
  [
    "dictation page: Accessibility taken away shows the amber card within a few seconds, given back the green shield",
    async ({ open }) => {
      await requireCore();
      const { page } = await dictationPage(open);
      await page.locator("[data-testid=dictation-access-ok]").waitFor(DEADLINE);
      await ok("proof_permissions", { accessibility: "denied" });
      await page.locator("[data-testid=dictation-access-card]").waitFor(POLL_DEADLINE);
      expectEqual(await page.getByRole("button", { name: "Grant access" }).count(), 1, "grant button");
      await ok("proof_permissions", { accessibility: "granted" });
      await page.locator("[data-testid=dictation-access-ok]").waitFor(POLL_DEADLINE);
      expectEqual(await page.locator("[data-testid=dictation-access-card]").count(), 0, "amber card gone");
    },
  ],
  [
    "dictation page: switching on patches then sets up; the shortcut trigger names Ctrl+Shift+A",
    async ({ open }) => {
      await requireCore();
      await ok("settings_patch", {
        patch: { dictation: { enabled: false, trigger: "middleMouse" }, shortcuts: { pushToTalk: "CmdOrCtrl+Shift+A" } },
      });
      const { page, seen } = await dictationPage(open);
      let setUp = answered(page, "dictation_setup");
      await page.locator("[data-testid=dictation-enabled] [role=switch]").click();
      await setUp;
      if (!askedInOrder(seen, "settings_patch", "dictation_setup")) throw new Error(`patch then setup expected: ${seen.map((c) => c.name)}`);
      expectEqual((await ok("settings_get")).dictation.enabled, true, "stored");

      const before = seen.length;
      setUp = answered(page, "dictation_setup");
      await page.locator("[data-testid=dictation-trigger] select").selectOption("shortcut");
      await setUp;
      if (!askedInOrder(seen, "settings_patch", "dictation_setup", before)) throw new Error(`trigger: patch then setup expected: ${seen.map((c) => c.name)}`);
      await page.waitForFunction(
        () => document.querySelector("[data-testid=dictation-trigger-description]")?.textContent === "Hold Ctrl+Shift+A. Change it on the Shortcuts page.",
        null,
        DEADLINE,
      );
      expectEqual((await ok("settings_get")).dictation.trigger, "shortcut", "trigger stored");
    },
  ],
  [
    "dictation page: history with the toggle only where texts differ, Copy, Delete and Clear",
    async ({ open }) => {
      await requireCore();
      await ok("dictation_clear");
      await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: bridge.url });
      const now = Date.now();
      await ok("proof_dictation_seed", {
        rows: [
          { id: "same", raw: "plain words", formatted: "plain words", style: "asIs", durationMs: 1000, createdAt: now - 3000 },
          { id: "poem", raw: "roses", formatted: "roses", style: "poem", durationMs: 400, createdAt: now - 2000 },
          { id: "tidy", raw: "um so first\nsecond", formatted: "First.\nSecond.", style: "clean", durationMs: 2540, createdAt: now - 1000 },
        ],
      });
      const { page } = await dictationPage(open);
      await page.locator("[data-testid=dictation-entry]").nth(2).waitFor(DEADLINE);
      const list = await entries(page);
      expectEqual(list.map((e) => [e.id, e.text, e.toggle]), [
        ["tidy", "First.\nSecond.", "Show recognised text"],
        ["poem", "roses", null],
        ["same", "plain words", null],
      ], "entries");
      if (!/^Today, .+ · 2\.5 s · Clean$/.test(list[0].meta)) throw new Error(`meta: ${list[0].meta}`);
      if (!/ · 0\.4 s · poem$/.test(list[1].meta)) throw new Error(`unknown style: ${list[1].meta}`);
      // Line breaks are kept on screen.
      const lines = await page.locator("[data-testid=dictation-entry-text]").first().evaluate((el) => el.getClientRects()[0].height / parseFloat(getComputedStyle(el).lineHeight));
      if (lines < 1.9) throw new Error(`line break lost (${lines} lines)`);

      const tidy = page.locator("[data-testid=dictation-entry][data-id=tidy]");
      await tidy.locator("[data-testid=dictation-toggle]").click();
      await tidy.locator("[data-testid=dictation-entry-text][data-raw=true]").waitFor(DEADLINE);
      expectEqual(await tidy.locator("[data-testid=dictation-toggle]").innerText(), "Show inserted text", "toggle label");
      expectEqual(await tidy.locator("[data-testid=dictation-entry-text]").evaluate((el) => getComputedStyle(el).fontStyle), "italic", "raw in italics");
      await tidy.locator("[data-testid=dictation-copy]").click();
      await tidy.locator("[data-testid=dictation-copied]").waitFor(DEADLINE);
      expectEqual(await page.evaluate(() => navigator.clipboard.readText()), "um so first\nsecond", "copied the shown text");
      await tidy.locator("[data-testid=dictation-copied]").waitFor({ state: "detached", ...DEADLINE });

      await page.locator("[data-testid=dictation-entry][data-id=same] [data-testid=dictation-delete]").click();
      await page.getByTestId("confirm-ok").click();
      await page.locator("[data-testid=dictation-entry][data-id=same]").waitFor({ state: "detached", ...DEADLINE });
      expectEqual(await historyIds(), ["tidy", "poem"], "after delete");
      await page.locator("[data-testid=dictation-clear]").click();
      await page.getByTestId("confirm-ok").click();
      await page.locator("[data-testid=dictation-empty]").waitFor(DEADLINE);
      expectEqual(await page.locator("[data-testid=dictation-empty]").innerText(), "Nothing dictated yet.", "empty");
      expectEqual(await historyIds(), [], "after clear");
    },
  ],
  [
    "dictation page: a finished dictation reloads the list; processing keeps the last line; a null reason reads Dictation cancelled.",
    async ({ open }) => {
      await requireCore();
      await ok("dictation_clear");
      const { page } = await dictationPage(open);
      await page.locator("[data-testid=dictation-empty]").waitFor(DEADLINE);
      await ok("proof_dictation_seed", { rows: [{ id: "new", raw: "hello", formatted: "Hello.", style: "clean", durationMs: 900, createdAt: Date.now() }] });
      const toDashboard = (payload) => injectEvent(bridge.url, "dictation:state", payload, "dashboard");
      await toDashboard({ phase: "done", text: "Hello.", pasted: true });
      await page.locator("[data-testid=dictation-entry][data-id=new]").waitFor(DEADLINE);
      await lastLine(page, "Last dictation was pasted.");
      // A second listener in the page counts deliveries: once it has seen them, so has the view.
      await page.evaluate(() => {
        window.__dictationSeen = [];
        return window.__tolvarinUi.subscribe("dictation:state", (s) => window.__dictationSeen.push(s.phase)).ready;
      });
      await toDashboard({ phase: "recording", level: 0.2, elapsedMs: 0 });
      await toDashboard({ phase: "processing" });
      await page.waitForFunction(() => window.__dictationSeen.length === 2, null, DEADLINE);
      expectEqual(await page.locator("[data-testid=dictation-last]").innerText(), "Last dictation was pasted.", "line while processing");
      await toDashboard({ phase: "cancelled", reason: null });
      await lastLine(page, "Dictation cancelled.");
      await toDashboard({ phase: "processing" });
      await toDashboard({ phase: "error", message: "The microphone could not be opened." });
      await lastLine(page, "The microphone could not be opened.");
    },
  ],
];

// ---- speech page ----

async function speechPage(open) {
  const page = await open("dashboard");
  const seen = watchCommands(page);
  await page.goto(`${bridge.url}/speech?window=dashboard`);
  await page.waitForSelector("[data-testid=speech-page]", DEADLINE);
  return { page, seen };
}

const switchIn = (page, row) => page.locator(`[data-testid=${row}] [role=switch]`);
async function switchState(page, row) {
  const sw = switchIn(page, row);
  return { checked: (await sw.getAttribute("aria-checked")) === "true", disabled: await sw.isDisabled() };
}
const stt = async () => (await ok("settings_get")).stt;

/** Types into the key-terms field and leaves it; settles once the settings patch is answered. */
async function typeTerms(page, text) {
  const field = page.locator("[data-testid=keyterms-field]");
  await field.fill(text);
  const patched = answered(page, "settings_patch");
  await field.blur();
  await patched;
}

const EMAIL = "speech@example.com";

const speechChecks = [
  [
    "speech page: own key saved trimmed into the keyring and removed; Get a key reaches the opener",
    async ({ open }) => {
      await requireCore();
      await ok("settings_patch", { patch: { stt: { provider: "elevenlabs" }, server: { url: tolvarin.url } } });
      await ok("secret_delete", { key: "stt:elevenlabs" });
      const { page, seen } = await speechPage(open);
      expectEqual(await page.locator("[data-testid=speech-recognizer]").count(), 0, "no recognizer without the cloud");
      const field = page.locator("[data-testid=speech-key-field]");
      expectEqual(await field.getAttribute("placeholder"), "sk_…", "placeholder without a key");
      expectEqual(await field.getAttribute("type"), "password", "hidden field");
      expectEqual(await page.locator("[data-testid=speech-key-save]").isDisabled(), true, "save while blank");
      await field.fill("   ");
      expectEqual(await page.locator("[data-testid=speech-key-save]").isDisabled(), true, "save while only blanks");
      await field.fill("  sk_e2e_key \t");
      await page.locator("[data-testid=speech-key-save]").click();
      await page.locator("[data-testid=speech-key-field][data-stored=true]").waitFor(DEADLINE);
      expectEqual(await field.inputValue(), "", "field emptied");
      expectEqual(await field.getAttribute("placeholder"), "••••••••", "placeholder with a key");
      expectEqual(seen.find((c) => c.name === "secret_set").body, { key: "stt:elevenlabs", value: "sk_e2e_key" }, "stored trimmed");
      expectEqual(await ok("secret_exists", { key: "stt:elevenlabs" }), true, "in the keyring");
      await page.getByText("A key is saved. Enter a new one to replace it.").waitFor(DEADLINE);

      await page.locator("[data-testid=speech-key-remove]").click();
      await page.getByTestId("confirm-ok").click();
      await page.locator("[data-testid=speech-key-field][data-stored=false]").waitFor(DEADLINE);
      expectEqual(await ok("secret_exists", { key: "stt:elevenlabs" }), false, "removed from the keyring");

      const opened = page.waitForResponse((r) => decodeURIComponent(r.url()).endsWith("/ipc/plugin:opener|open_url"), DEADLINE);
      await page.locator("[data-testid=speech-get-key]").click();
      const response = await opened;
      expectEqual([response.status(), JSON.parse(response.request().postData()).url], [200, "https://elevenlabs.io/app/settings/api-keys"], "opener");
    },
  ],
  [
    "speech page: key terms parsed and stored on leaving, long terms listed yet stored, the 50-term note",
    async ({ open }) => {
      await requireCore();
      await ok("settings_patch", { patch: { stt: { keyterms: [] } } });
      const { page } = await speechPage(open);
      await typeTerms(page, "Argo CD;  Kubernetes,\nGrafana");
      await page.waitForFunction(() => document.querySelector("[data-testid=keyterms-field]")?.value === "Argo CD, Kubernetes, Grafana", null, DEADLINE);
      expectEqual((await stt()).keyterms, ["Argo CD", "Kubernetes", "Grafana"], "example");

      const long = "Supercalifragilistics"; // 21 characters
      await typeTerms(page, `${long}, Grafana, Ёлка`);
      await page.locator("[data-testid=keyterms-skipped]").waitFor(DEADLINE);
      expectEqual(await page.locator("[data-testid=keyterms-skipped]").innerText(), `Longer than 20 characters, skipped: ${long}`, "skipped note");
      expectEqual((await stt()).keyterms, [long, "Grafana", "Ёлка"], "long term still stored");

      const many = Array.from({ length: 52 }, (_, i) => `term${i}`);
      await typeTerms(page, many.join(", "));
      await page.locator("[data-testid=keyterms-over]").waitFor(DEADLINE);
      expectEqual(await page.locator("[data-testid=keyterms-over]").innerText(), "Only the first 50 terms are used.", "count note");
      expectEqual((await stt()).keyterms.length, 52, "all 52 stored");
    },
  ],
  [
    "speech page: one stream locks the Microphone on, system audio off locks speaker labels, a Microphone change opts in",
    async ({ open }) => {
      await requireCore();
      await ok("settings_patch", { patch: { stt: { mergeSources: true, captureMic: false, micOptIn: false, captureSystem: false } } });
      const { page } = await speechPage(open);
      expectEqual(await switchState(page, "speech-mic"), { checked: true, disabled: true }, "microphone while merged");
      expectEqual((await switchState(page, "speech-diarize")).disabled, true, "speaker labels without system audio");

      await switchIn(page, "speech-merge").click();
      await page.waitForFunction(() => document.querySelector("[data-testid=speech-mic] [role=switch]")?.getAttribute("aria-checked") === "false", null, DEADLINE);
      expectEqual((await switchState(page, "speech-mic")).disabled, false, "microphone free again");
      await switchIn(page, "speech-mic").click();
      await page.waitForFunction(() => document.querySelector("[data-testid=speech-mic] [role=switch]")?.getAttribute("aria-checked") === "true", null, DEADLINE);
      const after = await stt();
      expectEqual([after.mergeSources, after.captureMic, after.micOptIn], [false, true, true], "microphone with opt-in");

      await switchIn(page, "speech-system").click();
      await page.waitForFunction(() => !document.querySelector("[data-testid=speech-diarize] [role=switch]")?.disabled, null, DEADLINE);
      expectEqual((await stt()).captureSystem, true, "system audio stored");
      const devices = await page.$$eval("[data-testid=speech-device] option", (els) => els.map((el) => el.textContent));
      expectEqual(devices[0], "System default", "first device choice");
    },
  ],
  [
    "speech page: the silence slider at 12 stores 1.2 s, the gap slider whole seconds",
    async ({ open }) => {
      await requireCore();
      await ok("settings_patch", { patch: { listen: { silenceSecs: 2.0, minIntervalSecs: 10 } } });
      const { page } = await speechPage(open);
      await page.locator("[data-testid=speech-silence-slider]").fill("12");
      await page.waitForFunction(
        () => document.querySelector("[data-testid=speech-silence-description]")?.textContent === "1.2 s after the other side stops speaking",
        null,
        DEADLINE,
      );
      expectEqual((await ok("settings_get")).listen.silenceSecs, 1.2, "silence stored");
      await page.locator("[data-testid=speech-gap-slider]").fill("42");
      await page.getByText("42 s", { exact: true }).waitFor(DEADLINE);
      expectEqual((await ok("settings_get")).listen.minIntervalSecs, 42, "gap stored");
    },
  ],
  [
    "speech page: with the cloud the Recognizer appears and Tolvarin Cloud shows the minutes left",
    async ({ open }) => {
      await requireCore();
      await ok("settings_patch", { patch: { stt: { provider: "elevenlabs" }, server: { url: tolvarin.url } } });
      await ok("account_request_link", { email: EMAIL });
      tolvarin.followLink(EMAIL);
      tolvarin.setUsage(EMAIL, usageBody({ sttUsedSeconds: 3600, sttAllowanceSeconds: 36000 }));
      expectEqual(await ok("account_status"), EMAIL, "signed in");
      try {
        const { page } = await speechPage(open);
        const select = page.locator("[data-testid=speech-recognizer-select]");
        await select.waitFor(DEADLINE);
        await select.selectOption("tolvarin");
        await page.locator("[data-testid=speech-cloud-minutes]").waitFor(DEADLINE);
        await page.waitForFunction(
          () =>
            document.querySelector("[data-testid=speech-cloud-minutes]")?.textContent ===
            "540 min left this month. Audio goes straight to ElevenLabs, not through our server.",
          null,
          DEADLINE,
        );
        expectEqual((await stt()).provider, "tolvarin", "provider stored");
        await page.getByRole("button", { name: "Details" }).click();
        await page.waitForFunction(() => location.pathname === "/cloud", null, DEADLINE);
      } finally {
        await ok("account_sign_out").catch(() => {});
        await ok("settings_patch", { patch: { stt: { provider: "elevenlabs" } } });
      }
    },
  ],
];

const failures = await runUiChecks("dictation", [...pillChecks, ...dictationChecks, ...speechChecks], { context, baseUrl: bridge.url, artifacts });

await command(bridge.url, "secret_delete", { key: "stt:elevenlabs" }).catch(() => {});
await browser.close();
// The bridge first: a fake server closed under a running bridge frees a port another suite's server
// may be given while the bridge still calls it.
await bridge.stop();
await tolvarin.close();
process.exit(failures ? 1 : 0);
